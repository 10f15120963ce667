// The core operations on small records, against plain models of their rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/velimage.h"

namespace {

// Builds small images and compares their step, size, header fields and pixel bytes with literal
// values or with a result worked out byte by byte in the test. Tests that change pixels first fill
// the block with a known pattern or constant, keep a copy or a simple model of it, run one
// operation and then compare. Row padding is part of many comparisons, so a write past the last
// pixel of a row shows up as well. The tests share no images: each image is made and disposed
// within the test that uses it.
struct GeometryCase {
    int32_t width, height, format, depth, align;
    int32_t widthStep, imageSize;
};

// Expected steps are the bytes of one row rounded up to a multiple of align, and sizes are step
// times height. Width 641 with three bytes per pixel needs 1923 bytes, so align 4 gives 1924, and
// 1924 * 480 = 923520. Five three-channel pixels need 30 bytes at 16 bits, rounded to 32, and
// exactly 60 at 32 bits. The VELIMAGE_DEPTH_1U row expects 0 for both.
TEST(Geometry, WidthStepAndSize) {
    const GeometryCase cases[] = {
        {3, 2, VELIMAGE_GRAY8, 8, 4, 4, 8},
        {5, 1, VELIMAGE_BGR24, 8, 4, 16, 16},
        {1, 1, VELIMAGE_BGR24, 8, 8, 8, 8},
        {10, 1, 1, 8, 3, 12, 12},  // any positive align, not only powers of two
        {640, 480, VELIMAGE_BGR24, 8, 4, 1920, 921600},
        {641, 480, VELIMAGE_BGR24, 8, 4, 1924, 923520},
        {5, 1, 3, VELIMAGE_DEPTH_16U, 4, 32, 32},
        {5, 1, 3, VELIMAGE_DEPTH_32F, 4, 60, 60},
        {5, 1, 3, VELIMAGE_DEPTH_8S, 4, 16, 16},
        {7, 3, 1, VELIMAGE_DEPTH_1U, 4, 0, 0},
    };
    for (const auto& c : cases) {
        VelImage* image = CreateVelImage(c.width, c.height, c.format, c.depth, 0, c.align, false);
        // An assertion rather than an expectation, because the next lines read through the
        // pointer.
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->widthStep, c.widthStep) << c.width << " " << c.format;
        EXPECT_EQ(image->imageSize, c.imageSize) << c.width << " " << c.format;
        // The last argument of CreateVelImage was false, so the geometry must be filled in while
        // no pixel block exists yet.
        EXPECT_EQ(image->imageData, nullptr);
        DisposeVelImage(image, VELIMAGE_ALL);
    }
}

TEST(Geometry, PlaneOrder) {
    VelImage* image = CreateVelImageHeader(3, 0, 8, "RGB", "BGR", VELIMAGE_DATA_ORDER_PLANE, 0,
                                           4, 5, 2, nullptr, nullptr);
    // With planes the step covers one channel only: 5 bytes rounded up to 8. The size then counts
    // the planes, 8 * 2 rows * 3 channels = 48.
    EXPECT_EQ(image->widthStep, 8);
    EXPECT_EQ(image->imageSize, 48);
    DisposeVelImage(image, VELIMAGE_ALL);
}

TEST(Geometry, Validity) {
    EXPECT_TRUE(VelImageGeometryValid(3, 8, 0, 4, 640, 480));
    EXPECT_FALSE(VelImageGeometryValid(3, 8, 0, 0, 640, 480));
    EXPECT_FALSE(VelImageGeometryValid(3, 8, 0, -4, 640, 480));
    EXPECT_FALSE(VelImageGeometryValid(-1, 8, 0, 4, 640, 480));
    EXPECT_FALSE(VelImageGeometryValid(3, 8, 0, 4, -1, 480));
    // 4 * 40000 = 160000 bytes per row, times 40000 rows is 6.4 billion, while int32_t ends at
    // 2147483647.
    EXPECT_FALSE(VelImageGeometryValid(4, 8, 0, 4, 40000, 40000));  // past int32
    // An empty image is valid geometry; only negative dimensions are refused.
    EXPECT_TRUE(VelImageGeometryValid(1, 8, 0, 4, 0, 0));
}

// A format is either a named constant or a bare channel count. Counts without a table entry, 2 and
// 5 here, are still accepted but leave both names as zero bytes.
TEST(Record, FormatTableAndChannelTable) {
    struct Row { int32_t format; int32_t channels; const char* model; const char* seq; };
    const Row rows[] = {
        {VELIMAGE_GRAY8, 1, "GRAY", "GRAY"}, {VELIMAGE_RGB24, 3, "RGB", "RGB"},
        {VELIMAGE_BGR24, 3, "RGB", "BGR"},   {VELIMAGE_RGBA32, 4, "RGB", "RGBA"},
        {VELIMAGE_BGRA32, 4, "RGB", "BGRA"}, {1, 1, "GRAY", "GRAY"},
        {2, 2, "", ""},                      {3, 3, "RGB", "BGR"},
        {4, 4, "RGB", "BGRA"},               {5, 5, "", ""},
    };
    for (const Row& r : rows) {
        VelImage* image = CreateVelImage(2, 2, r.format, 16, 0, 4, false);
        EXPECT_EQ(image->nChannels, r.channels);
        // Depth 16 is asked for in each row, yet the named formats, whose values lie above 0x8000,
        // force 8. A bare channel count keeps the requested depth.
        EXPECT_EQ(image->depth, r.format > 0x8000 ? 8 : 16);
        EXPECT_EQ(image->alphaChannel, 0);
        // The name fields are four bytes, zero padded, and "RGBA" fills them with no terminator.
        // Hence the bounded strnlen and a comparison of all four bytes instead of a string
        // compare.
        char model[4] = {}, seq[4] = {};
        std::memcpy(model, r.model, strnlen(r.model, 4));
        std::memcpy(seq, r.seq, strnlen(r.seq, 4));
        EXPECT_EQ(std::memcmp(image->colorModel, model, 4), 0) << r.format;
        EXPECT_EQ(std::memcmp(image->channelSeq, seq, 4), 0) << r.format;
        EXPECT_EQ(image->nSize, int32_t(sizeof(VelImage)));
        DisposeVelImage(image, VELIMAGE_ALL);
    }
}

TEST(Allocate, FillUsesLowByte) {
    VelImage* image = CreateVelImage(3, 3, VELIMAGE_BGR24, 8, 0, 1, false);  // 27 bytes
    // Only the low byte of the fill value counts, so 0x1AB must leave 0xAB everywhere.
    ASSERT_TRUE(AllocateVelImage(image, true, 0x1AB));
    EXPECT_EQ(image->imageDataOrigin, image->imageData);
    for (int i = 0; i < image->imageSize; ++i) EXPECT_EQ(uint8_t(image->imageData[i]), 0xAB);
    // Releasing the data alone keeps the header and its geometry, which is why the same record can
    // be allocated again below.
    DisposeVelImage(image, VELIMAGE_DATA);
    EXPECT_EQ(image->imageData, nullptr);
    EXPECT_EQ(image->imageDataOrigin, nullptr);
    DisposeVelImage(image, VELIMAGE_DATA);  // second time does nothing
    ASSERT_TRUE(AllocateVelImage(image, true, -1));
    // Index 26 is the last of the 27 bytes, so the fill must reach the very end; -1 has 0xFF as
    // its low byte.
    EXPECT_EQ(uint8_t(image->imageData[26]), 0xFF);
    DisposeVelImage(image, VELIMAGE_ALL);
    DisposeVelImage(nullptr, VELIMAGE_ALL);
}

TEST(NewAs, TakesGeometryNotNames) {
    VelImage* model = CreateVelImage(5, 3, VELIMAGE_RGB24, 8, VELIMAGE_ORIGIN_BL, 8, true);
    // Here 0 for format and depth and -1 for origin mean "take it from the model".
    VelImage* copy = NewVelImageAs(model, 0, 0, -1);
    EXPECT_EQ(copy->width, 5);
    EXPECT_EQ(copy->height, 3);
    EXPECT_EQ(copy->align, 8);
    EXPECT_EQ(copy->origin, VELIMAGE_ORIGIN_BL);
    // The model is RGB24, but only its channel count carries over. Three channels as a bare count
    // map to "BGR", so the copy does not inherit the byte order name.
    EXPECT_EQ(std::memcmp(copy->channelSeq, "BGR", 4), 0);
    // Origin 0 is a real value, not a request to inherit, so it replaces the model's bottom-left
    // origin. The depth of 16 gives way to the 8 that VELIMAGE_GRAY8 implies.
    VelImage* gray = NewVelImageAs(model, VELIMAGE_GRAY8, 16, 0);
    EXPECT_EQ(gray->nChannels, 1);
    EXPECT_EQ(gray->depth, 8);
    EXPECT_EQ(gray->origin, 0);
    DisposeVelImage(gray, VELIMAGE_ALL);
    DisposeVelImage(copy, VELIMAGE_ALL);
    DisposeVelImage(model, VELIMAGE_ALL);
}

// Fills every byte with a value that tells row and column apart.
void Pattern(VelImage* image) {
    // The cast keeps the low byte: 1, 8, 15 and so on, with byte 37 wrapping from 260 to 4. As 7
    // is odd, values repeat only after 256 bytes. Padding is filled too.
    for (int i = 0; i < image->imageSize; ++i) image->imageData[i] = char(i * 7 + 1);
}

TEST(Flip, MatchesRowModelForOddSizes) {
    // Height 0 has no rows to move and height 1 no partner row; odd heights have a middle row that
    // must stay in place.
    for (int32_t height : {0, 1, 2, 5, 6}) {
        for (int32_t align : {1, 3, 4}) {
            VelImage* image = CreateVelImage(7, height, 3, 8, 0, align, true);
            Pattern(image);
            std::vector<char> before(image->imageData, image->imageData + image->imageSize);
            FlipVelImage(image);
            // Whole steps are compared, so padding has to travel with its row: with align 4, 21
            // pixel bytes plus 3 of padding.
            for (int r = 0; r < height; ++r)
                EXPECT_EQ(std::memcmp(image->imageData + r * image->widthStep,
                                      before.data() + (height - 1 - r) * image->widthStep,
                                      size_t(image->widthStep)),
                          0);
            // Flipping twice must give back the starting bytes exactly.
            FlipVelImage(image);
            EXPECT_TRUE(std::equal(before.begin(), before.end(), image->imageData));
            DisposeVelImage(image, VELIMAGE_ALL);
        }
    }
}

// A row is 3001 * 3 = 9003 bytes, long enough that swapping it takes several pieces. Row 0 must
// end up holding old row 2, and the middle row must be unchanged.
TEST(Flip, WideRowsBeyondTheChunk) {
    VelImage* image = CreateVelImage(3001, 3, VELIMAGE_BGR24, 8, 0, 1, true);
    Pattern(image);
    std::vector<char> before(image->imageData, image->imageData + image->imageSize);
    FlipVelImage(image);
    EXPECT_EQ(std::memcmp(image->imageData, before.data() + 2 * image->widthStep,
                          size_t(image->widthStep)), 0);
    EXPECT_EQ(std::memcmp(image->imageData + image->widthStep, before.data() + image->widthStep,
                          size_t(image->widthStep)), 0);
    DisposeVelImage(image, VELIMAGE_ALL);
}

TEST(FlipCopy, IntoTallerDestinationKeepsTopRows) {
    VelImage* source = CreateVelImage(2, 2, VELIMAGE_GRAY8, 8, 0, 4, true);
    VelImage* dest = CreateVelImage(2, 3, VELIMAGE_GRAY8, 8, 0, 4, false);
    // The 9 marks bytes that the copy never wrote.
    AllocateVelImage(dest, true, 9);
    source->imageData[0] = 1;
    source->imageData[4] = 2;
    FlipCopyVelImage(source, dest);
    // Rows have a step of 4. Source row 0 lands in the last destination row, at byte 8, and source
    // row 1 just above it at byte 4, so the surplus row at the top keeps its fill.
    EXPECT_EQ(dest->imageData[0], 9);
    EXPECT_EQ(dest->imageData[4], 2);
    EXPECT_EQ(dest->imageData[8], 1);
    DisposeVelImage(source, VELIMAGE_ALL);
    DisposeVelImage(dest, VELIMAGE_ALL);
}

TEST(Swap, ExchangesFirstAndThirdByteOnly) {
    for (int32_t format : {VELIMAGE_BGR24, VELIMAGE_BGRA32}) {
        // Align 8 makes both steps 16, leaving 7 padding bytes after three BGR24 pixels and 4
        // after three BGRA32 pixels.
        VelImage* image = CreateVelImage(3, 2, format, 8, 0, 8, true);
        Pattern(image);
        std::vector<char> before(image->imageData, image->imageData + image->imageSize);
        SwapVelImageRB(image);
        const int c = image->nChannels;
        for (int y = 0; y < 2; ++y)
            for (int i = 0; i < image->widthStep; ++i) {
                const int x = i / c, b = i % c, at = y * image->widthStep;
                // For three channels, i = 3 is pixel 1, byte 0, and must come from i = 5. Bytes
                // with x of 3 or more are padding and, like the second and fourth byte of a pixel,
                // must stay where they were.
                const int from = x < 3 && b == 0 ? i + 2 : x < 3 && b == 2 ? i - 2 : i;
                EXPECT_EQ(image->imageData[at + i], before[size_t(at + from)]) << format << " " << i;
            }
        DisposeVelImage(image, VELIMAGE_ALL);
    }
}

TEST(GrayToRGB, WritesThreeBytesPerPixelAndNoMore) {
    VelImage* gray = CreateVelImage(3, 2, VELIMAGE_GRAY8, 8, 0, 4, true);
    VelImage* rgb = CreateVelImage(3, 2, VELIMAGE_BGR24, 8, 0, 8, false);
    AllocateVelImage(rgb, true, 0x55);
    Pattern(gray);
    GrayToRGBVelImage(gray, rgb);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x)
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(rgb->imageData[y * 16 + 3 * x + k], gray->imageData[y * 4 + x]);
        // Three pixels use 9 of the 16 bytes in a row; the other 7 must still hold the fill.
        for (int i = 9; i < 16; ++i) EXPECT_EQ(rgb->imageData[y * 16 + i], 0x55);
    }
    DisposeVelImage(gray, VELIMAGE_ALL);
    DisposeVelImage(rgb, VELIMAGE_ALL);
}

}  // namespace

namespace {

// The vector kernels against the plain per-pixel rule, over widths that reach
// their block sizes and leave every possible remainder.
TEST(Kernels, SwapAndGrayMatchThePlainRuleForEveryWidth) {
    for (int32_t width = 1; width <= 70; ++width) {
        for (int32_t format : {VELIMAGE_BGR24, VELIMAGE_BGRA32}) {
            VelImage* image = CreateVelImage(width, 3, format, 8, 0, 4, true);
            Pattern(image);
            // The model starts as a full copy, so any change to padding or to a fourth byte also
            // fails the comparison.
            std::vector<char> expect(image->imageData, image->imageData + image->imageSize);
            for (int32_t y = 0; y < 3; ++y)
                for (int32_t x = 0; x < width; ++x)
                    std::swap(expect[size_t(y * image->widthStep + x * image->nChannels)],
                              expect[size_t(y * image->widthStep + x * image->nChannels + 2)]);
            SwapVelImageRB(image);
            EXPECT_TRUE(std::equal(expect.begin(), expect.end(), image->imageData)) << width;
            DisposeVelImage(image, VELIMAGE_ALL);
        }
        VelImage* gray = CreateVelImage(width, 2, VELIMAGE_GRAY8, 8, 0, 4, true);
        VelImage* rgb = CreateVelImage(width, 2, VELIMAGE_BGR24, 8, 0, 4, false);
        AllocateVelImage(rgb, true, 0x5A);
        Pattern(gray);
        GrayToRGBVelImage(gray, rgb);
        // Destination byte i comes from gray pixel i / 3, so bytes 3 to 5 repeat pixel 1. From 3 *
        // width on, the row is padding and must still be 0x5A.
        for (int32_t y = 0; y < 2; ++y)
            for (int32_t i = 0; i < rgb->widthStep; ++i)
                EXPECT_EQ(rgb->imageData[y * rgb->widthStep + i],
                          i < 3 * width ? gray->imageData[y * gray->widthStep + i / 3] : 0x5A)
                    << width;
        DisposeVelImage(gray, VELIMAGE_ALL);
        DisposeVelImage(rgb, VELIMAGE_ALL);
    }
}

}  // namespace
