// Pixel views: a memoryview of shape (height, width, channels), or (height,
// width) for one channel, strides (widthStep, bytes per pixel, bytes per
// sample), straight over the image's rows, so numpy.asarray(view) is the
// picture without a copy.
//
// The exporter holds the image's entry in the live-object table: disposing the
// image (or deleting the reader a frame image belongs to) ends the handle, and
// the pixels go when the last view is released. A frame image's rows are the
// reader's one buffer, so a view of one shows each frame as it is fetched.
#include "pixelcore/pixel_view.h"

#include <new>

#include "binding/binding.h"
#include "core/velimage.h"
#include "pixelcore/handle_types.h"

namespace {

struct PixelView {
    PyObject_HEAD
    registry::Ref* entry;  // the image's entry, kept alive while the view lives
    char* data;
    Py_ssize_t shape[3];
    Py_ssize_t strides[3];
    Py_ssize_t length;     // bytes from data to the end of the last row's pixels
    Py_ssize_t itemSize;
    int ndim;
    char format[2];
};

int GetBuffer(PyObject* object, Py_buffer* view, int flags) {
    auto* self = reinterpret_cast<PixelView*>(object);
    if ((flags & PyBUF_STRIDES) != PyBUF_STRIDES) {
        PyErr_SetString(PyExc_BufferError, "pixel rows are padded: the buffer needs strides");
        return -1;
    }
    view->obj = Py_NewRef(object);
    view->buf = self->data;
    view->len = self->length;
    view->readonly = 0;
    view->itemsize = self->itemSize;
    view->format = (flags & PyBUF_FORMAT) ? self->format : nullptr;
    view->ndim = self->ndim;
    view->shape = self->shape;
    view->strides = self->strides;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

void Dealloc(PyObject* object) {
    auto* self = reinterpret_cast<PixelView*>(object);
    if (self->entry) {
        (*self->entry)->views.fetch_sub(1);
        delete self->entry;  // may release the image now
    }
    Py_TYPE(object)->tp_free(object);
}

PyBufferProcs kBufferProcs = {GetBuffer, nullptr};

PyTypeObject kPixelViewType = [] {
    PyTypeObject t{};
    Py_SET_REFCNT(&t, 1);
    t.tp_name = "pixelcore.PixelView";
    t.tp_basicsize = sizeof(PixelView);
    t.tp_dealloc = Dealloc;
    t.tp_as_buffer = &kBufferProcs;
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc = "The pixel memory of one image, exported to memoryview.";
    return t;
}();

// The sample format of a depth; null for depths a buffer cannot name.
const char* SampleFormat(int32_t depth) {
    switch (depth) {
        case VELIMAGE_DEPTH_8U: return "B";
        case VELIMAGE_DEPTH_8S: return "b";
        case VELIMAGE_DEPTH_16U: return "H";
        case VELIMAGE_DEPTH_16S: return "h";
        case VELIMAGE_DEPTH_32S: return "i";
        case VELIMAGE_DEPTH_32F: return "f";
        case 64: return "d";
        default: return nullptr;
    }
}

}  // namespace

bool AddPixelViewType(PyObject* module) {
    if (PyType_Ready(&kPixelViewType) != 0) return false;
    Py_INCREF(&kPixelViewType);
    if (PyModule_AddObject(module, "PixelView", reinterpret_cast<PyObject*>(&kPixelViewType)) != 0) {
        Py_DECREF(&kPixelViewType);
        return false;
    }
    return true;
}

namespace {

// Gives back a view's count on failure; null with the error set.
PyObject* Refuse(const registry::Ref& entry, PyObject* error) {
    entry->views.fetch_sub(1);
    return error;
}

// The exporter of the rows of an image copied under its lock, taking over the
// view count its caller made. Null with the error set (and the count given
// back) when the rows have no buffer form.
PyObject* NewPixelView(const registry::Ref& entry, const VelImage& copy) {
    const char* format = SampleFormat(copy.depth);
    if (!copy.imageData) {
        PyErr_SetString(PyExc_ValueError, "VelImage2memoryview: the image has no pixels");
        return Refuse(entry, nullptr);
    }
    if (!format || copy.dataOrder != VELIMAGE_DATA_ORDER_PIXEL || copy.nChannels < 1) {
        PyErr_Format(PyExc_ValueError,
                     "VelImage2memoryview: depth %d, %d channels, data order %d has no buffer "
                     "form (depths 8, 16, 32, 64 bits, interleaved channels)",
                     copy.depth, copy.nChannels, copy.dataOrder);
        return Refuse(entry, nullptr);
    }
    const Py_ssize_t sample = (copy.depth & 0xFF) / 8;
    const Py_ssize_t rowBytes = Py_ssize_t(copy.width) * copy.nChannels * sample;
    const Py_ssize_t length =
        copy.height > 0 ? Py_ssize_t(copy.height - 1) * copy.widthStep + rowBytes : 0;
    if (copy.width < 0 || copy.height < 0 || rowBytes > copy.widthStep ||
        length > Py_ssize_t(copy.imageSize)) {
        PyErr_Format(PyExc_ValueError,
                     "VelImage2memoryview: rows of %zd bytes, widthStep %d, %d rows do not fit "
                     "imageSize %d",
                     rowBytes, copy.widthStep, copy.height, copy.imageSize);
        return Refuse(entry, nullptr);
    }
    auto* view = PyObject_New(PixelView, &kPixelViewType);
    if (!view) return Refuse(entry, nullptr);
    view->entry = new (std::nothrow) registry::Ref(entry);
    if (!view->entry) {
        Py_DECREF(view);
        return Refuse(entry, PyErr_NoMemory());
    }
    view->data = copy.imageData;
    view->itemSize = sample;
    view->length = length;
    view->ndim = copy.nChannels == 1 ? 2 : 3;
    view->shape[0] = copy.height;
    view->shape[1] = copy.width;
    view->shape[2] = copy.nChannels;
    view->strides[0] = copy.widthStep;
    view->strides[1] = copy.nChannels * sample;
    view->strides[2] = sample;
    view->format[0] = format[0];
    view->format[1] = '\0';
    return reinterpret_cast<PyObject*>(view);
}

}  // namespace

BINDING_DOC(VelImage2memoryview,
    "VelImage2memoryview(image, /)\n--\n\n"
    "A writable memoryview over the image's pixels, shape (height, width, channels)\n"
    "or (height, width), row stride widthStep: numpy.asarray() of it is the picture\n"
    "without a copy. A reader's frame image shows each new frame through it.");
PyObject* py_VelImage2memoryview(PyObject*, PyObject* args) {
    binding::Held<VelImage> image;
    VelImage copy{};
    // Counted as viewed under the image's lock: a dispose of its pixels on
    // another thread keeps them from then on.
    if (!binding::ParseOneRecord(args, "O:VelImage2memoryview", &image, kImageType) ||
        !binding::Run(binding::Gil::Quick, [&] {
            copy = *image.get();
            image.entry->views.fetch_add(1);
        }, image))
        return nullptr;
    PyObject* exporter = NewPixelView(image.entry, copy);
    if (!exporter) return nullptr;
    PyObject* memory = PyMemoryView_FromObject(exporter);
    Py_DECREF(exporter);
    return memory;
}
