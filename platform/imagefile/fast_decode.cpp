// The direct JPEG and PNG decoders of fast_decode.h, over TurboJPEG and libdeflate.
#include "platform/imagefile/fast_decode.h"

#include <libdeflate.h>
#include <turbojpeg.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "core/failure.h"
#include "core/velimage.h"

namespace {

struct Decompressor {
    tjhandle handle = tjInitDecompress();
    ~Decompressor() {
        if (handle) tjDestroy(handle);
    }
};

// The record's widthStep for a 3-channel 8-bit picture; 0 when it does not fit.
int32_t WidthStep(int32_t width, int32_t height, int32_t align) {
    if (!VelImageGeometryValid(3, 8, VELIMAGE_DATA_ORDER_PIXEL, align, width, height)) return 0;
    const int64_t bytes = int64_t(width) * 3;
    return int32_t((bytes + align - 1) / align * align);
}

}  // namespace

FastResult DecodeJpegFast(const uint8_t* data, size_t size, int32_t format, int32_t align,
                          int32_t origin, RowsFor rowsFor, void* context, FastRows* rows) {
    static thread_local Decompressor decompressor;
    tjhandle tj = decompressor.handle;
    if (!tj || size > 0xFFFFFFFFu) return FastResult::kNotMine;
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    if (tjDecompressHeader3(tj, data, static_cast<unsigned long>(size), &width, &height,
                            &subsampling, &colourspace) != 0)
        return FastResult::kNotMine;
    // CMYK and YCCK go through FreeImage's own conversion.
    if (colourspace != TJCS_YCbCr && colourspace != TJCS_GRAY && colourspace != TJCS_RGB)
        return FastResult::kNotMine;
    const int32_t widthStep = WidthStep(width, height, align);
    if (width <= 0 || height <= 0 || widthStep == 0) return FastResult::kNotMine;
    const size_t bytes = size_t(widthStep) * size_t(height);
    uint8_t* out = rowsFor(context, bytes);
    if (!out) {
        vel::SetFailure(ENOMEM, "out of memory for a %d x %d image", width, height);
        return FastResult::kFailed;
    }
    const int flags = TJFLAG_ACCURATEDCT | (origin == VELIMAGE_ORIGIN_TL ? 0 : TJFLAG_BOTTOMUP);
    const int pixelFormat = format == VELIMAGE_RGB24 ? TJPF_RGB : TJPF_BGR;
    // A warning (damaged data, a file cut short) still decodes every row, as
    // FreeImage goes on past it; only an error is left to FreeImage.
    if (tjDecompress2(tj, data, static_cast<unsigned long>(size), out, width, widthStep, height,
                      pixelFormat, flags) != 0 &&
        tjGetErrorCode(tj) != TJERR_WARNING)
        return FastResult::kNotMine;
    const size_t used = size_t(width) * 3;
    if (used < size_t(widthStep))
        for (int y = 0; y < height; ++y) std::memset(out + size_t(y) * widthStep + used, 0, widthStep - used);
    rows->width = width;
    rows->height = height;
    rows->widthStep = widthStep;
    rows->data = out;
    return FastResult::kDone;
}

// ---- PNG ----

namespace {

uint32_t Be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

struct Inflater {
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    ~Inflater() {
        if (d) libdeflate_free_decompressor(d);
    }
};

// The Paeth predictor of the PNG format.
inline uint8_t Paeth(int a, int b, int c) {
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    return uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

#if defined(__SSE2__)
// Paeth for 3- and 4-byte pixels, one pixel at a time in 16-bit lanes: the
// pixels depend on each other along the row, their bytes do not.
void UnPaethSse2(uint8_t* row, const uint8_t* prior, size_t length, unsigned bpp) {
    const __m128i zero = _mm_setzero_si128();
    __m128i a = zero, c = zero;
    auto load = [bpp](const uint8_t* p) {
        uint32_t v = 0;
        std::memcpy(&v, p, bpp);
        return _mm_cvtsi32_si128(int(v));
    };
    for (size_t i = 0; i + bpp <= length; i += bpp) {
        const __m128i b = _mm_unpacklo_epi8(load(prior + i), zero);
        const __m128i x = _mm_unpacklo_epi8(load(row + i), zero);
        // pa = |b - c|, pb = |a - c|, pc = |a + b - 2c|
        const __m128i pa16 = _mm_sub_epi16(b, c), pb16 = _mm_sub_epi16(a, c);
        const __m128i pc16 = _mm_add_epi16(pa16, pb16);
        auto absolute = [](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); };
        const __m128i pa = absolute(pa16), pb = absolute(pb16), pc = absolute(pc16);
        // a when pa <= pb and pa <= pc, else b when pb <= pc, else c.
        const __m128i useC = _mm_cmplt_epi16(pc, _mm_min_epi16(pa, pb));
        const __m128i useB = _mm_cmplt_epi16(pb, pa);
        __m128i pred = _mm_or_si128(_mm_andnot_si128(useB, a), _mm_and_si128(useB, b));
        pred = _mm_or_si128(_mm_andnot_si128(useC, pred), _mm_and_si128(useC, c));
        const __m128i out = _mm_and_si128(_mm_add_epi16(x, pred), _mm_set1_epi16(0xFF));
        const uint32_t v = uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(out, zero)));
        std::memcpy(row + i, &v, bpp);
        a = out;
        c = b;
    }
}
#endif

// Undoes one row's filter in place; prior is the row above (zeros for the first).
bool Unfilter(uint8_t filter, uint8_t* row, const uint8_t* prior, size_t length, unsigned bpp) {
    switch (filter) {
    case 0:
        return true;
    case 1:
        for (size_t i = bpp; i < length; ++i) row[i] = uint8_t(row[i] + row[i - bpp]);
        return true;
    case 2:
        for (size_t i = 0; i < length; ++i) row[i] = uint8_t(row[i] + prior[i]);
        return true;
    case 3:
        for (size_t i = 0; i < bpp; ++i) row[i] = uint8_t(row[i] + (prior[i] >> 1));
        for (size_t i = bpp; i < length; ++i) row[i] = uint8_t(row[i] + ((row[i - bpp] + prior[i]) >> 1));
        return true;
    case 4:
#if defined(__SSE2__)
        if (bpp == 3 || bpp == 4) {
            UnPaethSse2(row, prior, length, bpp);
            return true;
        }
#endif
        for (size_t i = 0; i < bpp; ++i) row[i] = uint8_t(row[i] + Paeth(0, prior[i], 0));
        for (size_t i = bpp; i < length; ++i)
            row[i] = uint8_t(row[i] + Paeth(row[i - bpp], prior[i], prior[i - bpp]));
        return true;
    default:
        return false;
    }
}

// One unfiltered row of samples to 3-byte pixels: the first byte of each
// sample (the high byte of a 16-bit one), grey replicated, alpha dropped.
void ToPixels(const uint8_t* samples, int width, unsigned channels, unsigned sampleBytes,
              bool redFirst, uint8_t* out) {
    const unsigned step = channels * sampleBytes;
    if (channels <= 2) {
        for (int x = 0; x < width; ++x, samples += step, out += 3) out[0] = out[1] = out[2] = samples[0];
        return;
    }
    const unsigned r = redFirst ? 0 : 2, b = redFirst ? 2 : 0;
    for (int x = 0; x < width; ++x, samples += step, out += 3) {
        out[r] = samples[0];
        out[1] = samples[sampleBytes];
        out[b] = samples[2 * sampleBytes];
    }
}

}  // namespace

FastResult DecodePngFast(const uint8_t* data, size_t size, int32_t format, int32_t align,
                         int32_t origin, RowsFor rowsFor, void* context, FastRows* rows) {
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (size < 8 + 25 || std::memcmp(data, kSignature, 8) != 0) return FastResult::kNotMine;
    // The chunks: IHDR first, the IDATs in one run, IEND last, every CRC right.
    std::vector<std::pair<const uint8_t*, size_t>> idat;
    const uint8_t* ihdr = nullptr;
    bool ended = false, idatRunOver = false;
    for (size_t at = 8; !ended;) {
        if (size - at < 12) return FastResult::kNotMine;
        const size_t length = Be32(data + at);
        if (length > size - at - 12) return FastResult::kNotMine;
        const uint8_t* type = data + at + 4;
        const uint8_t* body = type + 4;
        if (libdeflate_crc32(0, type, length + 4) != Be32(body + length)) return FastResult::kNotMine;
        const bool first = at == 8;
        at += length + 12;
        if (first != (std::memcmp(type, "IHDR", 4) == 0)) return FastResult::kNotMine;
        if (first) {
            if (length != 13) return FastResult::kNotMine;
            ihdr = body;
        } else if (std::memcmp(type, "IDAT", 4) == 0) {
            if (idatRunOver) return FastResult::kNotMine;
            idat.emplace_back(body, length);
        } else {
            if (!idat.empty()) idatRunOver = true;
            if (std::memcmp(type, "IEND", 4) == 0)
                ended = true;
            else if (!(type[0] & 0x20) && std::memcmp(type, "PLTE", 4) != 0)
                return FastResult::kNotMine;  // a critical chunk of which we know nothing
        }
    }
    const uint32_t width = Be32(ihdr), height = Be32(ihdr + 4);
    const unsigned depth = ihdr[8], colour = ihdr[9];
    if (idat.empty() || (depth != 8 && depth != 16) || ihdr[10] != 0 || ihdr[11] != 0 || ihdr[12] != 0)
        return FastResult::kNotMine;  // also: interlaced
    unsigned channels;
    switch (colour) {
    case 0: channels = 1; break;
    case 2: channels = 3; break;
    case 4: channels = 2; break;
    case 6: channels = 4; break;
    default: return FastResult::kNotMine;  // palette
    }
    if (width == 0 || height == 0 || width > INT32_MAX || height > INT32_MAX) return FastResult::kNotMine;
    const int32_t widthStep = WidthStep(int32_t(width), int32_t(height), align);
    if (widthStep == 0) return FastResult::kNotMine;
    const unsigned sampleBytes = depth / 8;
    const unsigned bpp = channels * sampleBytes;
    const size_t rowBytes = size_t(width) * bpp;
    // Inflated rows are each a filter byte and the row.
    if (rowBytes + 1 > SIZE_MAX / height) return FastResult::kNotMine;
    const size_t inflatedSize = (rowBytes + 1) * height;
    // The deflate bound: no PNG can hold more than 1032 bytes a byte of its IDATs.
    size_t packed = 0;
    for (const auto& part : idat) packed += part.second;
    if (inflatedSize / 1032 > packed + 64) return FastResult::kNotMine;

    static thread_local Inflater inflater;
    static thread_local std::vector<uint8_t> inflated, joined;
    if (!inflater.d) return FastResult::kNotMine;
    const uint8_t* stream = idat[0].first;
    if (idat.size() > 1) {
        joined.clear();
        for (const auto& part : idat) joined.insert(joined.end(), part.first, part.first + part.second);
        stream = joined.data();
    }
    inflated.resize(inflatedSize);
    size_t got = 0;
    if (libdeflate_zlib_decompress(inflater.d, stream, packed, inflated.data(), inflatedSize, &got) !=
            LIBDEFLATE_SUCCESS ||
        got != inflatedSize)
        return FastResult::kNotMine;
    // A picture much smaller than its last one gives back the memory.
    if (joined.capacity() > (size_t(64) << 20)) std::vector<uint8_t>().swap(joined);

    const size_t bytes = size_t(widthStep) * height;
    uint8_t* out = rowsFor(context, bytes);
    if (!out) {
        vel::SetFailure(ENOMEM, "out of memory for a %u x %u image", width, height);
        return FastResult::kFailed;
    }
    const std::vector<uint8_t> zeros(rowBytes, 0);
    const uint8_t* prior = zeros.data();
    const bool redFirst = format == VELIMAGE_RGB24;
    const size_t used = size_t(width) * 3;
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* line = inflated.data() + size_t(y) * (rowBytes + 1);
        if (!Unfilter(line[0], line + 1, prior, rowBytes, bpp)) return FastResult::kNotMine;
        prior = line + 1;
        const uint32_t target = origin == VELIMAGE_ORIGIN_TL ? y : height - 1 - y;
        uint8_t* dest = out + size_t(target) * widthStep;
        ToPixels(line + 1, int(width), channels, sampleBytes, redFirst, dest);
        if (used < size_t(widthStep)) std::memset(dest + used, 0, widthStep - used);
    }
    if (inflated.capacity() > (size_t(64) << 20)) std::vector<uint8_t>().swap(inflated);
    rows->width = int32_t(width);
    rows->height = int32_t(height);
    rows->widthStep = widthStep;
    rows->data = out;
    return FastResult::kDone;
}
