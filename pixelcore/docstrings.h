// What help() shows for each pixelcore function: a text signature (the line
// before "--", read by inspect.signature) and what the call does, answers on
// failure, and who owns what it returns. Handles are strings; None is null.
#pragma once

#include "binding/reasons.h"

// The field getters share one text: the field of the record, as an int or str.
#define PIXELCORE_GETTER_DOC(name, arg, what)                                    \
    PyDoc_STRVAR(doc_##name, #name "(" arg ", /)\n--\n\n"                        \
                 "The " what " of the " arg " record; reads only. Raises TypeError\n" \
                 "for None or a handle of another type.");

// The setter only overwrites the pointer, so a script that wants to release the earlier ROI must
// fetch it with VelImage_roi_get first.
PyDoc_STRVAR(doc_VelImage_roi_set,
    "VelImage_roi_set(image, roi, /)\n--\n\n"
    "Points the image's region of interest at roi (None detaches it). An ROI\n"
    "attached before is not released; roi stays the caller's. With image None\n"
    "nothing changes. Returns None.");
// The handle comes from PointerToHandle and not from NewHandle: asking for the ROI makes no new
// record, so there is nothing extra to release.
PyDoc_STRVAR(doc_VelImage_roi_get,
    "VelImage_roi_get(image, /)\n--\n\n"
    "The image's region of interest as a _p_VelImageROI handle, None when it has none.\n"
    "The ROI record stays whoever attached it.");
// Each line defines doc_ plus the name; its text starts with the signature, here
// "VelImage_nSize_get(image, /)". The macro brings its own semicolon, so these lines end without
// one. The third argument must read well between "The" and "of the image record".
PIXELCORE_GETTER_DOC(VelImage_nSize_get, "image", "size in bytes (nSize, 144)")
PIXELCORE_GETTER_DOC(VelImage_nChannels_get, "image", "channel count (nChannels)")
PIXELCORE_GETTER_DOC(VelImage_alphaChannel_get, "image", "alpha channel number (alphaChannel)")
PIXELCORE_GETTER_DOC(VelImage_depth_get, "image", "sample depth code (depth, VELIMAGE_DEPTH_*)")
PIXELCORE_GETTER_DOC(VelImage_colorModel_get, "image", "colour model name (colorModel, str: \"RGB\", \"GRAY\")")
PIXELCORE_GETTER_DOC(VelImage_channelSeq_get, "image", "channel sequence (channelSeq, str: \"BGR\", \"RGBA\")")
PIXELCORE_GETTER_DOC(VelImage_dataOrder_get, "image", "data order (0 pixel, 1 plane)")
PIXELCORE_GETTER_DOC(VelImage_origin_get, "image", "origin (0 top row first, 1 bottom row first)")
PIXELCORE_GETTER_DOC(VelImage_align_get, "image", "row alignment in bytes (align)")
PIXELCORE_GETTER_DOC(VelImage_width_get, "image", "width in pixels")
PIXELCORE_GETTER_DOC(VelImage_height_get, "image", "height in rows")
PIXELCORE_GETTER_DOC(VelImage_imageSize_get, "image", "pixel bytes, row padding included (imageSize)")
PIXELCORE_GETTER_DOC(VelImage_widthStep_get, "image", "bytes from one row to the next (widthStep)")
PyDoc_STRVAR(doc_new_VelImage,
    "new_VelImage()\n--\n\n"
    "A new, zeroed image record without pixels, as a _p_VelImage handle. It is the\n"
    "caller's: release it with delete_VelImage. Raises MemoryError when memory runs out.");
// The wrapper passes VELIMAGE_HEADER alone. Pixels or an ROI still attached must therefore be
// released before this call, or kept track of elsewhere, as the record holding their addresses
// goes.
PyDoc_STRVAR(doc_delete_VelImage,
    "delete_VelImage(image, /)\n--\n\n"
    "Releases the record made by new_VelImage, and nothing it points to (neither\n"
    "pixels nor ROI). None does nothing. Returns None.");
// These take an ROI handle, so the signature shows roi; an image handle is refused with TypeError.
PIXELCORE_GETTER_DOC(VelImageROI_coi_get, "roi", "channel of interest (coi, 0 all)")
PIXELCORE_GETTER_DOC(VelImageROI_xOffset_get, "roi", "left column (xOffset)")
PIXELCORE_GETTER_DOC(VelImageROI_yOffset_get, "roi", "top row (yOffset)")
PIXELCORE_GETTER_DOC(VelImageROI_width_get, "roi", "width in pixels")
PIXELCORE_GETTER_DOC(VelImageROI_height_get, "roi", "height in rows")
PyDoc_STRVAR(doc_new_VelImageROI,
    "new_VelImageROI()\n--\n\n"
    "A new, zeroed region-of-interest record as a _p_VelImageROI handle; the caller's,\n"
    "released with delete_VelImageROI (or DisposeVelImage with VELIMAGE_ROI once attached).");
// An image that still points at the record is not changed by this, so detach it first with
// VelImage_roi_set(image, None).
PyDoc_STRVAR(doc_delete_VelImageROI,
    "delete_VelImageROI(roi, /)\n--\n\n"
    "Releases an ROI record; None does nothing. Returns None.");
// The name limit counts bytes, not characters: "GRAY" fits exactly, while a fifth byte raises
// ValueError. Names are checked before geometry, so with both wrong the message is about the name.
PyDoc_STRVAR(doc_CreateVelImageHeader,
    "CreateVelImageHeader(nChannels, alphaChannel, depth, colorModel, channelSeq,\n"
    "                     dataOrder, origin, align, width, height, roi, imageId, /)\n--\n\n"
    "A new image record without pixels (allocate them with AllocateVelImage), as a\n"
    "_p_VelImage handle; the caller's, released with DisposeVelImage. colorModel and\n"
    "channelSeq are names of up to 4 bytes; roi is a _p_VelImageROI handle or None;\n"
    "imageId any handle or None. Geometry the record cannot hold raises ValueError.");
// Only the low byte of value counts: 300 fills with 44 (300 - 256), and -1 fills with 255.
PyDoc_STRVAR(doc_AllocateVelImage,
    "AllocateVelImage(image, fill=1, value=0, /)\n--\n\n"
    "Gives the image a pixel block of imageSize bytes, every byte the low 8 bits of\n"
    "value (fill=0: contents undefined). The block belongs to the image and goes\n"
    "with DisposeVelImage. Returns None.");
// The defaults are written out here and set again in py_CreateVelImage; change both together. A
// format code is checked as 8 bits deep whatever depth says, so depth matters only with a plain
// channel count.
PyDoc_STRVAR(doc_CreateVelImage,
    "CreateVelImage(width, height, format=32771, depth=8, origin=0, align=4, allocate=True, /)\n--\n\n"
    "A new image as a _p_VelImage handle; format is a VELIMAGE_* format code\n"
    "(default VELIMAGE_BGR24) or a channel count; rows are padded to align bytes;\n"
    "allocate=False makes the header only. The image is the caller's: release it\n"
    "with DisposeVelImage. Geometry it cannot hold raises ValueError.");
// The model's origin is asked for with -1 because 0 is itself an origin, top row first. The
// channels argument may also be a format code.
PyDoc_STRVAR(doc_NewVelImageAs,
    "NewVelImageAs(model, channels=0, depth=0, origin=-1, /)\n--\n\n"
    "A new, zero-filled image with the model's width, height and align; channels,\n"
    "depth and origin as given (0 and -1: the model's). Pixels are not copied. The\n"
    "image is the caller's: release it with DisposeVelImage.");
// The flags add up: 6 (2 + 4) drops pixels and ROI but keeps the record and its handle usable,
// while 1 drops the record alone.
PyDoc_STRVAR(doc_DisposeVelImage,
    "DisposeVelImage(image, flags=7, /)\n--\n\n"
    "Releases what flags name: VELIMAGE_HEADER 1, VELIMAGE_DATA 2, VELIMAGE_ROI 4\n"
    "(VELIMAGE_ALL 7, the default). None does nothing. After the header goes the\n"
    "handle is dead. Never dispose of a reader's frame image. Returns None.");
// With align 4, three pixels of three 8-bit channels take 9 bytes and are padded to 12, so two
// such rows give 24 bytes, not 18.
PyDoc_STRVAR(doc_VelImage2pystring,
    "VelImage2pystring(image, /)\n--\n\n"
    "A copy of the image's imageSize pixel bytes, row padding included, as bytes\n"
    "(b\"\" for an image without pixels).");
// Both handles name one record, so it must be released once, through either of them.
PyDoc_STRVAR(doc_VelImage2IplImage,
    "VelImage2IplImage(image, /)\n--\n\n"
    "The same record as a _p_IplImage handle (no copy); None for None.");
// For example, a 5 x 2 image of three 8-bit channels with align 4 has shape (2, 5, 3) and row
// stride 16: the 15 bytes of a row are padded to 16, and the stride steps over the pad byte.
PyDoc_STRVAR(doc_VelImage2memoryview,
    "VelImage2memoryview(image, /)\n--\n\n"
    "A writable memoryview over the image's pixels, shape (height, width, channels)\n"
    "or (height, width), row stride widthStep: numpy.asarray() of it is the picture\n"
    "without a copy. A reader's frame image shows each new frame through it.");
// One text signature cannot show two overloads, so *where stands for both. The wrapper chooses by
// the number and types of the arguments, and keywords are not taken.
PyDoc_STRVAR(doc_CVelImageBlitter_Blit,
    "CVelImageBlitter_Blit(blitter, hdc, image, /, *where)\n--\n\n"
    "Draws image (None: the one set with CVelImageBlitter_SetImage) into the device\n"
    "context, one to one with where = (xDest=0, yDest=0, width=-1, height=-1,\n"
    "xSrc=0, ySrc=0) or stretched with where = (rect,), a _p_RECT handle. Other\n"
    "arguments raise TypeError \"No matching function for overloaded\n"
    "'CVelImageBlitter_Blit'\". Without a display nothing is drawn. Returns None.");
// A blitter keeps one header, so a script that draws images of differing geometry calls this
// before each change.
PyDoc_STRVAR(doc_CVelImageBlitter_SetImage,
    "CVelImageBlitter_SetImage(blitter, image, /)\n--\n\n"
    "Prepares the blitter for images like this one (size, channels, origin); the\n"
    "image stays the caller's. Returns None.");
// Unlike new_VelImage, this reports lack of memory by its result, so a script has to test for
// None.
PyDoc_STRVAR(doc_new_CVelImageBlitter,
    "new_CVelImageBlitter()\n--\n\n"
    "A new blitter as a _p_CVelImageBlitter handle; the caller's, released with\n"
    "delete_CVelImageBlitter. None when memory runs out.");
PyDoc_STRVAR(doc_delete_CVelImageBlitter,
    "delete_CVelImageBlitter(blitter, /)\n--\n\n"
    "Releases the blitter; None does nothing. Returns None.");
// Each call allocates another cell, even for the same id, so a script should convert once and keep
// the handle instead of converting for each frame.
PyDoc_STRVAR(doc_long2HDC,
    "long2HDC(value, /)\n--\n\n"
    "A device-context handle (_p_HDC) for an X11 window or pixmap id (a toolkit's\n"
    "winfo_id()). The cell it names lives until the process ends. None when memory\n"
    "runs out.");
// The layout is that of VelImage2pystring, so bytes taken from one image fit another with the same
// imageSize.
PyDoc_STRVAR(doc_pystring2VelImage,
    "pystring2VelImage(image, data, /)\n--\n\n"
    "Copies exactly imageSize bytes from a C-contiguous bytes-like object (bytes,\n"
    "bytearray, memoryview, numpy array) into the image's pixels, row padding\n"
    "included. A wrong length raises ValueError. Returns None.");
// The corners are stored as given, without ordering them; the stretch form of Blit accepts them in
// either order.
PyDoc_STRVAR(doc_new_RECT,
    "new_RECT(left, top, right, bottom, /)\n--\n\n"
    "A new rectangle as a _p_RECT handle for the stretching form of\n"
    "CVelImageBlitter_Blit; the caller's, released with delete_RECT.");
// Blit only reads the rectangle during the call, so it may be released as soon as the drawing call
// returns.
PyDoc_STRVAR(doc_delete_RECT,
    "delete_RECT(rect, /)\n--\n\n"
    "Releases a rectangle; None does nothing. Returns None.");
