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
// Each output byte reads only the source, so the loop carries nothing from one
// pixel to the next and the compiler can run it over many pixels at once.
void FilterRow(const PixelRows& rows, int y, uint8_t* out) {
    const int c = rows.channels;
    const int memoryRow = rows.topFirst ? y : rows.height - 1 - y;
    const uint8_t* src = rows.data + size_t(memoryRow) * size_t(rows.widthStep);
    const int r = rows.redFirst ? 0 : 2, b = 2 - r;
    *out++ = kFilterSub;
    if (rows.width <= 0) return;
    out[0] = src[r], out[1] = src[1], out[2] = src[b];
    if (c == 4) out[3] = src[3];
    const size_t n = size_t(rows.width) * size_t(c);
    if (c == 3) {
        for (size_t i = 3; i < n; i += 3) {
            out[i] = uint8_t(src[i + r] - src[i + r - 3]);
            out[i + 1] = uint8_t(src[i + 1] - src[i - 2]);
            out[i + 2] = uint8_t(src[i + b] - src[i + b - 3]);
        }
    } else {
        for (size_t i = 4; i < n; i += 4) {
            out[i] = uint8_t(src[i + r] - src[i + r - 4]);
            out[i + 1] = uint8_t(src[i + 1] - src[i - 3]);
            out[i + 2] = uint8_t(src[i + b] - src[i + b - 4]);
            out[i + 3] = uint8_t(src[i + 3] - src[i - 1]);
        }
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

    // Deflated into a buffer of its own, left uninitialised: only the bytes the
    // compressor writes are touched (a tenth of the bound for a video frame),
    // where a zero-filled vector of the bound would write all of it first.
    std::unique_ptr<uint8_t[]> deflated(new uint8_t[bound]);
    const size_t size =
        libdeflate_zlib_compress(compressor.get(), filtered.get(), filteredSize, deflated.get(), bound);
    if (size == 0) return false;

    file->assign(kSignature, kSignature + sizeof kSignature);
    file->reserve(sizeof kSignature + 25 + 12 + size + 12);
    AppendChunk(file, "IHDR", header, sizeof header);
    AppendChunk(file, "IDAT", deflated.get(), size);
    AppendChunk(file, "IEND", nullptr, 0);
    return true;
} catch (const std::bad_alloc&) {
    return false;
}
