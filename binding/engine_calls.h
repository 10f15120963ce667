// The frame engine's own calls for the Python package's private entry points
// of vidreel and filmscan (_frame_times, _read_frames, _stream_facts, and
// readers over Python objects): argument checks, the batch job, and readers
// that read a stream from Python memory or a Python file object.
//
// A reader over a file object calls the object's seek and read while the
// engine runs with the interpreter lock released: each read takes the lock
// (PyGILState_Ensure) for the length of the call. An exception the object
// raises is kept for the calling thread and raised by the wrapper when the
// call returns (TakeReadError), so the caller sees it as it was raised.
#pragma once

#include <cstdint>
#include <vector>

#include "binding/binding.h"
#include "platform/media/media.h"

namespace binding {

// A reader over stream (the interpreter lock held): a bytes-like object's
// memory (read without the lock; the object stays exported, and so unchanged
// in size, while the reader lives), or an object with seek and read, read
// from its position 0 with its size found by seeking to its end. False with
// a Python error set otherwise (TypeError for any other object, and for a
// file whose read gives text; the object's own exception where seek fails).
bool MakeByteReader(PyObject* stream, media::ByteReader* out);

// With the interpreter lock held: true, and the exception a read raised on
// this thread since the last call set as the current one, when there was
// one; false (nothing set) otherwise. Every call that may read takes it.
bool TakeReadError();

// Drops a kept exception of this thread (at the start of a call).
void DropReadError();

// A batch of frames rendered into a caller's buffer.
struct FrameJob {
    std::vector<int32_t> frames;  // as asked, mapped to the engine's frames by Render
    media::PixelFormat format = media::PixelFormat::RGB24;
    Py_buffer out{};
    bool held = false;
    // Set by Render, read by Finish.
    bool ok = false;
    int32_t failed = -1;      // place in frames of the failure
    int32_t failedFrame = -1;
    int32_t available = 0;    // frames there are
    int64_t wanted = 0;       // bytes out must have
    bool sizeWrong = false;
    bool outOfRange = false;

    FrameJob() = default;
    FrameJob(const FrameJob&) = delete;
    FrameJob& operator=(const FrameJob&) = delete;
    ~FrameJob();

    // Parses indices (a sequence of ints), out (a writable C-contiguous
    // buffer) and format ("rgb24", "bgr24", "rgb48", "bgr48"). False with
    // the Python error set.
    bool Prepare(PyObject* indices, PyObject* outObject, const char* formatName);

    // Without the interpreter lock, the reader locked: renders into out.
    // map, when given, turns the caller's numbers (0 .. mapCount) into the
    // engine's frames (a movie's samples).
    void Render(media::Source* source, const int32_t* map, int32_t mapCount);

    // With the lock again: None, or null with the error set (the read's own
    // exception; IndexError for a number out of range; ValueError for an out
    // of the wrong size or a frame that cannot be decoded; MemoryError where
    // memory ran out).
    PyObject* Finish();
};

// A module's _read_frames(reader, indices, out, format): the frames asked,
// rendered into out with the interpreter lock released. render(reader, job)
// runs under the reader's lock, renders through job, and answers whether the
// reader holds a stream (else ValueError notOpen).
template <typename T, typename RenderOn>
PyObject* ReadFrames(PyObject* args, const HandleType& type, const char* notOpen, RenderOn render) {
    PyObject *object, *indices, *out;
    const char* format;
    if (!PyArg_ParseTuple(args, "OOOs:_read_frames", &object, &indices, &out, &format)) return nullptr;
    Held<T> reader;
    if (!ToRecord(object, &reader, type)) return nullptr;
    FrameJob job;
    if (!job.Prepare(indices, out, format)) return nullptr;
    DropReadError();
    bool open = false;
    if (!Run(Gil::Long, [&] { open = render(reader.get(), job); }, reader)) return nullptr;
    if (!open) {
        PyErr_SetString(PyExc_ValueError, notOpen);
        return nullptr;
    }
    return job.Finish();
}

// (pts, durations, time base numerator, denominator): the first two as
// bytes of native int64 values, one per frame.
PyObject* FrameTimesTuple(const std::vector<int64_t>& pts, const std::vector<int64_t>& durations,
                          int64_t num, int64_t den);

// The stream's facts the package shows: (stated rate numerator, denominator,
// display rotation in degrees counter-clockwise) of source, read under the reader's lock.
struct StreamFacts {
    int64_t rateNum = 0;
    int64_t rateDen = 1;
    int32_t rotation = 0;
    void Read(const media::Source* source);
    PyObject* Tuple() const;
};

// The threads= argument: None or 0 the engine's own choice, else 1 to 64.
// False with the error set.
bool ParseThreads(PyObject* object, int32_t* threads);

}  // namespace binding
