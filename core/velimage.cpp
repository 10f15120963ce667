// The core operations on VelImage records. They check nothing: the Python layer
// and the readers and writers pass sound records (see velimage.h).
#include "core/velimage.h"
#include "core/pixel_format.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

static_assert(sizeof(VelImageROI) == 20, "ROI record is five int32");
// The test on sizeof(void*) lets the check pass for other pointer widths, where the pointers move
// the later fields. The fields before roi lie at the same offsets either way, so they are asserted
// without it.
static_assert(sizeof(void*) != 8 || sizeof(VelImage) == 144, "IplImage layout, 8-byte pointers");
static_assert(offsetof(VelImage, colorModel) == 20, "IplImage layout");
static_assert(offsetof(VelImage, channelSeq) == 24, "IplImage layout");
static_assert(offsetof(VelImage, height) == 44, "IplImage layout");
static_assert(sizeof(void*) != 8 || offsetof(VelImage, roi) == 48, "IplImage layout");
static_assert(sizeof(void*) != 8 || offsetof(VelImage, imageSize) == 80, "IplImage layout");
// The int32 imageSize ends at byte 84, so natural alignment leaves four padding bytes before this
// pointer.
static_assert(sizeof(void*) != 8 || offsetof(VelImage, imageData) == 88, "IplImage layout");
static_assert(sizeof(void*) != 8 || offsetof(VelImage, widthStep) == 96, "IplImage layout");
static_assert(sizeof(void*) != 8 || offsetof(VelImage, BorderMode) == 100, "IplImage layout");
static_assert(sizeof(void*) != 8 || offsetof(VelImage, imageDataOrigin) == 136, "IplImage layout");

namespace {

// Copies at most four bytes of name and zero-fills the rest of the field.
void SetName(char field[4], const char* name) {
    std::memset(field, 0, 4);
    // A four-letter name such as "GRAY" fills the field and leaves no terminator, so code that
    // reads it must stop after 4 bytes. A null name leaves the field all zero.
    if (name) std::memcpy(field, name, strnlen(name, 4));
}

// Row bytes and total bytes in 64 bits, so callers can tell an overflow.
void Geometry(int32_t nChannels, int32_t depth, int32_t dataOrder, int32_t align,
              int32_t width, int32_t height, int64_t* widthStep, int64_t* imageSize) {
    // The mask drops the sign bit, so VELIMAGE_DEPTH_16S counts as 16 bits, 2 bytes, like the
    // unsigned depth.
    const int64_t bytesPerChannel = (depth & VELIMAGE_DEPTH_MASK) / 8;
    int64_t rowBytes = int64_t(width) * bytesPerChannel;
    // In plane order a row holds one channel only, and the channel count multiplies the total size
    // below instead.
    if (dataOrder == VELIMAGE_DATA_ORDER_PIXEL) rowBytes *= nChannels;
    // Working by remainder allows an align that is not a power of two; align must not be 0. For
    // example, width 5 with 3 channels of 8 bits is 15 bytes; with align 4 the remainder is 3, so
    // 1 is added and the row takes 16 bytes. Two such rows make an imageSize of 32.
    if (rowBytes % align != 0) rowBytes += align - rowBytes % align;
    *widthStep = rowBytes;
    *imageSize = rowBytes * height * (dataOrder == VELIMAGE_DATA_ORDER_PIXEL ? 1 : nChannels);
}

}  // namespace

void UpdateVelImageSize(VelImage* image) {
    int64_t widthStep, imageSize;
    Geometry(image->nChannels, image->depth, image->dataOrder, image->align, image->width,
             image->height, &widthStep, &imageSize);
    // The casts keep only 32 bits and report nothing, so sizes from outside have to pass
    // VelImageGeometryValid first.
    image->widthStep = int32_t(widthStep);
    image->imageSize = int32_t(imageSize);
}

bool VelImageGeometryValid(int32_t nChannels, int32_t depth, int32_t dataOrder, int32_t align,
                           int32_t width, int32_t height) {
    // This must come before Geometry, which divides by align.
    if (align <= 0 || nChannels < 0 || width < 0 || height < 0) return false;
    int64_t widthStep, imageSize;
    Geometry(nChannels, depth, dataOrder, align, width, height, &widthStep, &imageSize);
    // The row is tested on its own because a height of 0 makes imageSize 0 however large widthStep
    // is.
    return widthStep <= INT32_MAX && imageSize <= INT32_MAX;
}

VelImage* CreateVelImageHeader(int32_t nChannels, int32_t alphaChannel, int32_t depth,
                               const char* colorModel, const char* channelSeq,
                               int32_t dataOrder, int32_t origin, int32_t align,
                               int32_t width, int32_t height, VelImageROI* roi,
                               void* imageId) {
    // calloc leaves maskROI, tileInfo, the pixel pointers and the borders zero.
    auto* image = static_cast<VelImage*>(std::calloc(1, sizeof(VelImage)));
    if (!image) return nullptr;
    image->nSize = int32_t(sizeof(VelImage));
    image->nChannels = nChannels;
    image->alphaChannel = alphaChannel;
    image->depth = depth;
    SetName(image->colorModel, colorModel);
    SetName(image->channelSeq, channelSeq);
    image->dataOrder = dataOrder;
    image->origin = origin;
    image->align = align;
    image->width = width;
    image->height = height;
    image->roi = roi;
    image->imageId = imageId;
    // Has to follow the assignments above, as it reads the channel count, depth, order, align and
    // size back from the record.
    UpdateVelImageSize(image);
    return image;
}

bool AllocateVelImage(VelImage* image, bool fill, int32_t value) {
    // At least one byte, so an empty image still gets a block of its own.
    const size_t size = image->imageSize > 0 ? size_t(image->imageSize) : 1;
    // Only the low 8 bits count, so a value of 256 is a zero fill too and takes the calloc path,
    // which needs no memset afterwards.
    char* block = static_cast<char*>(fill && (value & 0xFF) == 0 ? std::calloc(1, size)
                                                                 : std::malloc(size));
    // Both pointers are set before the null check, so a failed allocation leaves them null instead
    // of holding earlier values.
    image->imageData = block;
    image->imageDataOrigin = block;
    if (!block) return false;
    if (fill && (value & 0xFF) != 0) std::memset(block, value & 0xFF, size);
    return true;
}

void DisposeVelImage(VelImage* image, int32_t flags) {
    if (!image) return;
    // It is imageData that is freed, whatever imageDataOrigin says, so it must still point at the
    // start of a malloc block when VELIMAGE_DATA is given.
    if ((flags & VELIMAGE_DATA) && image->imageData) {
        std::free(image->imageData);
        image->imageData = nullptr;
        image->imageDataOrigin = nullptr;
    }
    if ((flags & VELIMAGE_ROI) && image->roi) {
        std::free(image->roi);
        image->roi = nullptr;
    }
    // The record goes last because the steps above still read it; after this the caller's pointer
    // is dangling.
    if (flags & VELIMAGE_HEADER) std::free(image);
}

// The results point to constant text in the table or to a literal "", so the caller must not free
// them.
void ChannelsToColorModel(int32_t channels, const char** colorModel, const char** channelSeq) {
    const vel::PixelFormatInfo* row = vel::PixelFormatOfChannels(channels);
    *colorModel = row ? row->colorModel : "";
    *channelSeq = row ? row->channelSeq : "";
}

VelImage* CreateVelImage(int32_t width, int32_t height, int32_t format, int32_t depth,
                         int32_t origin, int32_t align, bool allocate) {
    int32_t nChannels = format;
    const char* colorModel;
    const char* channelSeq;
    // The codes start at 0x8001, far above an ordinary channel count, so one argument can carry
    // either. A known code overrides the depth argument: VELIMAGE_BGR24 with depth 16 still gives
    // 3 channels of 8 bits.
    if (const vel::PixelFormatInfo* row = vel::FindPixelFormat(format)) {
        nChannels = row->channels;
        depth = VELIMAGE_DEPTH_8U;
        colorModel = row->colorModel;
        channelSeq = row->channelSeq;
    } else {
        // Here nChannels keeps the count as given and depth is the caller's. A count of 2 still
        // makes an image, with empty names.
        ChannelsToColorModel(format, &colorModel, &channelSeq);
    }
    VelImage* image =
        CreateVelImageHeader(nChannels, 0, depth, colorModel, channelSeq,
                             VELIMAGE_DATA_ORDER_PIXEL, origin, align, width, height, nullptr,
                             nullptr);
    // The header is released here, so a failure leaks nothing. VELIMAGE_ALL fits because imageData
    // and roi are both null at this point.
    if (image && allocate && !AllocateVelImage(image, true, 0)) {
        DisposeVelImage(image, VELIMAGE_ALL);
        return nullptr;
    }
    return image;
}

VelImage* NewVelImageAs(const VelImage* model, int32_t channels, int32_t depth, int32_t origin) {
    // The model hands on its channel count, not its channelSeq, so a three-channel "RGB" model
    // gives a "BGR" image. Pass a format code as channels to choose the order; the depth is then 8
    // whatever was asked.
    if (channels == 0) channels = model->nChannels;
    if (depth == 0) depth = model->depth;
    if (origin == -1) origin = model->origin;
    return CreateVelImage(model->width, model->height, channels, depth, origin, model->align,
                          true);
}

// Exchanges n bytes of two rows, 64 at a time, then the 0 to 63 left over.
static void SwapBytes(char* a, char* b, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 64 <= n; i += 64) {
        auto* va = reinterpret_cast<__m128i*>(a + i);
        auto* vb = reinterpret_cast<__m128i*>(b + i);
        // All eight loads come before the first store, otherwise the bytes of one row would be
        // overwritten before they reached the other. The unaligned forms are needed because a row
        // may start at any address.
        const __m128i a0 = _mm_loadu_si128(va), a1 = _mm_loadu_si128(va + 1),
                      a2 = _mm_loadu_si128(va + 2), a3 = _mm_loadu_si128(va + 3);
        const __m128i b0 = _mm_loadu_si128(vb), b1 = _mm_loadu_si128(vb + 1),
                      b2 = _mm_loadu_si128(vb + 2), b3 = _mm_loadu_si128(vb + 3);
        _mm_storeu_si128(va, b0), _mm_storeu_si128(va + 1, b1);
        _mm_storeu_si128(va + 2, b2), _mm_storeu_si128(va + 3, b3);
        _mm_storeu_si128(vb, a0), _mm_storeu_si128(vb + 1, a1);
        _mm_storeu_si128(vb + 2, a2), _mm_storeu_si128(vb + 3, a3);
    }
#endif
    // Goes on from where the blocks stopped: for 200 bytes they cover 192 and this swaps the last
    // 8. Without SSE2 it does the whole row.
    for (; i < n; ++i) std::swap(a[i], b[i]);
}

void FlipVelImage(VelImage* image) {
    const size_t step = size_t(image->widthStep);
    char* top = image->imageData;
    // The guard keeps height 0 from turning -1 into a huge unsigned offset.
    char* bottom = image->imageData + step * size_t(image->height > 0 ? image->height - 1 : 0);
    // Half the height is enough, as each step settles two rows: with 5 rows, 0 and 4 change
    // places, then 1 and 3, and row 2 stays. Whole steps are swapped, so padding moves with its
    // row.
    for (int32_t k = 0; k < image->height / 2; ++k, top += step, bottom -= step)
        SwapBytes(top, bottom, step);
}

// Each image is walked by its own widthStep, but the source's step is the number of bytes copied.
// The pixel blocks must not overlap, since memcpy is used. In a taller destination the rows land
// at the end: 3 rows into 5 fill rows 4, 3 and 2.
void FlipCopyVelImage(const VelImage* source, VelImage* destination) {
    const size_t step = size_t(source->widthStep);
    for (int32_t i = 0; i < source->height; ++i)
        std::memcpy(destination->imageData +
                        size_t(destination->height - 1 - i) * size_t(destination->widthStep),
                    source->imageData + size_t(i) * step, step);
}

// Per-row pixel kernels. The SSSE3 forms shuffle 16 bytes at a time and leave
// the last pixels of a row to the plain loop, so they never touch bytes past
// the row's pixels; they are chosen once, by what the processor offers.
namespace {

// Byte 1, and byte 3 of a four-channel pixel, stay as they are. The vector kernels also call this
// for their leftover pixels, where width may be 0.
void SwapRowPlain(unsigned char* p, int32_t width, int32_t channels) {
    for (int32_t x = 0; x < width; ++x, p += channels) {
        const unsigned char b = p[0];
        p[0] = p[2];
        p[2] = b;
    }
}

void GrayRowPlain(const unsigned char* s, unsigned char* d, int32_t width) {
    for (int32_t x = 0; x < width; ++x, d += 3) d[0] = d[1] = d[2] = s[x];
}

#if defined(__x86_64__) || defined(__i386__)
#define VEL_HAVE_SSSE3 1

// The target attribute allows SSSE3 instructions in this function alone, so it may be called only
// after HaveSsse3() has said yes.
__attribute__((target("ssse3"))) void SwapRow3Ssse3(unsigned char* p, int32_t width) {
    // Sixteen pixels in three blocks a, b, c per step; pixels 5 and 10 straddle
    // the blocks, so each output block also takes one byte from its neighbour.
    const __m128i aa = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, -128);
    // A negative index makes the shuffle write 0, so the partial results can be joined with OR.
    // Pixel 5 is byte 15 of a and bytes 0 and 1 of b: this mask brings b's byte 1 to a's end, and
    // ba takes a's byte 15 the other way. Pixel 10 is handled alike by bc and cb.
    const __m128i ab = _mm_setr_epi8(-128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, 1);
    const __m128i ba = _mm_setr_epi8(-128, 15, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128);
    const __m128i bb = _mm_setr_epi8(0, -128, 4, 3, 2, 7, 6, 5, 10, 9, 8, 13, 12, 11, -128, 15);
    const __m128i bc = _mm_setr_epi8(-128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, 0, -128);
    const __m128i cb = _mm_setr_epi8(14, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128, -128);
    const __m128i cc = _mm_setr_epi8(-128, 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13);
    int32_t x = 0;
    for (; x + 16 <= width; x += 16, p += 48) {
        auto* v = reinterpret_cast<__m128i*>(p);
        // All three blocks are read before any is stored, because the later outputs need original
        // bytes of their neighbours.
        const __m128i a = _mm_loadu_si128(v), b = _mm_loadu_si128(v + 1), c = _mm_loadu_si128(v + 2);
        _mm_storeu_si128(v, _mm_or_si128(_mm_shuffle_epi8(a, aa), _mm_shuffle_epi8(b, ab)));
        _mm_storeu_si128(v + 1, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, ba), _mm_shuffle_epi8(b, bb)),
                                             _mm_shuffle_epi8(c, bc)));
        _mm_storeu_si128(v + 2, _mm_or_si128(_mm_shuffle_epi8(b, cb), _mm_shuffle_epi8(c, cc)));
    }
    // p already stands at the first pixel not done; 0 to 15 remain. A width of 35 takes two steps
    // for 32 pixels and leaves 3.
    SwapRowPlain(p, width - x, 3);
}

__attribute__((target("ssse3"))) void SwapRow4Ssse3(unsigned char* p, int32_t width) {
    // Swaps bytes 0 and 2 in each group of four and keeps bytes 1 and 3, so alpha stays in place.
    const __m128i mask = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    int32_t x = 0;
    for (; x + 4 <= width; x += 4, p += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                         _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<__m128i*>(p)), mask));
    SwapRowPlain(p, width - x, 4);
}

__attribute__((target("ssse3"))) void GrayRowSsse3(const unsigned char* s, unsigned char* d,
                                                   int32_t width) {
    // Together the masks name each of the 16 source bytes three times. Bytes 5 and 10 are split
    // between outputs: 5 goes once into the first and twice into the second, 10 twice into the
    // second and once into the third.
    const __m128i m0 = _mm_setr_epi8(0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5);
    const __m128i m1 = _mm_setr_epi8(5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10);
    const __m128i m2 = _mm_setr_epi8(10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15);
    int32_t x = 0;
    for (; x + 16 <= width; x += 16, s += 16, d += 48) {
        const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_shuffle_epi8(g, m0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16), _mm_shuffle_epi8(g, m1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 32), _mm_shuffle_epi8(g, m2));
    }
    GrayRowPlain(s, d, width - x);
}

bool HaveSsse3() {
    // A function-local static is initialised once, even with several threads, so later rows only
    // read the stored answer.
    static const bool have = __builtin_cpu_supports("ssse3");
    return have;
}
#endif

void SwapRow(unsigned char* p, int32_t width, int32_t channels) {
#ifdef VEL_HAVE_SSSE3
    if (channels == 3 && HaveSsse3()) return SwapRow3Ssse3(p, width);
    if (channels == 4 && HaveSsse3()) return SwapRow4Ssse3(p, width);
#endif
    // Reached on other processors, without SSSE3, or for channel counts that have no vector
    // kernel.
    SwapRowPlain(p, width, channels);
}

void GrayRow(const unsigned char* s, unsigned char* d, int32_t width) {
#ifdef VEL_HAVE_SSSE3
    if (HaveSsse3()) return GrayRowSsse3(s, d, width);
#endif
    GrayRowPlain(s, d, width);
}

}  // namespace

// Only width pixels of each row are passed on, so padding is untouched. channelSeq is not changed
// either; a caller that relies on it must update it.
void SwapVelImageRB(VelImage* image) {
    for (int32_t y = 0; y < image->height; ++y)
        SwapRow(reinterpret_cast<unsigned char*>(image->imageData) + size_t(y) * size_t(image->widthStep),
                image->width, image->nChannels);
}

// The two row steps differ, so each side uses its own: at width 5 and align 4 the source row takes
// 8 bytes and the destination row 16. The destination needs at least the source's height and three
// bytes per source pixel in each row.
void GrayToRGBVelImage(const VelImage* source, VelImage* destination) {
    for (int32_t y = 0; y < source->height; ++y)
        GrayRow(reinterpret_cast<const unsigned char*>(source->imageData) + size_t(y) * size_t(source->widthStep),
                reinterpret_cast<unsigned char*>(destination->imageData) +
                    size_t(y) * size_t(destination->widthStep),
                source->width);
}
