// The module "filmscan": the movie reader and movie inspection for Python.
//
// Readers travel as _p_QTMovieReader handles, their frame image as _p_VelImage
// (shared with the other modules), movies as _p_Movie handles to cells that
// QTMovieReader_qtMovie_get makes and that live to the end of the process.
#include <cstdlib>
#include <deque>
#include <new>

#include "binding/binding.h"
#include "filmscan/docstrings.h"
#include "filmscan/qt_movie_reader.h"

namespace {

const char* const kReaderTags[] = {"_p_QTMovieReader", nullptr};
const char* const kMovieTags[] = {"_p_Movie", nullptr};
const binding::HandleType kReaderType = {"_p_QTMovieReader", "QTMovieReader *", kReaderTags};
const binding::HandleType kMovieType = {"_p_Movie", "Movie *", kMovieTags};

// Movie cells: stable addresses, kept (and so reachable) until the process ends.
std::deque<Movie>& MovieCells() {
    static std::deque<Movie> cells;
    return cells;
}

PyObject* py_DoQTInit(PyObject*, PyObject* args) {
    if (!PyArg_ParseTuple(args, ":DoQTInit")) return nullptr;
    return binding::Int(DoQTInit() ? 1 : 0);
}

PyObject* py_QTCleanUp(PyObject*, PyObject* args) {
    if (!PyArg_ParseTuple(args, ":QTCleanUp")) return nullptr;
    QTCleanUp();
    return binding::None();
}

PyObject* py_DumpMovieInterestingTimes(PyObject*, PyObject* args) {
    Movie* cell;
    if (!binding::ParseOneRecord(args, "O:DumpMovieInterestingTimes", &cell, kMovieType)) return nullptr;
    DumpMovieInterestingTimes(*cell);
    return binding::None();
}

PyObject* py_GetMovieFrameCount(PyObject*, PyObject* args) {
    Movie* cell;
    if (!binding::ParseOneRecord(args, "O:GetMovieFrameCount", &cell, kMovieType)) return nullptr;
    return binding::Int(GetMovieFrameCount(*cell));
}

PyObject* py_QTMovieReader_qtMovie_get(PyObject*, PyObject* args) {
    QTMovieReader* reader;
    if (!binding::ParseOneRecord(args, "O:QTMovieReader_qtMovie_get", &reader, kReaderType)) return nullptr;
    Movie* cell = nullptr;
    try {
        cell = &MovieCells().emplace_back(reader->qtMovie);
    } catch (const std::bad_alloc&) {
        return binding::None();
    }
    return binding::PointerToHandle(cell, &kMovieType, 1);
}

PyObject* py_QTMovieReader_width_get(PyObject*, PyObject* args) {
    QTMovieReader* reader;
    if (!binding::ParseOneRecord(args, "O:QTMovieReader_width_get", &reader, kReaderType)) return nullptr;
    return binding::Int(reader->width);
}

PyObject* py_QTMovieReader_height_get(PyObject*, PyObject* args) {
    QTMovieReader* reader;
    if (!binding::ParseOneRecord(args, "O:QTMovieReader_height_get", &reader, kReaderType)) return nullptr;
    return binding::Int(reader->height);
}

PyObject* py_QTMovieReader_duration_get(PyObject*, PyObject* args) {
    QTMovieReader* reader;
    if (!binding::ParseOneRecord(args, "O:QTMovieReader_duration_get", &reader, kReaderType)) return nullptr;
    return binding::Int(reader->duration);
}

PyObject* py_QTMovieReader_frames_get(PyObject*, PyObject* args) {
    QTMovieReader* reader;
    if (!binding::ParseOneRecord(args, "O:QTMovieReader_frames_get", &reader, kReaderType)) return nullptr;
    return binding::Int(reader->frames);
}

PyObject* py_QTMovieReader_vimg_get(PyObject*, PyObject* args) {
    QTMovieReader* reader;
    if (!binding::ParseOneRecord(args, "O:QTMovieReader_vimg_get", &reader, kReaderType)) return nullptr;
    return binding::PointerToHandle(reader->vimg, &binding::kVelImageType, 0);
}

PyObject* py_QTMovieReader_currentTime_get(PyObject*, PyObject* args) {
    QTMovieReader* reader;
    if (!binding::ParseOneRecord(args, "O:QTMovieReader_currentTime_get", &reader, kReaderType)) return nullptr;
    return binding::Int(QTMR_GetTime(reader));
}

PyObject* py_new_QTMovieReader(PyObject*, PyObject* args) {
    if (!PyArg_ParseTuple(args, ":new_QTMovieReader")) return nullptr;
    // Zero-filled, so that a record never set up reads as one without a movie.
    auto* reader = static_cast<QTMovieReader*>(std::calloc(1, sizeof(QTMovieReader)));
    return binding::PointerToHandle(reader, &kReaderType, 1);
}

PyObject* py_delete_QTMovieReader(PyObject*, PyObject* args) {
    PyObject* object;
    QTMovieReader* reader = nullptr;
    if (!PyArg_ParseTuple(args, "O:delete_QTMovieReader", &object)) return nullptr;
    if (!binding::ToPointer(object, &reader, kReaderType)) return nullptr;
    std::free(reader);
    return binding::None();
}

PyObject* py_SetupQTMovieReader(PyObject*, PyObject* args) {
    PyObject* object;
    binding::PathArg path;
    int format = VELIMAGE_RGB24;
    PyObject* countObject = nullptr;
    if (!PyArg_ParseTuple(args, "OO&|iO:SetupQTMovieReader", &object, binding::ConvertPath, &path,
                          &format, &countObject))
        return nullptr;
    QTMovieReader* reader;
    if (!binding::ToRecord(object, &reader, kReaderType)) return nullptr;
    long countFrames = 1;
    if (countObject != nullptr && !binding::ToLong(countObject, &countFrames)) return nullptr;
    return binding::Int(SetupQTMovieReader(reader, path.c_str(), format, countFrames != 0) ? 1 : 0);
}

PyObject* py_DisposeQTMovieReader(PyObject*, PyObject* args) {
    PyObject* object;
    QTMovieReader* reader = nullptr;
    if (!PyArg_ParseTuple(args, "O:DisposeQTMovieReader", &object)) return nullptr;
    if (!binding::ToPointer(object, &reader, kReaderType)) return nullptr;
    DisposeQTMovieReader(reader);
    return binding::None();
}

PyObject* py_QTMR_goto(PyObject*, PyObject* args) {
    PyObject* object;
    int ms;
    QTMovieReader* reader;
    if (!PyArg_ParseTuple(args, "Oi:QTMR_goto", &object, &ms)) return nullptr;
    if (!binding::ToRecord(object, &reader, kReaderType)) return nullptr;
    return binding::Int(QTMR_goto(reader, ms) ? 1 : 0);
}

PyObject* py_QTMR_next(PyObject*, PyObject* args) {
    QTMovieReader* reader;
    if (!binding::ParseOneRecord(args, "O:QTMR_next", &reader, kReaderType)) return nullptr;
    return binding::Int(QTMR_next(reader) ? 1 : 0);
}

PyObject* py_QTMR_prev(PyObject*, PyObject* args) {
    QTMovieReader* reader;
    if (!binding::ParseOneRecord(args, "O:QTMR_prev", &reader, kReaderType)) return nullptr;
    return binding::Int(QTMR_prev(reader) ? 1 : 0);
}

PyObject* py_QTMR_GetTime(PyObject*, PyObject* args) {
    QTMovieReader* reader;
    if (!binding::ParseOneRecord(args, "O:QTMR_GetTime", &reader, kReaderType)) return nullptr;
    return binding::Int(QTMR_GetTime(reader));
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
    BINDING_REASON_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "filmscan", nullptr, -1, kMethods,
                       nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_filmscan() { return binding::CreateModule(&kModule, nullptr); }
