// Direct decoders for the two commonest formats, used by the decoder process
// before it falls back on FreeImage: baseline and progressive JPEG in YCbCr,
// grey or RGB through TurboJPEG (the library FreeImage's own JPEG reader
// sits on, with the same accurate DCT and smooth chroma upsampling, so the
// pixels are the same), straight into the record's rows; and PNG of 8 or
// 16 bits a sample in grey, RGB, grey and alpha or RGBA, not interlaced,
// inflated by libdeflate (about twice zlib's speed), with the samples as
// stored (gAMA ignored), alpha dropped and 16-bit samples cut to their high
// byte, as the FreeImage road gives them. Any PNG with something unusual (a
// CRC that does not match, an unknown critical chunk, too much or too little
// data, a palette, fewer than 8 bits) is left to FreeImage, so that damaged
// files fail or load as they always did.
//
// Each takes the whole file and answers kNotMine for files it leaves to
// FreeImage (other colour spaces, damaged headers), so that every picture a
// direct decoder gives is the one FreeImage gives.
#pragma once

#include <cstddef>
#include <cstdint>

enum class FastResult { kNotMine, kDone, kFailed };

// The rows a direct decoder writes: widthStep bytes apart, padding zeroed.
struct FastRows {
    int32_t width = 0, height = 0, widthStep = 0;
    uint8_t* data = nullptr;
};

// Where to put the rows: called once the size is known; null when there is
// no room (the decode then fails).
using RowsFor = uint8_t* (*)(void* context, size_t size);

// Decodes a JPEG into format (VELIMAGE_BGR24 or VELIMAGE_RGB24) rows with the
// given align and origin. kFailed records the reason.
FastResult DecodeJpegFast(const uint8_t* data, size_t size, int32_t format, int32_t align,
                          int32_t origin, RowsFor rowsFor, void* context, FastRows* rows);

// Decodes a PNG as DecodeJpegFast decodes a JPEG.
FastResult DecodePngFast(const uint8_t* data, size_t size, int32_t format, int32_t align,
                         int32_t origin, RowsFor rowsFor, void* context, FastRows* rows);
