// Device-independent bitmaps as the stand-ins pass them: a 40-byte
// BITMAPINFOHEADER, then rows of biBitCount bits a pixel, each padded to a
// whole number of 32-bit words; bottom-up for a positive biHeight, top-down
// for a negative one. The one place that spells out that row size and the
// plain header.
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

// Bytes of one row of `width` pixels of `bitCount` bits, padded to 4 bytes.
// The caller keeps width and bitCount non-negative.
constexpr int64_t DibStride(int64_t width, int64_t bitCount) {
    return (width * bitCount + 31) / 32 * 4;
}

// An uncompressed (BI_RGB) header of one plane: width x height pixels of
// bitCount bits (height negative for top-down rows); every other field 0.
inline BITMAPINFOHEADER DibHeader(LONG width, LONG height, WORD bitCount) {
    BITMAPINFOHEADER header{};
    header.biSize = sizeof header;
    header.biWidth = width;
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = bitCount;
    header.biCompression = BI_RGB;
    return header;
}
