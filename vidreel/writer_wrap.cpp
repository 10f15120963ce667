// The writer's Python functions: parse, convert, call, wrap.
#include "vidreel/writer_wrap.h"

#include <climits>
#include <new>

#include "binding/binding.h"
#include "platform/avi/avi_writer.h"

using binding::Gil;
using binding::Held;
using binding::Run;

namespace {

// The nullptr ends the list, since the handle type below takes the tags without a count. One
// kWriterType serves creation, deletion and appending, so a handle made by the first is checked
// against the same description in the other two.
const char* const kWriterTags[] = {"_p_CAVIFileWriter", nullptr};
const binding::HandleType kWriterType = {"_p_CAVIFileWriter", "CAVIFileWriter *", kWriterTags,
                                         registry::Kind::AviWriter};

// Passed to NewHandle along with the writer. The cast must name the exact type that
// py_new_CAVIFileWriter allocates, because the void pointer carries no type of its own.
void DeleteWriter(void* writer, int) { delete static_cast<CAVIFileWriter*>(writer); }

// A frame rate: fps, and the exact dwRate / dwScale when one was given.
struct RateArg {
    // These defaults stand when Python omits fps, because the parser does not call a converter for
    // a missing optional argument. A rate of 0 means that no exact ratio was given and fps alone
    // describes the speed.
    double fps = 25.0;
    uint32_t rate = 0;
    uint32_t scale = 1;
};

// The numerator or denominator of a rational fps as an exact rate term; 0 when
// it is not a whole number from 1 to INT32_MAX (the stream header's range).
uint32_t RateTerm(PyObject* fps, const char* name) {
    PyObject* value = PyObject_GetAttrString(fps, name);
    if (value == nullptr) {
        // A missing attribute is an ordinary answer here, so the exception is cleared; left
        // pending, it would surface later from a call that succeeded.
        PyErr_Clear();
        return 0;
    }
    // PyNumber_Index takes integers and objects with __index__ but refuses floats, so a term of
    // 2.5 yields 0 instead of being truncated to 2.
    PyObject* whole = PyNumber_Index(value);
    Py_DECREF(value);
    if (whole == nullptr) {
        PyErr_Clear();
        return 0;
    }
    const long long term = PyLong_AsLongLong(whole);
    Py_DECREF(whole);
    // -1 is both a possible value and the error mark, so only a pending exception tells them
    // apart. An integer too large for long long ends here.
    if (term == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return 0;
    }
    // The range is tested before narrowing: 2147483647 is kept, while 2147483648, 0 and negative
    // terms all become 0.
    return term >= 1 && term <= INT32_MAX ? uint32_t(term) : 0;
}

// "O&" converter for fps: a float or int as before (the writer finds a ratio
// for it); a rational number (fractions.Fraction) whose terms fit the stream
// header is stored exactly, any other as its float.
int ConvertRate(PyObject* object, void* out) {
    auto* arg = static_cast<RateArg*>(out);
    // Python ints also have a numerator and denominator, so they must be excluded by type to keep
    // to the float path.
    if (!PyFloat_Check(object) && !PyLong_Check(object)) {
        const uint32_t num = RateTerm(object, "numerator");
        const uint32_t den = num ? RateTerm(object, "denominator") : 0;
        // Both terms are stored or neither. Fraction(2997, 125) gives rate 2997 and scale 125;
        // Fraction(1, 3000000000) has a denominator out of range, so rate stays 0 and only the
        // float is used.
        if (num && den) {
            arg->rate = num;
            arg->scale = den;
        }
    }
    // Runs for rationals too, so fps is filled in either way, and an object that is no number at
    // all is rejected here.
    arg->fps = PyFloat_AsDouble(object);
    if (arg->fps == -1.0 && PyErr_Occurred()) {
        PyErr_Format(PyExc_TypeError, "new_CAVIFileWriter: fps must be a number, not %.200s",
                     Py_TYPE(object)->tp_name);
        return 0;
    }
    return 1;
}

}  // namespace

BINDING_DOC(new_CAVIFileWriter,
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
// Creating the file (and the compression dialog, for codec -1) runs without
// the interpreter lock.
PyObject* py_new_CAVIFileWriter(PyObject*, PyObject* args) {
    binding::PathArg name;
    int width = 0;
    int height = 0;
    RateArg fps;
    int codec = -1;
    int quality = kAVIWriterDefaultQuality;
    // Arguments after the bar are optional and keep the values set above. Each O& consumes two C
    // arguments, the converter and its target, so the list must stay in step with the format.
    if (!PyArg_ParseTuple(args, "O&ii|O&ii:new_CAVIFileWriter", binding::ConvertPath, &name,
                          &width, &height, ConvertRate, &fps, &codec, &quality))
        return nullptr;
    // Checked before the constructor runs, so a bad quality raises without creating a file.
    if (quality < 0 || quality > 10000) {
        PyErr_Format(PyExc_ValueError, "new_CAVIFileWriter: quality must be 0 to 10000, got %d",
                     quality);
        return nullptr;
    }
    CAVIFileWriter* writer = nullptr;
    // The lambda touches only C++ values already converted from the arguments, which it must, as
    // Python objects may not be used without the interpreter lock.
    Run(Gil::Long, [&] {
        // With nothrow, a failed allocation leaves writer null instead of throwing through
        // Python's C frames.
        writer = new (std::nothrow) CAVIFileWriter(name.c_str(), width, height, fps.fps, codec,
                                                   quality, fps.rate, fps.scale);
    });
    return binding::NewHandle(writer, kWriterType, DeleteWriter);
}

BINDING_DOC(delete_CAVIFileWriter,
    "delete_CAVIFileWriter(writer, /)\n--\n\n"
    "Finishes the file (header, index, frame count) and releases the writer. None\n"
    "does nothing. Returns None.");
// Closing (index, header) happens when the last call on the writer ends.
PyObject* py_delete_CAVIFileWriter(PyObject*, PyObject* args) {
    Held<CAVIFileWriter> writer;
    // Release is tried only after the handle has parsed; a failure in either step returns nullptr
    // to raise in Python.
    if (!binding::ParseOneHandle(args, "O:delete_CAVIFileWriter", &writer, kWriterType) ||
        !binding::ReleaseObject(writer, 0))
        return nullptr;
    Py_RETURN_NONE;
}

BINDING_DOC(CAVIFileWriter_AppendFrame,
    "CAVIFileWriter_AppendFrame(writer, image, /)\n--\n\n"
    "Writes the image as the next frame: 1 when written, else 0 (last_error() says\n"
    "why). It must have the writer's size, three 8-bit channels blue, green, red and\n"
    "rows aligned to 4 bytes; other images give 0 and use up no position, a failed\n"
    "write leaves its position as a dropped frame. The image stays the caller's.");
PyObject* py_CAVIFileWriter_AppendFrame(PyObject*, PyObject* args) {
    // Borrowed references from the argument tuple, so no path here has to release them.
    PyObject* writerObject = nullptr;
    PyObject* imageObject = nullptr;
    Held<CAVIFileWriter> writer;
    Held<VelImage> image;
    // Stays 0 when the conversions succeed but leave no writer: the append is then skipped and
    // Python gets 0, not an exception.
    int written = 0;
    if (!PyArg_ParseTuple(args, "OO:CAVIFileWriter_AppendFrame", &writerObject, &imageObject) ||
        !binding::ToObject(writerObject, &writer, kWriterType) ||
        !binding::ToObject(imageObject, &image, binding::kVelImageType) ||
        (writer && !Run(Gil::Long, [&] { written = writer->AppendFrame(image.get()); }, writer,
                        image)))
        return nullptr;
    return binding::Int(written);
}

BINDING_DOC(_FailNextWrite,
    "_FailNextWrite()\n--\n\n"
    "Test builds only: the next stream write fails.");
PyObject* py__FailNextWrite(PyObject*, PyObject* args) {
    // The format lists no arguments, so passing one raises TypeError under the name after the
    // colon.
    if (!PyArg_ParseTuple(args, ":_FailNextWrite")) return nullptr;
    AVIStreamFailNextWriteForTesting();
    Py_RETURN_NONE;
}
