// The "pixelfile" module: LoadVelImage and SaveVelImage over FreeImage. One
// handle type, _p_VelImage (no _p_IplImage in its place), and the save flags
// SaveVelImage passes on as constants.
#include <FreeImage.h>

#include "binding/binding.h"
#include "binding/images.h"
#include "pixelfile/decoder_wall.h"
#include "pixelfile/docstrings.h"
#include "pixelfile/imagefile.h"

namespace {


// LoadVelImage(name, format=VELIMAGE_BGR24, align=4, origin=0) -> handle or None
PyObject* py_LoadVelImage(PyObject*, PyObject* args) {
    binding::PathArg name;
    int format = VELIMAGE_BGR24, align = 4, origin = VELIMAGE_ORIGIN_TL;
    if (!PyArg_ParseTuple(args, "O&|iii:LoadVelImage", binding::ConvertPath, &name, &format,
                          &align, &origin))
        return nullptr;
    VelImage* image = nullptr;
    binding::Run(binding::Gil::Long,
                 [&] { image = LoadVelImageWalled(name.c_str(), format, align, origin); });
    return binding::NewImageHandle(image);
}

// SaveVelImage(name, image, flags=0) -> 1 when written, else 0; a null image
// gives 0. flags are FreeImage's save flags; 0 is the module's default.
PyObject* py_SaveVelImage(PyObject*, PyObject* args) {
    binding::PathArg name;
    PyObject* imageArg = nullptr;
    binding::Held<VelImage> image;
    int flags = 0;
    if (!PyArg_ParseTuple(args, "O&O|i:SaveVelImage", binding::ConvertPath, &name, &imageArg,
                          &flags))
        return nullptr;
    if (!binding::ToObject(imageArg, &image, binding::kVelImageType)) return nullptr;
    bool saved = false;
    if (!binding::Run(binding::Gil::Long,
                      [&] { saved = SaveVelImage(name.c_str(), image.get(), flags); }, image))
        return nullptr;
    return binding::Int(saved ? 1 : 0);
}

#ifdef VEL_TEST_HOOKS
// _DecoderFault(kind, count): the count-th load from now makes its decoder
// crash (1), hang (2) or abort (3); kind 0 disarms.
PyObject* py__DecoderFault(PyObject*, PyObject* args) {
    int kind = 0, count = 1;
    if (!PyArg_ParseTuple(args, "i|i:_DecoderFault", &kind, &count)) return nullptr;
    if (kind < 0 || kind > 3 || count < 1) {
        PyErr_SetString(PyExc_ValueError, "kind is 0 to 3 and count at least 1");
        return nullptr;
    }
    ArmDecoderFault(kind, count);
    return binding::None();
}

// _LoadVelImageInProcess(name, ...): LoadVelImage without the decoder process,
// for the benchmark of what the process costs.
PyObject* py__LoadVelImageInProcess(PyObject*, PyObject* args) {
    binding::PathArg name;
    int format = VELIMAGE_BGR24, align = 4, origin = VELIMAGE_ORIGIN_TL;
    if (!PyArg_ParseTuple(args, "O&|iii:_LoadVelImageInProcess", binding::ConvertPath, &name,
                          &format, &align, &origin))
        return nullptr;
    VelImage* image = nullptr;
    binding::Run(binding::Gil::Long, [&] { image = LoadVelImage(name.c_str(), format, align, origin); });
    return binding::NewImageHandle(image);
}
#endif

PyMethodDef kMethods[] = {
    {"LoadVelImage", binding::Cleared<py_LoadVelImage>, METH_VARARGS, doc_LoadVelImage},
    {"SaveVelImage", binding::Cleared<py_SaveVelImage>, METH_VARARGS, doc_SaveVelImage},
#ifdef VEL_TEST_HOOKS  // test builds only (cmake -DVEL_TEST_HOOKS=ON)
    {"_DecoderFault", binding::Cleared<py__DecoderFault>, METH_VARARGS, doc__DecoderFault},
    {"_LoadVelImageInProcess", binding::Cleared<py__LoadVelImageInProcess>, METH_VARARGS,
     doc__LoadVelImageInProcess},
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
