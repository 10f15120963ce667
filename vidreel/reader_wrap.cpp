// The reader's Python functions: parse, convert, call, wrap. None (or "NULL")
// as the reader answers as a reader whose file is not open.
#include "vidreel/reader_wrap.h"

#include <new>

#include "binding/binding.h"
#include "binding/engine_calls.h"
#include "binding/images.h"
#include "vidreel/avi_reader.h"

using binding::Gil;
using binding::Held;
using binding::Run;

namespace {

const char* const kReaderTags[] = {"_p_CAVIFileReader", nullptr};
const binding::HandleType kReaderType = {"_p_CAVIFileReader", "CAVIFileReader *", kReaderTags,
                                         registry::Kind::AviReader};

void DeleteReader(void* reader, int) { delete static_cast<CAVIFileReader*>(reader); }

// Parses a reader and an int.
bool ReaderIntArgs(PyObject* args, const char* format, Held<CAVIFileReader>* reader, int* value) {
    PyObject* object = nullptr;
    return PyArg_ParseTuple(args, format, &object, value) &&
           binding::ToObject(object, reader, kReaderType);
}

// A frame selected by number or time: the reader's one image, or None when the
// reader is not open.
template <class Select>
PyObject* Frame(const Held<CAVIFileReader>& reader, Select select) {
    VelImage* image = nullptr;
    if (reader && !Run(Gil::Long, [&] { image = select(reader.get()); }, reader)) return nullptr;
    return binding::PointerToHandle(image, &binding::kVelImageType);
}

// One answer of the reader; a null reader answers as one that is not open.
template <class Read>
PyObject* Answer(PyObject* args, const char* format, Read read, decltype(read(nullptr)) closed) {
    return binding::AnswerOf<CAVIFileReader>(args, format, kReaderType, Gil::Quick, read, closed);
}

}  // namespace

// Opening runs without the interpreter lock; the reader and its frame image
// enter the table together.
PyObject* py_new_CAVIFileReader(PyObject*, PyObject* args) {
    binding::PathArg name;
    int format = VELIMAGE_BGR24;
    int origin = 0;
    if (!PyArg_ParseTuple(args, "O&|ii:new_CAVIFileReader", binding::ConvertPath, &name, &format,
                          &origin))
        return nullptr;
    CAVIFileReader* reader = nullptr;
    VelImage* frame = nullptr;  // the reader's one image, null when not open
    Run(Gil::Long, [&] {
        reader = new (std::nothrow) CAVIFileReader(name.c_str(), format, origin);
        if (reader) frame = reader->GetFrameN(reader->Current() < 0 ? 0 : reader->Current());
    });
    if (!reader) return binding::None();
    registry::Ref entry = registry::Add(reader, registry::Kind::AviReader, DeleteReader);
    if (!entry || !binding::AddFrameImage(frame, entry)) {
        if (entry) registry::Remove(entry, 0);
        else delete reader;
        return PyErr_NoMemory();
    }
    return binding::PointerToHandle(reader, &kReaderType);
}

// The package's opener: as new_CAVIFileReader, with the decoder's threads
// (None: the engine's choice) and, when stream is not None, the video read
// from stream (bytes-like data or a binary file object) instead of the file
// at name, which then only names it. An exception of the stream's read
// during the open is raised, and no reader is made.
PyObject* py__new_reader(PyObject*, PyObject* args) {
    binding::PathArg name;
    int format = VELIMAGE_BGR24;
    int origin = 0;
    PyObject* threadsObject = Py_None;
    PyObject* stream = Py_None;
    if (!PyArg_ParseTuple(args, "O&iiOO:_new_reader", binding::ConvertPath, &name, &format, &origin,
                          &threadsObject, &stream))
        return nullptr;
    media::OpenOptions options;
    if (!binding::ParseThreads(threadsObject, &options.threads)) return nullptr;
    if (stream != Py_None && !binding::MakeByteReader(stream, &options.bytes)) return nullptr;
    binding::DropReadError();
    CAVIFileReader* reader = nullptr;
    VelImage* frame = nullptr;
    Run(Gil::Long, [&] {
        media::NextOpen next(options);
        reader = new (std::nothrow) CAVIFileReader(name.c_str(), format, origin);
        if (reader) frame = reader->GetFrameN(reader->Current() < 0 ? 0 : reader->Current());
    });
    if (binding::TakeReadError()) {
        Run(Gil::Long, [&] { delete reader; });
        return nullptr;
    }
    if (!reader) return binding::None();
    registry::Ref entry = registry::Add(reader, registry::Kind::AviReader, DeleteReader);
    if (!entry || !binding::AddFrameImage(frame, entry)) {
        if (entry) registry::Remove(entry, 0);
        else delete reader;
        return PyErr_NoMemory();
    }
    return binding::PointerToHandle(reader, &kReaderType);
}

// (pts, durations, time base num, den) of every frame, as the engine's index
// holds them; None when the reader is not open.
PyObject* py__frame_times(PyObject*, PyObject* args) {
    Held<CAVIFileReader> reader;
    if (!binding::ParseOneRecord(args, "O:_frame_times", &reader, kReaderType)) return nullptr;
    std::vector<int64_t> pts, durations;
    int64_t num = 0, den = 1;
    bool open = false, memory = true;
    if (!Run(Gil::Quick, [&] {
            media::Source* source = reader->MediaSource();
            if (!source) return;
            open = true;
            const media::StreamInfo& info = media::Info(source);
            const media::FrameEntry* frames = media::Frames(source);
            try {
                pts.resize(size_t(info.frameCount));
                durations.resize(size_t(info.frameCount));
            } catch (const std::bad_alloc&) {
                memory = false;
                return;
            }
            for (int32_t i = 0; i < info.frameCount; ++i) {
                pts[size_t(i)] = frames[i].pts;
                durations[size_t(i)] = frames[i].duration;
            }
            num = info.timeBaseNum;
            den = info.timeBaseDen;
        }, reader))
        return nullptr;
    if (!memory) return PyErr_NoMemory();
    if (!open) return binding::None();
    return binding::FrameTimesTuple(pts, durations, num, den);
}

// (stated rate num, den, rotation in degrees clockwise); None when not open.
PyObject* py__stream_facts(PyObject*, PyObject* args) {
    Held<CAVIFileReader> reader;
    if (!binding::ParseOneRecord(args, "O:_stream_facts", &reader, kReaderType)) return nullptr;
    binding::StreamFacts facts;
    bool open = false;
    if (!Run(Gil::Quick, [&] {
            open = reader->MediaSource() != nullptr;
            facts.Read(reader->MediaSource());
        }, reader))
        return nullptr;
    return open ? facts.Tuple() : binding::None();
}

// Renders the frames numbered in indices into out (a writable C-contiguous
// buffer of len(indices) pictures, rows top first, no padding) in format
// ("rgb24", "bgr24", "rgb48", "bgr48"), all with the interpreter lock
// released. The reader's frame image is not touched.
PyObject* py__read_frames(PyObject*, PyObject* args) {
    PyObject *object, *indices, *out;
    const char* format;
    if (!PyArg_ParseTuple(args, "OOOs:_read_frames", &object, &indices, &out, &format)) return nullptr;
    Held<CAVIFileReader> reader;
    if (!binding::ToRecord(object, &reader, kReaderType)) return nullptr;
    binding::FrameJob job;
    if (!job.Prepare(indices, out, format)) return nullptr;
    binding::DropReadError();
    bool open = false;
    if (!Run(Gil::Long, [&] {
            media::Source* source = reader->MediaSource();
            open = source != nullptr;
            job.Render(source, nullptr, 0);
        }, reader))
        return nullptr;
    if (!open) {
        PyErr_SetString(PyExc_ValueError, "the reader is not open");
        return nullptr;
    }
    return job.Finish();
}

PyObject* py_delete_CAVIFileReader(PyObject*, PyObject* args) {
    Held<CAVIFileReader> reader;
    if (!binding::ParseOneHandle(args, "O:delete_CAVIFileReader", &reader, kReaderType) ||
        !binding::ReleaseObject(reader, 0))
        return nullptr;
    return binding::None();
}

PyObject* py_CAVIFileReader_GetFrameN(PyObject*, PyObject* args) {
    Held<CAVIFileReader> reader;
    int n = 0;
    if (!ReaderIntArgs(args, "Oi:CAVIFileReader_GetFrameN", &reader, &n)) return nullptr;
    return Frame(reader, [n](CAVIFileReader* r) { return r->GetFrameN(n); });
}

PyObject* py_CAVIFileReader_GetFrameAt(PyObject*, PyObject* args) {
    Held<CAVIFileReader> reader;
    int ms = 0;
    if (!ReaderIntArgs(args, "Oi:CAVIFileReader_GetFrameAt", &reader, &ms)) return nullptr;
    return Frame(reader, [ms](CAVIFileReader* r) { return r->GetFrameAt(ms); });
}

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
