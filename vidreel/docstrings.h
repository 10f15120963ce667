// What help() shows for each vidreel function: a text signature (read by
// inspect.signature) and what the call does, answers on failure, and who owns
// what it returns. Handles are strings; None is null and answers as a reader
// or writer whose file is not open.
#pragma once

#include "binding/reasons.h"

// The reader's getters share one text.
#define VIDREEL_READER_DOC(name, what, failed)                                      \
    PyDoc_STRVAR(doc_##name, #name "(reader, /)\n--\n\n"                            \
                 "The " what " of the reader's video; " failed " when the file is not open.");

// Defines help texts as static character arrays named doc_ plus the function's name. CPython
// splits such a text at the "--" line: what stands before it becomes the signature, provided it
// starts with the function's own name, and the rest becomes the docstring. A slash marks the
// arguments before it as positional only. The texts for the reader's functions also stand in
// vidreel/reader_wrap.cpp, so a change of behaviour or wording has to reach both places.
PyDoc_STRVAR(doc_new_CAVIFileReader,
    "new_CAVIFileReader(name, format=32771, origin=0, /)\n--\n\n"
    "A reader of the first video stream of the file (AVI, or any container FFmpeg\n"
    "reads), as a _p_CAVIFileReader handle. format is VELIMAGE_BGR24 (default) or\n"
    "VELIMAGE_RGB24; origin 0 delivers frames top row first, 1 bottom row first.\n"
    "The reader is made even when the file cannot be opened: CAVIFileReader_IsOpen\n"
    "tells, last_error() says why. The reader is the caller's: release it with\n"
    "delete_CAVIFileReader. None when memory runs out.");
// The frame image belongs to the reader, so a _p_VelImage handle got from GetFrameN must not be
// used after this call.
PyDoc_STRVAR(doc_delete_CAVIFileReader,
    "delete_CAVIFileReader(reader, /)\n--\n\n"
    "Releases the reader and its frame image (whose handle dies with it). None does\n"
    "nothing. Returns None.");
// A caller who wants to keep frame 3 while fetching frame 4 has to copy the pixels first, because
// both calls return the same handle.
PyDoc_STRVAR(doc_CAVIFileReader_GetFrameN,
    "CAVIFileReader_GetFrameN(reader, n, /)\n--\n\n"
    "Frame n (presentation order; negative counts from the end, past the end gives\n"
    "the last) decoded into the reader's frame image, returned as a _p_VelImage\n"
    "handle: the same handle on every call, pixels replaced by the next frame,\n"
    "owned by the reader (never dispose of it). None when the reader is not open.");
// Worked through: 1500 ms at 25 frames per second is 37.5, cut to frame 37. Past the end this
// wraps round, where CAVIFileReader_GetFrameN stops at the last frame.
PyDoc_STRVAR(doc_CAVIFileReader_GetFrameAt,
    "CAVIFileReader_GetFrameAt(reader, ms, /)\n--\n\n"
    "The frame shown at ms milliseconds (frame trunc(ms / 1000 * fps), wrapping past\n"
    "the end, negative from the end), as CAVIFileReader_GetFrameN returns it.");
PyDoc_STRVAR(doc_CAVIFileReader_IsOpen,
    "CAVIFileReader_IsOpen(reader, /)\n--\n\n"
    "1 when the reader opened its file, else 0 (last_error() of new_CAVIFileReader\n"
    "said why).");
// The macro joins its strings into one text, here "The width in pixels of the reader's video; -1
// when the file is not open." The third argument is only text, so keep it in step with what the
// getter returns. The macro brings its own semicolon.
VIDREEL_READER_DOC(CAVIFileReader_Width, "width in pixels", "-1")
VIDREEL_READER_DOC(CAVIFileReader_Height, "height in rows", "-1")
VIDREEL_READER_DOC(CAVIFileReader_Frames, "frame count", "-1")
VIDREEL_READER_DOC(CAVIFileReader_FPS, "frames per second (float)", "-1.0")
VIDREEL_READER_DOC(CAVIFileReader_Duration, "length in whole milliseconds", "-1")
VIDREEL_READER_DOC(CAVIFileReader_Current, "number of the frame the image holds", "-1")
PyDoc_STRVAR(doc_new_CAVIFileWriter,
    "new_CAVIFileWriter(name, width, height, fps=25.0, codec=-1, quality=9000, /)\n--\n\n"
    "A writer of a new AVI file, as a _p_CAVIFileWriter handle. fps is a number;\n"
    "a float's rate is stored as the ratio it stands for (29.97 as 30000/1001), a\n"
    "fractions.Fraction's exactly (2997/125 stays 2997/125). codec is the\n"
    "compressor's four-character code packed first character in the low byte\n"
    "(int.from_bytes(b\"MJPG\", \"little\"); 0 uncompressed); -1 asks on the terminal.\n"
    "quality, 0 (smallest) to 10000 (best), is asked of lossy compressors and\n"
    "prefills the terminal's choice; lossless ones ignore it. Out of range raises\n"
    "ValueError.\n"
    "With width or height 0 the stream is made at the first append. The writer is\n"
    "made even when the file or compressor cannot be had: it then appends nothing\n"
    "and last_error() says why. Release it with delete_CAVIFileWriter, which\n"
    "finishes the file. None when memory runs out.");
PyDoc_STRVAR(doc_delete_CAVIFileWriter,
    "delete_CAVIFileWriter(writer, /)\n--\n\n"
    "Finishes the file (header, index, frame count) and releases the writer. None\n"
    "does nothing. Returns None.");
// The two failures count differently: an unfit image leaves the next position free, a failed write
// uses it up. Alignment by example: a row of 5 pixels has 15 bytes and takes 16.
PyDoc_STRVAR(doc_CAVIFileWriter_AppendFrame,
    "CAVIFileWriter_AppendFrame(writer, image, /)\n--\n\n"
    "Writes the image as the next frame: 1 when written, else 0 (last_error() says\n"
    "why). It must have the writer's size, three 8-bit channels blue, green, red and\n"
    "rows aligned to 4 bytes; other images give 0 and use up no position, a failed\n"
    "write leaves its position as a dropped frame. The image stays the caller's.");
PyDoc_STRVAR(doc_AVIFileInit,
    "AVIFileInit()\n--\n\n"
    "Starts the AVI service; call it before the first reader or writer. Returns None.");
PyDoc_STRVAR(doc_AVIFileExit,
    "AVIFileExit()\n--\n\n"
    "Stops the AVI service; call it after the last reader or writer is deleted.\n"
    "Returns None.");
// The method table in vidreel/module.cpp lists this function only when VEL_TEST_HOOKS is defined.
PyDoc_STRVAR(doc__FailNextWrite,
    "_FailNextWrite()\n--\n\n"
    "Test builds only: the next stream write fails.");
// Unlike new_CAVIFileReader, no argument has a default: pass None for threads and for stream to
// leave them unset.
PyDoc_STRVAR(doc__new_reader,
    "_new_reader(name, format, origin, threads, stream, /)\n--\n\n"
    "For the velimage package: new_CAVIFileReader with the decoder's threads (None\n"
    "or 0: the engine's choice; 1 to 64) and, where stream is not None, the video\n"
    "read from stream (bytes-like data, or a binary file object with read and seek,\n"
    "read from position 0) instead of the file at name. An exception that the\n"
    "stream's read raises during the open is raised here.");
// With num/den = 1/1000 a pts of 40 means 40 * 1/1000 = 0.04 seconds. Each of the two byte strings
// holds 8 bytes a frame.
PyDoc_STRVAR(doc__frame_times,
    "_frame_times(reader, /)\n--\n\n"
    "For the velimage package: (pts, durations, num, den), each frame's presentation\n"
    "time and duration as native int64 values in bytes, in units of num/den seconds,\n"
    "as the reader's index holds them. None when the reader is not open.");
// A pair keeps a rate such as 30000/1001 exact, where a float would round it.
PyDoc_STRVAR(doc__stream_facts,
    "_stream_facts(reader, /)\n--\n\n"
    "For the velimage package: (rate numerator, rate denominator, rotation), the\n"
    "frame rate the file states and the display rotation, degrees counter-clockwise\n"
    "(0, 90, 180, 270) a player turns the stored picture by. None when the reader is not open.");
// Two indices on a 640 x 480 video need 2 * 640 * 480 * 3 = 1,843,200 bytes in rgb24 and twice
// that in rgb48. A repeated index takes up a picture of its own in out, although the frame is
// decoded once.
PyDoc_STRVAR(doc__read_frames,
    "_read_frames(reader, indices, out, format, /)\n--\n\n"
    "For the velimage package: renders the frames numbered in indices (repeats\n"
    "allowed) into out, a writable C-contiguous buffer of len(indices) pictures in\n"
    "that order (rows top first, no padding) of format 'rgb24', 'bgr24', 'rgb48' or\n"
    "'bgr48' (16-bit samples, native order), decoding each frame once in ascending\n"
    "order with the interpreter lock released. Returns None; IndexError for a\n"
    "number out of range, ValueError for an out of the wrong size or a frame that\n"
    "cannot be decoded. The reader's frame image is not touched.");
