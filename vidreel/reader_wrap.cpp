// The reader's Python functions: parse, convert, call, wrap. None (or "NULL")
// as the reader answers as a reader whose file is not open.
#include "vidreel/reader_wrap.h"

#include <new>
#include <type_traits>

#include "binding/binding.h"
#include "binding/images.h"
#include "vidreel/avi_reader.h"

using binding::Gil;
using binding::Held;
using binding::Run;

namespace {

// The null entry ends the list.
const char* const kReaderTags[] = {"_p_CAVIFileReader", nullptr};
// The kind has to be the one py_new_CAVIFileReader gives to registry::Add, since handles are
// converted back through this type.
const binding::HandleType kReaderType = {"_p_CAVIFileReader", "CAVIFileReader *", kReaderTags,
                                         registry::Kind::AviReader};

// The registry keeps objects as void pointers, so this cast has to name the very type that was
// created with new. The int is ignored.
void DeleteReader(void* reader, int) { delete static_cast<CAVIFileReader*>(reader); }

// Parses a reader and an int.
bool ReaderIntArgs(PyObject* args, const char* format, Held<CAVIFileReader>* reader, int* value) {
    // The "O" code lends the reference, so there is nothing to release on any path.
    PyObject* object = nullptr;
    // The conversion runs only after a good parse, as object is null until then. Callers turn
    // false straight into nullptr, which Python accepts only with an exception set.
    return PyArg_ParseTuple(args, format, &object, value) &&
           binding::ToObject(object, reader, kReaderType);
}

// A frame selected by number or time: the reader's one image, or None when the
// reader is not open.
template <class Select>
PyObject* Frame(const Held<CAVIFileReader>& reader, Select select) {
    // Stays null for a None reader, which skips the call below and so ends as None.
    VelImage* image = nullptr;
    // select runs without the interpreter lock while a frame is decoded, so it must not touch
    // Python objects. The reader is passed along so that it stays locked for the call.
    if (reader && !Run(Gil::Long, [&] { image = select(reader.get()); }, reader)) return nullptr;
    return binding::PointerToHandle(image, &binding::kVelImageType);
}

// One answer of the reader, read under its lock; `closed` for a null reader.
template <class Read>
PyObject* Answer(PyObject* args, const char* format, Read read, decltype(read(nullptr)) closed) {
    // The type of value is the result type of read; decltype only inspects the call with nullptr
    // and never makes it.
    Held<CAVIFileReader> reader;
    auto value = closed;
    // A None reader parses well but skips Run, so value keeps closed: Width(None) gives -1. A
    // nullptr return means a failed parse or a failed Run.
    if (!binding::ParseOneHandle(args, format, &reader, kReaderType) ||
        (reader && !Run(Gil::Quick, [&] { value = read(reader.get()); }, reader)))
        return nullptr;
    // The choice is made at compile time from the getter's exact return type. FPS gives a Python
    // float because it returns double; a getter returning C++ float would go to Int.
    if constexpr (std::is_same_v<decltype(value), double>)
        return binding::Float(value);
    else
        return binding::Int(value);
}

}  // namespace

// Opening runs without the interpreter lock; the reader and its frame image
// enter the table together.
PyObject* py_new_CAVIFileReader(PyObject*, PyObject* args) {
    binding::PathArg name;
    // These values stand when the caller leaves out the optional arguments, because the parser
    // writes only to those given.
    int format = VELIMAGE_BGR24;
    int origin = 0;
    if (!PyArg_ParseTuple(args, "O&|ii:new_CAVIFileReader", binding::ConvertPath, &name, &format,
                          &origin))
        return nullptr;
    CAVIFileReader* reader = nullptr;
    // With nothrow a failed allocation leaves reader null, which becomes None below. No object is
    // passed for locking, as no other thread can know this reader yet.
    Run(Gil::Long, [&] { reader = new (std::nothrow) CAVIFileReader(name.c_str(), format, origin); });
    if (!reader) return binding::None();
    // The image's address is needed to register it. Asking for the current frame keeps the
    // reader's position: Current() of 3 asks for frame 3, and a negative one asks for frame 0.
    VelImage* frame = reader->GetFrameN(reader->Current() < 0 ? 0 : reader->Current());
    // From a successful Add on, the table owns the reader and frees it through DeleteReader.
    registry::Ref entry = registry::Add(reader, registry::Kind::AviReader, DeleteReader);
    if (!entry || !binding::AddFrameImage(frame, entry)) {
        // Exactly one branch may free the reader: the table when the entry was made, otherwise
        // this function. Doing both would free it twice.
        if (entry) registry::Remove(entry, 0);
        else delete reader;
        return PyErr_NoMemory();
    }
    return binding::PointerToHandle(reader, &kReaderType);
}

PyObject* py_delete_CAVIFileReader(PyObject*, PyObject* args) {
    Held<CAVIFileReader> reader;
    // ReleaseObject gives up the table's ownership rather than deleting here, so a call still
    // running on another thread keeps its reader until it ends.
    if (!binding::ParseOneHandle(args, "O:delete_CAVIFileReader", &reader, kReaderType) ||
        !binding::ReleaseObject(reader, 0))
        return nullptr;
    return binding::None();
}

PyObject* py_CAVIFileReader_GetFrameN(PyObject*, PyObject* args) {
    Held<CAVIFileReader> reader;
    int n = 0;
    if (!ReaderIntArgs(args, "Oi:CAVIFileReader_GetFrameN", &reader, &n)) return nullptr;
    // The lambda copies n, and Frame decides about None and locking, so only the selection differs
    // from GetFrameAt.
    return Frame(reader, [n](CAVIFileReader* r) { return r->GetFrameN(n); });
}

PyObject* py_CAVIFileReader_GetFrameAt(PyObject*, PyObject* args) {
    Held<CAVIFileReader> reader;
    int ms = 0;
    if (!ReaderIntArgs(args, "Oi:CAVIFileReader_GetFrameAt", &reader, &ms)) return nullptr;
    return Frame(reader, [ms](CAVIFileReader* r) { return r->GetFrameAt(ms); });
}

// The closed value is 0, not -1, so that the answer for None stays false in a Python test.
PyObject* py_CAVIFileReader_IsOpen(PyObject*, PyObject* args) {
    return Answer(args, "O:CAVIFileReader_IsOpen", [](CAVIFileReader* r) { return r->IsOpen(); }, 0);
}

PyObject* py_CAVIFileReader_Width(PyObject*, PyObject* args) {
    return Answer(args, "O:CAVIFileReader_Width", [](CAVIFileReader* r) { return r->Width(); }, -1);
}

PyObject* py_CAVIFileReader_Height(PyObject*, PyObject* args) {
    return Answer(args, "O:CAVIFileReader_Height", [](CAVIFileReader* r) { return r->Height(); }, -1);
}

PyObject* py_CAVIFileReader_Frames(PyObject*, PyObject* args) {
    return Answer(args, "O:CAVIFileReader_Frames", [](CAVIFileReader* r) { return r->Frames(); }, -1);
}

PyObject* py_CAVIFileReader_FPS(PyObject*, PyObject* args) {
    return Answer(args, "O:CAVIFileReader_FPS", [](CAVIFileReader* r) { return r->FPS(); }, -1.0);
}

PyObject* py_CAVIFileReader_Duration(PyObject*, PyObject* args) {
    return Answer(args, "O:CAVIFileReader_Duration", [](CAVIFileReader* r) { return r->Duration(); }, -1);
}

PyObject* py_CAVIFileReader_Current(PyObject*, PyObject* args) {
    return Answer(args, "O:CAVIFileReader_Current", [](CAVIFileReader* r) { return r->Current(); }, -1);
}

// A format with no codes before the colon accepts no arguments; any given raises TypeError with
// the name after the colon.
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
