// The module "pixelcore": images, their fields, and the blitter.
#include "binding/binding.h"
#include "core/velimage.h"
#include "pixelcore/blitter_wrap.h"
#include "pixelcore/image_wrap.h"
#include "pixelcore/pixel_view.h"

namespace {

// In the design's order; pystring2VelImage and the RECT pair follow its 36 entries.
PyMethodDef kMethods[] = {
    {"VelImage_roi_set", py_VelImage_roi_set, METH_VARARGS, nullptr},
    {"VelImage_roi_get", py_VelImage_roi_get, METH_VARARGS, nullptr},
    {"VelImage_nSize_get", py_VelImage_nSize_get, METH_VARARGS, nullptr},
    {"VelImage_nChannels_get", py_VelImage_nChannels_get, METH_VARARGS, nullptr},
    {"VelImage_alphaChannel_get", py_VelImage_alphaChannel_get, METH_VARARGS, nullptr},
    {"VelImage_depth_get", py_VelImage_depth_get, METH_VARARGS, nullptr},
    {"VelImage_colorModel_get", py_VelImage_colorModel_get, METH_VARARGS, nullptr},
    {"VelImage_channelSeq_get", py_VelImage_channelSeq_get, METH_VARARGS, nullptr},
    {"VelImage_dataOrder_get", py_VelImage_dataOrder_get, METH_VARARGS, nullptr},
    {"VelImage_origin_get", py_VelImage_origin_get, METH_VARARGS, nullptr},
    {"VelImage_align_get", py_VelImage_align_get, METH_VARARGS, nullptr},
    {"VelImage_width_get", py_VelImage_width_get, METH_VARARGS, nullptr},
    {"VelImage_height_get", py_VelImage_height_get, METH_VARARGS, nullptr},
    {"VelImage_imageSize_get", py_VelImage_imageSize_get, METH_VARARGS, nullptr},
    {"VelImage_widthStep_get", py_VelImage_widthStep_get, METH_VARARGS, nullptr},
    {"new_VelImage", py_new_VelImage, METH_VARARGS, nullptr},
    {"delete_VelImage", py_delete_VelImage, METH_VARARGS, nullptr},
    {"VelImageROI_coi_get", py_VelImageROI_coi_get, METH_VARARGS, nullptr},
    {"VelImageROI_xOffset_get", py_VelImageROI_xOffset_get, METH_VARARGS, nullptr},
    {"VelImageROI_yOffset_get", py_VelImageROI_yOffset_get, METH_VARARGS, nullptr},
    {"VelImageROI_width_get", py_VelImageROI_width_get, METH_VARARGS, nullptr},
    {"VelImageROI_height_get", py_VelImageROI_height_get, METH_VARARGS, nullptr},
    {"new_VelImageROI", py_new_VelImageROI, METH_VARARGS, nullptr},
    {"delete_VelImageROI", py_delete_VelImageROI, METH_VARARGS, nullptr},
    {"CreateVelImageHeader", py_CreateVelImageHeader, METH_VARARGS, nullptr},
    {"AllocateVelImage", py_AllocateVelImage, METH_VARARGS, nullptr},
    {"CreateVelImage", py_CreateVelImage, METH_VARARGS, nullptr},
    {"NewVelImageAs", py_NewVelImageAs, METH_VARARGS, nullptr},
    {"DisposeVelImage", py_DisposeVelImage, METH_VARARGS, nullptr},
    {"VelImage2pystring", py_VelImage2pystring, METH_VARARGS, nullptr},
    {"VelImage2IplImage", py_VelImage2IplImage, METH_VARARGS, nullptr},
    {"CVelImageBlitter_Blit", py_CVelImageBlitter_Blit, METH_VARARGS, nullptr},
    {"CVelImageBlitter_SetImage", py_CVelImageBlitter_SetImage, METH_VARARGS, nullptr},
    {"new_CVelImageBlitter", py_new_CVelImageBlitter, METH_VARARGS, nullptr},
    {"delete_CVelImageBlitter", py_delete_CVelImageBlitter, METH_VARARGS, nullptr},
    {"long2HDC", py_long2HDC, METH_VARARGS, nullptr},
    {"pystring2VelImage", py_pystring2VelImage, METH_VARARGS, nullptr},  // beyond the design: the inverse of VelImage2pystring
    {"new_RECT", py_new_RECT, METH_VARARGS, nullptr},  // beyond the design: rectangles for the stretch form
    {"delete_RECT", py_delete_RECT, METH_VARARGS, nullptr},
    {"VelImage2memoryview", py_VelImage2memoryview, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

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

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "pixelcore", nullptr, -1, kMethods,
                       nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_pixelcore() {
    PyObject* module = binding::CreateModule(&kModule, kConstants);
    if (module && !AddPixelViewType(module)) Py_CLEAR(module);
    return module;
}
