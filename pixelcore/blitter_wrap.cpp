// The blitter's Python functions, and new_RECT / delete_RECT so that scripts
// can make the rectangle the stretch form takes.
#include "pixelcore/blitter_wrap.h"

#include <cstdlib>
#include <new>

#include "pixelcore/blitter.h"
#include "pixelcore/handle_types.h"

using binding::ToPointer;

namespace {

// Converts the first three arguments (blitter, device context, image); on
// failure the error is set when flags ask for it.
bool ConvertCommon(PyObject* b, PyObject* d, PyObject* i, CVelImageBlitter** blitter, HDC** hdc,
                   VelImage** image, int flags) {
    return ToPointer(b, blitter, kBlitterType, flags) && ToPointer(d, hdc, kHdcType, flags) &&
           ToPointer(i, image, kImageType, flags);
}

PyObject* BlitCopy(PyObject* args) {
    PyObject *b, *d, *i;
    int xd = 0, yd = 0, w = -1, h = -1, xs = 0, ys = 0;
    CVelImageBlitter* blitter = nullptr;
    HDC* hdc = nullptr;
    VelImage* image = nullptr;
    if (!PyArg_ParseTuple(args, "OOO|iiiiii:CVelImageBlitter_Blit", &b, &d, &i, &xd, &yd, &w, &h,
                          &xs, &ys) ||
        !ConvertCommon(b, d, i, &blitter, &hdc, &image, binding::HANDLE_RAISE))
        return nullptr;
    if (blitter != nullptr && hdc != nullptr) blitter->Blit(*hdc, image, xd, yd, w, h, xs, ys);
    Py_RETURN_NONE;
}

PyObject* BlitStretch(PyObject* args) {
    PyObject *b, *d, *i, *r;
    CVelImageBlitter* blitter = nullptr;
    HDC* hdc = nullptr;
    VelImage* image = nullptr;
    RECT* rect = nullptr;
    if (!PyArg_ParseTuple(args, "OOOO:CVelImageBlitter_Blit", &b, &d, &i, &r) ||
        !ConvertCommon(b, d, i, &blitter, &hdc, &image, binding::HANDLE_RAISE) ||
        !ToPointer(r, &rect, kRectType))
        return nullptr;
    if (blitter != nullptr && hdc != nullptr) blitter->Blit(*hdc, image, rect);
    Py_RETURN_NONE;
}

// Probes the first three arguments without raising; a failed probe leaves no
// error behind.
bool ProbeCommon(PyObject* args) {
    CVelImageBlitter* blitter;
    HDC* hdc;
    VelImage* image;
    if (ConvertCommon(PyTuple_GET_ITEM(args, 0), PyTuple_GET_ITEM(args, 1),
                      PyTuple_GET_ITEM(args, 2), &blitter, &hdc, &image, 0))
        return true;
    PyErr_Clear();
    return false;
}

}  // namespace

// The copy form is tried first: three handles followed by ints (bools count).
// Then, for four arguments, the stretch form: three handles and a rectangle.
PyObject* py_CVelImageBlitter_Blit(PyObject*, PyObject* args) {
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n >= 3 && n <= 9 && ProbeCommon(args)) {
        bool numbers = true;
        for (Py_ssize_t k = 3; k < n && numbers; ++k) numbers = PyLong_Check(PyTuple_GET_ITEM(args, k));
        if (numbers) return BlitCopy(args);
    }
    if (n == 4 && ProbeCommon(args)) {
        RECT* rect;
        if (ToPointer(PyTuple_GET_ITEM(args, 3), &rect, kRectType, 0)) return BlitStretch(args);
        PyErr_Clear();
    }
    PyErr_SetString(PyExc_TypeError, "No matching function for overloaded 'CVelImageBlitter_Blit'");
    return nullptr;
}

PyObject* py_CVelImageBlitter_SetImage(PyObject*, PyObject* args) {
    PyObject *b, *i;
    CVelImageBlitter* blitter = nullptr;
    VelImage* image = nullptr;
    if (!PyArg_ParseTuple(args, "OO:CVelImageBlitter_SetImage", &b, &i) ||
        !ToPointer(b, &blitter, kBlitterType) || !ToPointer(i, &image, kImageType))
        return nullptr;
    if (blitter != nullptr) blitter->SetImage(image);
    Py_RETURN_NONE;
}

PyObject* py_new_CVelImageBlitter(PyObject*, PyObject* args) {
    if (!PyArg_ParseTuple(args, ":new_CVelImageBlitter")) return nullptr;
    auto* blitter = new (std::nothrow) CVelImageBlitter();
    return binding::PointerToHandle(blitter, &kBlitterType, 1);
}

PyObject* py_delete_CVelImageBlitter(PyObject*, PyObject* args) {
    PyObject* b;
    CVelImageBlitter* blitter = nullptr;
    if (!PyArg_ParseTuple(args, "O:delete_CVelImageBlitter", &b) ||
        !ToPointer(b, &blitter, kBlitterType))
        return nullptr;
    delete blitter;  // through the virtual destructor
    Py_RETURN_NONE;
}

PyObject* py_new_RECT(PyObject*, PyObject* args) {
    RECT r;
    if (!PyArg_ParseTuple(args, "iiii:new_RECT", &r.left, &r.top, &r.right, &r.bottom))
        return nullptr;
    auto* rect = static_cast<RECT*>(std::malloc(sizeof(RECT)));
    if (rect == nullptr) Py_RETURN_NONE;
    *rect = r;
    return binding::PointerToHandle(rect, &kRectType);
}

PyObject* py_delete_RECT(PyObject*, PyObject* args) {
    PyObject* r;
    RECT* rect = nullptr;
    if (!PyArg_ParseTuple(args, "O:delete_RECT", &r) || !ToPointer(r, &rect, kRectType))
        return nullptr;
    std::free(rect);
    Py_RETURN_NONE;
}
