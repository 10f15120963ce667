// The blitter's Python functions, and new_RECT / delete_RECT so that scripts
// can make the rectangle the stretch form takes.
#include "pixelcore/blitter_wrap.h"

#include <cstdlib>
#include <new>

#include "pixelcore/handle_types.h"
#include "platform/blit/blitter.h"

using binding::Gil;
using binding::Held;
using binding::Run;
using binding::ToObject;

namespace {

// Converts the first three arguments (blitter, device context, image); on
// failure the error is set when flags ask for it.
bool ConvertCommon(PyObject* b, PyObject* d, PyObject* i, Held<CVelImageBlitter>* blitter,
                   Held<HDC>* hdc, Held<VelImage>* image, int flags) {
    // The chain stops at the first argument that fails, so the later ones are not converted and
    // the error, if asked for, is about that argument.
    return ToObject(b, blitter, kBlitterType, flags) && ToObject(d, hdc, kHdcType, flags) &&
           ToObject(i, image, kImageType, flags);
}

// The six numbers are optional and those left out keep the defaults set here, so a call with three
// arguments passes 0, 0 as destination and source and -1 as width and height.
PyObject* BlitCopy(PyObject* args) {
    PyObject *b, *d, *i;
    int xd = 0, yd = 0, w = -1, h = -1, xs = 0, ys = 0;
    Held<CVelImageBlitter> blitter;
    Held<HDC> hdc;
    Held<VelImage> image;
    if (!PyArg_ParseTuple(args, "OOO|iiiiii:CVelImageBlitter_Blit", &b, &d, &i, &xd, &yd, &w, &h,
                          &xs, &ys) ||
        !ConvertCommon(b, d, i, &blitter, &hdc, &image, binding::HANDLE_RAISE))
        return nullptr;
    // A blitter or device context that converts to null draws nothing, and the call still returns
    // None. A null image is passed on, as it stands for the one set earlier.
    if (blitter && hdc &&
        !Run(Gil::Long, [&] { blitter->Blit(*hdc.get(), image.get(), xd, yd, w, h, xs, ys); },
             blitter, image))
        return nullptr;
    Py_RETURN_NONE;
}

// Works as BlitCopy does, with the rectangle added to the objects given to Run, so that it is held
// for the whole draw.
PyObject* BlitStretch(PyObject* args) {
    PyObject *b, *d, *i, *r;
    Held<CVelImageBlitter> blitter;
    Held<HDC> hdc;
    Held<VelImage> image;
    Held<RECT> rect;
    if (!PyArg_ParseTuple(args, "OOOO:CVelImageBlitter_Blit", &b, &d, &i, &r) ||
        !ConvertCommon(b, d, i, &blitter, &hdc, &image, binding::HANDLE_RAISE) ||
        !ToObject(r, &rect, kRectType))
        return nullptr;
    if (blitter && hdc &&
        !Run(Gil::Long, [&] { blitter->Blit(*hdc.get(), image.get(), rect.get()); }, blitter,
             image, rect))
        return nullptr;
    Py_RETURN_NONE;
}

// Probes the first three arguments without raising; a failed probe leaves no
// error behind.
bool ProbeCommon(PyObject* args) {
    // The tuple macros do no bounds check, so callers must make sure of three arguments first.
    // What is converted here is let go on return, and the chosen form converts it again.
    Held<CVelImageBlitter> blitter;
    Held<HDC> hdc;
    Held<VelImage> image;
    if (ConvertCommon(PyTuple_GET_ITEM(args, 0), PyTuple_GET_ITEM(args, 1),
                      PyTuple_GET_ITEM(args, 2), &blitter, &hdc, &image, 0))
        return true;
    PyErr_Clear();
    return false;
}

// Uses delete to match the new in py_new_CVelImageBlitter; rectangles come from malloc and go
// through binding::FreeRecord instead.
void DeleteBlitter(void* blitter, int) { delete static_cast<CVelImageBlitter*>(blitter); }

}  // namespace

BINDING_DOC(CVelImageBlitter_Blit,
    "CVelImageBlitter_Blit(blitter, hdc, image, /, *where)\n--\n\n"
    "Draws image (None: the one set with CVelImageBlitter_SetImage) into the device\n"
    "context, one to one with where = (xDest=0, yDest=0, width=-1, height=-1,\n"
    "xSrc=0, ySrc=0) or stretched with where = (rect,), a _p_RECT handle. Other\n"
    "arguments raise TypeError \"No matching function for overloaded\n"
    "'CVelImageBlitter_Blit'\". Without a display nothing is drawn. Returns None.");
// The copy form is tried first: three handles followed by ints (bools count).
// Then, for four arguments, the stretch form: three handles and a rectangle.
PyObject* py_CVelImageBlitter_Blit(PyObject*, PyObject* args) {
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    // Nine is three handles plus six numbers. With exactly three arguments the loop below does not
    // run and the copy form is taken.
    if (n >= 3 && n <= 9 && ProbeCommon(args)) {
        bool numbers = true;
        // Only the type is looked at. A float rules this form out, while an int too large for a C
        // int passes and makes BlitCopy raise OverflowError.
        for (Py_ssize_t k = 3; k < n && numbers; ++k) numbers = PyLong_Check(PyTuple_GET_ITEM(args, k));
        if (numbers) return BlitCopy(args);
    }
    // Four arguments get here when the last is not an int or a handle was refused; (blitter, hdc,
    // image, 5) has already gone to the copy form with xDest = 5.
    if (n == 4 && ProbeCommon(args)) {
        Held<RECT> rect;
        if (ToObject(PyTuple_GET_ITEM(args, 3), &rect, kRectType, 0)) return BlitStretch(args);
        // Drops any error the rectangle probe left, so that none is pending when the TypeError
        // below is set.
        PyErr_Clear();
    }
    PyErr_SetString(PyExc_TypeError, "No matching function for overloaded 'CVelImageBlitter_Blit'");
    return nullptr;
}

BINDING_DOC(CVelImageBlitter_SetImage,
    "CVelImageBlitter_SetImage(blitter, image, /)\n--\n\n"
    "Prepares the blitter for images like this one (size, channels, origin); the\n"
    "image stays the caller's. Returns None.");
PyObject* py_CVelImageBlitter_SetImage(PyObject*, PyObject* args) {
    PyObject *b, *i;
    Held<CVelImageBlitter> blitter;
    Held<VelImage> image;
    if (!PyArg_ParseTuple(args, "OO:CVelImageBlitter_SetImage", &b, &i) ||
        !ToObject(b, &blitter, kBlitterType) || !ToObject(i, &image, kImageType))
        return nullptr;
    // A null blitter is skipped and None returned; a null image is still passed to SetImage.
    if (blitter && !Run(Gil::Quick, [&] { blitter->SetImage(image.get()); }, blitter, image))
        return nullptr;
    Py_RETURN_NONE;
}

BINDING_DOC(new_CVelImageBlitter,
    "new_CVelImageBlitter()\n--\n\n"
    "A new blitter as a _p_CVelImageBlitter handle; the caller's, released with\n"
    "delete_CVelImageBlitter. None when memory runs out.");
PyObject* py_new_CVelImageBlitter(PyObject*, PyObject* args) {
    if (!PyArg_ParseTuple(args, ":new_CVelImageBlitter")) return nullptr;
    // With nothrow a failed allocation gives null instead of an exception that would run out into
    // Python's C code.
    return binding::NewHandle(new (std::nothrow) CVelImageBlitter(), kBlitterType, DeleteBlitter);
}

BINDING_DOC(delete_CVelImageBlitter,
    "delete_CVelImageBlitter(blitter, /)\n--\n\n"
    "Releases the blitter; None does nothing. Returns None.");
PyObject* py_delete_CVelImageBlitter(PyObject*, PyObject* args) {
    Held<CVelImageBlitter> blitter;
    if (!binding::ParseOneHandle(args, "O:delete_CVelImageBlitter", &blitter, kBlitterType) ||
        !binding::ReleaseObject(blitter, 0))
        return nullptr;
    Py_RETURN_NONE;
}

BINDING_DOC(new_RECT,
    "new_RECT(left, top, right, bottom, /)\n--\n\n"
    "A new rectangle as a _p_RECT handle for the stretching form of\n"
    "CVelImageBlitter_Blit; the caller's, released with delete_RECT.");
PyObject* py_new_RECT(PyObject*, PyObject* args) {
    RECT r;
    // The numbers are read into a local first, so a refused argument leaves no memory to free.
    if (!PyArg_ParseTuple(args, "iiii:new_RECT", &r.left, &r.top, &r.right, &r.bottom))
        return nullptr;
    auto* rect = static_cast<RECT*>(std::malloc(sizeof(RECT)));
    if (rect == nullptr) Py_RETURN_NONE;
    *rect = r;
    return binding::NewHandle(rect, kRectType, binding::FreeRecord);
}

BINDING_DOC(delete_RECT,
    "delete_RECT(rect, /)\n--\n\n"
    "Releases a rectangle; None does nothing. Returns None.");
PyObject* py_delete_RECT(PyObject*, PyObject* args) {
    Held<RECT> rect;
    if (!binding::ParseOneHandle(args, "O:delete_RECT", &rect, kRectType) ||
        !binding::ReleaseObject(rect, 0))
        return nullptr;
    Py_RETURN_NONE;
}
