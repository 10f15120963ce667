// filmscan's Python functions: the movie toolbox's start and stop, the movie
// reader and movie inspection.
//
// Readers travel as _p_QTMovieReader handles, their frame image as _p_VelImage
// (shared with the other modules), movies as _p_Movie handles to cells that
// QTMovieReader_qtMovie_get makes and that live to the end of the process.
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>

#include "binding/binding.h"
#include "binding/engine_calls.h"
#include "binding/images.h"
#include "filmscan/reader_wrap.h"
#include "platform/movie_reader/qt_movie_reader.h"

// The reader's field getters share one text.
#define FILMSCAN_GETTER_DOC(name, what)           \
    BINDING_DOC(name, #name "(reader, /)\n--\n\n" \
                "The " what " of the set-up reader (int).");

using binding::Gil;
using binding::Held;
using binding::Run;

namespace {

// Wraps the movie toolbox and the movie reader as Python functions. A typical call turns its
// handle argument into a Held object, makes the engine call in a lambda under Run with that object
// locked, and builds the Python result after Run has returned. A refused argument or a failed Run
// on a held object ends in nullptr, which tells Python that an exception is set. A script calls
// DoQTInit, makes a record, sets it up, moves through it and disposes of it before QTCleanUp.
// Movie cells and frame images are entered under their reader's entry and stop working with it.
const char* const kReaderTags[] = {"_p_QTMovieReader", nullptr};
const char* const kMovieTags[] = {"_p_Movie", nullptr};
const binding::HandleType kReaderType = {"_p_QTMovieReader", "QTMovieReader *", kReaderTags,
                                         registry::Kind::MovieReader};
const binding::HandleType kMovieType = {"_p_Movie", "Movie *", kMovieTags, registry::Kind::Movie};

// Movie cells: stable addresses, kept until the process ends; each is entered
// in the table as its reader's, so it stops working when the reader goes.
std::deque<Movie>& MovieCells() {
    // A deque keeps references to its elements valid when emplace_back grows it; a vector could
    // move the cells and leave the handles already given out pointing at freed memory.
    static std::deque<Movie> cells;
    return cells;
}
// Guards the growth of the deque. A cell's address may be used after the lock is dropped, since no
// cell is moved or removed.
std::mutex& MovieCellsLock() {
    static std::mutex lock;
    return lock;
}

// delete_ and Dispose release a reader alike: a set-up one with everything it
// holds, a bare record alone. An ROI record set on the frame image stays the
// script's (it has its own handle).
void ReleaseReader(void* object, int) {
    auto* reader = static_cast<QTMovieReader*>(object);
    // This has to come before the dispose, which takes the image down with the reader. A bare
    // record is zero-filled by calloc, so its vimg is null and the step is skipped.
    if (reader->vimg) reader->vimg->roi = nullptr;
    DisposeQTMovieReader(reader);
}

// The movie reader calls that answer a number: the reader (never null) under its lock.
const binding::Answers<QTMovieReader> Answer{kReaderType};

// One call on a movie cell, under its reader's lock.
template <class Call>
bool OnMovie(PyObject* args, const char* format, Call call) {
    // When the argument is refused, the && keeps Run and the call from being reached. The handle
    // points at a cell, so the Movie is read out of it inside the lambda, under the lock.
    Held<Movie> cell;
    return binding::ParseOneRecord(args, format, &cell, kMovieType) &&
           Run(Gil::Long, [&] { call(*cell.get()); }, cell);
}

}  // namespace

BINDING_DOC(DoQTInit,
    "DoQTInit()\n--\n\n"
    "Starts the movie toolbox; call it first. 1 when it started, else 0.");
// Run gets no Held object, as no reader is involved. started begins as false, so the answer is 1
// only when the toolbox reports a start.
PyObject* py_DoQTInit(PyObject*, PyObject* args) {
    if (!PyArg_ParseTuple(args, ":DoQTInit")) return nullptr;
    bool started = false;
    Run(Gil::Long, [&] { started = DoQTInit(); });
    return binding::Int(started ? 1 : 0);
}

BINDING_DOC(QTCleanUp,
    "QTCleanUp()\n--\n\n"
    "Stops the movie toolbox after the last reader is disposed of. Returns None.");
PyObject* py_QTCleanUp(PyObject*, PyObject* args) {
    if (!PyArg_ParseTuple(args, ":QTCleanUp")) return nullptr;
    Run(Gil::Long, [] { QTCleanUp(); });
    Py_RETURN_NONE;
}

BINDING_DOC(DumpMovieInterestingTimes,
    "DumpMovieInterestingTimes(movie, /)\n--\n\n"
    "Prints the movie's duration, time scale and frame-step table on the process's\n"
    "standard output. Sets no movie time. Returns None.");
// The rows go to C's stdout, so replacing sys.stdout in Python does not catch them.
PyObject* py_DumpMovieInterestingTimes(PyObject*, PyObject* args) {
    if (!OnMovie(args, "O:DumpMovieInterestingTimes", [](Movie m) { DumpMovieInterestingTimes(m); }))
        return nullptr;
    Py_RETURN_NONE;
}

BINDING_DOC(GetMovieFrameCount,
    "GetMovieFrameCount(movie, /)\n--\n\n"
    "The number of frame steps after the movie's first frame (int).");
PyObject* py_GetMovieFrameCount(PyObject*, PyObject* args) {
    int32_t count = 0;
    if (!OnMovie(args, "O:GetMovieFrameCount", [&](Movie m) { count = GetMovieFrameCount(m); }))
        return nullptr;
    return binding::Int(count);
}

BINDING_DOC(QTMovieReader_qtMovie_get,
    "QTMovieReader_qtMovie_get(reader, /)\n--\n\n"
    "A new _p_Movie handle for the reader's movie: a cell that lives until the\n"
    "process ends; the movie in it belongs to the reader and dies with it. None\n"
    "when memory runs out.");
// Reads the movie pointer under the reader's lock, stores it in a new cell, then enters the cell
// in the registry and wraps its address. Each successful call adds another cell, even for the same
// reader, so a script that needs the movie often should keep the handle.
PyObject* py_QTMovieReader_qtMovie_get(PyObject*, PyObject* args) {
    Held<QTMovieReader> reader;
    Movie movie = nullptr;
    if (!binding::ParseOneRecord(args, "O:QTMovieReader_qtMovie_get", &reader, kReaderType) ||
        !Run(Gil::Quick, [&] { movie = reader->qtMovie; }, reader))
        return nullptr;
    Movie* cell = nullptr;
    try {
        std::lock_guard<std::mutex> hold(MovieCellsLock());
        cell = &MovieCells().emplace_back(movie);
    } catch (const std::bad_alloc&) {
        Py_RETURN_NONE;
    }
    // reader.entry ties the cell to its reader. When the entry cannot be made the caller gets
    // None, and the cell stays in the deque with no handle pointing at it.
    if (!registry::Add(cell, registry::Kind::Movie, nullptr, reader.entry)) Py_RETURN_NONE;
    return binding::PointerToHandle(cell, &kMovieType);
}

// Each getter is a pair: the text, then a function made from the record type, handle type, field
// and converter. The field in the second line must fit the name in the first, as width does with
// QTMovieReader_width_get.
FILMSCAN_GETTER_DOC(QTMovieReader_width_get, "width in pixels")
BINDING_FIELD_GETTER(QTMovieReader, kReaderType, width, binding::Int)
FILMSCAN_GETTER_DOC(QTMovieReader_height_get, "height in rows")
BINDING_FIELD_GETTER(QTMovieReader, kReaderType, height, binding::Int)
FILMSCAN_GETTER_DOC(QTMovieReader_duration_get, "duration in milliseconds")
BINDING_FIELD_GETTER(QTMovieReader, kReaderType, duration, binding::Int)
FILMSCAN_GETTER_DOC(QTMovieReader_frames_get, "frame steps after the first frame (-1 when setup did not count)")
BINDING_FIELD_GETTER(QTMovieReader, kReaderType, frames, binding::Int)

BINDING_DOC(QTMovieReader_vimg_get,
    "QTMovieReader_vimg_get(reader, /)\n--\n\n"
    "The reader's frame image as a _p_VelImage handle, top row first: the same\n"
    "handle for the reader's life, pixels replaced with every move, owned by the\n"
    "reader (never dispose of it). None when the reader holds no image.");
// Uses PointerToHandle, which is given no release function, because the image belongs to the
// reader; setup has already entered it through AddFrameImage. Before setup the pointer is null,
// the None case of the text above.
PyObject* py_QTMovieReader_vimg_get(PyObject*, PyObject* args) {
    Held<QTMovieReader> reader;
    VelImage* image = nullptr;
    if (!binding::ParseOneRecord(args, "O:QTMovieReader_vimg_get", &reader, kReaderType) ||
        !Run(Gil::Quick, [&] { image = reader->vimg; }, reader))
        return nullptr;
    return binding::PointerToHandle(image, &binding::kVelImageType);
}

BINDING_DOC(QTMovieReader_currentTime_get,
    "QTMovieReader_currentTime_get(reader, /)\n--\n\n"
    "The movie time shown, in whole milliseconds (as QTMR_GetTime).");
// Calls QTMR_GetTime instead of reading a field, so both Python functions give the same answer.
PyObject* py_QTMovieReader_currentTime_get(PyObject*, PyObject* args) {
    return Answer(args, "O:QTMovieReader_currentTime_get", Gil::Quick,
                  [](QTMovieReader* r) { return QTMR_GetTime(r); });
}

BINDING_DOC(new_QTMovieReader,
    "new_QTMovieReader()\n--\n\n"
    "A new, empty reader record as a _p_QTMovieReader handle, for SetupQTMovieReader;\n"
    "released with delete_QTMovieReader if never set up. None when memory runs out.");
PyObject* py_new_QTMovieReader(PyObject*, PyObject* args) {
    if (!PyArg_ParseTuple(args, ":new_QTMovieReader")) return nullptr;
    // Zero-filled, so that a record never set up reads as one without a movie.
    auto* reader = static_cast<QTMovieReader*>(std::calloc(1, sizeof(QTMovieReader)));
    // calloc's result goes in as it is, null included, so the None for lack of memory is
    // NewHandle's to give. ReleaseReader goes along as the function that a later delete or dispose
    // runs.
    return binding::NewHandle(reader, kReaderType, ReleaseReader);
}

BINDING_DOC(delete_QTMovieReader,
    "delete_QTMovieReader(reader, /)\n--\n\n"
    "Frees a record that was never set up (a set-up reader goes with\n"
    "DisposeQTMovieReader). None does nothing. Returns None.");
// ParseOneHandle lets None through, where ParseOneRecord insists on a reader. The release ends in
// ReleaseReader, which copes with bare and set-up records alike.
PyObject* py_delete_QTMovieReader(PyObject*, PyObject* args) {
    Held<QTMovieReader> reader;
    if (!binding::ParseOneHandle(args, "O:delete_QTMovieReader", &reader, kReaderType) ||
        !binding::ReleaseObject(reader, 0))
        return nullptr;
    Py_RETURN_NONE;
}

BINDING_DOC(SetupQTMovieReader,
    "SetupQTMovieReader(reader, path, format=32770, countFrames=True, /)\n--\n\n"
    "Opens the movie (any file FFmpeg reads with a video stream) and shows its first\n"
    "frame in an image of the format (default VELIMAGE_RGB24); countFrames counts\n"
    "the frames. 1 on success. 0 when it cannot be opened: it prints\n"
    "\"Cannot open <path>\", last_error() says why, and the record is released, so\n"
    "the handle must not be used again.");
// A failed setup frees the record itself: its entry leaves the table without
// a release, so a later delete_ or Dispose raises instead of freeing it again.
PyObject* py_SetupQTMovieReader(PyObject*, PyObject* args) {
    PyObject* object;
    binding::PathArg path;
    int format = VELIMAGE_RGB24;
    PyObject* countObject = nullptr;
    // The path is converted into a PathArg that lives to the end of the function, so c_str() stays
    // valid during Run.
    if (!PyArg_ParseTuple(args, "OO&|iO:SetupQTMovieReader", &object, binding::ConvertPath, &path,
                          &format, &countObject))
        return nullptr;
    Held<QTMovieReader> reader;
    if (!binding::ToRecord(object, &reader, kReaderType)) return nullptr;
    long countFrames = 1;
    if (countObject != nullptr && !binding::ToLong(countObject, &countFrames)) return nullptr;
    bool ok = false;
    // Starts as true so that a movie that fails to open answers 0 and not MemoryError; only a
    // failed AddFrameImage makes it false.
    bool entered = true;
    if (!Run(Gil::Long, [&] {
            ok = SetupQTMovieReader(reader.get(), path.c_str(), format, countFrames != 0);
            // The image is entered while the reader is still locked, and under the reader's entry,
            // so its handle ends with the reader.
            if (ok) entered = binding::AddFrameImage(reader->vimg, reader.entry);
            else registry::Forget(reader.entry);
        }, reader))
        return nullptr;
    // The reader is set up at this point and keeps its entry, so the script can still dispose of
    // it after the MemoryError.
    if (!entered) return PyErr_NoMemory();
    return binding::Int(ok ? 1 : 0);
}

BINDING_DOC(_setup_reader,
    "_setup_reader(reader, path, format, threads, /)\n--\n\n"
    "For the velimage package: SetupQTMovieReader(reader, path, format, True) with\n"
    "the decoder's threads (None or 0: the engine's choice; 1 to 64).");
// The package's setup: SetupQTMovieReader (counting frames) with the
// decoder's threads (None: the engine's choice).
PyObject* py__setup_reader(PyObject*, PyObject* args) {
    PyObject* object;
    binding::PathArg path;
    int format = VELIMAGE_RGB24;
    PyObject* threadsObject = Py_None;
    if (!PyArg_ParseTuple(args, "OO&iO:_setup_reader", &object, binding::ConvertPath, &path, &format,
                          &threadsObject))
        return nullptr;
    Held<QTMovieReader> reader;
    if (!binding::ToRecord(object, &reader, kReaderType)) return nullptr;
    media::OpenOptions options;
    // The threads are checked before Run, so a bad value raises while the record is still
    // untouched and can be set up again.
    if (!binding::ParseThreads(threadsObject, &options.threads)) return nullptr;
    bool ok = false;
    bool entered = true;
    if (!Run(Gil::Long, [&] {
            // SetupQTMovieReader has no parameter for the threads, so the options reach it through
            // this object. It must be made before the setup and live until that returns; the
            // lambda's scope sees to both.
            media::NextOpen next(options);
            ok = SetupQTMovieReader(reader.get(), path.c_str(), format, true);
            if (ok) entered = binding::AddFrameImage(reader->vimg, reader.entry);
            else registry::Forget(reader.entry);
        }, reader))
        return nullptr;
    if (!entered) return PyErr_NoMemory();
    return binding::Int(ok ? 1 : 0);
}

BINDING_DOC(_frame_times,
    "_frame_times(reader, /)\n--\n\n"
    "For the velimage package: (starts, durations, 1, time scale), the start and\n"
    "duration of each of the movie's samples (the frames QTMR_next steps through)\n"
    "as native int64 values in bytes, in movie time. None without a movie.");
// (starts, durations, 1, time scale) of the movie's samples, the frames this
// reader steps through.
PyObject* py__frame_times(PyObject*, PyObject* args) {
    Held<QTMovieReader> reader;
    if (!binding::ParseOneRecord(args, "O:_frame_times", &reader, kReaderType)) return nullptr;
    // s and d point at tables reached through the movie, so the values are copied here under the
    // lock and turned into Python objects afterwards.
    std::vector<int64_t> starts, durations;
    int64_t scale = 0;
    bool memory = true;
    if (!Run(Gil::Quick, [&] {
            const TimeValue* s = nullptr;
            const TimeValue* d = nullptr;
            const int32_t count = GetMovieSamples(reader->qtMovie, &s, &d, nullptr);
            scale = GetMovieTimeScale(reader->qtMovie);
            // Copying can run out of memory. The exception is caught here and kept as a flag, and
            // MemoryError is raised once Run has returned.
            try {
                starts.assign(s, s + count);
                durations.assign(d, d + count);
            } catch (const std::bad_alloc&) {
                memory = false;
            }
        }, reader))
        return nullptr;
    if (!memory) return PyErr_NoMemory();
    // The time scale doubles as the test for a movie: 0 or less is taken to mean that there is
    // none. A movie with no samples but a valid scale still gets its tuple.
    if (scale <= 0) Py_RETURN_NONE;
    return binding::FrameTimesTuple(starts, durations, 1, scale);
}

BINDING_DOC(_stream_facts,
    "_stream_facts(reader, /)\n--\n\n"
    "For the velimage package: (rate numerator, rate denominator, rotation), the\n"
    "frame rate the file states and the display rotation, degrees counter-clockwise\n"
    "(0, 90, 180, 270) a player turns the stored picture by. None without a movie.");
PyObject* py__stream_facts(PyObject*, PyObject* args) {
    Held<QTMovieReader> reader;
    if (!binding::ParseOneRecord(args, "O:_stream_facts", &reader, kReaderType)) return nullptr;
    binding::StreamFacts facts;
    bool open = false;
    if (!Run(Gil::Quick, [&] {
            const media::Source* source = GetMovieMediaSource(reader->qtMovie);
            // The source pointer is not kept past the lock: open notes whether it was null, and
            // facts holds what Tuple needs later.
            open = source != nullptr;
            facts.Read(source);
        }, reader))
        return nullptr;
    if (!open) Py_RETURN_NONE;
    return facts.Tuple();
}

BINDING_DOC(_read_frames,
    "_read_frames(reader, indices, out, format, /)\n--\n\n"
    "For the velimage package: renders the movie's samples numbered in indices into\n"
    "out (as vidreel._read_frames), with the interpreter lock released. The frame\n"
    "image and the movie time are not touched.");
// Renders the movie's samples numbered in indices into out, as vidreel's
// _read_frames; the GWorld and the movie time are not touched.
PyObject* py__read_frames(PyObject*, PyObject* args) {
    // ReadFrames does the parsing and calls the lambda with the reader and a job. GetMovieSamples
    // is asked only for its third table, which Render gets along with its length and the source.
    // The lambda answers false for a null source, the case the message about the missing movie is
    // for.
    return binding::ReadFrames<QTMovieReader>(
        args, kReaderType, "the reader holds no movie", [](QTMovieReader* reader, binding::FrameJob& job) {
            const int32_t* frames = nullptr;
            const int32_t count = GetMovieSamples(reader->qtMovie, nullptr, nullptr, &frames);
            media::Source* source = GetMovieMediaSource(reader->qtMovie);
            job.Render(source, frames, count);
            return source != nullptr;
        });
}

BINDING_DOC(DisposeQTMovieReader,
    "DisposeQTMovieReader(reader, /)\n--\n\n"
    "Releases a set-up reader, its image and movie; their handles die. Returns None.");
// Same body as py_delete_QTMovieReader. A handle whose entry a failed setup has removed raises
// here.
PyObject* py_DisposeQTMovieReader(PyObject*, PyObject* args) {
    Held<QTMovieReader> reader;
    if (!binding::ParseOneHandle(args, "O:DisposeQTMovieReader", &reader, kReaderType) ||
        !binding::ReleaseObject(reader, 0))
        return nullptr;
    Py_RETURN_NONE;
}

BINDING_DOC(QTMR_goto,
    "QTMR_goto(reader, ms, /)\n--\n\n"
    "Shows the frame showing at ms milliseconds (past the end wraps to the start,\n"
    "negative counts from the end). 1 on success, else 0.");
// ms is passed on as given, so wrapping and negative times are QTMR_goto's work. The checks run
// left to right, and the move starts only after both the number and the handle are accepted.
PyObject* py_QTMR_goto(PyObject*, PyObject* args) {
    PyObject* object;
    int ms;
    Held<QTMovieReader> reader;
    bool shown = false;
    if (!PyArg_ParseTuple(args, "Oi:QTMR_goto", &object, &ms) ||
        !binding::ToRecord(object, &reader, kReaderType) ||
        !Run(Gil::Long, [&] { shown = QTMR_goto(reader.get(), ms); }, reader))
        return nullptr;
    return binding::Int(shown ? 1 : 0);
}

BINDING_DOC(QTMR_next,
    "QTMR_next(reader, /)\n--\n\n"
    "Shows the next frame: 1 when there was one, else 0.");
// Answer parses the handle, refuses None and runs the lambda under the reader's lock. A move runs
// as Gil::Long, where reading the time is Gil::Quick.
PyObject* py_QTMR_next(PyObject*, PyObject* args) {
    return Answer(args, "O:QTMR_next", Gil::Long,
                  [](QTMovieReader* r) { return QTMR_next(r) ? 1 : 0; });
}

BINDING_DOC(QTMR_prev,
    "QTMR_prev(reader, /)\n--\n\n"
    "Shows the frame before: 1 when there was one, else 0.");
// Differs from py_QTMR_next only in the direction; a 0 here is an ordinary answer, not an
// exception.
PyObject* py_QTMR_prev(PyObject*, PyObject* args) {
    return Answer(args, "O:QTMR_prev", Gil::Long,
                  [](QTMovieReader* r) { return QTMR_prev(r) ? 1 : 0; });
}

BINDING_DOC(QTMR_GetTime,
    "QTMR_GetTime(reader, /)\n--\n\n"
    "The movie time shown, in whole milliseconds.");
PyObject* py_QTMR_GetTime(PyObject*, PyObject* args) {
    return Answer(args, "O:QTMR_GetTime", Gil::Quick,
                  [](QTMovieReader* r) { return QTMR_GetTime(r); });
}
