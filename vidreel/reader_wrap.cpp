// The reader's Python functions: parse, convert, call, wrap. None (or "NULL")
// as the reader answers as a reader whose file is not open.
#include "vidreel/reader_wrap.h"

#include <new>

#include "binding/binding.h"
#include "binding/engine_calls.h"
#include "binding/frame_memory.h"
#include "binding/images.h"
#include "platform/avi/avi_reader.h"

// The reader's getters share one text.
#define VIDREEL_READER_DOC(name, what, failed)              \
    BINDING_DOC(name, #name "(reader, /)\n--\n\n"               \
                "The " what " of the reader's video; " failed \
                " when the file is not open.");

using binding::Gil;
using binding::Held;
using binding::Run;

namespace {

// Turns calls from Python into calls on a CAVIFileReader: arguments are parsed, the handle becomes
// a held reader, the work is done inside a lambda, and the answer becomes a Python object. Two
// functions make readers, and both end in Registered, which enters the reader and its frame image
// in the table of live objects. Later calls find the reader by its handle until
// delete_CAVIFileReader releases it. Results leave the lambdas given to Run through captured
// variables, and the Python objects are built from them afterwards.
const char* const kReaderTags[] = {"_p_CAVIFileReader", nullptr};
const binding::HandleType kReaderType = {"_p_CAVIFileReader", "CAVIFileReader *", kReaderTags,
                                         registry::Kind::AviReader};

// Handed to registry::Add as the release call, which runs when a removed entry loses its last Ref.
// A registered reader must therefore not be deleted directly, or it would be freed twice. The int
// has no use here.
void DeleteReader(void* reader, int) { delete static_cast<CAVIFileReader*>(reader); }

// Parses a reader and an int.
bool ReaderIntArgs(PyObject* args, const char* format, Held<CAVIFileReader>* reader, int* value) {
    PyObject* object = nullptr;
    // The order matters: object is set only when parsing succeeds, and the conversion reads it. On
    // false the callers return nullptr at once, so the step that failed must have set the
    // exception.
    return PyArg_ParseTuple(args, format, &object, value) &&
           binding::ToObject(object, reader, kReaderType);
}

// A frame selected by number or time: the reader's one image, or None when the
// reader is not open.
template <class Select>
PyObject* Frame(const Held<CAVIFileReader>& reader, Select select) {
    VelImage* image = nullptr;
    // With a null reader Run is skipped and image stays null, which gives None and no error. A
    // false Run is different: the nullptr returned tells Python that an exception is set.
    if (reader && !Run(Gil::Long, [&] { image = select(reader.get()); }, reader)) return nullptr;
    return binding::PointerToHandle(image, &binding::kVelImageType);
}

// One answer of the reader; a null reader answers as one that is not open.
const binding::Answers<CAVIFileReader> Answer{kReaderType};

// The handle of a reader just made (None for none), it and its first frame
// image entered in the table of live objects; MemoryError (the reader
// released) where the table cannot take them.
PyObject* Registered(CAVIFileReader* reader, VelImage* frame) {
    // Null means that new (std::nothrow) found no memory for the reader. That answers None, while
    // a failure to register below raises MemoryError.
    if (!reader) Py_RETURN_NONE;
    registry::Ref entry = registry::Add(reader, registry::Kind::AviReader, DeleteReader);
    if (!entry || !binding::AddFrameImage(frame, entry)) {
        // Who frees the reader depends on how far it got. With an entry the table owns it: Remove
        // retires the entry, and DeleteReader runs when the last Ref goes. Without one nothing
        // else knows the reader, so it is deleted here.
        if (entry) registry::Remove(entry, 0);
        else delete reader;
        return PyErr_NoMemory();
    }
    return binding::PointerToHandle(reader, &kReaderType);
}

}  // namespace

BINDING_DOC(new_CAVIFileReader,
    "new_CAVIFileReader(name, format=32771, origin=0, /)\n--\n\n"
    "A reader of the first video stream of the file (AVI, or any container FFmpeg\n"
    "reads), as a _p_CAVIFileReader handle. format is VELIMAGE_BGR24 (default) or\n"
    "VELIMAGE_RGB24; origin 0 delivers frames top row first, 1 bottom row first.\n"
    "The reader is made even when the file cannot be opened: CAVIFileReader_IsOpen\n"
    "tells, last_error() says why. The reader is the caller's: release it with\n"
    "delete_CAVIFileReader. None when memory runs out.");
// Opening runs without the interpreter lock; the reader and its frame image
// enter the table together.
PyObject* py_new_CAVIFileReader(PyObject*, PyObject* args) {
    binding::PathArg name;
    int format = VELIMAGE_BGR24;
    int origin = 0;
    // What follows the bar is optional. PyArg_ParseTuple leaves the variables of absent arguments
    // untouched, so the initial values of format and origin are the defaults and have to match the
    // signature in the help text.
    if (!PyArg_ParseTuple(args, "O&|ii:new_CAVIFileReader", binding::ConvertPath, &name, &format,
                          &origin))
        return nullptr;
    CAVIFileReader* reader = nullptr;
    VelImage* frame = nullptr;  // the reader's one image, null when not open
    Run(Gil::Long, [&] {
        // The interpreter lock is released in here, so no Python call may be made. name is a local
        // of the function, so its text outlives the lambda.
        reader = new (std::nothrow) CAVIFileReader(name.c_str(), format, origin);
        // A reader with no current frame yet (Current() below 0) is asked for frame 0, otherwise
        // for the one it already holds. What counts is the image's address, which Registered
        // enters in the table.
        if (reader) frame = reader->GetFrameN(reader->Current() < 0 ? 0 : reader->Current());
    });
    return Registered(reader, frame);
}

BINDING_DOC(_new_reader,
    "_new_reader(name, format, origin, threads, stream, /)\n--\n\n"
    "For the velimage package: new_CAVIFileReader with the decoder's threads (None\n"
    "or 0: the engine's choice; 1 to 64) and, where stream is not None, the video\n"
    "read from stream (bytes-like data, or a binary file object with read and seek,\n"
    "read from position 0) instead of the file at name. An exception that the\n"
    "stream's read raises during the open is raised here.");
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
    // Threads and stream are converted before anything is opened, so a bad value leaves no reader
    // to release.
    if (!binding::ParseThreads(threadsObject, &options.threads)) return nullptr;
    if (stream != Py_None && !binding::MakeByteReader(stream, &options.bytes)) return nullptr;
    // Drops a read error left from an earlier call, so that the one TakeReadError finds below
    // belongs to this open.
    binding::DropReadError();
    CAVIFileReader* reader = nullptr;
    VelImage* frame = nullptr;
    Run(Gil::Long, [&] {
        // The constructor takes no options; they reach it by way of this object, which has to be
        // made first and lives until the lambda ends, past the first GetFrameN.
        media::NextOpen next(options);
        reader = new (std::nothrow) CAVIFileReader(name.c_str(), format, origin);
        if (reader) frame = reader->GetFrameN(reader->Current() < 0 ? 0 : reader->Current());
    });
    // Asked before Registered, so a reader whose stream raised gets neither entry nor handle and
    // can be deleted directly. reader may be null here, which delete accepts.
    if (binding::TakeReadError()) {
        Run(Gil::Long, [&] { delete reader; });
        return nullptr;
    }
    return Registered(reader, frame);
}

BINDING_DOC(_frame_times,
    "_frame_times(reader, /)\n--\n\n"
    "For the velimage package: (pts, durations, num, den), each frame's presentation\n"
    "time and duration as native int64 values in bytes, in units of num/den seconds,\n"
    "as the reader's index holds them. None when the reader is not open.");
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
            // No source means that the reader is not open: open stays false, and the function
            // answers None.
            if (!source) return;
            open = true;
            const media::StreamInfo& info = media::Info(source);
            const media::FrameEntry* frames = media::Frames(source);
            // The exception is caught inside the lambda and noted in memory; MemoryError is raised
            // from it once Run has returned. Both vectors get their full size here, so the loop
            // below can write by index.
            try {
                pts.resize(size_t(info.frameCount));
                durations.resize(size_t(info.frameCount));
            } catch (const std::bad_alloc&) {
                memory = false;
                return;
            }
            // The times are copied out, so the tuple can be built after Run without going back to
            // the source's index.
            for (int32_t i = 0; i < info.frameCount; ++i) {
                pts[size_t(i)] = frames[i].pts;
                durations[size_t(i)] = frames[i].duration;
            }
            num = info.timeBaseNum;
            den = info.timeBaseDen;
        }, reader))
        return nullptr;
    if (!memory) return PyErr_NoMemory();
    if (!open) Py_RETURN_NONE;
    return binding::FrameTimesTuple(pts, durations, num, den);
}

BINDING_DOC(_stream_facts,
    "_stream_facts(reader, /)\n--\n\n"
    "For the velimage package: (rate numerator, rate denominator, rotation), the\n"
    "frame rate the file states and the display rotation, degrees counter-clockwise\n"
    "(0, 90, 180, 270) a player turns the stored picture by. None when the reader is not open.");
// (stated rate num, den, rotation in degrees clockwise); None when not open.
PyObject* py__stream_facts(PyObject*, PyObject* args) {
    Held<CAVIFileReader> reader;
    if (!binding::ParseOneRecord(args, "O:_stream_facts", &reader, kReaderType)) return nullptr;
    binding::StreamFacts facts;
    bool open = false;
    if (!Run(Gil::Quick, [&] {
            open = reader->MediaSource() != nullptr;
            // Read is also called when there is no source; what facts then holds is not used,
            // since None is returned first.
            facts.Read(reader->MediaSource());
        }, reader))
        return nullptr;
    if (!open) Py_RETURN_NONE;
    return facts.Tuple();
}

BINDING_DOC(_read_frames,
    "_read_frames(reader, indices, out, format, /)\n--\n\n"
    "For the velimage package: renders the frames numbered in indices (repeats\n"
    "allowed) into out, a writable C-contiguous buffer of len(indices) pictures in\n"
    "that order (rows top first, no padding) of format 'rgb24', 'bgr24', 'rgb48' or\n"
    "'bgr48' (16-bit samples, native order), decoding each frame once in ascending\n"
    "order with the interpreter lock released. Returns None; IndexError for a\n"
    "number out of range, ValueError for an out of the wrong size or a frame that\n"
    "cannot be decoded. The reader's frame image is not touched.");
// Renders the frames numbered in indices into out (a writable C-contiguous
// buffer of len(indices) pictures, rows top first, no padding) in format
// ("rgb24", "bgr24", "rgb48", "bgr48"), all with the interpreter lock
// released. The reader's frame image is not touched.
PyObject* py__read_frames(PyObject*, PyObject* args) {
    // The lambda supplies what is particular to this class, its media source. It answers false
    // when there is none, the case that the text "the reader is not open" is for.
    return binding::ReadFrames<CAVIFileReader>(
        args, kReaderType, "the reader is not open", [](CAVIFileReader* reader, binding::FrameJob& job) {
            media::Source* source = reader->MediaSource();
            job.Render(source, nullptr, 0);
            return source != nullptr;
        });
}

BINDING_DOC(_frame_memory,
    "_frame_memory(nbytes, /)\n--\n\n"
    "For the velimage package: a writable buffer of nbytes bytes (1 or more) for a\n"
    "batch of frames, its contents undefined. Its memory is reused by the next\n"
    "buffer of that size once it is released (at most two kept, 640 MB in all,\n"
    "which the kernel may take back under memory pressure). ValueError for a size\n"
    "out of range, MemoryError when the system has no room.");
PyObject* py__frame_memory(PyObject*, PyObject* args) {
    Py_ssize_t bytes = 0;
    if (!PyArg_ParseTuple(args, "n:_frame_memory", &bytes)) return nullptr;
    // Py_ssize_t is signed, so 0 and negative sizes are caught before the cast to size_t below,
    // which would turn -1 into the largest size there is.
    if (bytes <= 0) {
        PyErr_Format(PyExc_ValueError, "nbytes must be 1 or more, not %zd", bytes);
        return nullptr;
    }
    return binding::NewFrameMemory(size_t(bytes));
}

BINDING_DOC(delete_CAVIFileReader,
    "delete_CAVIFileReader(reader, /)\n--\n\n"
    "Releases the reader and its frame image (whose handle dies with it). None does\n"
    "nothing. Returns None.");
PyObject* py_delete_CAVIFileReader(PyObject*, PyObject* args) {
    Held<CAVIFileReader> reader;
    // The || stops at a failed parse, so ReleaseObject runs only on an argument that was accepted.
    if (!binding::ParseOneHandle(args, "O:delete_CAVIFileReader", &reader, kReaderType) ||
        !binding::ReleaseObject(reader, 0))
        return nullptr;
    Py_RETURN_NONE;
}

BINDING_DOC(CAVIFileReader_GetFrameN,
    "CAVIFileReader_GetFrameN(reader, n, /)\n--\n\n"
    "Frame n (presentation order; negative counts from the end, past the end gives\n"
    "the last) decoded into the reader's frame image, returned as a _p_VelImage\n"
    "handle: the same handle on every call, pixels replaced by the next frame,\n"
    "owned by the reader (never dispose of it). None when the reader is not open.");
PyObject* py_CAVIFileReader_GetFrameN(PyObject*, PyObject* args) {
    Held<CAVIFileReader> reader;
    int n = 0;
    if (!ReaderIntArgs(args, "Oi:CAVIFileReader_GetFrameN", &reader, &n)) return nullptr;
    // n is passed on unchanged: negative numbers and those past the end are resolved by the
    // reader's GetFrameN, not here.
    return Frame(reader, [n](CAVIFileReader* r) { return r->GetFrameN(n); });
}

BINDING_DOC(CAVIFileReader_GetFrameAt,
    "CAVIFileReader_GetFrameAt(reader, ms, /)\n--\n\n"
    "The frame shown at ms milliseconds (frame trunc(ms / 1000 * fps), wrapping past\n"
    "the end, negative from the end), as CAVIFileReader_GetFrameN returns it.");
PyObject* py_CAVIFileReader_GetFrameAt(PyObject*, PyObject* args) {
    Held<CAVIFileReader> reader;
    // A 32-bit int of milliseconds reaches 2147483647, about 24.8 days; beyond the int's range
    // PyArg_ParseTuple raises OverflowError.
    int ms = 0;
    if (!ReaderIntArgs(args, "Oi:CAVIFileReader_GetFrameAt", &reader, &ms)) return nullptr;
    return Frame(reader, [ms](CAVIFileReader* r) { return r->GetFrameAt(ms); });
}

BINDING_DOC(CAVIFileReader_IsOpen,
    "CAVIFileReader_IsOpen(reader, /)\n--\n\n"
    "1 when the reader opened its file, else 0 (last_error() of new_CAVIFileReader\n"
    "said why).");
PyObject* py_CAVIFileReader_IsOpen(PyObject*, PyObject* args) {
    // The last argument is the answer for a null reader: 0 here, since None counts as a reader
    // that is not open, and -1 in the getters below.
    return Answer(args, "O:CAVIFileReader_IsOpen", Gil::Quick,
                  [](CAVIFileReader* r) { return r->IsOpen(); }, 0);
}

VIDREEL_READER_DOC(CAVIFileReader_Width, "width in pixels", "-1")
PyObject* py_CAVIFileReader_Width(PyObject*, PyObject* args) {
    // The -1 covers a null reader alone. A reader that exists without an open file is asked
    // through the lambda, so the value for that case comes from Width() itself. The other getters
    // work the same way.
    return Answer(args, "O:CAVIFileReader_Width", Gil::Quick,
                  [](CAVIFileReader* r) { return r->Width(); }, -1);
}

VIDREEL_READER_DOC(CAVIFileReader_Height, "height in rows", "-1")
PyObject* py_CAVIFileReader_Height(PyObject*, PyObject* args) {
    return Answer(args, "O:CAVIFileReader_Height", Gil::Quick,
                  [](CAVIFileReader* r) { return r->Height(); }, -1);
}

VIDREEL_READER_DOC(CAVIFileReader_Frames, "frame count", "-1")
PyObject* py_CAVIFileReader_Frames(PyObject*, PyObject* args) {
    return Answer(args, "O:CAVIFileReader_Frames", Gil::Quick,
                  [](CAVIFileReader* r) { return r->Frames(); }, -1);
}

VIDREEL_READER_DOC(CAVIFileReader_FPS, "frames per second (float)", "-1.0")
PyObject* py_CAVIFileReader_FPS(PyObject*, PyObject* args) {
    // -1.0, not -1, so that a null reader is answered with a float as well.
    return Answer(args, "O:CAVIFileReader_FPS", Gil::Quick,
                  [](CAVIFileReader* r) { return r->FPS(); }, -1.0);
}

VIDREEL_READER_DOC(CAVIFileReader_Duration, "length in whole milliseconds", "-1")
PyObject* py_CAVIFileReader_Duration(PyObject*, PyObject* args) {
    return Answer(args, "O:CAVIFileReader_Duration", Gil::Quick,
                  [](CAVIFileReader* r) { return r->Duration(); }, -1);
}

VIDREEL_READER_DOC(CAVIFileReader_Current, "number of the frame the image holds", "-1")
PyObject* py_CAVIFileReader_Current(PyObject*, PyObject* args) {
    // An opened reader has already been asked for a first frame when its handle is made, so this
    // does not wait for a GetFrameN from Python. Asking a 100-frame video for frame 500 gives the
    // last frame, and this then answers 99.
    return Answer(args, "O:CAVIFileReader_Current", Gil::Quick,
                  [](CAVIFileReader* r) { return r->Current(); }, -1);
}

BINDING_DOC(AVIFileInit,
    "AVIFileInit()\n--\n\n"
    "Starts the AVI service; call it before the first reader or writer. Returns None.");
PyObject* py_AVIFileInit(PyObject*, PyObject* args) {
    // Nothing stands before the colon, so passing any argument raises TypeError; the text after it
    // names the function in that message.
    if (!PyArg_ParseTuple(args, ":AVIFileInit")) return nullptr;
    AVIFileInit();
    Py_RETURN_NONE;
}

BINDING_DOC(AVIFileExit,
    "AVIFileExit()\n--\n\n"
    "Stops the AVI service; call it after the last reader or writer is deleted.\n"
    "Returns None.");
PyObject* py_AVIFileExit(PyObject*, PyObject* args) {
    if (!PyArg_ParseTuple(args, ":AVIFileExit")) return nullptr;
    // Called directly and not through Run, so the interpreter lock stays held meanwhile, as in
    // AVIFileInit above.
    AVIFileExit();
    Py_RETURN_NONE;
}
