// The module "vidreel": the AVI reader and writer as flat functions, the
// library's start and stop, and the four treatment constants.
#include "binding/binding.h"
#include "binding/reasons.h"
#include "platform/avi/avi_reader.h"
#include "vidreel/reader_wrap.h"
#include "vidreel/writer_wrap.h"

namespace {

// The sixteen reader, writer and service functions, the package's private
// entry points, then the writer's test hook.
// Handle types, in order: _p_CAVIFileWriter (writer_wrap.cpp), _p_CAVIFileReader
// and _p_VelImage (reader_wrap.cpp); each accepts only its own tag.
PyMethodDef kMethods[] = {
    BINDING_METHOD(new_CAVIFileReader),
    BINDING_METHOD(delete_CAVIFileReader),
    BINDING_METHOD(CAVIFileReader_GetFrameN),
    BINDING_METHOD(CAVIFileReader_GetFrameAt),
    BINDING_METHOD(CAVIFileReader_IsOpen),
    BINDING_METHOD(CAVIFileReader_Width),
    BINDING_METHOD(CAVIFileReader_Height),
    BINDING_METHOD(CAVIFileReader_Frames),
    BINDING_METHOD(CAVIFileReader_FPS),
    BINDING_METHOD(CAVIFileReader_Duration),
    BINDING_METHOD(CAVIFileReader_Current),
    BINDING_METHOD(new_CAVIFileWriter),
    BINDING_METHOD(delete_CAVIFileWriter),
    BINDING_METHOD(CAVIFileWriter_AppendFrame),
    BINDING_METHOD(AVIFileInit),
    BINDING_METHOD(AVIFileExit),
    BINDING_METHOD(_new_reader),
    BINDING_METHOD(_frame_times),
    BINDING_METHOD(_stream_facts),
    BINDING_METHOD(_read_frames),
    BINDING_METHOD(_frame_memory),
#ifdef VEL_TEST_HOOKS  // test builds only (cmake -DVEL_TEST_HOOKS=ON): the next write fails
    BINDING_METHOD(_FailNextWrite),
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
