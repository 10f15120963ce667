// PNG by hand: signature, IHDR, one IDAT holding the zlib stream of the
// filtered rows, IEND. The Sub filter alone compresses photographs and video
// frames within a few per cent of libpng's adaptive choice, and costs one
// subtraction a byte.
//
// Fresh memory costs as much as the compression: the kernel clears every
// page on its first touch. So the file's buffer is not cleared first (the
// compressor writes what is used of it), and the filter writes each row once.
#include "platform/imagefile/png_fast.h"

#include <libdeflate.h>

#include <cstring>
#include <limits>
#include <new>

namespace {

constexpr int kLevel = 1;
constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr uint8_t kFilterSub = 1;

struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

void PutBE32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}

// One chunk at p: length, type, data (size bytes, already at p + 8 when data
// is null), CRC of type and data. The bytes after it.
uint8_t* PutChunk(uint8_t* p, const char type[4], const uint8_t* data, size_t size) {
    PutBE32(p, uint32_t(size));
    std::memcpy(p + 4, type, 4);
    if (data && size) std::memcpy(p + 8, data, size);
    PutBE32(p + 8 + size, libdeflate_crc32(0, p + 4, 4 + size));
    return p + 12 + size;
}

// One row's pixels filtered: each byte minus the byte one pixel to its left,
// in red, green, blue(, alpha) order. C bytes a pixel; Swap: the source
// holds blue first. Each output byte reads only the source, so the loop
// carries nothing from one pixel to the next and the compiler can run it over
// many pixels at once.
template <int C, bool Swap>
void FilterPixels(const uint8_t* src, int width, uint8_t* out) {
    constexpr int r = Swap ? 2 : 0, b = Swap ? 0 : 2;
    if (width <= 0) return;
    out[0] = src[r], out[1] = src[1], out[2] = src[b];
    if (C == 4) out[3] = src[3];
    const size_t n = size_t(width) * C;
    for (size_t i = C; i < n; i += C) {
        out[i] = uint8_t(src[i + r] - src[i + r - C]);
        out[i + 1] = uint8_t(src[i + 1] - src[i + 1 - C]);
        out[i + 2] = uint8_t(src[i + b] - src[i + b - C]);
        if (C == 4) out[i + 3] = uint8_t(src[i + 3] - src[i + 3 - C]);
    }
}

using FilterFn = void (*)(const uint8_t*, int, uint8_t*);

FilterFn FilterFor(int channels, bool redFirst) {
    if (channels == 4) return redFirst ? FilterPixels<4, false> : FilterPixels<4, true>;
    return redFirst ? FilterPixels<3, false> : FilterPixels<3, true>;
}

}  // namespace

bool EncodePngFast(const PixelRows& rows, PngFile* png) try {
    const size_t rowBytes = 1 + size_t(rows.width) * size_t(rows.channels);
    const size_t filteredSize = rowBytes * size_t(rows.height);
    std::unique_ptr<uint8_t[]> filtered(new uint8_t[filteredSize]);
    const FilterFn filter = FilterFor(rows.channels, rows.redFirst);
    for (int y = 0; y < rows.height; ++y) {
        const int memoryRow = rows.topFirst ? y : rows.height - 1 - y;
        uint8_t* out = filtered.get() + size_t(y) * rowBytes;
        *out = kFilterSub;
        filter(rows.data + size_t(memoryRow) * size_t(rows.widthStep), rows.width, out + 1);
    }

    std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
        libdeflate_alloc_compressor(kLevel));
    if (!compressor) return false;
    const size_t bound = libdeflate_zlib_compress_bound(compressor.get(), filteredSize);
    if (bound > size_t(std::numeric_limits<int32_t>::max())) return false;  // one IDAT holds 2^31 - 1

    uint8_t header[13];
    PutBE32(header, uint32_t(rows.width));
    PutBE32(header + 4, uint32_t(rows.height));
    header[8] = 8;                              // bits per sample
    header[9] = rows.channels == 4 ? 6 : 2;     // colour type: RGBA or RGB
    header[10] = header[11] = header[12] = 0;   // deflate, adaptive filtering, no interlace

    // Signature, IHDR (25 bytes), IDAT (12 + its data), IEND (12).
    const size_t most = sizeof kSignature + 25 + 12 + bound + 12;
    png->data.reset(new uint8_t[most]);
    uint8_t* p = png->data.get();
    std::memcpy(p, kSignature, sizeof kSignature);
    p = PutChunk(p + sizeof kSignature, "IHDR", header, sizeof header);
    // IDAT: compressed straight into place, then length and CRC around it.
    const size_t size = libdeflate_zlib_compress(compressor.get(), filtered.get(), filteredSize, p + 8, bound);
    if (size == 0) return false;
    p = PutChunk(p, "IDAT", nullptr, size);
    p = PutChunk(p, "IEND", nullptr, 0);
    png->size = size_t(p - png->data.get());
    return true;
} catch (const std::bad_alloc&) {
    return false;
}
