// pixelcore's image functions: parse, convert handles, call the core, wrap.
#include "pixelcore/image_wrap.h"

#include <cstdlib>
#include <cstring>

#include "binding/images.h"
#include "core/velimage.h"
#include "pixelcore/handle_types.h"
#include "core/pixel_format.h"

// The field getters share one text: the field of the record, as an int or str.
#define PIXELCORE_GETTER_DOC(name, arg, what)                                     \
    BINDING_DOC(name, #name "(" arg ", /)\n--\n\n"                                \
                "The " what " of the " arg " record; reads only. Raises TypeError\n" \
                "for None or a handle of another type.");

using binding::Gil;
using binding::Held;
using binding::Run;
using binding::ToObject;
using binding::ToRecord;

namespace {

// The geometry the core cannot hold is refused here, before any record is made.
bool CheckGeometry(int32_t nChannels, int32_t depth, int32_t dataOrder, int32_t align,
                   int32_t width, int32_t height) {
    // The core's own test decides, so the wrapper and the core cannot disagree about what fits.
    // The error is set here, and callers return null at once when this is false.
    if (VelImageGeometryValid(nChannels, depth, dataOrder, align, width, height)) return true;
    PyErr_Format(PyExc_ValueError,
                 "image geometry not supported: %d x %d, %d channels, depth %d, align %d "
                 "(align must be positive, sizes and channels not negative, "
                 "and the image at most 2147483647 bytes)",
                 width, height, nChannels, depth, align);
    return false;
}

// Refuses names too long for the record's 4-byte fields. The limit counts bytes, not characters,
// and leaves no room for a terminator: "RGBA" fills its field completely and passes, while a
// five-letter name raises ValueError. NameField is written to read such a full field back.
bool CheckName(const char* name, const char* what) {
    if (std::strlen(name) <= 4) return true;
    PyErr_Format(PyExc_ValueError, "%s must be at most 4 bytes, got '%s'", what, name);
    return false;
}

// Shared ending of the functions that create images. A null image becomes MemoryError, because
// callers have refused unsupported geometry with ValueError before they call the core. Otherwise
// the record is wrapped as a _p_VelImage handle.
PyObject* ImageResult(VelImage* image) {
    if (!image) return PyErr_NoMemory();
    return binding::NewImageHandle(image, kImageType);
}

// The bytes of a fixed 4-byte name field up to its first zero byte.
PyObject* NameField(const char field[4]) {
    // strnlen stops at 4, so a name without a zero byte is not read past its field: "BGR" and a
    // zero byte give three characters, "RGBA" gives four. Latin-1 maps every byte to a character,
    // so odd bytes in a record cannot raise a decoding error.
    return PyUnicode_DecodeLatin1(field, Py_ssize_t(strnlen(field, 4)), nullptr);
}

}  // namespace

BINDING_DOC(VelImage_roi_set,
    "VelImage_roi_set(image, roi, /)\n--\n\n"
    "Points the image's region of interest at roi (None detaches it). An ROI\n"
    "attached before is not released; roi stays the caller's. With image None\n"
    "nothing changes. Returns None.");
// Both handles are converted before anything is stored, so a bad roi leaves the image as it was.
// The image goes through ToObject, which lets None through as a null record; hence the test inside
// the lambda. A None roi gives a null pointer, and storing that is what detaches the region.
PyObject* py_VelImage_roi_set(PyObject*, PyObject* args) {
    PyObject *imageObj, *roiObj;
    Held<VelImage> image;
    Held<VelImageROI> roi;
    if (!PyArg_ParseTuple(args, "OO:VelImage_roi_set", &imageObj, &roiObj) ||
        !ToObject(imageObj, &image, kImageType) ||
        !ToObject(roiObj, &roi, kRoiType, binding::HANDLE_RAISE | binding::HANDLE_DISOWN) ||
        !Run(Gil::Quick, [&] { if (image) image->roi = roi.get(); }, image))
        return nullptr;
    Py_RETURN_NONE;
}

BINDING_DOC(VelImage_roi_get,
    "VelImage_roi_get(image, /)\n--\n\n"
    "The image's region of interest as a _p_VelImageROI handle, None when it has none.\n"
    "The ROI record stays whoever attached it.");
// Only the pointer is read inside Run. The Python handle is made afterwards, since building an
// object does not belong in the guarded step. PointerToHandle is used rather than NewHandle
// because the record already exists and this call must not take it over.
PyObject* py_VelImage_roi_get(PyObject*, PyObject* args) {
    Held<VelImage> image;
    VelImageROI* roi = nullptr;
    if (!binding::ParseOneRecord(args, "O:VelImage_roi_get", &image, kImageType) ||
        !Run(Gil::Quick, [&] { roi = image->roi; }, image))
        return nullptr;
    return binding::PointerToHandle(roi, &kRoiType);
}

// Each pair below gives one getter its docstring and its body. The last macro argument turns the
// field into a Python value: binding::Int for the numbers, NameField for the two 4-byte names,
// which may lack a terminator. A new getter also needs its declaration in the header and its row
// in the method table.
PIXELCORE_GETTER_DOC(VelImage_nSize_get, "image", "size in bytes (nSize, 144)")
BINDING_FIELD_GETTER(VelImage, kImageType, nSize, binding::Int)
PIXELCORE_GETTER_DOC(VelImage_nChannels_get, "image", "channel count (nChannels)")
BINDING_FIELD_GETTER(VelImage, kImageType, nChannels, binding::Int)
PIXELCORE_GETTER_DOC(VelImage_alphaChannel_get, "image", "alpha channel number (alphaChannel)")
BINDING_FIELD_GETTER(VelImage, kImageType, alphaChannel, binding::Int)
PIXELCORE_GETTER_DOC(VelImage_depth_get, "image", "sample depth code (depth, VELIMAGE_DEPTH_*)")
BINDING_FIELD_GETTER(VelImage, kImageType, depth, binding::Int)
PIXELCORE_GETTER_DOC(VelImage_colorModel_get, "image", "colour model name (colorModel, str: \"RGB\", \"GRAY\")")
BINDING_FIELD_GETTER(VelImage, kImageType, colorModel, NameField)
PIXELCORE_GETTER_DOC(VelImage_channelSeq_get, "image", "channel sequence (channelSeq, str: \"BGR\", \"RGBA\")")
BINDING_FIELD_GETTER(VelImage, kImageType, channelSeq, NameField)
PIXELCORE_GETTER_DOC(VelImage_dataOrder_get, "image", "data order (0 pixel, 1 plane)")
BINDING_FIELD_GETTER(VelImage, kImageType, dataOrder, binding::Int)
PIXELCORE_GETTER_DOC(VelImage_origin_get, "image", "origin (0 top row first, 1 bottom row first)")
BINDING_FIELD_GETTER(VelImage, kImageType, origin, binding::Int)
PIXELCORE_GETTER_DOC(VelImage_align_get, "image", "row alignment in bytes (align)")
BINDING_FIELD_GETTER(VelImage, kImageType, align, binding::Int)
PIXELCORE_GETTER_DOC(VelImage_width_get, "image", "width in pixels")
BINDING_FIELD_GETTER(VelImage, kImageType, width, binding::Int)
PIXELCORE_GETTER_DOC(VelImage_height_get, "image", "height in rows")
BINDING_FIELD_GETTER(VelImage, kImageType, height, binding::Int)
PIXELCORE_GETTER_DOC(VelImage_imageSize_get, "image", "pixel bytes, row padding included (imageSize)")
BINDING_FIELD_GETTER(VelImage, kImageType, imageSize, binding::Int)
PIXELCORE_GETTER_DOC(VelImage_widthStep_get, "image", "bytes from one row to the next (widthStep)")
BINDING_FIELD_GETTER(VelImage, kImageType, widthStep, binding::Int)
PIXELCORE_GETTER_DOC(VelImageROI_coi_get, "roi", "channel of interest (coi, 0 all)")
BINDING_FIELD_GETTER(VelImageROI, kRoiType, coi, binding::Int)
PIXELCORE_GETTER_DOC(VelImageROI_xOffset_get, "roi", "left column (xOffset)")
BINDING_FIELD_GETTER(VelImageROI, kRoiType, xOffset, binding::Int)
PIXELCORE_GETTER_DOC(VelImageROI_yOffset_get, "roi", "top row (yOffset)")
BINDING_FIELD_GETTER(VelImageROI, kRoiType, yOffset, binding::Int)
PIXELCORE_GETTER_DOC(VelImageROI_width_get, "roi", "width in pixels")
BINDING_FIELD_GETTER(VelImageROI, kRoiType, width, binding::Int)
PIXELCORE_GETTER_DOC(VelImageROI_height_get, "roi", "height in rows")
BINDING_FIELD_GETTER(VelImageROI, kRoiType, height, binding::Int)

BINDING_DOC(new_VelImageROI,
    "new_VelImageROI()\n--\n\n"
    "A new, zeroed region-of-interest record as a _p_VelImageROI handle; the caller's,\n"
    "released with delete_VelImageROI (or DisposeVelImage with VELIMAGE_ROI once attached).");
// new_ gives a zeroed record; delete_ frees that record alone.
PyObject* py_new_VelImageROI(PyObject*, PyObject* args) {
    if (!PyArg_ParseTuple(args, ":new_VelImageROI")) return nullptr;
    // Zeroed memory is a meaningful start: coi 0 stands for all channels, and the offsets and
    // sizes are 0.
    void* record = std::calloc(1, sizeof(VelImageROI));
    if (!record) return PyErr_NoMemory();
    // FreeRecord is handed over with the record, so the handle carries its own way of being
    // released. It has to match the calloc above.
    return binding::NewHandle(record, kRoiType, binding::FreeRecord);
}

BINDING_DOC(delete_VelImageROI,
    "delete_VelImageROI(roi, /)\n--\n\n"
    "Releases an ROI record; None does nothing. Returns None.");
// The flags are 0 because the VELIMAGE_* part flags name parts of an image, and an ROI record has
// none. None arrives as an empty Held, which is why ParseOneHandle is used here and not
// ParseOneRecord.
PyObject* py_delete_VelImageROI(PyObject*, PyObject* args) {
    Held<VelImageROI> roi;
    if (!binding::ParseOneHandle(args, "O:delete_VelImageROI", &roi, kRoiType) ||
        !binding::ReleaseObject(roi, 0))
        return nullptr;
    Py_RETURN_NONE;
}

BINDING_DOC(new_VelImage,
    "new_VelImage()\n--\n\n"
    "A new, zeroed image record without pixels, as a _p_VelImage handle. It is the\n"
    "caller's: release it with delete_VelImage. Raises MemoryError when memory runs out.");
PyObject* py_new_VelImage(PyObject*, PyObject* args) {
    if (!PyArg_ParseTuple(args, ":new_VelImage")) return nullptr;
    // With all fields zero, imageData is null and every size is 0. VelImage2pystring therefore
    // returns empty bytes for such a record, and pystring2VelImage refuses it for having no
    // pixels. nSize also reads 0 here, as nothing fills it in.
    void* record = std::calloc(1, sizeof(VelImage));
    if (!record) return PyErr_NoMemory();
    return binding::NewImageHandle(static_cast<VelImage*>(record), kImageType);
}

BINDING_DOC(delete_VelImage,
    "delete_VelImage(image, /)\n--\n\n"
    "Releases the record made by new_VelImage, and nothing it points to (neither\n"
    "pixels nor ROI). None does nothing. Returns None.");
// The record alone, as DisposeVelImage with VELIMAGE_HEADER.
PyObject* py_delete_VelImage(PyObject*, PyObject* args) {
    // Passing VELIMAGE_HEADER alone is what leaves pixels and ROI untouched. A script that wants
    // those released as well calls DisposeVelImage with its default flags instead.
    Held<VelImage> image;
    if (!binding::ParseOneHandle(args, "O:delete_VelImage", &image, kImageType) ||
        !binding::ReleaseObject(image, VELIMAGE_HEADER))
        return nullptr;
    Py_RETURN_NONE;
}

BINDING_DOC(CreateVelImageHeader,
    "CreateVelImageHeader(nChannels, alphaChannel, depth, colorModel, channelSeq,\n"
    "                     dataOrder, origin, align, width, height, roi, imageId, /)\n--\n\n"
    "A new image record without pixels (allocate them with AllocateVelImage), as a\n"
    "_p_VelImage handle; the caller's, released with DisposeVelImage. colorModel and\n"
    "channelSeq are names of up to 4 bytes; roi is a _p_VelImageROI handle or None;\n"
    "imageId any handle or None. Geometry the record cannot hold raises ValueError.");
// The checks form one chain that stops at the first failure, each step having set its own Python
// error. The names and the geometry are tested before the core is called, so a refused call has
// created nothing to clean up.
PyObject* py_CreateVelImageHeader(PyObject*, PyObject* args) {
    int nChannels, alphaChannel, depth, dataOrder, origin, align, width, height;
    const char *colorModel, *channelSeq;
    PyObject *roiObj, *idObj;
    Held<VelImageROI> roi;
    void* imageId = nullptr;
    // The two names point into the str arguments and stay valid while args is held, which covers
    // the call into the core. The "s" format also refuses a str with an embedded zero character,
    // so strlen in CheckName sees the whole name.
    if (!PyArg_ParseTuple(args, "iiissiiiiiOO:CreateVelImageHeader", &nChannels,
                          &alphaChannel, &depth, &colorModel, &channelSeq, &dataOrder, &origin,
                          &align, &width, &height, &roiObj, &idObj) ||
        !ToObject(roiObj, &roi, kRoiType) ||
        binding::HandleToPointer(idObj, &imageId, nullptr, binding::HANDLE_RAISE) != 0 ||
        !CheckName(colorModel, "colorModel") || !CheckName(channelSeq, "channelSeq") ||
        !CheckGeometry(nChannels, depth, dataOrder, align, width, height))
        return nullptr;
    // The core is called directly, without Run: no pixels are allocated or filled, so there is no
    // long work to do outside the interpreter lock.
    return ImageResult(CreateVelImageHeader(nChannels, alphaChannel, depth, colorModel,
                                            channelSeq, dataOrder, origin, align, width,
                                            height, roi.get(), imageId));
}

BINDING_DOC(AllocateVelImage,
    "AllocateVelImage(image, fill=1, value=0, /)\n--\n\n"
    "Gives the image a pixel block of imageSize bytes, every byte the low 8 bits of\n"
    "value (fill=0: contents undefined). The block belongs to the image and goes\n"
    "with DisposeVelImage. Returns None.");
// The image goes through ToRecord, not ToObject, because the next step reads imageSize without a
// null test. That size only chooses how Run treats the interpreter lock; the allocation itself
// works from the record inside the lambda.
PyObject* py_AllocateVelImage(PyObject*, PyObject* args) {
    PyObject* imageObj;
    Held<VelImage> image;
    int fill = 1, value = 0;
    bool allocated = false;
    if (!PyArg_ParseTuple(args, "O|ii:AllocateVelImage", &imageObj, &fill, &value) ||
        !ToRecord(imageObj, &image, kImageType) ||
        !Run(binding::PixelGil(image->imageSize),
             [&] { allocated = AllocateVelImage(image.get(), fill != 0, value); }, image))
        return nullptr;
    // Two failures are kept apart. When Run fails, its error is already set and null was returned
    // above; when Run succeeds but the core reports false, MemoryError is set here.
    if (!allocated) return PyErr_NoMemory();
    Py_RETURN_NONE;
}

// Channel count of a format code or of a plain count.
static int32_t FormatChannels(int32_t format) {
    // A value found in the format table yields that row's channel count, and any other value is
    // returned unchanged as a plain count. A negative count thus passes through as it is and is
    // left for CheckGeometry to refuse.
    const vel::PixelFormatInfo* row = vel::FindPixelFormat(format);
    return row ? row->channels : format;
}

// Callers use this to decide whether a depth argument counts: a format code fixes the depth at 8,
// a plain channel count does not.
static bool IsFormatCode(int32_t format) { return vel::FindPixelFormat(format) != nullptr; }

BINDING_DOC(CreateVelImage,
    "CreateVelImage(width, height, format=32771, depth=8, origin=0, align=4, allocate=True, /)\n--\n\n"
    "A new image as a _p_VelImage handle; format is a VELIMAGE_* format code\n"
    "(default VELIMAGE_BGR24) or a channel count; rows are padded to align bytes;\n"
    "allocate=False makes the header only. The image is the caller's: release it\n"
    "with DisposeVelImage. Geometry it cannot hold raises ValueError.");
// The geometry is checked as the image will be built. A format code is tested with depth 8
// whatever depth was passed, so VELIMAGE_BGR24 with depth 16 is checked as 8, while a plain count
// of 3 with depth 16 is checked as 16.
PyObject* py_CreateVelImage(PyObject*, PyObject* args) {
    int width, height, format = VELIMAGE_BGR24, depth = 8, origin = VELIMAGE_ORIGIN_TL, align = 4;
    PyObject* allocateObj = nullptr;
    long allocate = 1;
    // allocate is taken as an object and converted by ToLong, so True, False and integers can be
    // given. When it is left out, allocateObj stays null and the default of 1 holds.
    if (!PyArg_ParseTuple(args, "ii|iiiiO:CreateVelImage", &width, &height, &format, &depth,
                          &origin, &align, &allocateObj) ||
        (allocateObj && !binding::ToLong(allocateObj, &allocate)) ||
        !CheckGeometry(FormatChannels(format), IsFormatCode(format) ? 8 : depth,
                       VELIMAGE_DATA_ORDER_PIXEL, align, width, height))
        return nullptr;
    VelImage* image = nullptr;
    // The product is only an estimate for choosing the lock mode: it ignores row padding and
    // sample depth. It is computed in 64 bits, since the factors are 32-bit ints. A 640 x 480
    // image with 3 channels gives 921600; a header-only image gives 0.
    Run(binding::PixelGil(allocate ? int64_t(width) * height * FormatChannels(format) : 0),
        [&] { image = CreateVelImage(width, height, format, depth, origin, align, allocate != 0); });
    return ImageResult(image);
}

BINDING_DOC(NewVelImageAs,
    "NewVelImageAs(model, channels=0, depth=0, origin=-1, /)\n--\n\n"
    "A new, zero-filled image with the model's width, height and align; channels,\n"
    "depth and origin as given (0 and -1: the model's). Pixels are not copied. The\n"
    "image is the caller's: release it with DisposeVelImage.");
// The model is copied once, under Run, and everything later uses the copy. The values that pass
// CheckGeometry are then the same ones the new image is made from, even if another thread changes
// the model in between.
PyObject* py_NewVelImageAs(PyObject*, PyObject* args) {
    PyObject* modelObj;
    Held<VelImage> model;
    int channels = 0, depth = 0, origin = -1;
    VelImage copy;
    if (!PyArg_ParseTuple(args, "O|iii:NewVelImageAs", &modelObj, &channels, &depth, &origin) ||
        !ToRecord(modelObj, &model, kImageType) ||
        !Run(Gil::Quick, [&] { copy = *model.get(); }, model))
        return nullptr;
    // c and d work out the effective channels and depth for the check alone. For a model with 3
    // channels and depth 16, the defaults give c = 3 and d = 16; passing VELIMAGE_GRAY8 as
    // channels makes d = 8, whatever depth says.
    const int32_t c = channels == 0 ? copy.nChannels : channels;
    const int32_t d = IsFormatCode(c) ? 8 : depth == 0 ? copy.depth : depth;
    if (!CheckGeometry(FormatChannels(c), d, VELIMAGE_DATA_ORDER_PIXEL, copy.align, copy.width,
                       copy.height))
        return nullptr;
    VelImage* image = nullptr;
    // The core receives the arguments as given, with 0 and -1 still meaning the model's value, and
    // resolves them against the copy. The model's imageSize serves as the size estimate for the
    // lock mode, even when the new image has other channels or depth.
    Run(binding::PixelGil(copy.imageSize), [&] { image = NewVelImageAs(&copy, channels, depth, origin); });
    return ImageResult(image);
}

BINDING_DOC(DisposeVelImage,
    "DisposeVelImage(image, flags=7, /)\n--\n\n"
    "Releases what flags name: VELIMAGE_HEADER 1, VELIMAGE_DATA 2, VELIMAGE_ROI 4\n"
    "(VELIMAGE_ALL 7, the default). None does nothing. After the header goes the\n"
    "handle is dead. Never dispose of a reader's frame image. Returns None.");
// With VELIMAGE_HEADER the image leaves the table (its handle is dead at once)
// and the parts go when no call or view uses it; without it the parts named go
// now, the image staying live.
PyObject* py_DisposeVelImage(PyObject*, PyObject* args) {
    PyObject* imageObj;
    Held<VelImage> image;
    int flags = VELIMAGE_ALL;
    if (!PyArg_ParseTuple(args, "O|i:DisposeVelImage", &imageObj, &flags) ||
        !ToObject(imageObj, &image, kImageType))
        return nullptr;
    // This must come before the tests below, which read image.entry.
    if (!image) Py_RETURN_NONE;
    if (flags & VELIMAGE_HEADER) {
        if (!binding::ReleaseObject(image, flags)) return nullptr;
        Py_RETURN_NONE;
    }
    // An image whose entry has an owner is not taken apart here, even when only pixels or ROI are
    // named. The request goes through ReleaseObject with its flags unchanged, the same route as a
    // header release.
    if (image.entry->owner) {
        if (!binding::ReleaseObject(image, flags)) return nullptr;
        Py_RETURN_NONE;
    }
    // Reached only for an image without an owner and flags without VELIMAGE_HEADER, such as 6 for
    // pixels and ROI. The parts go inside Run, so that no other guarded access to this image sees
    // them half released.
    if (!Run(Gil::Quick, [&] { binding::DisposeImageParts(*image.entry, flags); }, image))
        return nullptr;
    Py_RETURN_NONE;
}

BINDING_DOC(VelImage2pystring,
    "VelImage2pystring(image, /)\n--\n\n"
    "A copy of the image's imageSize pixel bytes, row padding included, as bytes\n"
    "(b\"\" for an image without pixels).");
// Works in three steps: read the size, create the bytes object, then copy. The object has to be
// made between the two Run calls, because creating it needs the interpreter lock, which a large
// copy may give up.
PyObject* py_VelImage2pystring(PyObject*, PyObject* args) {
    Held<VelImage> image;
    int32_t size = 0;
    if (!binding::ParseOneRecord(args, "O:VelImage2pystring", &image, kImageType) ||
        !Run(Gil::Quick, [&] { size = image->imageData ? image->imageSize : 0; }, image))
        return nullptr;
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, size > 0 ? size : 0);
    // Returns null with the error set when the allocation failed, or the finished empty bytes when
    // there is nothing to copy.
    if (!bytes || size <= 0) return bytes;
    // Copied under the lock: the size may have changed since it was read.
    char* out = PyBytes_AS_STRING(bytes);
    bool same = false;
    // The lambda writes through a plain pointer and touches no Python object. Filling the bytes
    // object is allowed here because no other code has a reference to it yet. Pixels and size are
    // tested again before the copy, as out has room for exactly size bytes.
    if (!Run(binding::PixelGil(size), [&] {
            same = image->imageData && image->imageSize == size;
            if (same) std::memcpy(out, image->imageData, size_t(size));
        }, image)) {
        Py_DECREF(bytes);
        return nullptr;
    }
    // The image changed between the two steps, so the buffer has the wrong length. It is dropped
    // and the call starts over with the same arguments; if the pixels are gone by then, the new
    // pass returns empty bytes.
    if (!same) {
        Py_DECREF(bytes);
        return py_VelImage2pystring(nullptr, args);
    }
    return bytes;
}

BINDING_DOC(VelImage2IplImage,
    "VelImage2IplImage(image, /)\n--\n\n"
    "The same record as a _p_IplImage handle (no copy); None for None.");
// Only the type tag differs: both handles name the same address, so a change made through one
// shows through the other. No release function is passed, since the record still belongs to the
// original image.
PyObject* py_VelImage2IplImage(PyObject*, PyObject* args) {
    Held<VelImage> image;
    if (!binding::ParseOneHandle(args, "O:VelImage2IplImage", &image, kImageType)) return nullptr;
    return binding::PointerToHandle(image.get(), &kIplImageType);
}

BINDING_DOC(long2HDC,
    "long2HDC(value, /)\n--\n\n"
    "A device-context handle (_p_HDC) for an X11 window or pixmap id (a toolkit's\n"
    "winfo_id()). The cell it names lives until the process ends. None when memory\n"
    "runs out.");
PyObject* py_long2HDC(PyObject*, PyObject* args) {
    long value;
    if (!PyArg_ParseTuple(args, "l:long2HDC", &value)) return nullptr;
    // The cell is never released: no function takes a device-context handle
    // back, and a script may use its handle for as long as it runs.
    auto* cell = static_cast<uint64_t*>(std::malloc(sizeof(uint64_t)));
    if (!cell) Py_RETURN_NONE;
    *cell = uint64_t(value);
    // The null release function matches the rule above: nothing frees the cell. The handle names
    // the cell's address, not the window id itself, so code that takes it has to read the id from
    // the cell.
    return binding::NewHandle(cell, kHdcType, nullptr);
}

BINDING_DOC(pystring2VelImage,
    "pystring2VelImage(image, data, /)\n--\n\n"
    "Copies exactly imageSize bytes from a C-contiguous bytes-like object (bytes,\n"
    "bytearray, memoryview, numpy array) into the image's pixels, row padding\n"
    "included. A wrong length raises ValueError. Returns None.");
// The image is converted before the buffer is requested, so a bad handle returns with no buffer to
// give back. From a successful PyObject_GetBuffer on, every path passes the single
// PyBuffer_Release below.
PyObject* py_pystring2VelImage(PyObject*, PyObject* args) {
    PyObject *imageObj, *dataObj;
    Held<VelImage> image;
    if (!PyArg_ParseTuple(args, "OO:pystring2VelImage", &imageObj, &dataObj) ||
        !ToRecord(imageObj, &image, kImageType))
        return nullptr;
    Py_buffer view;
    if (PyObject_GetBuffer(dataObj, &view, PyBUF_C_CONTIGUOUS) != 0) return nullptr;
    int32_t size = -1;  // -1: the image has no pixels
    bool copied = false;
    // The lambda may run without the interpreter lock, so it raises nothing and records its
    // outcome in size and copied. The size is compared inside Run, next to the copy, so both see
    // the same record. Padding counts: 5 pixels of 3 one-byte channels aligned to 4 take 16 bytes
    // a row, so two rows need 32 bytes, not 30.
    const bool ran = Run(binding::PixelGil(view.len), [&] {
        if (!image->imageData) return;
        size = image->imageSize;
        if (view.len != Py_ssize_t(size)) return;
        // memmove, since the source may overlap the target: data can be a memoryview over this
        // same image, made by VelImage2memoryview.
        std::memmove(image->imageData, view.buf, size_t(view.len));
        copied = true;
    }, image);
    PyBuffer_Release(&view);
    if (!ran) return nullptr;
    // The outcomes are read in order: Run failed with its error set, size still -1 for no pixels,
    // then not copied for a wrong length. An image with pixels but an imageSize of 0 accepts empty
    // data.
    if (size < 0) {
        PyErr_SetString(PyExc_TypeError, "pystring2VelImage: the image has no pixels");
        return nullptr;
    }
    if (!copied) {
        PyErr_Format(PyExc_ValueError, "pystring2VelImage: expected %d bytes (imageSize), got %zd",
                     size, view.len);
        return nullptr;
    }
    Py_RETURN_NONE;
}
