// The frame engine's calls for the package's private entry points: readers
// over Python objects, the frame batch, frame times and stream facts.
#include "binding/engine_calls.h"

extern "C" {
#include <libavutil/error.h>
}

#include <cerrno>
#include <cstring>
#include <new>

#include "core/failure.h"

namespace binding {

namespace {

// ---- The exception a read raised, per thread ----

struct KeptError {
    // The three are owned references, and a null type marks the slot as empty. The value and
    // traceback may be null even when the type is set, hence the Py_XDECREF wherever they are
    // dropped.
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
};
// One slot per thread: KeepCurrentError fills it, and TakeReadError and DropReadError look only at
// the slot of the thread that calls them.
thread_local KeptError tReadError;

// With the lock held: keeps the current exception unless one is kept already.
void KeepCurrentError() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // The first error wins: a later failure in the same operation is dropped here, so it cannot
    // hide the exception that started the trouble. PyErr_Fetch has already cleared the
    // interpreter's error state in either case.
    if (tReadError.type) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return;
    }
    tReadError = KeptError{type, value, traceback};
}

// Whether Python can still be called: not while the interpreter shuts down.
bool PythonAlive() {
    // PyGILState_Ensure must not be called once shutdown has begun, so each callback that may run
    // late asks this first.
    return Py_IsInitialized() && !_Py_IsFinalizing();
}

// ---- Memory: a bytes-like object ----

struct MemoryInput {
    // Holding the export keeps the object's memory valid and in place until ReleaseMemory gives it
    // back.
    Py_buffer view{};
};

// Needs no interpreter lock, since it touches only the exported bytes. A read past the end is cut
// short: with 100 bytes, offset 90 and n 32, left is 10 and 10 bytes are copied. At offset 100 it
// answers 0.
int ReadMemory(void* opaque, uint8_t* buffer, int n, int64_t offset) {
    const Py_buffer& view = static_cast<MemoryInput*>(opaque)->view;
    if (offset < 0 || offset >= int64_t(view.len)) return 0;
    const int64_t left = int64_t(view.len) - offset;
    const int count = left < n ? int(left) : n;
    std::memcpy(buffer, static_cast<const uint8_t*>(view.buf) + offset, size_t(count));
    return count;
}

void ReleaseMemory(void* opaque) {
    auto* in = static_cast<MemoryInput*>(opaque);
    // After shutdown has begun the export is left as it is and only the struct is freed.
    if (PythonAlive()) {
        const PyGILState_STATE gil = PyGILState_Ensure();
        PyBuffer_Release(&in->view);
        PyGILState_Release(gil);
    }
    delete in;
}

// ---- A file object: seek and read ----

struct FileObjectInput {
    PyObject* file = nullptr;  // a reference
    PyObject* seek = nullptr;  // its bound methods
    PyObject* read = nullptr;
};

// One positioned read, the interpreter lock held: seek(offset), read(n), the
// bytes copied out. The count, or -1 with the Python error set.
int ReadFileObjectLocked(FileObjectInput* in, uint8_t* buffer, int n, int64_t offset) {
    // Seeking before every read makes the result independent of where the file stood, so other
    // users of the same object may move it between calls.
    PyObject* at = PyObject_CallFunction(in->seek, "L", static_cast<long long>(offset));
    if (!at) return -1;
    Py_DECREF(at);
    PyObject* got = PyObject_CallFunction(in->read, "i", n);
    if (!got) return -1;
    // A str has no buffer, so it would fail below anyway; catching it here lets the message name
    // the usual cause, a file opened in text mode.
    if (PyUnicode_Check(got)) {
        PyErr_Format(PyExc_TypeError, "the file's read() gave str, not bytes: open it in binary mode ('rb')");
        Py_DECREF(got);
        return -1;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(got, &view, PyBUF_SIMPLE) < 0) {
        PyErr_Format(PyExc_TypeError, "the file's read() gave %s, not bytes", Py_TYPE(got)->tp_name);
        Py_DECREF(got);
        return -1;
    }
    int count = -1;
    // The check comes before the copy because buffer has room for n bytes only. A shorter answer
    // is accepted and its length passed on: asked for 4096 and given 100, the count is 100.
    if (view.len > n)
        PyErr_Format(PyExc_ValueError, "the file's read(%d) gave %zd bytes, more than asked", n,
                     view.len);
    else
        count = int(view.len);
    if (count > 0) std::memcpy(buffer, view.buf, size_t(count));
    PyBuffer_Release(&view);
    Py_DECREF(got);
    return count;
}

// The reader callback. It takes the interpreter lock itself, so it may be called from a thread
// that does not hold it. No Python exception is left pending: the error goes into the thread's
// slot and the caller sees a negative code.
int ReadFileObject(void* opaque, uint8_t* buffer, int n, int64_t offset) {
    if (!PythonAlive()) return AVERROR(EIO);
    const PyGILState_STATE gil = PyGILState_Ensure();
    const int count = ReadFileObjectLocked(static_cast<FileObjectInput*>(opaque), buffer, n, offset);
    if (count < 0) {
        // Must run before the lock is given back, as it fetches and may drop Python objects.
        KeepCurrentError();
        vel::SetFailure(EIO, "the file object's read failed");
    }
    PyGILState_Release(gil);
    return count < 0 ? AVERROR(EIO) : count;
}

void ReleaseFileObject(void* opaque) {
    auto* in = static_cast<FileObjectInput*>(opaque);
    // PyGILState_Ensure may be nested, so this also works when MakeByteReader calls it with the
    // lock already held.
    if (PythonAlive()) {
        const PyGILState_STATE gil = PyGILState_Ensure();
        Py_XDECREF(in->seek);
        Py_XDECREF(in->read);
        Py_XDECREF(in->file);
        PyGILState_Release(gil);
    }
    delete in;
}

// The file's size: seek(0, 2) gives the end (as io's seek answers the new
// position; where it answers no int, tell() does). -1 with the error set.
int64_t FileObjectSize(FileObjectInput* in) {
    PyObject* end = PyObject_CallFunction(in->seek, "ii", 0, 2);
    // Some file objects return None from seek; then the position is asked of tell() instead, while
    // the file still stands at its end.
    if (end && !PyLong_Check(end)) {
        Py_DECREF(end);
        end = PyObject_CallMethod(in->file, "tell", nullptr);
    }
    if (!end) return -1;
    const long long size = PyLong_Check(end) ? PyLong_AsLongLong(end) : -1;
    Py_DECREF(end);
    if (size < 0) {
        // A size below zero comes either from a failed conversion, which has set its own error, or
        // from an answer that is negative or no int, which has set none.
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_ValueError, "the file's seek(0, 2) and tell() gave no position");
        return -1;
    }
    PyObject* start = PyObject_CallFunction(in->seek, "i", 0);
    if (!start) return -1;
    Py_DECREF(start);
    return int64_t(size);
}

const struct {
    const char* name;
    media::PixelFormat format;
} kFormatNames[] = {
    {"rgb24", media::PixelFormat::RGB24},
    {"bgr24", media::PixelFormat::BGR24},
    {"rgb48", media::PixelFormat::RGB48},  // 16-bit samples, native (little-endian) order
    {"bgr48", media::PixelFormat::BGR48},
};

// Three samples a pixel, of two bytes each in the 48-bit formats and one byte in the others.
int BytesPerPixel(media::PixelFormat f) {
    return f == media::PixelFormat::RGB48 || f == media::PixelFormat::BGR48 ? 6 : 3;
}

}  // namespace

// On success out carries the input struct and the function that releases it. On failure out stays
// empty, the Python error is set and nothing is left held.
bool MakeByteReader(PyObject* stream, media::ByteReader* out) {
    *out = media::ByteReader{};
    // Buffers are tried first, so an object offering both a buffer and read() is read straight
    // from memory.
    if (PyObject_CheckBuffer(stream)) {
        auto* in = new (std::nothrow) MemoryInput;
        if (!in) return PyErr_NoMemory(), false;
        if (PyObject_GetBuffer(stream, &in->view, PyBUF_SIMPLE) < 0) {
            delete in;
            return false;
        }
        *out = media::ByteReader{in, int64_t(in->view.len), ReadMemory, ReleaseMemory};
        return true;
    }
    if (PyUnicode_Check(stream) || PyBytes_Check(stream)) {
        PyErr_SetString(PyExc_TypeError, "expected bytes-like data or a binary file object");
        return false;
    }
    auto* in = new (std::nothrow) FileObjectInput;
    if (!in) return PyErr_NoMemory(), false;
    in->seek = PyObject_GetAttrString(stream, "seek");
    in->read = in->seek ? PyObject_GetAttrString(stream, "read") : nullptr;
    if (!in->seek || !in->read || !PyCallable_Check(in->seek) || !PyCallable_Check(in->read)) {
        // Drops the AttributeError of a missing method, so that one TypeError covers missing and
        // uncallable methods alike.
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "expected bytes-like data or a binary file object with "
                                      "read() and seek(), not %s", Py_TYPE(stream)->tp_name);
        Py_XDECREF(in->seek);
        Py_XDECREF(in->read);
        delete in;
        return false;
    }
    // From here the struct holds all three references, so a failure below goes through
    // ReleaseFileObject rather than the separate drops above.
    Py_INCREF(stream);
    in->file = stream;
    const int64_t size = FileObjectSize(in);
    if (size < 0) {
        ReleaseFileObject(in);
        return false;
    }
    *out = media::ByteReader{in, size, ReadFileObject, ReleaseFileObject};
    return true;
}

// Call with the interpreter lock held. PyErr_Restore takes over the three references, so the slot
// is reset without dropping them.
bool TakeReadError() {
    if (!tReadError.type) return false;
    PyErr_Restore(tReadError.type, tReadError.value, tReadError.traceback);
    tReadError = KeptError{};
    return true;
}

// Empties the slot without raising. A leftover error would otherwise be raised by a later
// TakeReadError and would keep KeepCurrentError from storing a newer one.
void DropReadError() {
    if (!tReadError.type) return;
    Py_XDECREF(tReadError.type);
    Py_XDECREF(tReadError.value);
    Py_XDECREF(tReadError.traceback);
    tReadError = KeptError{};
}

FrameJob::~FrameJob() {
    if (held) PyBuffer_Release(&out);
}

// Does the work that needs Python, so that Render can run without it. The output buffer is taken
// last: until then held is false and the destructor has nothing to release.
bool FrameJob::Prepare(PyObject* indices, PyObject* outObject, const char* formatName) {
    bool known = false;
    for (const auto& row : kFormatNames) {
        if (std::strcmp(row.name, formatName) == 0) {
            format = row.format;
            known = true;
        }
    }
    if (!known) {
        PyErr_Format(PyExc_ValueError, "format must be rgb24, bgr24, rgb48 or bgr48, not %s", formatName);
        return false;
    }
    PyObject* seq = PySequence_Fast(indices, "frame numbers must be a sequence of ints");
    if (!seq) return false;
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(seq);
    try {
        frames.resize(size_t(count));
    } catch (const std::bad_alloc&) {
        Py_DECREF(seq);
        PyErr_NoMemory();
        return false;
    }
    PyObject** items = PySequence_Fast_ITEMS(seq);
    for (Py_ssize_t i = 0; i < count; ++i) {
        int overflow = 0;
        // The overflow form reports a huge int through the flag instead of an exception. So 3, -5
        // and 2**40 become 3, -1 and -1, and the -1 entries are refused in Render.
        const long long v = PyLong_Check(items[i]) ? PyLong_AsLongLongAndOverflow(items[i], &overflow) : -1;
        if (!PyLong_Check(items[i])) {
            PyErr_Format(PyExc_TypeError, "frame numbers must be ints, not %s", Py_TYPE(items[i])->tp_name);
            Py_DECREF(seq);
            return false;
        }
        if (overflow || v < 0 || v > INT32_MAX) {
            frames[size_t(i)] = -1;  // out of range, reported with the count of frames
            continue;
        }
        frames[size_t(i)] = int32_t(v);
    }
    Py_DECREF(seq);
    if (PyObject_GetBuffer(outObject, &out, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "out must be a writable, C-contiguous buffer");
        return false;
    }
    held = true;
    return true;
}

// Touches no Python objects and only records what went wrong, for Finish to raise. With a map,
// frames is rewritten in place, so a second call would map the numbers twice.
void FrameJob::Render(media::Source* source, const int32_t* map, int32_t mapCount) {
    if (!source) return;
    const media::StreamInfo& info = media::Info(source);
    available = map ? mapCount : info.frameCount;
    const int64_t pitch = int64_t(info.width) * BytesPerPixel(format);
    const int64_t picture = pitch * info.height;
    wanted = picture * int64_t(frames.size());
    // The size must match exactly, since the pictures are written back to back. Two 1920 x 1080
    // frames in rgb24 take 5760 * 1080 * 2 = 12441600 bytes.
    if (int64_t(out.len) != wanted) {
        sizeWrong = true;
        return;
    }
    for (size_t i = 0; i < frames.size(); ++i) {
        // Every number is checked before any picture is drawn, so one bad index leaves out
        // unwritten. With the map {0, 2, 4}, frame 2 becomes 4 and frame 3 is refused.
        if (frames[i] < 0 || frames[i] >= available) {
            outOfRange = true;
            failed = int32_t(i);
            return;
        }
        if (map) frames[i] = map[frames[i]];
    }
    ok = media::RenderFrames(source, frames.data(), int32_t(frames.size()), format,
                             static_cast<uint8_t*>(out.buf), ptrdiff_t(picture), ptrdiff_t(pitch),
                             &failed);
    // The entries are already mapped here, so this is the source's own frame number.
    if (!ok && failed >= 0) failedFrame = frames[size_t(failed)];
}

PyObject* FrameJob::Finish() {
    // The exception raised by the file object itself comes first, as it tells more than the
    // general failure it led to.
    if (TakeReadError()) return nullptr;
    if (sizeWrong) {
        PyErr_Format(PyExc_ValueError, "out holds %zd bytes, the frames take %lld", out.len,
                     static_cast<long long>(wanted));
        return nullptr;
    }
    if (outOfRange) {
        PyErr_Format(PyExc_IndexError, "frame number at place %d out of range: the video has %d frames",
                     int(failed), int(available));
        return nullptr;
    }
    if (!ok) {
        if (vel::LastFailure().errnum == ENOMEM) return PyErr_NoMemory();
        const char* why = vel::LastFailure().text;
        PyErr_Format(PyExc_ValueError, "frame %d cannot be read%s%s", int(failedFrame),
                     why[0] ? ": " : "", why);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* FrameTimesTuple(const std::vector<int64_t>& pts, const std::vector<int64_t>& durations,
                          int64_t num, int64_t den) {
    // The times travel as raw native int64 values, eight bytes each, so three frames give 24
    // bytes. A failed step leaves the later pointers null and its error set.
    PyObject* p = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(pts.data()),
                                            Py_ssize_t(pts.size() * sizeof(int64_t)));
    PyObject* d = p ? PyBytes_FromStringAndSize(reinterpret_cast<const char*>(durations.data()),
                                                Py_ssize_t(durations.size() * sizeof(int64_t)))
                    : nullptr;
    PyObject* result = d ? Py_BuildValue("(OOLL)", p, d, static_cast<long long>(num),
                                         static_cast<long long>(den))
                         : nullptr;
    // Py_BuildValue's "O" took references of its own, so these are dropped on success as well.
    Py_XDECREF(p);
    Py_XDECREF(d);
    return result;
}

void StreamFacts::Read(const media::Source* source) {
    // Without a source the fields keep the values they had.
    if (!source) return;
    const media::StreamInfo& info = media::Info(source);
    rateNum = info.rateNum;
    rateDen = info.rateDen;
    rotation = media::DisplayRotation(source);
}

PyObject* StreamFacts::Tuple() const {
    return Py_BuildValue("(LLi)", static_cast<long long>(rateNum), static_cast<long long>(rateDen),
                         int(rotation));
}

bool ParseThreads(PyObject* object, int32_t* threads) {
    *threads = 0;
    if (!object || object == Py_None) return true;
    // bool is a subclass of int, so without this test True would pass as one thread.
    if (PyBool_Check(object) || !PyLong_Check(object)) {
        PyErr_Format(PyExc_TypeError, "threads must be None or an int, not %s", Py_TYPE(object)->tp_name);
        return false;
    }
    const long n = PyLong_AsLong(object);
    // -1 is also a valid conversion; only with an error set is it a failure. A real -1 goes on to
    // the range check.
    if (n == -1 && PyErr_Occurred()) return false;
    if (n < 0 || n > 64) {
        PyErr_Format(PyExc_ValueError, "threads must be from 1 to 64 (0 or None: the engine's choice), not %ld", n);
        return false;
    }
    *threads = int32_t(n);
    return true;
}

}  // namespace binding
