// pixelcore's image functions: parse, convert handles, call the core, wrap.
#include "pixelcore/image_wrap.h"

#include <cstdlib>
#include <cstring>

#include "core/velimage.h"
#include "pixelcore/handle_types.h"
#include "core/pixel_format.h"

using binding::ToPointer;
using binding::ToRecord;

namespace {

// The geometry the core cannot hold is refused here, before any record is made.
bool CheckGeometry(int32_t nChannels, int32_t depth, int32_t dataOrder, int32_t align,
                   int32_t width, int32_t height) {
    if (VelImageGeometryValid(nChannels, depth, dataOrder, align, width, height)) return true;
    PyErr_Format(PyExc_ValueError,
                 "image geometry not supported: %d x %d, %d channels, depth %d, align %d "
                 "(align must be positive, sizes and channels not negative, "
                 "and the image at most 2147483647 bytes)",
                 width, height, nChannels, depth, align);
    return false;
}

bool CheckName(const char* name, const char* what) {
    if (std::strlen(name) <= 4) return true;
    PyErr_Format(PyExc_ValueError, "%s must be at most 4 bytes, got '%s'", what, name);
    return false;
}

PyObject* ImageResult(VelImage* image) {
    if (!image) return PyErr_NoMemory();
    return binding::PointerToHandle(image, &kImageType);
}

// The bytes of a fixed 4-byte name field up to its first zero byte.
PyObject* NameField(const char field[4]) {
    return PyUnicode_DecodeLatin1(field, Py_ssize_t(strnlen(field, 4)), nullptr);
}

}  // namespace

PyObject* py_VelImage_roi_set(PyObject*, PyObject* args) {
    PyObject *imageObj, *roiObj;
    VelImage* image = nullptr;
    VelImageROI* roi = nullptr;
    if (!PyArg_ParseTuple(args, "OO:VelImage_roi_set", &imageObj, &roiObj) ||
        !ToPointer(imageObj, &image, kImageType) ||
        !ToPointer(roiObj, &roi, kRoiType, binding::HANDLE_RAISE | binding::HANDLE_DISOWN))
        return nullptr;
    if (image) image->roi = roi;
    Py_RETURN_NONE;
}

PyObject* py_VelImage_roi_get(PyObject*, PyObject* args) {
    VelImage* image;
    if (!binding::ParseOneRecord(args, "O:VelImage_roi_get", &image, kImageType)) return nullptr;
    return binding::PointerToHandle(image->roi, &kRoiType);
}

// One getter per field; the format string names the function.
#define FIELD_GETTER(Record, recordType, field, wrap)                              \
    PyObject* py_##Record##_##field##_get(PyObject*, PyObject* args) {            \
        Record* record;                                                           \
        if (!binding::ParseOneRecord(args, "O:" #Record "_" #field "_get", &record, \
                                     recordType))                                 \
            return nullptr;                                                       \
        return wrap(record->field);                                               \
    }

FIELD_GETTER(VelImage, kImageType, nSize, binding::Int)
FIELD_GETTER(VelImage, kImageType, nChannels, binding::Int)
FIELD_GETTER(VelImage, kImageType, alphaChannel, binding::Int)
FIELD_GETTER(VelImage, kImageType, depth, binding::Int)
FIELD_GETTER(VelImage, kImageType, colorModel, NameField)
FIELD_GETTER(VelImage, kImageType, channelSeq, NameField)
FIELD_GETTER(VelImage, kImageType, dataOrder, binding::Int)
FIELD_GETTER(VelImage, kImageType, origin, binding::Int)
FIELD_GETTER(VelImage, kImageType, align, binding::Int)
FIELD_GETTER(VelImage, kImageType, width, binding::Int)
FIELD_GETTER(VelImage, kImageType, height, binding::Int)
FIELD_GETTER(VelImage, kImageType, imageSize, binding::Int)
FIELD_GETTER(VelImage, kImageType, widthStep, binding::Int)
FIELD_GETTER(VelImageROI, kRoiType, coi, binding::Int)
FIELD_GETTER(VelImageROI, kRoiType, xOffset, binding::Int)
FIELD_GETTER(VelImageROI, kRoiType, yOffset, binding::Int)
FIELD_GETTER(VelImageROI, kRoiType, width, binding::Int)
FIELD_GETTER(VelImageROI, kRoiType, height, binding::Int)
#undef FIELD_GETTER

// new_ gives a zeroed record; delete_ frees that record alone.
#define NEW_DELETE(Record, recordType)                                            \
    PyObject* py_new_##Record(PyObject*, PyObject* args) {                        \
        if (!PyArg_ParseTuple(args, ":new_" #Record)) return nullptr;             \
        void* record = std::calloc(1, sizeof(Record));                            \
        if (!record) return PyErr_NoMemory();                                     \
        return binding::PointerToHandle(record, &recordType);                     \
    }                                                                             \
    PyObject* py_delete_##Record(PyObject*, PyObject* args) {                     \
        PyObject* obj;                                                            \
        Record* record = nullptr;                                                 \
        if (!PyArg_ParseTuple(args, "O:delete_" #Record, &obj) ||                 \
            !ToPointer(obj, &record, recordType))                                 \
            return nullptr;                                                       \
        std::free(record);                                                        \
        Py_RETURN_NONE;                                                           \
    }

NEW_DELETE(VelImage, kImageType)
NEW_DELETE(VelImageROI, kRoiType)
#undef NEW_DELETE

PyObject* py_CreateVelImageHeader(PyObject*, PyObject* args) {
    int nChannels, alphaChannel, depth, dataOrder, origin, align, width, height;
    const char *colorModel, *channelSeq;
    PyObject *roiObj, *idObj;
    VelImageROI* roi = nullptr;
    void* imageId = nullptr;
    if (!PyArg_ParseTuple(args, "iiissiiiiiOO:CreateVelImageHeader", &nChannels,
                          &alphaChannel, &depth, &colorModel, &channelSeq, &dataOrder, &origin,
                          &align, &width, &height, &roiObj, &idObj) ||
        !ToPointer(roiObj, &roi, kRoiType) ||
        binding::HandleToPointer(idObj, &imageId, nullptr, binding::HANDLE_RAISE) != 0 ||
        !CheckName(colorModel, "colorModel") || !CheckName(channelSeq, "channelSeq") ||
        !CheckGeometry(nChannels, depth, dataOrder, align, width, height))
        return nullptr;
    return ImageResult(CreateVelImageHeader(nChannels, alphaChannel, depth, colorModel,
                                            channelSeq, dataOrder, origin, align, width,
                                            height, roi, imageId));
}

PyObject* py_AllocateVelImage(PyObject*, PyObject* args) {
    PyObject* imageObj;
    VelImage* image;
    int fill = 1, value = 0;
    if (!PyArg_ParseTuple(args, "O|ii:AllocateVelImage", &imageObj, &fill, &value) ||
        !ToRecord(imageObj, &image, kImageType))
        return nullptr;
    if (!AllocateVelImage(image, fill != 0, value)) return PyErr_NoMemory();
    Py_RETURN_NONE;
}

// Channel count of a format code or of a plain count.
static int32_t FormatChannels(int32_t format) {
    const vel::PixelFormatInfo* row = vel::FindPixelFormat(format);
    return row ? row->channels : format;
}

static bool IsFormatCode(int32_t format) { return vel::FindPixelFormat(format) != nullptr; }

PyObject* py_CreateVelImage(PyObject*, PyObject* args) {
    int width, height, format = VELIMAGE_BGR24, depth = 8, origin = VELIMAGE_ORIGIN_TL, align = 4;
    PyObject* allocateObj = nullptr;
    long allocate = 1;
    if (!PyArg_ParseTuple(args, "ii|iiiiO:CreateVelImage", &width, &height, &format, &depth,
                          &origin, &align, &allocateObj) ||
        (allocateObj && !binding::ToLong(allocateObj, &allocate)) ||
        !CheckGeometry(FormatChannels(format), IsFormatCode(format) ? 8 : depth,
                       VELIMAGE_DATA_ORDER_PIXEL, align, width, height))
        return nullptr;
    return ImageResult(CreateVelImage(width, height, format, depth, origin, align, allocate != 0));
}

PyObject* py_NewVelImageAs(PyObject*, PyObject* args) {
    PyObject* modelObj;
    VelImage* model;
    int channels = 0, depth = 0, origin = -1;
    if (!PyArg_ParseTuple(args, "O|iii:NewVelImageAs", &modelObj, &channels, &depth, &origin) ||
        !ToRecord(modelObj, &model, kImageType))
        return nullptr;
    const int32_t c = channels == 0 ? model->nChannels : channels;
    const int32_t d = IsFormatCode(c) ? 8 : depth == 0 ? model->depth : depth;
    if (!CheckGeometry(FormatChannels(c), d, VELIMAGE_DATA_ORDER_PIXEL, model->align,
                       model->width, model->height))
        return nullptr;
    return ImageResult(NewVelImageAs(model, channels, depth, origin));
}

PyObject* py_DisposeVelImage(PyObject*, PyObject* args) {
    PyObject* imageObj;
    VelImage* image = nullptr;
    int flags = VELIMAGE_ALL;
    if (!PyArg_ParseTuple(args, "O|i:DisposeVelImage", &imageObj, &flags) ||
        !ToPointer(imageObj, &image, kImageType))
        return nullptr;
    DisposeVelImage(image, flags);
    Py_RETURN_NONE;
}

PyObject* py_VelImage2pystring(PyObject*, PyObject* args) {
    VelImage* image;
    if (!binding::ParseOneRecord(args, "O:VelImage2pystring", &image, kImageType)) return nullptr;
    if (!image->imageData || image->imageSize <= 0) return PyBytes_FromStringAndSize("", 0);
    return PyBytes_FromStringAndSize(image->imageData, image->imageSize);
}

PyObject* py_VelImage2IplImage(PyObject*, PyObject* args) {
    VelImage* image;
    if (!binding::ParseOneHandle(args, "O:VelImage2IplImage", &image, kImageType)) return nullptr;
    return binding::PointerToHandle(image, &kIplImageType);
}

PyObject* py_long2HDC(PyObject*, PyObject* args) {
    long value;
    if (!PyArg_ParseTuple(args, "l:long2HDC", &value)) return nullptr;
    // The cell is never released: the design leaves every one allocated.
    auto* cell = static_cast<uint64_t*>(std::malloc(sizeof(uint64_t)));
    if (!cell) Py_RETURN_NONE;
    *cell = uint64_t(value);
    return binding::PointerToHandle(cell, &kHdcType);
}

PyObject* py_pystring2VelImage(PyObject*, PyObject* args) {
    PyObject *imageObj, *dataObj;
    VelImage* image;
    if (!PyArg_ParseTuple(args, "OO:pystring2VelImage", &imageObj, &dataObj) ||
        !ToRecord(imageObj, &image, kImageType))
        return nullptr;
    if (!image->imageData) {
        PyErr_SetString(PyExc_TypeError, "pystring2VelImage: the image has no pixels");
        return nullptr;
    }
    Py_buffer view;
    if (PyObject_GetBuffer(dataObj, &view, PyBUF_C_CONTIGUOUS) != 0) return nullptr;
    if (view.len != Py_ssize_t(image->imageSize)) {
        PyErr_Format(PyExc_ValueError, "pystring2VelImage: expected %d bytes (imageSize), got %zd",
                     image->imageSize, view.len);
        PyBuffer_Release(&view);
        return nullptr;
    }
    std::memcpy(image->imageData, view.buf, size_t(view.len));
    PyBuffer_Release(&view);
    Py_RETURN_NONE;
}
