// The module "filmscan": the movie reader and movie inspection for Python.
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
#include "filmscan/docstrings.h"
#include "filmscan/qt_movie_reader.h"

using binding::Gil;
using binding::Held;
using binding::Run;

namespace {

const char* const kReaderTags[] = {"_p_QTMovieReader", nullptr};
const char* const kMovieTags[] = {"_p_Movie", nullptr};
const binding::HandleType kReaderType = {"_p_QTMovieReader", "QTMovieReader *", kReaderTags,
                                         registry::Kind::MovieReader};
const binding::HandleType kMovieType = {"_p_Movie", "Movie *", kMovieTags, registry::Kind::Movie};

// Movie cells: stable addresses, kept until the process ends; each is entered
// in the table as its reader's, so it stops working when the reader goes.
std::deque<Movie>& MovieCells() {
    static std::deque<Movie> cells;
    return cells;
}
std::mutex& MovieCellsLock() {
    static std::mutex lock;
    return lock;
}

// delete_ and Dispose release a reader alike: a set-up one with everything it
// holds, a bare record alone. An ROI record set on the frame image stays the
// script's (it has its own handle).
void ReleaseReader(void* object, int) {
    auto* reader = static_cast<QTMovieReader*>(object);
    if (reader->vimg) reader->vimg->roi = nullptr;
    DisposeQTMovieReader(reader);
}

// One movie reader call that answers a number: the reader (never null) under its lock.
template <class Call>
PyObject* OnReader(PyObject* args, const char* format, Gil gil, Call call) {
    return binding::AnswerOf<QTMovieReader>(args, format, kReaderType, gil, call);
}

// One call on a movie cell, under its reader's lock.
template <class Call>
bool OnMovie(PyObject* args, const char* format, Call call) {
    Held<Movie> cell;
    return binding::ParseOneRecord(args, format, &cell, kMovieType) &&
           Run(Gil::Long, [&] { call(*cell.get()); }, cell);
}

PyObject* py_DoQTInit(PyObject*, PyObject* args) {
    if (!PyArg_ParseTuple(args, ":DoQTInit")) return nullptr;
    bool started = false;
    Run(Gil::Long, [&] { started = DoQTInit(); });
    return binding::Int(started ? 1 : 0);
}

PyObject* py_QTCleanUp(PyObject*, PyObject* args) {
    if (!PyArg_ParseTuple(args, ":QTCleanUp")) return nullptr;
    Run(Gil::Long, [] { QTCleanUp(); });
    Py_RETURN_NONE;
}

PyObject* py_DumpMovieInterestingTimes(PyObject*, PyObject* args) {
    if (!OnMovie(args, "O:DumpMovieInterestingTimes", [](Movie m) { DumpMovieInterestingTimes(m); }))
        return nullptr;
    Py_RETURN_NONE;
}

PyObject* py_GetMovieFrameCount(PyObject*, PyObject* args) {
    int32_t count = 0;
    if (!OnMovie(args, "O:GetMovieFrameCount", [&](Movie m) { count = GetMovieFrameCount(m); }))
        return nullptr;
    return binding::Int(count);
}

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
    if (!registry::Add(cell, registry::Kind::Movie, nullptr, reader.entry)) Py_RETURN_NONE;
    return binding::PointerToHandle(cell, &kMovieType);
}

BINDING_FIELD_GETTER(QTMovieReader, kReaderType, width, binding::Int)
BINDING_FIELD_GETTER(QTMovieReader, kReaderType, height, binding::Int)
BINDING_FIELD_GETTER(QTMovieReader, kReaderType, duration, binding::Int)
BINDING_FIELD_GETTER(QTMovieReader, kReaderType, frames, binding::Int)

PyObject* py_QTMovieReader_vimg_get(PyObject*, PyObject* args) {
    Held<QTMovieReader> reader;
    VelImage* image = nullptr;
    if (!binding::ParseOneRecord(args, "O:QTMovieReader_vimg_get", &reader, kReaderType) ||
        !Run(Gil::Quick, [&] { image = reader->vimg; }, reader))
        return nullptr;
    return binding::PointerToHandle(image, &binding::kVelImageType);
}

PyObject* py_QTMovieReader_currentTime_get(PyObject*, PyObject* args) {
    return OnReader(args, "O:QTMovieReader_currentTime_get", Gil::Quick,
                    [](QTMovieReader* r) { return QTMR_GetTime(r); });
}

PyObject* py_new_QTMovieReader(PyObject*, PyObject* args) {
    if (!PyArg_ParseTuple(args, ":new_QTMovieReader")) return nullptr;
    // Zero-filled, so that a record never set up reads as one without a movie.
    auto* reader = static_cast<QTMovieReader*>(std::calloc(1, sizeof(QTMovieReader)));
    return binding::NewHandle(reader, kReaderType, ReleaseReader);
}

PyObject* py_delete_QTMovieReader(PyObject*, PyObject* args) {
    Held<QTMovieReader> reader;
    if (!binding::ParseOneHandle(args, "O:delete_QTMovieReader", &reader, kReaderType) ||
        !binding::ReleaseObject(reader, 0))
        return nullptr;
    Py_RETURN_NONE;
}

// A failed setup frees the record itself: its entry leaves the table without
// a release, so a later delete_ or Dispose raises instead of freeing it again.
PyObject* py_SetupQTMovieReader(PyObject*, PyObject* args) {
    PyObject* object;
    binding::PathArg path;
    int format = VELIMAGE_RGB24;
    PyObject* countObject = nullptr;
    if (!PyArg_ParseTuple(args, "OO&|iO:SetupQTMovieReader", &object, binding::ConvertPath, &path,
                          &format, &countObject))
        return nullptr;
    Held<QTMovieReader> reader;
    if (!binding::ToRecord(object, &reader, kReaderType)) return nullptr;
    long countFrames = 1;
    if (countObject != nullptr && !binding::ToLong(countObject, &countFrames)) return nullptr;
    bool ok = false;
    bool entered = true;
    if (!Run(Gil::Long, [&] {
            ok = SetupQTMovieReader(reader.get(), path.c_str(), format, countFrames != 0);
            if (ok) entered = binding::AddFrameImage(reader->vimg, reader.entry);
            else registry::Forget(reader.entry);
        }, reader))
        return nullptr;
    if (!entered) return PyErr_NoMemory();
    return binding::Int(ok ? 1 : 0);
}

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
    if (!binding::ParseThreads(threadsObject, &options.threads)) return nullptr;
    bool ok = false;
    bool entered = true;
    if (!Run(Gil::Long, [&] {
            media::NextOpen next(options);
            ok = SetupQTMovieReader(reader.get(), path.c_str(), format, true);
            if (ok) entered = binding::AddFrameImage(reader->vimg, reader.entry);
            else registry::Forget(reader.entry);
        }, reader))
        return nullptr;
    if (!entered) return PyErr_NoMemory();
    return binding::Int(ok ? 1 : 0);
}

// (starts, durations, 1, time scale) of the movie's samples, the frames this
// reader steps through.
PyObject* py__frame_times(PyObject*, PyObject* args) {
    Held<QTMovieReader> reader;
    if (!binding::ParseOneRecord(args, "O:_frame_times", &reader, kReaderType)) return nullptr;
    std::vector<int64_t> starts, durations;
    int64_t scale = 0;
    bool memory = true;
    if (!Run(Gil::Quick, [&] {
            const TimeValue* s = nullptr;
            const TimeValue* d = nullptr;
            const int32_t count = GetMovieSamples(reader->qtMovie, &s, &d, nullptr);
            scale = GetMovieTimeScale(reader->qtMovie);
            try {
                starts.assign(s, s + count);
                durations.assign(d, d + count);
            } catch (const std::bad_alloc&) {
                memory = false;
            }
        }, reader))
        return nullptr;
    if (!memory) return PyErr_NoMemory();
    if (scale <= 0) Py_RETURN_NONE;
    return binding::FrameTimesTuple(starts, durations, 1, scale);
}

PyObject* py__stream_facts(PyObject*, PyObject* args) {
    Held<QTMovieReader> reader;
    if (!binding::ParseOneRecord(args, "O:_stream_facts", &reader, kReaderType)) return nullptr;
    binding::StreamFacts facts;
    bool open = false;
    if (!Run(Gil::Quick, [&] {
            const media::Source* source = GetMovieMediaSource(reader->qtMovie);
            open = source != nullptr;
            facts.Read(source);
        }, reader))
        return nullptr;
    if (!open) Py_RETURN_NONE;
    return facts.Tuple();
}

// Renders the movie's samples numbered in indices into out, as vidreel's
// _read_frames; the GWorld and the movie time are not touched.
PyObject* py__read_frames(PyObject*, PyObject* args) {
    PyObject *object, *indices, *out;
    const char* format;
    if (!PyArg_ParseTuple(args, "OOOs:_read_frames", &object, &indices, &out, &format)) return nullptr;
    Held<QTMovieReader> reader;
    if (!binding::ToRecord(object, &reader, kReaderType)) return nullptr;
    binding::FrameJob job;
    if (!job.Prepare(indices, out, format)) return nullptr;
    binding::DropReadError();
    bool open = false;
    if (!Run(Gil::Long, [&] {
            const int32_t* frames = nullptr;
            const int32_t count = GetMovieSamples(reader->qtMovie, nullptr, nullptr, &frames);
            media::Source* source = GetMovieMediaSource(reader->qtMovie);
            open = source != nullptr;
            job.Render(source, frames, count);
        }, reader))
        return nullptr;
    if (!open) {
        PyErr_SetString(PyExc_ValueError, "the reader holds no movie");
        return nullptr;
    }
    return job.Finish();
}

PyObject* py_DisposeQTMovieReader(PyObject*, PyObject* args) {
    Held<QTMovieReader> reader;
    if (!binding::ParseOneHandle(args, "O:DisposeQTMovieReader", &reader, kReaderType) ||
        !binding::ReleaseObject(reader, 0))
        return nullptr;
    Py_RETURN_NONE;
}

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

PyObject* py_QTMR_next(PyObject*, PyObject* args) {
    return OnReader(args, "O:QTMR_next", Gil::Long, [](QTMovieReader* r) { return QTMR_next(r) ? 1 : 0; });
}

PyObject* py_QTMR_prev(PyObject*, PyObject* args) {
    return OnReader(args, "O:QTMR_prev", Gil::Long, [](QTMovieReader* r) { return QTMR_prev(r) ? 1 : 0; });
}

PyObject* py_QTMR_GetTime(PyObject*, PyObject* args) {
    return OnReader(args, "O:QTMR_GetTime", Gil::Quick, [](QTMovieReader* r) { return QTMR_GetTime(r); });
}

PyMethodDef kMethods[] = {
    {"DoQTInit", binding::Cleared<py_DoQTInit>, METH_VARARGS, doc_DoQTInit},
    {"QTCleanUp", binding::Cleared<py_QTCleanUp>, METH_VARARGS, doc_QTCleanUp},
    {"DumpMovieInterestingTimes", binding::Cleared<py_DumpMovieInterestingTimes>, METH_VARARGS, doc_DumpMovieInterestingTimes},
    {"GetMovieFrameCount", binding::Cleared<py_GetMovieFrameCount>, METH_VARARGS, doc_GetMovieFrameCount},
    {"QTMovieReader_qtMovie_get", binding::Cleared<py_QTMovieReader_qtMovie_get>, METH_VARARGS, doc_QTMovieReader_qtMovie_get},
    {"QTMovieReader_width_get", binding::Cleared<py_QTMovieReader_width_get>, METH_VARARGS, doc_QTMovieReader_width_get},
    {"QTMovieReader_height_get", binding::Cleared<py_QTMovieReader_height_get>, METH_VARARGS, doc_QTMovieReader_height_get},
    {"QTMovieReader_duration_get", binding::Cleared<py_QTMovieReader_duration_get>, METH_VARARGS, doc_QTMovieReader_duration_get},
    {"QTMovieReader_frames_get", binding::Cleared<py_QTMovieReader_frames_get>, METH_VARARGS, doc_QTMovieReader_frames_get},
    {"QTMovieReader_vimg_get", binding::Cleared<py_QTMovieReader_vimg_get>, METH_VARARGS, doc_QTMovieReader_vimg_get},
    {"QTMovieReader_currentTime_get", binding::Cleared<py_QTMovieReader_currentTime_get>, METH_VARARGS, doc_QTMovieReader_currentTime_get},
    {"new_QTMovieReader", binding::Cleared<py_new_QTMovieReader>, METH_VARARGS, doc_new_QTMovieReader},
    {"delete_QTMovieReader", binding::Cleared<py_delete_QTMovieReader>, METH_VARARGS, doc_delete_QTMovieReader},
    {"SetupQTMovieReader", binding::Cleared<py_SetupQTMovieReader>, METH_VARARGS, doc_SetupQTMovieReader},
    {"DisposeQTMovieReader", binding::Cleared<py_DisposeQTMovieReader>, METH_VARARGS, doc_DisposeQTMovieReader},
    {"QTMR_goto", binding::Cleared<py_QTMR_goto>, METH_VARARGS, doc_QTMR_goto},
    {"QTMR_next", binding::Cleared<py_QTMR_next>, METH_VARARGS, doc_QTMR_next},
    {"QTMR_prev", binding::Cleared<py_QTMR_prev>, METH_VARARGS, doc_QTMR_prev},
    {"QTMR_GetTime", binding::Cleared<py_QTMR_GetTime>, METH_VARARGS, doc_QTMR_GetTime},
    {"_setup_reader", binding::Cleared<py__setup_reader>, METH_VARARGS, doc__setup_reader},
    {"_frame_times", binding::Cleared<py__frame_times>, METH_VARARGS, doc__frame_times},
    {"_stream_facts", binding::Cleared<py__stream_facts>, METH_VARARGS, doc__stream_facts},
    {"_read_frames", binding::Cleared<py__read_frames>, METH_VARARGS, doc__read_frames},
    BINDING_REASON_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "filmscan", nullptr, -1, kMethods,
                       nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_filmscan() { return binding::CreateModule(&kModule, nullptr); }
