// PNG by hand: signature, IHDR, one IDAT holding the zlib stream of the
// filtered rows, IEND. The Sub filter alone compresses photographs and video
// frames within a few per cent of libpng's adaptive choice, and costs one
// subtraction a byte.
#include "pixelfile/png_fast.h"

#include <libdeflate.h>

#include <cstring>
#include <limits>
#include <memory>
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

// Appends one chunk: length, type, data, CRC of type and data.
void AppendChunk(std::vector<uint8_t>* file, const char type[4], const uint8_t* data, size_t size) {
    const size_t start = file->size();
    file->resize(start + 12 + size);
    uint8_t* p = file->data() + start;
    PutBE32(p, uint32_t(size));
    std::memcpy(p + 4, type, 4);
    if (size) std::memcpy(p + 8, data, size);
    PutBE32(p + 8 + size, libdeflate_crc32(0, p + 4, 4 + size));
}

// Row y of the picture (top first), filtered: a filter byte, then each byte
// minus the byte one pixel to its left, in red, green, blue(, alpha) order.
void FilterRow(const PixelRows& rows, int y, uint8_t* out) {
    const int c = rows.channels;
    const int memoryRow = rows.topFirst ? y : rows.height - 1 - y;
    const uint8_t* src = rows.data + size_t(memoryRow) * size_t(rows.widthStep);
    const int r = rows.redFirst ? 0 : 2, b = 2 - r;
    *out++ = kFilterSub;
    uint8_t prev[4] = {0, 0, 0, 0};
    for (int x = 0; x < rows.width; ++x, src += c, out += c) {
        const uint8_t px[4] = {src[r], src[1], src[b], c == 4 ? src[3] : uint8_t(0)};
        for (int k = 0; k < c; ++k) out[k] = uint8_t(px[k] - prev[k]);
        std::memcpy(prev, px, 4);
    }
}

}  // namespace

bool EncodePngFast(const PixelRows& rows, std::vector<uint8_t>* file) try {
    const size_t rowBytes = 1 + size_t(rows.width) * size_t(rows.channels);
    const size_t filteredSize = rowBytes * size_t(rows.height);
    std::unique_ptr<uint8_t[]> filtered(new uint8_t[filteredSize]);
    for (int y = 0; y < rows.height; ++y) FilterRow(rows, y, filtered.get() + size_t(y) * rowBytes);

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

    file->assign(kSignature, kSignature + sizeof kSignature);
    file->reserve(sizeof kSignature + 25 + 12 + bound + 12);
    AppendChunk(file, "IHDR", header, sizeof header);
    // IDAT: compress straight into the file, then fill in length and CRC.
    const size_t idat = file->size();
    file->resize(idat + 8 + bound);
    const size_t size = libdeflate_zlib_compress(compressor.get(), filtered.get(), filteredSize,
                                                 file->data() + idat + 8, bound);
    if (size == 0) return false;
    file->resize(idat + 8 + size + 4);
    uint8_t* p = file->data() + idat;
    PutBE32(p, uint32_t(size));
    std::memcpy(p + 4, "IDAT", 4);
    PutBE32(p + 8 + size, libdeflate_crc32(0, p + 4, 4 + size));
    AppendChunk(file, "IEND", nullptr, 0);
    return true;
} catch (const std::bad_alloc&) {
    return false;
}
