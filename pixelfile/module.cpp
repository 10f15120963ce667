// The "pixelfile" module: LoadVelImage and SaveVelImage over FreeImage. One
// handle type, _p_VelImage (no _p_IplImage in its place), and no constants.
#include "binding/binding.h"
#include "binding/reasons.h"
#include "pixelfile/file_wrap.h"

namespace {

PyMethodDef kMethods[] = {
    BINDING_METHOD(LoadVelImage),
    BINDING_METHOD(SaveVelImage),
#ifdef VEL_TEST_HOOKS  // test builds only (cmake -DVEL_TEST_HOOKS=ON)
    BINDING_METHOD(_DecoderFault),
    BINDING_METHOD(_LoadVelImageInProcess),
#endif
    BINDING_REASON_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "pixelfile", nullptr, -1, kMethods,
                       nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_pixelfile() { return binding::CreateModule(&kModule, nullptr); }
