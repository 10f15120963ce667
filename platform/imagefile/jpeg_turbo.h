// The JPEG encoder for saves: libjpeg-turbo's TurboJPEG interface takes the
// image's rows where they lie (either row order, red or blue first, 1, 3 or
// 4 bytes a pixel) and gives the file's bytes in one buffer, with no bitmap
// or stream copy between. FreeImage's JPEG flags choose quality, chroma
// subsampling and progressive coding; flags this encoder cannot honour
// (optimised Huffman tables, no markers at all) are left to FreeImage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/imagefile/png_fast.h"

struct TurboBufferDeleter {
    void operator()(unsigned char* p) const;
};
using TurboBuffer = std::unique_ptr<unsigned char, TurboBufferDeleter>;

// True when EncodeJpegTurbo honours these FreeImage JPEG save flags.
bool JpegTurboTakes(int flags);

// The JPEG file of the rows (channels 1: grey, 3: colour, 4: colour and a
// byte that is ignored), in *file of *size bytes; false with the reason recorded when the
// library refuses or memory runs out. The rows are only read.
bool EncodeJpegTurbo(const PixelRows& rows, int flags, TurboBuffer* file, size_t* size);
