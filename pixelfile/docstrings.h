// What help() shows for each pixelfile function: a text signature (read by
// inspect.signature) and what the call does, answers on failure, and who owns
// what it returns.
#pragma once

#include "binding/reasons.h"

// The line before "--" is the signature inspect.signature parses, so it must stay valid Python;
// "/" makes the arguments positional only. As an example of align, a row 5 pixels wide has 15
// bytes of pixels and takes 16 with align 4.
PyDoc_STRVAR(doc_LoadVelImage,
    "LoadVelImage(name, format=32771, align=4, origin=0, /)\n--\n\n"
    "A new image of the picture in the file, recognised by its content: three 8-bit\n"
    "channels, VELIMAGE_BGR24 (default) or VELIMAGE_RGB24, rows padded to align\n"
    "bytes, top row first for origin 0. Alpha is dropped. The image is the caller's:\n"
    "release it with DisposeVelImage. None when the file cannot be read or decoded,\n"
    "for another format code or an align of 0 or less (last_error() says why).");
// The grey flag is bit 24, so it is combined with a format's own flags by OR rather than replacing
// them.
PyDoc_STRVAR(doc_SaveVelImage,
    "SaveVelImage(name, image, flags=0, /)\n--\n\n"
    "Writes the image in the format the name's extension names, upright for either\n"
    "origin: 1 when written, else 0 (last_error() says why). Takes 8-bit images of\n"
    "1, 3 or 4 channels; grey is written as colour; RGB/RGBA images red first.\n"
    "flags are FreeImage's save flags for the format (0: the module's defaults);\n"
    "flags | 0x1000000 (not one of FreeImage's) writes 1-channel images as 8-bit\n"
    "grey to PNG, TIFF, BMP, PGM and JPEG files instead. The image\n"
    "is never changed, and a refused save leaves no file.");
// With the default count of 1 the very next load is hit; a count of 3 lets two loads pass first.
PyDoc_STRVAR(doc__DecoderFault,
    "_DecoderFault(kind, count=1, /)\n--\n\n"
    "Test builds only: the count-th load from now, on any thread, makes its decoder\n"
    "process crash (kind 1), hang (2) or abort (3) on the file; kind 0 disarms.");
// Arguments and defaults mirror LoadVelImage, so a benchmark can swap one call for the other.
PyDoc_STRVAR(doc__LoadVelImageInProcess,
    "_LoadVelImageInProcess(name, format=32771, align=4, origin=0, /)\n--\n\n"
    "Test builds only: LoadVelImage decoding in the interpreter's own process, for\n"
    "the benchmark of what the decoder process costs. Not safe on hostile files.");
