// pixelfile's Python functions: LoadVelImage and SaveVelImage over the image
// file library, and the test builds' hooks into the decoder process.
#include "pixelfile/file_wrap.h"

#include "binding/images.h"
#include "platform/imagefile/decoder_wall.h"
#include "platform/imagefile/imagefile.h"

// The defaults in this signature are text only: the values really used are the initialisers in
// py_LoadVelImage, and the two must be changed together.
BINDING_DOC(LoadVelImage,
    "LoadVelImage(name, format=32771, align=4, origin=0, /)\n--\n\n"
    "A new image of the picture in the file, recognised by its content: three 8-bit\n"
    "channels, VELIMAGE_BGR24 (default) or VELIMAGE_RGB24, rows padded to align\n"
    "bytes, top row first for origin 0. Alpha is dropped. The image is the caller's:\n"
    "release it with DisposeVelImage. None when the file cannot be read or decoded,\n"
    "for another format code or an align of 0 or less (last_error() says why).");
// LoadVelImage(name, format=VELIMAGE_BGR24, align=4, origin=0) -> handle or None
PyObject* py_LoadVelImage(PyObject*, PyObject* args) {
    // Owns the converted path for the whole call, so the pointer from c_str() stays valid while
    // the lambda below runs.
    binding::PathArg name;
    // Arguments after "|" in the format string are optional, and the parser leaves these values
    // untouched when the caller omits them.
    int format = VELIMAGE_BGR24, align = 4, origin = VELIMAGE_ORIGIN_TL;
    // "O&" consumes two C arguments, the converter and its target, so their order must follow the
    // format string. On failure the Python exception is already set.
    if (!PyArg_ParseTuple(args, "O&|iii:LoadVelImage", binding::ConvertPath, &name, &format,
                          &align, &origin))
        return nullptr;
    VelImage* image = nullptr;
    // The lambda uses only the converted path and plain integers and makes no Python API call, so
    // its body does not rely on holding the interpreter lock.
    binding::Run(binding::Gil::Long,
                 [&] { image = LoadVelImageWalled(name.c_str(), format, align, origin); });
    // Bad arguments have raised by now; a load that failed arrives as a null image and is answered
    // with None, not an exception.
    return binding::NewImageHandle(image);
}

BINDING_DOC(SaveVelImage,
    "SaveVelImage(name, image, flags=0, /)\n--\n\n"
    "Writes the image in the format the name's extension names, upright for either\n"
    "origin: 1 when written, else 0 (last_error() says why). Takes 8-bit images of\n"
    "1, 3 or 4 channels; grey is written as colour; RGB/RGBA images red first.\n"
    "flags are FreeImage's save flags for the format (0: the module's defaults);\n"
    "flags | SAVE_KEEP_GREY (0x1000000, not one of FreeImage's) writes\n"
    "1-channel images as 8-bit grey to PNG, TIFF, BMP, PGM and JPEG files\n"
    "instead. The image is never changed, and a refused save leaves no file.");
// SaveVelImage(name, image, flags=0) -> 1 when written, else 0; a null image
// gives 0. flags are FreeImage's save flags; 0 is the module's default.
PyObject* py_SaveVelImage(PyObject*, PyObject* args) {
    binding::PathArg name;
    // A reference borrowed from args, so it is not released here.
    PyObject* imageArg = nullptr;
    // Declared outside the lambda so that the hold on the image lasts until the save has finished.
    binding::Held<VelImage> image;
    int flags = 0;
    if (!PyArg_ParseTuple(args, "O&O|i:SaveVelImage", binding::ConvertPath, &name, &imageArg,
                          &flags))
        return nullptr;
    // The image is converted in a second step, after parsing, because the conversion also needs
    // the expected handle type.
    if (!binding::ToObject(imageArg, &image, binding::kVelImageType)) return nullptr;
    bool saved = false;
    // The held image is passed to Run as well as captured. A false result from Run means an
    // exception to pass on, while a save that was merely refused leaves saved false and returns 0.
    if (!binding::Run(binding::Gil::Long,
                      [&] { saved = SaveVelImage(name.c_str(), image.get(), flags); }, image))
        return nullptr;
    return binding::Int(saved ? 1 : 0);
}

#ifdef VEL_TEST_HOOKS
BINDING_DOC(_DecoderFault,
    "_DecoderFault(kind, count=1, /)\n--\n\n"
    "Test builds only: the count-th load from now, on any thread, makes its decoder\n"
    "process crash (kind 1), hang (2) or abort (3) on the file; kind 0 disarms.");
// _DecoderFault(kind, count): the count-th load from now makes its decoder
// crash (1), hang (2) or abort (3); kind 0 disarms.
PyObject* py__DecoderFault(PyObject*, PyObject* args) {
    int kind = 0, count = 1;
    if (!PyArg_ParseTuple(args, "i|i:_DecoderFault", &kind, &count)) return nullptr;
    // Both arguments are checked even when disarming: kind 0 with count 0 still raises ValueError,
    // and the fault armed earlier stays as it was.
    if (kind < 0 || kind > 3 || count < 1) {
        PyErr_SetString(PyExc_ValueError, "kind is 0 to 3 and count at least 1");
        return nullptr;
    }
    ArmDecoderFault(kind, count);
    Py_RETURN_NONE;
}

BINDING_DOC(_LoadVelImageInProcess,
    "_LoadVelImageInProcess(name, format=32771, align=4, origin=0, /)\n--\n\n"
    "Test builds only: LoadVelImage decoding in the interpreter's own process, for\n"
    "the benchmark of what the decoder process costs. Not safe on hostile files.");
// _LoadVelImageInProcess(name, ...): LoadVelImage without the decoder process,
// for the benchmark of what the process costs.
PyObject* py__LoadVelImageInProcess(PyObject*, PyObject* args) {
    binding::PathArg name;
    // Same defaults as py_LoadVelImage, so that both calls decode to the same layout when timed
    // against each other.
    int format = VELIMAGE_BGR24, align = 4, origin = VELIMAGE_ORIGIN_TL;
    if (!PyArg_ParseTuple(args, "O&|iii:_LoadVelImageInProcess", binding::ConvertPath, &name,
                          &format, &align, &origin))
        return nullptr;
    VelImage* image = nullptr;
    // Calls LoadVelImage where py_LoadVelImage calls LoadVelImageWalled; a crash while decoding
    // here would take the interpreter with it.
    binding::Run(binding::Gil::Long, [&] { image = LoadVelImage(name.c_str(), format, align, origin); });
    return binding::NewImageHandle(image);
}
#endif
