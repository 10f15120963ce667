// What help() shows for each filmscan function: a text signature (read by
// inspect.signature) and what the call does, answers on failure, and who owns
// what it returns. reader is a _p_QTMovieReader handle, movie a _p_Movie one.
#pragma once

#include "binding/reasons.h"

// The reader's field getters share one text.
#define FILMSCAN_GETTER_DOC(name, what)                                             \
    PyDoc_STRVAR(doc_##name, #name "(reader, /)\n--\n\n"                            \
                 "The " what " of the set-up reader (int).");

// Defines the help texts of the filmscan functions as static strings named doc_ plus the
// function's name. Each begins with that name and the parameters, then a line "--" and an empty
// line; CPython cuts the text there, so that the first part becomes __text_signature__ and the
// rest __doc__. The name before the bracket must equal the method's name, or CPython leaves the
// whole text in __doc__ and inspect.signature finds no signature. A lone slash in the list marks
// the parameters before it as positional only.
PyDoc_STRVAR(doc_DoQTInit,
    "DoQTInit()\n--\n\n"
    "Starts the movie toolbox; call it first. 1 when it started, else 0.");
PyDoc_STRVAR(doc_QTCleanUp,
    "QTCleanUp()\n--\n\n"
    "Stops the movie toolbox after the last reader is disposed of. Returns None.");
PyDoc_STRVAR(doc_DumpMovieInterestingTimes,
    "DumpMovieInterestingTimes(movie, /)\n--\n\n"
    "Prints the movie's duration, time scale and frame-step table on the process's\n"
    "standard output. Sets no movie time. Returns None.");
// Steps are counted, not frames: by this text a movie of ten frames answers 9.
PyDoc_STRVAR(doc_GetMovieFrameCount,
    "GetMovieFrameCount(movie, /)\n--\n\n"
    "The number of frame steps after the movie's first frame (int).");
// Two lifetimes meet here: the cell's address stays valid to the end of the process, but the movie
// in it does not outlast the reader, so a script must keep the reader while it uses the handle.
PyDoc_STRVAR(doc_QTMovieReader_qtMovie_get,
    "QTMovieReader_qtMovie_get(reader, /)\n--\n\n"
    "A new _p_Movie handle for the reader's movie: a cell that lives until the\n"
    "process ends; the movie in it belongs to the reader and dies with it. None\n"
    "when memory runs out.");
// The macro uses the name twice, as the variable's suffix and as the signature's start, and fits
// the phrase into one sentence: this line gives "The width in pixels of the set-up reader (int)."
FILMSCAN_GETTER_DOC(QTMovieReader_width_get, "width in pixels")
FILMSCAN_GETTER_DOC(QTMovieReader_height_get, "height in rows")
FILMSCAN_GETTER_DOC(QTMovieReader_duration_get, "duration in milliseconds")
FILMSCAN_GETTER_DOC(QTMovieReader_frames_get, "frame steps after the first frame (-1 when setup did not count)")
PyDoc_STRVAR(doc_QTMovieReader_vimg_get,
    "QTMovieReader_vimg_get(reader, /)\n--\n\n"
    "The reader's frame image as a _p_VelImage handle, top row first: the same\n"
    "handle for the reader's life, pixels replaced with every move, owned by the\n"
    "reader (never dispose of it). None when the reader holds no image.");
PyDoc_STRVAR(doc_QTMovieReader_currentTime_get,
    "QTMovieReader_currentTime_get(reader, /)\n--\n\n"
    "The movie time shown, in whole milliseconds (as QTMR_GetTime).");
PyDoc_STRVAR(doc_new_QTMovieReader,
    "new_QTMovieReader()\n--\n\n"
    "A new, empty reader record as a _p_QTMovieReader handle, for SetupQTMovieReader;\n"
    "released with delete_QTMovieReader if never set up. None when memory runs out.");
PyDoc_STRVAR(doc_delete_QTMovieReader,
    "delete_QTMovieReader(reader, /)\n--\n\n"
    "Frees a record that was never set up (a set-up reader goes with\n"
    "DisposeQTMovieReader). None does nothing. Returns None.");
// The defaults are typed into the signature by hand, while py_SetupQTMovieReader starts from
// VELIMAGE_RGB24 and 1; a change there has to be made here as well.
PyDoc_STRVAR(doc_SetupQTMovieReader,
    "SetupQTMovieReader(reader, path, format=32770, countFrames=True, /)\n--\n\n"
    "Opens the movie (any file FFmpeg reads with a video stream) and shows its first\n"
    "frame in an image of the format (default VELIMAGE_RGB24); countFrames counts\n"
    "the frames. 1 on success. 0 when it cannot be opened: it prints\n"
    "\"Cannot open <path>\", last_error() says why, and the record is released, so\n"
    "the handle must not be used again.");
PyDoc_STRVAR(doc_DisposeQTMovieReader,
    "DisposeQTMovieReader(reader, /)\n--\n\n"
    "Releases a set-up reader, its image and movie; their handles die. Returns None.");
PyDoc_STRVAR(doc_QTMR_goto,
    "QTMR_goto(reader, ms, /)\n--\n\n"
    "Shows the frame showing at ms milliseconds (past the end wraps to the start,\n"
    "negative counts from the end). 1 on success, else 0.");
PyDoc_STRVAR(doc_QTMR_next,
    "QTMR_next(reader, /)\n--\n\n"
    "Shows the next frame: 1 when there was one, else 0.");
PyDoc_STRVAR(doc_QTMR_prev,
    "QTMR_prev(reader, /)\n--\n\n"
    "Shows the frame before: 1 when there was one, else 0.");
PyDoc_STRVAR(doc_QTMR_GetTime,
    "QTMR_GetTime(reader, /)\n--\n\n"
    "The movie time shown, in whole milliseconds.");
PyDoc_STRVAR(doc__setup_reader,
    "_setup_reader(reader, path, format, threads, /)\n--\n\n"
    "For the velimage package: SetupQTMovieReader(reader, path, format, True) with\n"
    "the decoder's threads (None or 0: the engine's choice; 1 to 64).");
// The 1 and the time scale form the fraction of a second that one unit of movie time lasts, so
// with a scale of 600 a start of 1200 is 1200 * 1 / 600 = 2 seconds.
PyDoc_STRVAR(doc__frame_times,
    "_frame_times(reader, /)\n--\n\n"
    "For the velimage package: (starts, durations, 1, time scale), the start and\n"
    "duration of each of the movie's samples (the frames QTMR_next steps through)\n"
    "as native int64 values in bytes, in movie time. None without a movie.");
PyDoc_STRVAR(doc__stream_facts,
    "_stream_facts(reader, /)\n--\n\n"
    "For the velimage package: (rate numerator, rate denominator, rotation), the\n"
    "frame rate the file states and the display rotation, degrees counter-clockwise\n"
    "(0, 90, 180, 270) a player turns the stored picture by. None without a movie.");
PyDoc_STRVAR(doc__read_frames,
    "_read_frames(reader, indices, out, format, /)\n--\n\n"
    "For the velimage package: renders the movie's samples numbered in indices into\n"
    "out (as vidreel._read_frames), with the interpreter lock released. The frame\n"
    "image and the movie time are not touched.");
