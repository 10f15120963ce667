// The pixel work of the drawing calls against a naive model, on memory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/gdi/dib_pixels.h"
#include "platform/gdi/gdi.h"
#include "platform/dib.h"

namespace {

// Checks the in-memory DIB drawing code by recomputing each expected pixel the slow, obvious way.
// A Dib supplies random source pixels and its own decoder; the drawing call writes into a Target,
// whose decoder turns the output bytes back into an Rgb for Near to compare. Both decoders count
// rows from the top of the picture, so a wrong row order or channel order shows up as a colour
// mismatch. Targets also carry spare bytes at the end, which the tests inspect after drawing.
struct Rgb {
    int r, g, b;
};

// A DIB of random pixels held bottom-up or top-down, with a colour table.
struct Dib {
    int width, height, bitCount;
    int stride;
    std::vector<uint8_t> bits;
    RGBQUAD colors[256];

    Dib(int w, int h, int bc, unsigned seed) : width(w), height(h), bitCount(bc) {
        stride = int(DibStride(w, bc));
        bits.resize(size_t(stride) * h);
        // A fixed seed per test repeats the same pixels on each run with the same C library.
        srand(seed);
        // Row padding is filled with random bytes too, so code that wrongly reads it yields odd
        // colours rather than zeros.
        for (auto& b : bits) b = uint8_t(rand());
        for (auto& c : colors) c = RGBQUAD{uint8_t(rand()), uint8_t(rand()), uint8_t(rand()), 0};
    }
    // Memory row of picture row y (0 = top).
    int MemoryRow(int y, bool topDown) const { return topDown ? y : height - 1 - y; }
    Rgb At(int x, int y, bool topDown) const {
        const uint8_t* p = bits.data() + size_t(MemoryRow(y, topDown)) * stride + x * bitCount / 8;
        switch (bitCount) {
            case 8: return {colors[p[0]].rgbRed, colors[p[0]].rgbGreen, colors[p[0]].rgbBlue};
            // Little-endian 5-5-5. The top bit is random here and the masks drop it, so the
            // drawing code has to ignore it as well.
            case 16: {
                int v = p[0] | p[1] << 8;
                // Widens 5 bits to 8 by repeating the high bits at the bottom, so the ends of the
                // range map exactly: 0 gives 0, 16 gives 132, 31 gives 255.
                auto e = [](int c) { return c << 3 | c >> 2; };
                return {e(v >> 10 & 31), e(v >> 5 & 31), e(v & 31)};
            }
            default: return {p[2], p[1], p[0]};
        }
    }
    // Describes the picture from its top row down. Bottom-up, that row is the last in memory and
    // the stride is negative: with 5 rows of 24 bytes, top is at offset 96 and the stride is -24.
    // The block points into bits, so this Dib must outlive it.
    gdi::DibBlock Block(bool topDown) const {
        const uint8_t* top = bits.data() + size_t(MemoryRow(0, topDown)) * stride;
        return {top, topDown ? stride : -stride, width, height, bitCount, colors};
    }
};

struct Target {
    int width, height;
    AVPixelFormat format;
    int bytes;
    std::vector<uint8_t> data;
    Target(int w, int h, AVPixelFormat f) : width(w), height(h), format(f) {
        bytes = gdi::FormatBytes(f);
        data.assign(size_t(w) * h * bytes + 7, 0xEE);  // a tail to catch overruns
    }
    // Rows are packed without padding, so a 5 pixel wide BGR24 row takes 15 bytes and the next
    // starts at an odd address.
    gdi::PixelBlock Block() { return {data.data(), width * bytes, width, height, format}; }
    Rgb At(int x, int y) const {
        const uint8_t* p = data.data() + (size_t(y) * width + x) * bytes;
        switch (format) {
            case AV_PIX_FMT_BGR0: case AV_PIX_FMT_BGR24: return {p[2], p[1], p[0]};
            case AV_PIX_FMT_RGB0: case AV_PIX_FMT_RGB24: return {p[0], p[1], p[2]};
            case AV_PIX_FMT_0RGB: return {p[1], p[2], p[3]};
            case AV_PIX_FMT_RGB565LE: {
                // The low bits are left at zero instead of being filled in, so white reads back as
                // (248, 252, 248); Tolerance allows for this loss.
                int v = p[0] | p[1] << 8;
                return {(v >> 11) << 3, (v >> 5 & 63) << 2, (v & 31) << 3};
            }
            default: return {-1, -1, -1};
        }
    }
    // Starts at the first byte after the last row: for a 4 x 3 BGR24 target that is byte 36, and
    // the check runs through byte 42.
    bool TailIntact() const {
        for (size_t i = size_t(width) * height * bytes; i < data.size(); ++i)
            if (data[i] != 0xEE) return false;
        return true;
    }
};

int Tolerance(AVPixelFormat f) { return f == AV_PIX_FMT_RGB565LE ? 8 : 0; }

::testing::AssertionResult Near(Rgb got, Rgb want, int tol) {
    if (std::abs(got.r - want.r) <= tol && std::abs(got.g - want.g) <= tol &&
        std::abs(got.b - want.b) <= tol)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got (" << got.r << "," << got.g << "," << got.b
                                         << ") want (" << want.r << "," << want.g << ","
                                         << want.b << ")";
}

// Nearest source pixel of destination pixel i of n, for a source of m pixels.
int Nearest(int i, int n, int m) { return int((int64_t(i) * 2 + 1) * m / (int64_t(n) * 2)); }

}  // namespace

// The first two rows differ only in the second field, and setting it reverses the bytes of the
// result, from BGR0 to 0RGB. Layouts with no masks or with 10-bit channels must give
// AV_PIX_FMT_NONE.
TEST(LayoutFormat, KnownVisualsAndOthers) {
    struct Row {
        gdi::PixelLayout layout;
        AVPixelFormat want;
    } rows[] = {
        {{32, false, 0xFF0000, 0xFF00, 0xFF}, AV_PIX_FMT_BGR0},
        {{32, true, 0xFF0000, 0xFF00, 0xFF}, AV_PIX_FMT_0RGB},
        {{24, false, 0xFF0000, 0xFF00, 0xFF}, AV_PIX_FMT_BGR24},
        {{16, false, 0xF800, 0x7E0, 0x1F}, AV_PIX_FMT_RGB565LE},
        {{16, false, 0x7C00, 0x3E0, 0x1F}, AV_PIX_FMT_RGB555LE},
        {{8, false, 0, 0, 0}, AV_PIX_FMT_NONE},
        {{32, false, 0x3FF00000, 0xFFC00, 0x3FF}, AV_PIX_FMT_NONE},
    };
    for (const Row& row : rows) EXPECT_EQ(gdi::LayoutFormat(row.layout), row.want);
}

// Every DIB format, both row orders, every destination layout: a window of the
// picture converted one to one shows the model's colours, upright.
TEST(DrawDibBlock, OneToOneEveryFormat) {
    const AVPixelFormat targets[] = {AV_PIX_FMT_BGR0, AV_PIX_FMT_0RGB, AV_PIX_FMT_RGB0,
                                     AV_PIX_FMT_BGR24, AV_PIX_FMT_RGB565LE};
    for (int bitCount : {8, 16, 24, 32})
        for (bool topDown : {false, true})
            for (AVPixelFormat f : targets) {
                SCOPED_TRACE(::testing::Message() << "bits " << bitCount << " topDown " << topDown
                                                  << " format " << f);
                // At a width of 7, rows of 8, 16 and 24 bits need padding to reach a multiple of
                // four bytes, so a stride computed as width times pixel size fails.
                const Dib dib(7, 5, bitCount, unsigned(bitCount));
                Target out(4, 3, f);
                // The window covers columns 2..5 and rows 1..3, leaving source pixels on all four
                // sides, so an offset that is ignored or applied to the wrong axis is noticed.
                ASSERT_TRUE(gdi::DrawDibBlock(dib.Block(topDown), 7, 5, 2, 1, out.Block(),
                                              COLORONCOLOR));
                for (int y = 0; y < 3; ++y)
                    for (int x = 0; x < 4; ++x)
                        ASSERT_TRUE(Near(out.At(x, y), dib.At(x + 2, y + 1, topDown), Tolerance(f)))
                            << "at " << x << "," << y;
                EXPECT_TRUE(out.TailIntact());
            }
}

// Nearest-pixel scaling: every destination pixel is the model's source pixel,
// for enlarging, shrinking and one axis alone, through the staged formats too.
TEST(DrawDibBlock, NearestScalingMatchesModel) {
    // Each axis grows by a whole factor or stays the same, so the centre of a destination pixel
    // never falls on the border between two source pixels and the nearest one is unambiguous.
    struct Case {
        int sw, sh, dw, dh;
    } cases[] = {{6, 4, 12, 8}, {6, 4, 18, 4}, {6, 4, 6, 12}, {5, 3, 15, 9}, {1, 1, 4, 3}};
    for (int bitCount : {8, 16, 24, 32})
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "bits " << bitCount << " " << c.sw << "x" << c.sh
                                              << " -> " << c.dw << "x" << c.dh);
            const Dib dib(c.sw, c.sh, bitCount, 7u + unsigned(bitCount));
            Target out(c.dw, c.dh, AV_PIX_FMT_BGR0);
            ASSERT_TRUE(gdi::DrawDibBlock(dib.Block(false), c.dw, c.dh, 0, 0, out.Block(),
                                          COLORONCOLOR));
            for (int y = 0; y < c.dh; ++y)
                for (int x = 0; x < c.dw; ++x)
                    ASSERT_TRUE(Near(out.At(x, y),
                                     dib.At(Nearest(x, c.dw, c.sw), Nearest(y, c.dh, c.sh), false), 0))
                        << "at " << x << "," << y;
        }
}

// Shrinking by two with HALFTONE averages each 2 x 2 block; nearest picks one
// of its pixels.
TEST(DrawDibBlock, HalftoneAveragesNearestPicks) {
    const Dib dib(8, 6, 24, 3);
    Target half(4, 3, AV_PIX_FMT_BGR0), near(4, 3, AV_PIX_FMT_BGR0);
    ASSERT_TRUE(gdi::DrawDibBlock(dib.Block(true), 4, 3, 0, 0, half.Block(), HALFTONE));
    ASSERT_TRUE(gdi::DrawDibBlock(dib.Block(true), 4, 3, 0, 0, near.Block(), COLORONCOLOR));
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) {
            Rgb sum{0, 0, 0};
            // Halving puts each destination centre exactly between source pixels, so any of the
            // four counts as nearest; the test doesn't fix which one.
            bool picked = false;
            for (int j = 0; j < 2; ++j)
                for (int i = 0; i < 2; ++i) {
                    Rgb p = dib.At(2 * x + i, 2 * y + j, true);
                    sum.r += p.r, sum.g += p.g, sum.b += p.b;
                    picked = picked || Near(near.At(x, y), p, 0);
                }
            // Adding 2 before dividing rounds to nearest: a sum of 43 gives 11. The tolerance of 1
            // leaves room for a scaler that rounds differently.
            EXPECT_TRUE(Near(half.At(x, y), {(sum.r + 2) / 4, (sum.g + 2) / 4, (sum.b + 2) / 4}, 1));
            EXPECT_TRUE(picked) << "at " << x << "," << y;
        }
}

// A window of a scaled picture equals that part of the whole scaled picture,
// also when the picture is too large to be scaled whole.
TEST(DrawDibBlock, WindowOfScaledPicture) {
    for (int bitCount : {8, 24}) {
        const Dib dib(10, 8, bitCount, 11);
        Target whole(30, 24, AV_PIX_FMT_BGR0), part(9, 5, AV_PIX_FMT_RGB565LE);
        ASSERT_TRUE(gdi::DrawDibBlock(dib.Block(false), 30, 24, 0, 0, whole.Block(), COLORONCOLOR));
        // At a scale of 3, column 13 is the middle of source column 4 and row 17 is the last of
        // source row 5, so the window starts inside enlarged pixels and not at their edges.
        ASSERT_TRUE(gdi::DrawDibBlock(dib.Block(false), 30, 24, 13, 17, part.Block(), COLORONCOLOR));
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 9; ++x)
                ASSERT_TRUE(Near(part.At(x, y), whole.At(x + 13, y + 17), 8));
        EXPECT_TRUE(part.TailIntact());

        // 20000 x 16000 scaled pixels: only the window is made.
        Target far(6, 4, AV_PIX_FMT_BGR0);
        // Each source pixel becomes 2000 x 2000. The window straddles a border both ways: columns
        // 11997..11999 come from source column 5 and the rest from 6, rows 9998 and 9999 from
        // source row 4 and the rest from 5. Though the mode is HALFTONE, the colours must match
        // the nearest pixel exactly, with no blending at the border.
        ASSERT_TRUE(gdi::DrawDibBlock(dib.Block(false), 20000, 16000, 11997, 9998, far.Block(),
                                      HALFTONE));
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 6; ++x)
                ASSERT_TRUE(Near(far.At(x, y),
                                 dib.At(Nearest(11997 + x, 20000, 10), Nearest(9998 + y, 16000, 8), false), 0));
    }
}

TEST(DrawDibBlock, RefusesWhatItCannotDraw) {
    const Dib dib(4, 4, 24, 5);
    Target out(2, 2, AV_PIX_FMT_BGR0);
    gdi::DibBlock odd = dib.Block(true);
    // Only the depth changes, so the refusal can't be blamed on the size, window or target.
    odd.bitCount = 4;
    EXPECT_FALSE(gdi::DrawDibBlock(odd, 4, 4, 0, 0, out.Block(), COLORONCOLOR));
    EXPECT_FALSE(gdi::DrawDibBlock(dib.Block(true), 4, 4, 3, 0, out.Block(), COLORONCOLOR));  // window past the edge
    EXPECT_FALSE(gdi::DrawDibBlock(dib.Block(true), 4, 4, -1, 0, out.Block(), COLORONCOLOR));
    gdi::PixelBlock indexed = out.Block();
    // The copy still points at the pixels of out, so the tail check at the end covers this call
    // too.
    indexed.format = AV_PIX_FMT_PAL8;
    EXPECT_FALSE(gdi::DrawDibBlock(dib.Block(true), 4, 4, 0, 0, indexed, COLORONCOLOR));
    EXPECT_TRUE(out.TailIntact());
}

TEST(MirrorBlock, LeftRightAndTopBottom) {
    const Dib dib(5, 3, 24, 9);
    Target a(5, 3, AV_PIX_FMT_BGR24);
    ASSERT_TRUE(gdi::DrawDibBlock(dib.Block(true), 5, 3, 0, 0, a.Block(), COLORONCOLOR));
    // Block returns a descriptor of a's own bytes, so the mirroring happens in place and a.At sees
    // it. With both flags set, (0, 0) shows source pixel (4, 2), while the odd sizes leave the
    // centre pixel (2, 1) where it was.
    gdi::MirrorBlock(a.Block(), true, true);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) EXPECT_TRUE(Near(a.At(x, y), dib.At(4 - x, 2 - y, true), 0));
}
