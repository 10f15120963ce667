// The module "pixelcore": images, their fields, and the blitter.
#include "binding/binding.h"
#include "pixelcore/docstrings.h"
#include "core/velimage.h"
#include "pixelcore/blitter_wrap.h"
#include "pixelcore/image_wrap.h"
#include "pixelcore/pixel_view.h"

namespace {

// In the design's order; pystring2VelImage and the RECT pair follow its 36 entries.
PyMethodDef kMethods[] = {
    {"VelImage_roi_set", binding::Cleared<py_VelImage_roi_set>, METH_VARARGS, doc_VelImage_roi_set},
    {"VelImage_roi_get", binding::Cleared<py_VelImage_roi_get>, METH_VARARGS, doc_VelImage_roi_get},
    {"VelImage_nSize_get", binding::Cleared<py_VelImage_nSize_get>, METH_VARARGS, doc_VelImage_nSize_get},
    {"VelImage_nChannels_get", binding::Cleared<py_VelImage_nChannels_get>, METH_VARARGS, doc_VelImage_nChannels_get},
    {"VelImage_alphaChannel_get", binding::Cleared<py_VelImage_alphaChannel_get>, METH_VARARGS, doc_VelImage_alphaChannel_get},
    {"VelImage_depth_get", binding::Cleared<py_VelImage_depth_get>, METH_VARARGS, doc_VelImage_depth_get},
    {"VelImage_colorModel_get", binding::Cleared<py_VelImage_colorModel_get>, METH_VARARGS, doc_VelImage_colorModel_get},
    {"VelImage_channelSeq_get", binding::Cleared<py_VelImage_channelSeq_get>, METH_VARARGS, doc_VelImage_channelSeq_get},
    {"VelImage_dataOrder_get", binding::Cleared<py_VelImage_dataOrder_get>, METH_VARARGS, doc_VelImage_dataOrder_get},
    {"VelImage_origin_get", binding::Cleared<py_VelImage_origin_get>, METH_VARARGS, doc_VelImage_origin_get},
    {"VelImage_align_get", binding::Cleared<py_VelImage_align_get>, METH_VARARGS, doc_VelImage_align_get},
    {"VelImage_width_get", binding::Cleared<py_VelImage_width_get>, METH_VARARGS, doc_VelImage_width_get},
    {"VelImage_height_get", binding::Cleared<py_VelImage_height_get>, METH_VARARGS, doc_VelImage_height_get},
    {"VelImage_imageSize_get", binding::Cleared<py_VelImage_imageSize_get>, METH_VARARGS, doc_VelImage_imageSize_get},
    {"VelImage_widthStep_get", binding::Cleared<py_VelImage_widthStep_get>, METH_VARARGS, doc_VelImage_widthStep_get},
    {"new_VelImage", binding::Cleared<py_new_VelImage>, METH_VARARGS, doc_new_VelImage},
    {"delete_VelImage", binding::Cleared<py_delete_VelImage>, METH_VARARGS, doc_delete_VelImage},
    {"VelImageROI_coi_get", binding::Cleared<py_VelImageROI_coi_get>, METH_VARARGS, doc_VelImageROI_coi_get},
    {"VelImageROI_xOffset_get", binding::Cleared<py_VelImageROI_xOffset_get>, METH_VARARGS, doc_VelImageROI_xOffset_get},
    {"VelImageROI_yOffset_get", binding::Cleared<py_VelImageROI_yOffset_get>, METH_VARARGS, doc_VelImageROI_yOffset_get},
    {"VelImageROI_width_get", binding::Cleared<py_VelImageROI_width_get>, METH_VARARGS, doc_VelImageROI_width_get},
    {"VelImageROI_height_get", binding::Cleared<py_VelImageROI_height_get>, METH_VARARGS, doc_VelImageROI_height_get},
    {"new_VelImageROI", binding::Cleared<py_new_VelImageROI>, METH_VARARGS, doc_new_VelImageROI},
    {"delete_VelImageROI", binding::Cleared<py_delete_VelImageROI>, METH_VARARGS, doc_delete_VelImageROI},
    {"CreateVelImageHeader", binding::Cleared<py_CreateVelImageHeader>, METH_VARARGS, doc_CreateVelImageHeader},
    {"AllocateVelImage", binding::Cleared<py_AllocateVelImage>, METH_VARARGS, doc_AllocateVelImage},
    {"CreateVelImage", binding::Cleared<py_CreateVelImage>, METH_VARARGS, doc_CreateVelImage},
    {"NewVelImageAs", binding::Cleared<py_NewVelImageAs>, METH_VARARGS, doc_NewVelImageAs},
    {"DisposeVelImage", binding::Cleared<py_DisposeVelImage>, METH_VARARGS, doc_DisposeVelImage},
    {"VelImage2pystring", binding::Cleared<py_VelImage2pystring>, METH_VARARGS, doc_VelImage2pystring},
    {"VelImage2IplImage", binding::Cleared<py_VelImage2IplImage>, METH_VARARGS, doc_VelImage2IplImage},
    {"CVelImageBlitter_Blit", binding::Cleared<py_CVelImageBlitter_Blit>, METH_VARARGS, doc_CVelImageBlitter_Blit},
    {"CVelImageBlitter_SetImage", binding::Cleared<py_CVelImageBlitter_SetImage>, METH_VARARGS, doc_CVelImageBlitter_SetImage},
    {"new_CVelImageBlitter", binding::Cleared<py_new_CVelImageBlitter>, METH_VARARGS, doc_new_CVelImageBlitter},
    {"delete_CVelImageBlitter", binding::Cleared<py_delete_CVelImageBlitter>, METH_VARARGS, doc_delete_CVelImageBlitter},
    {"long2HDC", binding::Cleared<py_long2HDC>, METH_VARARGS, doc_long2HDC},
    {"pystring2VelImage", binding::Cleared<py_pystring2VelImage>, METH_VARARGS, doc_pystring2VelImage},  // our addition: the inverse of VelImage2pystring
    {"new_RECT", binding::Cleared<py_new_RECT>, METH_VARARGS, doc_new_RECT},  // our addition: rectangles for the stretch form
    {"delete_RECT", binding::Cleared<py_delete_RECT>, METH_VARARGS, doc_delete_RECT},
    {"VelImage2memoryview", binding::Cleared<py_VelImage2memoryview>, METH_VARARGS, doc_VelImage2memoryview},
    BINDING_REASON_METHODS,
    {nullptr, nullptr, 0, nullptr},
};

// The integer constants handed to binding::CreateModule together with the module definition. The
// array is passed without a count, so BINDING_END_OF_CONSTANTS has to stay the last entry, and new
// constants go above it. The depth and data order values are the ones py_VelImage2memoryview
// tests: VELIMAGE_DEPTH_8U gives the buffer format "B", VELIMAGE_DEPTH_32F gives "f", and an order
// other than VELIMAGE_DATA_ORDER_PIXEL is refused. That function also takes a plain depth of 64,
// which has no name in this list.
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

// CPython keeps pointers to this definition and its method table and writes to the definition
// during import, so it has static storage and is not const. The name must match the suffix of
// PyInit_pixelcore, which is how import finds the entry point. A size of -1 says that the module
// keeps its state in globals, such as the static PixelView type, and so cannot be set up
// separately for each sub-interpreter. The null after kMethods means there are no init slots:
// PyInit_pixelcore must return a finished module, not this definition.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "pixelcore", nullptr, -1, kMethods,
                       nullptr, nullptr, nullptr, nullptr};

}  // namespace

// The entry point that import calls, with the GIL held. It builds the module in two steps, first
// the methods and constants, then the PixelView type, which needs an existing module to be added
// to. The caller receives either a complete module as a new reference or null with a Python
// exception set; there is no partly filled result.
PyMODINIT_FUNC PyInit_pixelcore() {
    PyObject* module = binding::CreateModule(&kModule, kConstants);
    // The null test comes first so that AddPixelViewType never gets a missing module and the first
    // error stays set. If adding the type fails, Py_CLEAR drops the module and makes the pointer
    // null, so the return below reports the failure; returning a module with an exception pending
    // would make CPython raise SystemError. The import cannot go on without the type, because
    // py_VelImage2memoryview allocates its exporter from it, and a static type must pass
    // PyType_Ready before objects are made from it.
    if (module && !AddPixelViewType(module)) Py_CLEAR(module);
    return module;
}
