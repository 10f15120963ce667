// The drawing calls against a real X server: Xvfb, started here when DISPLAY
// is not set. Pixels are read back through a connection of our own.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/velimage.h"
#include "platform/blit/blitter.h"
#include "platform/gdi/gdi.h"
#include "platform/dib.h"

namespace {

pid_t g_xvfb = 0;
Display* g_conn = nullptr;

class XvfbEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) {
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            g_xvfb = fork();
            if (g_xvfb == 0) {
                close(fds[0]);
                std::string fd = std::to_string(fds[1]);
                execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24",
                       "-nolisten", "tcp", static_cast<char*>(nullptr));
                _exit(127);
            }
            close(fds[1]);
            char number[16] = {};
            ssize_t n = read(fds[0], number, sizeof number - 1);
            close(fds[0]);
            ASSERT_GT(n, 0) << "Xvfb did not start";
            std::string name = ":" + std::string(number, size_t(n));
            name.erase(name.find_last_not_of("\n") + 1);
            setenv("DISPLAY", name.c_str(), 1);
        }
        g_conn = XOpenDisplay(nullptr);
        ASSERT_NE(g_conn, nullptr);
    }
    void TearDown() override {
        if (g_conn != nullptr) XCloseDisplay(g_conn);
        if (g_xvfb > 0) {
            kill(g_xvfb, SIGTERM);
            waitpid(g_xvfb, nullptr, 0);
        }
    }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

constexpr unsigned long kFill = 0x203040;

// A pixmap of the screen's depth, filled with kFill.
struct TestPixmap {
    int width, height;
    ::Pixmap x11;
    TestPixmap(int w, int h) : width(w), height(h) {
        x11 = XCreatePixmap(g_conn, DefaultRootWindow(g_conn), unsigned(w), unsigned(h),
                            unsigned(DefaultDepth(g_conn, 0)));
        Clear();
    }
    ~TestPixmap() {
        XFreePixmap(g_conn, x11);
        XSync(g_conn, False);
    }
    void Clear() {
        GC gc = XCreateGC(g_conn, x11, 0, nullptr);
        XSetForeground(g_conn, gc, kFill);
        XFillRectangle(g_conn, x11, gc, 0, 0, unsigned(width), unsigned(height));
        XFreeGC(g_conn, gc);
        XSync(g_conn, False);
    }
    HDC hdc() const { return HDC(x11); }
    // Pixels as 0xRRGGBB, rows top first.
    std::vector<unsigned long> Read() const {
        XImage* image = XGetImage(g_conn, x11, 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
        std::vector<unsigned long> out;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) out.push_back(XGetPixel(image, x, y) & 0xFFFFFF);
        XDestroyImage(image);
        return out;
    }
};

// A 24-bit DIB whose pixel at picture (x, y) (0 = top) is Colour(x, y).
unsigned long Colour(int x, int y) { return 0x100000ul * (x + 1) + 0x000100ul * (y + 1) + 0x07; }

struct Dib24 {
    BITMAPINFOHEADER header{};
    std::vector<uint8_t> bits;
    int width, height;
    Dib24(int w, int h, bool topDown) : width(w), height(h) {
        header = DibHeader(w, topDown ? -h : h, 24);
        const int stride = this->stride();
        bits.assign(size_t(stride) * h, 0);
        for (int y = 0; y < h; ++y) {
            uint8_t* row = bits.data() + size_t(topDown ? y : h - 1 - y) * stride;
            for (int x = 0; x < w; ++x) {
                unsigned long c = Colour(x, y);
                row[3 * x] = uint8_t(c), row[3 * x + 1] = uint8_t(c >> 8), row[3 * x + 2] = uint8_t(c >> 16);
            }
        }
    }
    const BITMAPINFO* info() const { return reinterpret_cast<const BITMAPINFO*>(&header); }
    int stride() const { return int(DibStride(width, 24)); }
};

// The picture rows (0 = top) a pixmap's rows 0.. show at columns 0..cols-1,
// -1 for untouched rows; assumes columns drawn from source column 0.
std::vector<int> RowsShown(const TestPixmap& pm, int cols) {
    std::vector<unsigned long> px = pm.Read();
    std::vector<int> rows;
    for (int y = 0; y < pm.height; ++y) {
        unsigned long c = px[size_t(y) * pm.width];
        int row = c == kFill ? -1 : int((c >> 8 & 0xFF) - 1);
        for (int x = 0; x < cols; ++x)
            if (row >= 0) {
                EXPECT_EQ(px[size_t(y) * pm.width + x], Colour(x, row)) << "at " << x << "," << y;
            }
        rows.push_back(row);
    }
    return rows;
}

}  // namespace

// The band of scan lines: lpvBits holds scans uStartScan.., rows outside the
// band are not drawn, and the result counts the band's scans in the bitmap.
TEST(SetDIBitsToDevice, ScanLineBands) {
    struct Case {
        bool topDown;
        UINT start, lines;
        int ySrc;
        DWORD h;
        int result;
        std::vector<int> rows;
    } cases[] = {
        // whole picture, both orders
        {false, 0, 6, 0, 6, 6, {0, 1, 2, 3, 4, 5, -1}},
        {true, 0, 6, 0, 6, 6, {0, 1, 2, 3, 4, 5, -1}},
        // band of scans 1..2: bottom-up scan 1 is picture row 4; top-down scan 1 is row 1
        {false, 1, 2, 0, 6, 2, {-1, -1, -1, 3, 4, -1, -1}},
        {true, 1, 2, 0, 6, 2, {-1, 1, 2, -1, -1, -1, -1}},
        // band running past the bitmap is cut to it
        {true, 4, 10, 0, 6, 2, {-1, -1, -1, -1, 4, 5, -1}},
        // source rectangle: ySrc from the bottom for bottom-up, from the top for top-down
        {false, 0, 6, 1, 3, 6, {2, 3, 4, -1, -1, -1, -1}},
        {true, 0, 6, 1, 3, 6, {1, 2, 3, -1, -1, -1, -1}},
        // a band entirely past the bitmap draws nothing and reports 0
        {false, 6, 3, 0, 6, 0, {-1, -1, -1, -1, -1, -1, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "topDown " << c.topDown << " band " << c.start << "+"
                                          << c.lines << " ySrc " << c.ySrc << " h " << c.h);
        Dib24 dib(5, 6, c.topDown);
        TestPixmap pm(8, 7);
        const uint8_t* bits = dib.bits.data() + size_t(c.start) * dib.stride();
        EXPECT_EQ(SetDIBitsToDevice(pm.hdc(), 0, 0, 5, c.h, 0, c.ySrc, c.start, c.lines,
                                    c.start < 6 ? bits : dib.bits.data(), dib.info(), DIB_RGB_COLORS),
                  c.result);
        EXPECT_EQ(RowsShown(pm, 5), c.rows);
    }
}

// Clipping at the drawable's edges: a negative destination shows the inner part.
TEST(SetDIBitsToDevice, ClipsAtTheDrawable) {
    Dib24 dib(5, 4, true);
    TestPixmap pm(4, 3);
    EXPECT_EQ(SetDIBitsToDevice(pm.hdc(), -2, -1, 5, 4, 0, 0, 0, 4, dib.bits.data(), dib.info(),
                                DIB_RGB_COLORS),
              4);
    std::vector<unsigned long> px = pm.Read();
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(px[size_t(y) * 4 + x], x < 3 ? Colour(x + 2, y + 1) : kFill) << x << "," << y;
}

TEST(SetDIBitsToDevice, Failures) {
    Dib24 dib(5, 4, true);
    TestPixmap pm(8, 8);
    BITMAPINFOHEADER odd = dib.header;
    odd.biBitCount = 4;
    EXPECT_EQ(SetDIBitsToDevice(pm.hdc(), 0, 0, 5, 4, 0, 0, 0, 4, dib.bits.data(),
                                reinterpret_cast<const BITMAPINFO*>(&odd), DIB_RGB_COLORS), 0);
    EXPECT_EQ(SetDIBitsToDevice(pm.hdc(), 0, 0, 5, 4, 0, 0, 0, 4, dib.bits.data(), dib.info(),
                                DIB_PAL_COLORS), 0);
    EXPECT_EQ(SetDIBitsToDevice(pm.hdc(), 0, 0, 5, 4, 0, 0, 0, 4, nullptr, dib.info(), DIB_RGB_COLORS), 0);
    for (HDC bad : {HDC(0), HDC(0x7FFFFFF0), HDC(1) << 40})
        EXPECT_EQ(SetDIBitsToDevice(bad, 0, 0, 5, 4, 0, 0, 0, 4, dib.bits.data(), dib.info(),
                                    DIB_RGB_COLORS), 0);
    for (unsigned long c : pm.Read()) ASSERT_EQ(c, kFill);
}

// An 8-bit DIB with a short colour table (biClrUsed) and a 16-bit 5-5-5 one.
TEST(SetDIBitsToDevice, IndexedAndFifteenBitPixels) {
    struct {
        BITMAPINFOHEADER h;
        RGBQUAD colors[3];
    } indexed = {{40, 3, -1, 1, 8, BI_RGB, 0, 0, 0, 3, 0},
                 {{0x10, 0x20, 0x30, 0}, {0x40, 0x50, 0x60, 0}, {0xFF, 0x00, 0x80, 0}}};
    const uint8_t indices[4] = {2, 0, 1, 0};
    const uint16_t fifteen[2] = {uint16_t(31 << 10), uint16_t(31)};  // pure red, pure blue
    BITMAPINFOHEADER h16 = DibHeader(2, 1, 16);
    TestPixmap pm(4, 2);
    EXPECT_EQ(SetDIBitsToDevice(pm.hdc(), 0, 0, 3, 1, 0, 0, 0, 1, indices,
                                reinterpret_cast<const BITMAPINFO*>(&indexed), DIB_RGB_COLORS), 1);
    EXPECT_EQ(SetDIBitsToDevice(pm.hdc(), 0, 1, 2, 1, 0, 0, 0, 1, fifteen,
                                reinterpret_cast<const BITMAPINFO*>(&h16), DIB_RGB_COLORS), 1);
    std::vector<unsigned long> px = pm.Read();
    EXPECT_EQ(px[0], 0x8000FFul);
    EXPECT_EQ(px[1], 0x302010ul);
    EXPECT_EQ(px[2], 0x605040ul);
    EXPECT_EQ(px[4], 0xFF0000ul);
    EXPECT_EQ(px[5], 0x0000FFul);
}

// Mirroring by opposite signs, a source sub-rectangle counted from the bottom
// of a bottom-up bitmap, clipping of a source past the bitmap, results.
TEST(StretchDIBits, MirrorsSubRectanglesAndClipping) {
    Dib24 dib(4, 3, false);
    TestPixmap pm(10, 8);
    // One to one through the stretch call, mirrored left to right.
    EXPECT_EQ(StretchDIBits(pm.hdc(), 4, 0, -4, 3, 0, 0, 4, 3, dib.bits.data(), dib.info(),
                            DIB_RGB_COLORS, SRCCOPY), 3);
    std::vector<unsigned long> px = pm.Read();
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(px[size_t(y) * 10 + x], Colour(3 - x, y));

    // Top to bottom: the result is negative.
    pm.Clear();
    EXPECT_EQ(StretchDIBits(pm.hdc(), 0, 0, 4, 3, 0, 3, 4, -3, dib.bits.data(), dib.info(),
                            DIB_RGB_COLORS, SRCCOPY), -3);
    px = pm.Read();
    for (int y = 0; y < 3; ++y) EXPECT_EQ(px[size_t(y) * 10], Colour(0, 2 - y));

    // Source rows 0..1 from the bottom (picture rows 1 and 2), doubled.
    pm.Clear();
    EXPECT_EQ(StretchDIBits(pm.hdc(), 0, 0, 8, 4, 0, 0, 4, 2, dib.bits.data(), dib.info(),
                            DIB_RGB_COLORS, SRCCOPY), 2);
    px = pm.Read();
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) EXPECT_EQ(px[size_t(y) * 10 + x], Colour(x / 2, 1 + y / 2));

    // A source twice the bitmap's width: only the bitmap's half is drawn,
    // into the left half of the destination.
    pm.Clear();
    EXPECT_EQ(StretchDIBits(pm.hdc(), 0, 0, 8, 3, 0, 0, 8, 3, dib.bits.data(), dib.info(),
                            DIB_RGB_COLORS, SRCCOPY), 3);
    px = pm.Read();
    for (int x = 0; x < 10; ++x) EXPECT_EQ(px[size_t(x)], x < 4 ? Colour(x, 0) : kFill) << x;

    EXPECT_EQ(StretchDIBits(pm.hdc(), 0, 0, 8, 3, 0, 0, 4, 3, dib.bits.data(), dib.info(),
                            DIB_RGB_COLORS, 0x00EE0086 /* SRCPAINT */), 0);
    EXPECT_EQ(StretchDIBits(pm.hdc(), 0, 0, 0, 3, 0, 0, 4, 3, dib.bits.data(), dib.info(),
                            DIB_RGB_COLORS, SRCCOPY), 0);
    EXPECT_EQ(StretchDIBits(pm.hdc(), 0, 0, 8, 3, 5, 0, 4, 3, dib.bits.data(), dib.info(),
                            DIB_RGB_COLORS, SRCCOPY), 0);
}

TEST(StretchBltMode, KeptPerDeviceContext) {
    TestPixmap a(2, 2), b(2, 2);
    EXPECT_EQ(GetStretchBltMode(a.hdc()), BLACKONWHITE);
    EXPECT_EQ(SetStretchBltMode(a.hdc(), HALFTONE), BLACKONWHITE);
    EXPECT_EQ(SetStretchBltMode(a.hdc(), COLORONCOLOR), HALFTONE);
    EXPECT_EQ(GetStretchBltMode(a.hdc()), COLORONCOLOR);
    EXPECT_EQ(GetStretchBltMode(b.hdc()), BLACKONWHITE);
    EXPECT_EQ(SetStretchBltMode(a.hdc(), 9), 0);
    EXPECT_EQ(SetStretchBltMode(HDC(0x7FFFFFF0), HALFTONE), 0);
    EXPECT_EQ(GetStretchBltMode(HDC(0)), 0);
}

// The stretch form's choice of mode, read back from the device context.
TEST(CVelImageBlitter, StretchModeChoice) {
    VelImage* image = CreateVelImage(8, 6, VELIMAGE_BGR24, 8, VELIMAGE_ORIGIN_TL, 4, true);
    CVelImageBlitter blitter;
    blitter.SetImage(image);
    EXPECT_EQ(blitter.bitmapInfo.bmiHeader.biHeight, -6);
    EXPECT_EQ(blitter.bitmapInfo.bmiHeader.biBitCount, 24);
    EXPECT_EQ(static_cast<void*>(blitter.pBitmapInfo), static_cast<void*>(&blitter.bitmapInfo));
    TestPixmap pm(20, 20);
    struct {
        RECT rect;
        int mode;  // after the draw
    } cases[] = {
        {{0, 0, 8, 6}, BLACKONWHITE},  // equal size: a copy, mode untouched
        {{0, 0, 4, 6}, HALFTONE},      // narrowed
        {{8, 6, 0, 0}, HALFTONE},      // equal size again, corners exchanged: left as it was
        {{0, 0, 16, 6}, COLORONCOLOR}, // widened
        {{0, 0, 8, 3}, COLORONCOLOR},  // height alone
        {{0, 0, 4, 12}, HALFTONE},
        {{0, 0, 8, 12}, COLORONCOLOR},
    };
    for (const auto& c : cases) {
        blitter.Blit(pm.hdc(), image, &c.rect);
        EXPECT_EQ(GetStretchBltMode(pm.hdc()), c.mode)
            << c.rect.left << "," << c.rect.top << "," << c.rect.right << "," << c.rect.bottom;
    }
    DisposeVelImage(image, VELIMAGE_ALL);
}
