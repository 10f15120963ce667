// The writer's Python functions: parse, convert, call, wrap.
#include "vidreel/writer_wrap.h"

#include <new>

#include "binding/binding.h"
#include "vidreel/avi_writer.h"

namespace {

const char* const kWriterTags[] = {"_p_CAVIFileWriter", nullptr};
// Handles compare by tag, so these match the module's own types of these names.
const binding::HandleType kWriterType = {"_p_CAVIFileWriter", "CAVIFileWriter *", kWriterTags};

}  // namespace

PyObject* py_new_CAVIFileWriter(PyObject*, PyObject* args) {
    binding::PathArg name;
    int width = 0;
    int height = 0;
    double fps = 25.0;
    int codec = -1;
    if (!PyArg_ParseTuple(args, "O&ii|di:new_CAVIFileWriter", binding::ConvertPath, &name,
                          &width, &height, &fps, &codec))
        return nullptr;
    auto* writer = new (std::nothrow) CAVIFileWriter(name.c_str(), width, height, fps, codec);
    return binding::PointerToHandle(writer, &kWriterType);
}

PyObject* py_delete_CAVIFileWriter(PyObject*, PyObject* args) {
    PyObject* object = nullptr;
    if (!PyArg_ParseTuple(args, "O:delete_CAVIFileWriter", &object)) return nullptr;
    CAVIFileWriter* writer = nullptr;
    if (!binding::ToPointer(object, &writer, kWriterType)) return nullptr;
    delete writer;
    return binding::None();
}

PyObject* py_CAVIFileWriter_AppendFrame(PyObject*, PyObject* args) {
    PyObject* writerObject = nullptr;
    PyObject* imageObject = nullptr;
    if (!PyArg_ParseTuple(args, "OO:CAVIFileWriter_AppendFrame", &writerObject, &imageObject))
        return nullptr;
    CAVIFileWriter* writer = nullptr;
    VelImage* image = nullptr;
    if (!binding::ToPointer(writerObject, &writer, kWriterType) ||
        !binding::ToPointer(imageObject, &image, binding::kVelImageType))
        return nullptr;
    return binding::Int(writer != nullptr ? writer->AppendFrame(image) : 0);
}

PyObject* py__FailNextWrite(PyObject*, PyObject* args) {
    if (!PyArg_ParseTuple(args, ":_FailNextWrite")) return nullptr;
    AVIStreamFailNextWriteForTesting();
    return binding::None();
}
