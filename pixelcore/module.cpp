// The module "pixelcore": images, their fields, and the blitter.
#include "binding/binding.h"
#include "binding/reasons.h"
#include "core/velimage.h"
#include "pixelcore/blitter_wrap.h"
#include "pixelcore/image_wrap.h"
#include "pixelcore/pixel_view.h"

namespace {

// The image, field and blitter functions, then pystring2VelImage and the RECT
// pair, without which no script could fill an image or stretch a drawing.
PyMethodDef kMethods[] = {
    BINDING_METHOD(VelImage_roi_set),
    BINDING_METHOD(VelImage_roi_get),
    BINDING_METHOD(VelImage_nSize_get),
    BINDING_METHOD(VelImage_nChannels_get),
    BINDING_METHOD(VelImage_alphaChannel_get),
    BINDING_METHOD(VelImage_depth_get),
    BINDING_METHOD(VelImage_colorModel_get),
    BINDING_METHOD(VelImage_channelSeq_get),
    BINDING_METHOD(VelImage_dataOrder_get),
    BINDING_METHOD(VelImage_origin_get),
    BINDING_METHOD(VelImage_align_get),
    BINDING_METHOD(VelImage_width_get),
    BINDING_METHOD(VelImage_height_get),
    BINDING_METHOD(VelImage_imageSize_get),
    BINDING_METHOD(VelImage_widthStep_get),
    BINDING_METHOD(new_VelImage),
    BINDING_METHOD(delete_VelImage),
    BINDING_METHOD(VelImageROI_coi_get),
    BINDING_METHOD(VelImageROI_xOffset_get),
    BINDING_METHOD(VelImageROI_yOffset_get),
    BINDING_METHOD(VelImageROI_width_get),
    BINDING_METHOD(VelImageROI_height_get),
    BINDING_METHOD(new_VelImageROI),
    BINDING_METHOD(delete_VelImageROI),
    BINDING_METHOD(CreateVelImageHeader),
    BINDING_METHOD(AllocateVelImage),
    BINDING_METHOD(CreateVelImage),
    BINDING_METHOD(NewVelImageAs),
    BINDING_METHOD(DisposeVelImage),
    BINDING_METHOD(VelImage2pystring),
    BINDING_METHOD(VelImage2IplImage),
    BINDING_METHOD(CVelImageBlitter_Blit),
    BINDING_METHOD(CVelImageBlitter_SetImage),
    BINDING_METHOD(new_CVelImageBlitter),
    BINDING_METHOD(delete_CVelImageBlitter),
    BINDING_METHOD(long2HDC),
    BINDING_METHOD(pystring2VelImage),  // the inverse of VelImage2pystring
    BINDING_METHOD(new_RECT),  // rectangles for the stretch form
    BINDING_METHOD(delete_RECT),
    BINDING_METHOD(VelImage2memoryview),
    BINDING_REASON_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

// Integer names that become attributes of the module, under the same spelling as in the core.
// Scripts pass them back as arguments: the format codes to CreateVelImage, and the part flags to
// DisposeVelImage, where they combine, so VELIMAGE_HEADER | VELIMAGE_DATA is 3 and leaves the ROI
// alone. New entries go before BINDING_END_OF_CONSTANTS, which closes the list.
const binding::Constant kConstants[] = {
    BINDING_INT_CONSTANT(VELIMAGE_DEPTH_SIGN),
    BINDING_INT_CONSTANT(VELIMAGE_DEPTH_MASK),
    BINDING_INT_CONSTANT(VELIMAGE_DEPTH_1U),
    BINDING_INT_CONSTANT(VELIMAGE_DEPTH_8U),
    BINDING_INT_CONSTANT(VELIMAGE_DEPTH_16U),
    BINDING_INT_CONSTANT(VELIMAGE_DEPTH_32F),
    BINDING_INT_CONSTANT(VELIMAGE_DEPTH_8S),
    BINDING_INT_CONSTANT(VELIMAGE_DEPTH_16S),
    BINDING_INT_CONSTANT(VELIMAGE_DEPTH_32S),
    BINDING_INT_CONSTANT(VELIMAGE_DATA_ORDER_PIXEL),
    BINDING_INT_CONSTANT(VELIMAGE_DATA_ORDER_PLANE),
    BINDING_INT_CONSTANT(VELIMAGE_ORIGIN_TL),
    BINDING_INT_CONSTANT(VELIMAGE_ORIGIN_BL),
    BINDING_INT_CONSTANT(VELIMAGE_ALIGN_4BYTES),
    BINDING_INT_CONSTANT(VELIMAGE_ALIGN_8BYTES),
    BINDING_INT_CONSTANT(VELIMAGE_ALIGN_16BYTES),
    BINDING_INT_CONSTANT(VELIMAGE_ALIGN_32BYTES),
    BINDING_INT_CONSTANT(VELIMAGE_ALIGN_DWORD),
    BINDING_INT_CONSTANT(VELIMAGE_ALIGN_QWORD),
    BINDING_INT_CONSTANT(VELIMAGE_HEADER),
    BINDING_INT_CONSTANT(VELIMAGE_DATA),
    BINDING_INT_CONSTANT(VELIMAGE_ROI),
    BINDING_INT_CONSTANT(VELIMAGE_ALL),
    BINDING_INT_CONSTANT(VELIMAGE_GRAY8),
    BINDING_INT_CONSTANT(VELIMAGE_RGB24),
    BINDING_INT_CONSTANT(VELIMAGE_BGR24),
    BINDING_INT_CONSTANT(VELIMAGE_RGBA32),
    BINDING_INT_CONSTANT(VELIMAGE_BGRA32),
    BINDING_END_OF_CONSTANTS,
};

// The size of -1 tells Python that the module keeps its state in globals, so it cannot be
// initialised separately for each sub-interpreter. The definition and its method table must be
// static, because the module object goes on pointing at them after the import.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "pixelcore", nullptr, -1, kMethods,
                       nullptr, nullptr, nullptr, nullptr};

}  // namespace

// Called by the import system, which finds it by name: the part after PyInit_ has to match the
// file name of the extension, and the result is either the module or null with an error set.
PyMODINIT_FUNC PyInit_pixelcore() {
    PyObject* module = binding::CreateModule(&kModule, kConstants);
    // The view type is added last, once there is a module to hold it, and VelImage2memoryview
    // needs it to be ready before its first call. On failure Py_CLEAR drops the half-built module
    // and sets the pointer to null, so the return below reports the error that is already set and
    // the import fails as a whole.
    if (module && !AddPixelViewType(module)) Py_CLEAR(module);
    return module;
}
