// The writer's Python functions: parse, convert, call, wrap.
#include "vidreel/writer_wrap.h"

#include <new>

#include "binding/binding.h"
#include "vidreel/avi_writer.h"

using binding::Gil;
using binding::Held;
using binding::Run;

namespace {

const char* const kWriterTags[] = {"_p_CAVIFileWriter", nullptr};
const binding::HandleType kWriterType = {"_p_CAVIFileWriter", "CAVIFileWriter *", kWriterTags,
                                         registry::Kind::AviWriter};

// Runs the destructor that finishes the file, so it is more than a release of memory.
void DeleteWriter(void* writer, int) { delete static_cast<CAVIFileWriter*>(writer); }

}  // namespace

// Creating the file (and the compression dialog, for codec -1) runs without
// the interpreter lock.
PyObject* py_new_CAVIFileWriter(PyObject*, PyObject* args) {
    binding::PathArg name;
    int width = 0;
    int height = 0;
    double fps = 25.0;
    int codec = -1;
    int quality = kAVIWriterDefaultQuality;
    // The codes have to match the variables' C types in order: "d" writes a double to fps, "i" an
    // int. Width and height come before the bar and are required, though either may be 0.
    if (!PyArg_ParseTuple(args, "O&ii|dii:new_CAVIFileWriter", binding::ConvertPath, &name,
                          &width, &height, &fps, &codec, &quality))
        return nullptr;
    // Both ends are allowed: 10000 passes, 10001 raises. Checking before the constructor means a
    // refused call never touches the file.
    if (quality < 0 || quality > 10000) {
        PyErr_Format(PyExc_ValueError, "new_CAVIFileWriter: quality must be 0 to 10000, got %d",
                     quality);
        return nullptr;
    }
    CAVIFileWriter* writer = nullptr;
    Run(Gil::Long, [&] {
        writer =
            new (std::nothrow) CAVIFileWriter(name.c_str(), width, height, fps, codec, quality);
    });
    // A null writer, left by the nothrow allocation, comes back as None; otherwise the table takes
    // ownership with DeleteWriter.
    return binding::NewHandle(writer, kWriterType, DeleteWriter);
}

// Closing (index, header) happens when the last call on the writer ends.
PyObject* py_delete_CAVIFileWriter(PyObject*, PyObject* args) {
    Held<CAVIFileWriter> writer;
    if (!binding::ParseOneHandle(args, "O:delete_CAVIFileWriter", &writer, kWriterType) ||
        !binding::ReleaseObject(writer, 0))
        return nullptr;
    return binding::None();
}

PyObject* py_CAVIFileWriter_AppendFrame(PyObject*, PyObject* args) {
    PyObject* writerObject = nullptr;
    PyObject* imageObject = nullptr;
    Held<CAVIFileWriter> writer;
    Held<VelImage> image;
    // Stays 0 when the writer is None, since the append is then skipped.
    int written = 0;
    // Each step needs the one before it. The image goes to Run along with the writer because its
    // pixels are read while other Python threads may run.
    if (!PyArg_ParseTuple(args, "OO:CAVIFileWriter_AppendFrame", &writerObject, &imageObject) ||
        !binding::ToObject(writerObject, &writer, kWriterType) ||
        !binding::ToObject(imageObject, &image, binding::kVelImageType) ||
        (writer && !Run(Gil::Long, [&] { written = writer->AppendFrame(image.get()); }, writer,
                        image)))
        return nullptr;
    return binding::Int(written);
}

// Takes no writer: the failure is set for the library's next stream write, whichever writer makes
// it.
PyObject* py__FailNextWrite(PyObject*, PyObject* args) {
    if (!PyArg_ParseTuple(args, ":_FailNextWrite")) return nullptr;
    AVIStreamFailNextWriteForTesting();
    return binding::None();
}
