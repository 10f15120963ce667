// The "pixelfile" module: LoadVelImage and SaveVelImage over FreeImage. One
// handle type, _p_VelImage (no _p_IplImage in its place), and the save flags
// SaveVelImage passes on as constants.
#include <FreeImage.h>

#include "binding/binding.h"
#include "binding/reasons.h"
#include "pixelfile/file_wrap.h"
#include "platform/imagefile/imagefile.h"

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

// SaveVelImage's flags: this module's own, and the FreeImage save flags the
// velimage package builds from its options, under FreeImage's names.
const binding::Constant kConstants[] = {
    {"SAVE_KEEP_GREY", long(kSaveKeepGrey)},
    BINDING_INT_CONSTANT(PNG_Z_NO_COMPRESSION),
    BINDING_INT_CONSTANT(TIFF_NONE),
    BINDING_INT_CONSTANT(TIFF_PACKBITS),
    BINDING_INT_CONSTANT(TIFF_DEFLATE),
    BINDING_INT_CONSTANT(TIFF_ADOBE_DEFLATE),
    BINDING_INT_CONSTANT(TIFF_LZW),
    BINDING_INT_CONSTANT(TIFF_JPEG),
    BINDING_END_OF_CONSTANTS,
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "pixelfile", nullptr, -1, kMethods,
                       nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_pixelfile() { return binding::CreateModule(&kModule, kConstants); }
