// The module "vidreel": the AVI reader and writer as flat functions, the
// library's start and stop, and the four treatment constants.
#include "binding/binding.h"
#include "vidreel/docstrings.h"
#include "vidreel/avi_reader.h"
#include "vidreel/reader_wrap.h"
#include "vidreel/writer_wrap.h"

namespace {

// The sixteen reader, writer and service functions, the package's private
// entry points, then the writer's test hook.
// Handle types, in order: _p_CAVIFileWriter (writer_wrap.cpp), _p_CAVIFileReader
// and _p_VelImage (reader_wrap.cpp); each accepts only its own tag.
PyMethodDef kMethods[] = {
    {"new_CAVIFileReader", binding::Cleared<py_new_CAVIFileReader>, METH_VARARGS, doc_new_CAVIFileReader},
    {"delete_CAVIFileReader", binding::Cleared<py_delete_CAVIFileReader>, METH_VARARGS, doc_delete_CAVIFileReader},
    {"CAVIFileReader_GetFrameN", binding::Cleared<py_CAVIFileReader_GetFrameN>, METH_VARARGS, doc_CAVIFileReader_GetFrameN},
    {"CAVIFileReader_GetFrameAt", binding::Cleared<py_CAVIFileReader_GetFrameAt>, METH_VARARGS, doc_CAVIFileReader_GetFrameAt},
    {"CAVIFileReader_IsOpen", binding::Cleared<py_CAVIFileReader_IsOpen>, METH_VARARGS, doc_CAVIFileReader_IsOpen},
    {"CAVIFileReader_Width", binding::Cleared<py_CAVIFileReader_Width>, METH_VARARGS, doc_CAVIFileReader_Width},
    {"CAVIFileReader_Height", binding::Cleared<py_CAVIFileReader_Height>, METH_VARARGS, doc_CAVIFileReader_Height},
    {"CAVIFileReader_Frames", binding::Cleared<py_CAVIFileReader_Frames>, METH_VARARGS, doc_CAVIFileReader_Frames},
    {"CAVIFileReader_FPS", binding::Cleared<py_CAVIFileReader_FPS>, METH_VARARGS, doc_CAVIFileReader_FPS},
    {"CAVIFileReader_Duration", binding::Cleared<py_CAVIFileReader_Duration>, METH_VARARGS, doc_CAVIFileReader_Duration},
    {"CAVIFileReader_Current", binding::Cleared<py_CAVIFileReader_Current>, METH_VARARGS, doc_CAVIFileReader_Current},
    {"new_CAVIFileWriter", binding::Cleared<py_new_CAVIFileWriter>, METH_VARARGS, doc_new_CAVIFileWriter},
    {"delete_CAVIFileWriter", binding::Cleared<py_delete_CAVIFileWriter>, METH_VARARGS, doc_delete_CAVIFileWriter},
    {"CAVIFileWriter_AppendFrame", binding::Cleared<py_CAVIFileWriter_AppendFrame>, METH_VARARGS, doc_CAVIFileWriter_AppendFrame},
    {"AVIFileInit", binding::Cleared<py_AVIFileInit>, METH_VARARGS, doc_AVIFileInit},
    {"AVIFileExit", binding::Cleared<py_AVIFileExit>, METH_VARARGS, doc_AVIFileExit},
    {"_new_reader", binding::Cleared<py__new_reader>, METH_VARARGS, doc__new_reader},
    {"_frame_times", binding::Cleared<py__frame_times>, METH_VARARGS, doc__frame_times},
    {"_stream_facts", binding::Cleared<py__stream_facts>, METH_VARARGS, doc__stream_facts},
    {"_read_frames", binding::Cleared<py__read_frames>, METH_VARARGS, doc__read_frames},
#ifdef VEL_TEST_HOOKS  // test builds only (cmake -DVEL_TEST_HOOKS=ON): the next write fails
    {"_FailNextWrite", binding::Cleared<py__FailNextWrite>, METH_VARARGS, doc__FailNextWrite},
#endif
    BINDING_REASON_METHODS,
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
