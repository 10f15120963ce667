// The module "vidreel": the AVI reader and writer as flat functions, the
// library's start and stop, and the four treatment constants.
#include "binding/binding.h"
#include "vidreel/avi_reader.h"
#include "vidreel/reader_wrap.h"
#include "vidreel/writer_wrap.h"

namespace {

// The sixteen reader, writer and service functions, then the writer's test hook.
// Handle types, in order: _p_CAVIFileWriter (writer_wrap.cpp), _p_CAVIFileReader
// and _p_VelImage (reader_wrap.cpp); each accepts only its own tag.
PyMethodDef kMethods[] = {
    {"new_CAVIFileReader", py_new_CAVIFileReader, METH_VARARGS, nullptr},
    {"delete_CAVIFileReader", py_delete_CAVIFileReader, METH_VARARGS, nullptr},
    {"CAVIFileReader_GetFrameN", py_CAVIFileReader_GetFrameN, METH_VARARGS, nullptr},
    {"CAVIFileReader_GetFrameAt", py_CAVIFileReader_GetFrameAt, METH_VARARGS, nullptr},
    {"CAVIFileReader_IsOpen", py_CAVIFileReader_IsOpen, METH_VARARGS, nullptr},
    {"CAVIFileReader_Width", py_CAVIFileReader_Width, METH_VARARGS, nullptr},
    {"CAVIFileReader_Height", py_CAVIFileReader_Height, METH_VARARGS, nullptr},
    {"CAVIFileReader_Frames", py_CAVIFileReader_Frames, METH_VARARGS, nullptr},
    {"CAVIFileReader_FPS", py_CAVIFileReader_FPS, METH_VARARGS, nullptr},
    {"CAVIFileReader_Duration", py_CAVIFileReader_Duration, METH_VARARGS, nullptr},
    {"CAVIFileReader_Current", py_CAVIFileReader_Current, METH_VARARGS, nullptr},
    {"new_CAVIFileWriter", py_new_CAVIFileWriter, METH_VARARGS, nullptr},
    {"delete_CAVIFileWriter", py_delete_CAVIFileWriter, METH_VARARGS, nullptr},
    {"CAVIFileWriter_AppendFrame", py_CAVIFileWriter_AppendFrame, METH_VARARGS, nullptr},
    {"AVIFileInit", py_AVIFileInit, METH_VARARGS, nullptr},
    {"AVIFileExit", py_AVIFileExit, METH_VARARGS, nullptr},
    {"_FailNextWrite", py__FailNextWrite, METH_VARARGS, nullptr},  // test hook: the next write fails
    {nullptr, nullptr, 0, nullptr},
};

const binding::Constant kConstants[] = {
    BINDING_INT_CONSTANT(AVIFILE_NONE),
    BINDING_INT_CONSTANT(AVIFILE_HFLIP),
    BINDING_INT_CONSTANT(AVIFILE_SWAPRB),
    BINDING_INT_CONSTANT(AVIFILE_SWAPNFLIPRB),
    BINDING_END_OF_CONSTANTS,
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "vidreel", nullptr, -1, kMethods,
                       nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_vidreel() { return binding::CreateModule(&kModule, kConstants); }
