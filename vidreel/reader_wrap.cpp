// The reader's Python functions: parse, convert, call, wrap. None (or "NULL")
// as the reader answers as a reader whose file is not open.
#include "vidreel/reader_wrap.h"

#include <new>

#include "binding/binding.h"
#include "vidreel/avi_reader.h"

namespace {

const char* const kReaderTags[] = {"_p_CAVIFileReader", nullptr};
const binding::HandleType kReaderType = {"_p_CAVIFileReader", "CAVIFileReader *", kReaderTags};

// Parses a reader and an int.
bool ReaderIntArgs(PyObject* args, const char* format, CAVIFileReader** reader, int* value) {
    PyObject* object = nullptr;
    if (!PyArg_ParseTuple(args, format, &object, value)) return false;
    *reader = nullptr;
    return binding::ToPointer(object, reader, kReaderType);
}

}  // namespace

PyObject* py_new_CAVIFileReader(PyObject*, PyObject* args) {
    binding::PathArg name;
    int format = VELIMAGE_BGR24;
    int origin = 0;
    if (!PyArg_ParseTuple(args, "O&|ii:new_CAVIFileReader", binding::ConvertPath, &name, &format,
                          &origin))
        return nullptr;
    auto* reader = new (std::nothrow) CAVIFileReader(name.c_str(), format, origin);
    return binding::PointerToHandle(reader, &kReaderType);
}

PyObject* py_delete_CAVIFileReader(PyObject*, PyObject* args) {
    CAVIFileReader* reader;
    if (!binding::ParseOneHandle(args, "O:delete_CAVIFileReader", &reader, kReaderType)) return nullptr;
    delete reader;
    return binding::None();
}

PyObject* py_CAVIFileReader_GetFrameN(PyObject*, PyObject* args) {
    CAVIFileReader* reader;
    int n = 0;
    if (!ReaderIntArgs(args, "Oi:CAVIFileReader_GetFrameN", &reader, &n)) return nullptr;
    return binding::PointerToHandle(reader ? reader->GetFrameN(n) : nullptr,
                                    &binding::kVelImageType);
}

PyObject* py_CAVIFileReader_GetFrameAt(PyObject*, PyObject* args) {
    CAVIFileReader* reader;
    int ms = 0;
    if (!ReaderIntArgs(args, "Oi:CAVIFileReader_GetFrameAt", &reader, &ms)) return nullptr;
    return binding::PointerToHandle(reader ? reader->GetFrameAt(ms) : nullptr,
                                    &binding::kVelImageType);
}

PyObject* py_CAVIFileReader_IsOpen(PyObject*, PyObject* args) {
    CAVIFileReader* reader;
    if (!binding::ParseOneHandle(args, "O:CAVIFileReader_IsOpen", &reader, kReaderType)) return nullptr;
    return binding::Int(reader ? reader->IsOpen() : 0);
}

PyObject* py_CAVIFileReader_Width(PyObject*, PyObject* args) {
    CAVIFileReader* reader;
    if (!binding::ParseOneHandle(args, "O:CAVIFileReader_Width", &reader, kReaderType)) return nullptr;
    return binding::Int(reader ? reader->Width() : -1);
}

PyObject* py_CAVIFileReader_Height(PyObject*, PyObject* args) {
    CAVIFileReader* reader;
    if (!binding::ParseOneHandle(args, "O:CAVIFileReader_Height", &reader, kReaderType)) return nullptr;
    return binding::Int(reader ? reader->Height() : -1);
}

PyObject* py_CAVIFileReader_Frames(PyObject*, PyObject* args) {
    CAVIFileReader* reader;
    if (!binding::ParseOneHandle(args, "O:CAVIFileReader_Frames", &reader, kReaderType)) return nullptr;
    return binding::Int(reader ? reader->Frames() : -1);
}

PyObject* py_CAVIFileReader_FPS(PyObject*, PyObject* args) {
    CAVIFileReader* reader;
    if (!binding::ParseOneHandle(args, "O:CAVIFileReader_FPS", &reader, kReaderType)) return nullptr;
    return binding::Float(reader ? reader->FPS() : -1.0);
}

PyObject* py_CAVIFileReader_Duration(PyObject*, PyObject* args) {
    CAVIFileReader* reader;
    if (!binding::ParseOneHandle(args, "O:CAVIFileReader_Duration", &reader, kReaderType)) return nullptr;
    return binding::Int(reader ? reader->Duration() : -1);
}

PyObject* py_CAVIFileReader_Current(PyObject*, PyObject* args) {
    CAVIFileReader* reader;
    if (!binding::ParseOneHandle(args, "O:CAVIFileReader_Current", &reader, kReaderType)) return nullptr;
    return binding::Int(reader ? reader->Current() : -1);
}

PyObject* py_AVIFileInit(PyObject*, PyObject* args) {
    if (!PyArg_ParseTuple(args, ":AVIFileInit")) return nullptr;
    AVIFileInit();
    return binding::None();
}

PyObject* py_AVIFileExit(PyObject*, PyObject* args) {
    if (!PyArg_ParseTuple(args, ":AVIFileExit")) return nullptr;
    AVIFileExit();
    return binding::None();
}
