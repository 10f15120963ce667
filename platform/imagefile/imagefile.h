// Image files through FreeImage: load any file FreeImage reads into a new
// VelImage, save a VelImage in any format FreeImage writes.
//
// Loading recognises the format from the file's content, never its name, and
// gives a three-channel, 8-bit image: VELIMAGE_BGR24 holds blue, green, red,
// VELIMAGE_RGB24 red, green, blue, whatever FreeImage's own pixel layout is.
// Bitmaps of 16 bits per channel or floating point are brought to 8 bits with
// FreeImage's conversions first (the high byte of a 16-bit value; tone mapping
// for floating point). Rows lie as the image's origin says: origin 0 top row
// first, otherwise bottom row first; row padding is zero.
//
// Saving chooses the format from the file name's extension and writes the
// picture upright for either origin. One-channel images go out as 24-bit
// colour; channelSeq starting with 'R' means red first, anything else blue
// first. The caller's image is never modified. The file is encoded in memory
// first and only then written, so a refused or failed encoding leaves no file.
//
// FreeImage is initialised and de-initialised around every call, and no
// FreeImage bitmap outlives the call that made it.
#pragma once

#include <cstdint>
#include <mutex>

#include "core/velimage.h"

// A new image, or null when format is neither VELIMAGE_RGB24 nor VELIMAGE_BGR24,
// align is not positive, the file cannot be recognised or decoded, its size
// does not fit the record, or memory runs out.
VelImage* LoadVelImage(const char* fileName, int32_t format = VELIMAGE_BGR24,
                       int32_t align = 4, int32_t origin = VELIMAGE_ORIGIN_TL);

// True when the file was written. False for a null image, an image without
// pixels, of a depth other than 8, of other than 1, 3 or 4 channels, in plane
// order or with rows shorter than their pixels, an
// extension that names no writable format, a format that cannot take the
// image's bits per pixel, or a failed encode or write. flags are FreeImage's
// save flags for the format, passed on; 0 asks for this module's default
// (FreeImage's, but PNG at zlib level 1).
bool SaveVelImage(const char* fileName, const VelImage* image, int flags = 0);

// A save flag of this module, above every FreeImage save flag (those end at
// 0x40000) and taken off before the flags reach FreeImage: one-channel images
// are written as 8-bit grey to PNG, TIFF, BMP, PGM and JPEG files, and as
// colour to other formats.
constexpr int kSaveKeepGrey = 0x1000000;

// False, with the reason recorded, for a load's format other than
// VELIMAGE_RGB24 or VELIMAGE_BGR24 or an align that is not positive.
bool LoadArgumentsValid(int32_t format, int32_t align);

// The lock under which FreeImage's session count changes: every FreeImage
// session of the process, this file's and any other code's, opens and
// closes under it.
std::mutex& FreeImageSessionLock();
