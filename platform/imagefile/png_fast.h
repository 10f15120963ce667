// The default PNG encoder: 8-bit RGB or RGBA, every row with the Sub filter,
// the whole picture deflated by libdeflate at level 1. FreeImage's PNG saver
// (libpng's adaptive filters over zlib) takes about twice as long for files a
// few per cent smaller; callers who want those pass FreeImage flags instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// The rows of one picture as they lie in memory.
struct PixelRows {
    const uint8_t* data;
    int width, height;
    int widthStep;     // bytes from one row to the next
    int channels;      // 3 or 4
    bool redFirst;     // byte 0 of a pixel is red (else blue)
    bool topFirst;     // the first row in memory is the top of the picture
};

// A file's bytes: size of them at data.
struct PngFile {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
};

// The PNG file's bytes, or false when the picture is too large for one IDAT
// chunk or memory runs out. The rows are only read.
bool EncodePngFast(const PixelRows& rows, PngFile* png);
