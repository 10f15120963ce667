// DIB pixels to a destination layout, one to one or scaled, with libswscale.
//
// libswscale scales 24- and 32-bit BGR exactly (nearest pixel) but not 8-bit
// indexed or 5-5-5 input, so those are first widened one to one to 32-bit BGR;
// scaled output goes through 32-bit BGR too when the destination is another
// layout. One-to-one drawing is a single conversion straight into the target
// (two where neither side is 32-bit BGR; see Convert).
#include "platform/gdi/dib_pixels.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "platform/gdi/gdi.h"
#include "platform/media/ffmpeg_ptr.h"

namespace gdi {
namespace {

// Past this many scaled pixels the picture is not scaled whole: the visible
// window is gathered pixel by pixel instead (a huge destination rectangle of
// which a window shows a small part).
constexpr int64_t kMaxScaledPixels = int64_t(1) << 24;

struct LayoutRow {
    int bitsPerPixel;
    bool msbFirst;
    uint32_t red, green, blue;
    AVPixelFormat format;
};

const LayoutRow kLayouts[] = {
    {32, false, 0xFF0000, 0x00FF00, 0x0000FF, AV_PIX_FMT_BGR0},      // B G R x in memory
    {32, true, 0xFF0000, 0x00FF00, 0x0000FF, AV_PIX_FMT_0RGB},       // x R G B
    {32, false, 0x0000FF, 0x00FF00, 0xFF0000, AV_PIX_FMT_RGB0},      // R G B x
    {32, true, 0x0000FF, 0x00FF00, 0xFF0000, AV_PIX_FMT_0BGR},       // x B G R
    {24, false, 0xFF0000, 0x00FF00, 0x0000FF, AV_PIX_FMT_BGR24},     // B G R
    {24, true, 0xFF0000, 0x00FF00, 0x0000FF, AV_PIX_FMT_RGB24},      // R G B
    {24, false, 0x0000FF, 0x00FF00, 0xFF0000, AV_PIX_FMT_RGB24},     // R G B
    {24, true, 0x0000FF, 0x00FF00, 0xFF0000, AV_PIX_FMT_BGR24},      // B G R
    {16, false, 0xF800, 0x07E0, 0x001F, AV_PIX_FMT_RGB565LE},        // 5-6-5, red high
    {16, true, 0xF800, 0x07E0, 0x001F, AV_PIX_FMT_RGB565BE},
    {16, false, 0x001F, 0x07E0, 0xF800, AV_PIX_FMT_BGR565LE},        // 5-6-5, blue high
    {16, true, 0x001F, 0x07E0, 0xF800, AV_PIX_FMT_BGR565BE},
    {16, false, 0x7C00, 0x03E0, 0x001F, AV_PIX_FMT_RGB555LE},        // 5-5-5, red high
    {16, true, 0x7C00, 0x03E0, 0x001F, AV_PIX_FMT_RGB555BE},
};

// The DIB pixel formats by bit count.
AVPixelFormat DibFormat(int bitCount) {
    switch (bitCount) {
        case 8: return AV_PIX_FMT_PAL8;       // index into the colour table
        case 16: return AV_PIX_FMT_RGB555LE;  // x R5 G5 B5, little-endian
        case 24: return AV_PIX_FMT_BGR24;
        case 32: return AV_PIX_FMT_BGR0;
        default: return AV_PIX_FMT_NONE;
    }
}

// The DIB formats libswscale scales exactly; indexed and 5-5-5 are widened
// to 32-bit BGR first.
bool Exact(AVPixelFormat f) { return f == AV_PIX_FMT_BGR24 || f == AV_PIX_FMT_BGR0; }

// The context of one stage, kept between draws.
using Scaler = ffmpeg::SwsPtr;

bool FitsInt(ptrdiff_t v) { return v >= -ptrdiff_t(INT_MAX) && v <= INT_MAX; }

// One libswscale pass; palette is read for PAL8 only.
bool Pass(Scaler& scaler, const uint8_t* src, ptrdiff_t srcPitch, int srcWidth, int srcHeight,
          AVPixelFormat srcFormat, const uint32_t* palette, uint8_t* dst, ptrdiff_t dstPitch,
          int dstWidth, int dstHeight, AVPixelFormat dstFormat, int flags) {
    if (!FitsInt(srcPitch) || !FitsInt(dstPitch)) return false;
    // The cached context is handed over: libswscale returns it, or frees it and
    // returns a new one (null when that fails).
    scaler.reset(sws_getCachedContext(scaler.release(), srcWidth, srcHeight, srcFormat, dstWidth,
                                      dstHeight, dstFormat, flags, nullptr, nullptr, nullptr));
    if (!scaler) return false;
    const uint8_t* srcPlanes[4] = {src, reinterpret_cast<const uint8_t*>(palette), nullptr, nullptr};
    const int srcPitches[4] = {int(srcPitch), 0, 0, 0};
    uint8_t* dstPlanes[4] = {dst, nullptr, nullptr, nullptr};
    const int dstPitches[4] = {int(dstPitch), 0, 0, 0};
    return sws_scale(scaler.get(), srcPlanes, srcPitches, 0, srcHeight, dstPlanes, dstPitches) ==
           dstHeight;
}

// Separate contexts per stage, so that repeated draws of one kind reuse all three.
Scaler g_widen, g_scale, g_finish;
std::vector<uint8_t> g_wide, g_wideWindow, g_scaled, g_gathered;

bool Resize(std::vector<uint8_t>& buffer, int64_t bytes) {
    if (bytes < 0 || uint64_t(bytes) > buffer.max_size()) return false;
    try {
        buffer.resize(size_t(bytes));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Nearest-pixel gather of the window of a picture scaled far beyond what can be
// held whole; the result stays in the source's pixel format.
void Gather(const DibBlock& source, int bytesPerPixel, int scaledWidth, int scaledHeight,
            int windowX, int windowY, int width, int height, uint8_t* out) {
    std::vector<int> columns(static_cast<size_t>(width));
    for (int i = 0; i < width; ++i) {
        int64_t x = ((int64_t(windowX) + i) * 2 + 1) * source.width / (int64_t(scaledWidth) * 2);
        columns[size_t(i)] = int(std::min<int64_t>(x, source.width - 1));
    }
    for (int j = 0; j < height; ++j) {
        int64_t y = ((int64_t(windowY) + j) * 2 + 1) * source.height / (int64_t(scaledHeight) * 2);
        const uint8_t* row = source.top + std::min<int64_t>(y, source.height - 1) * source.pitch;
        for (int i = 0; i < width; ++i)
            std::memcpy(out + (size_t(j) * width + i) * bytesPerPixel,
                        row + ptrdiff_t(columns[size_t(i)]) * bytesPerPixel, size_t(bytesPerPixel));
    }
}

// One-to-one conversion of target's size from src into target. libswscale
// converts anything exactly into 32-bit BGR, and 32-bit BGR into any layout;
// other pairs are garbled or run a byte past the block (24-bit into x-first
// 32-bit), so they go through 32-bit BGR.
bool Convert(const uint8_t* src, ptrdiff_t srcPitch, AVPixelFormat srcFormat,
             const uint32_t* palette, const PixelBlock& target) {
    if (srcFormat == AV_PIX_FMT_BGR0 || target.format == AV_PIX_FMT_BGR0)
        return Pass(g_finish, src, srcPitch, target.width, target.height, srcFormat, palette,
                    target.data, target.pitch, target.width, target.height, target.format,
                    SWS_POINT);
    const ptrdiff_t widePitch = ptrdiff_t(target.width) * 4;
    if (!Resize(g_wideWindow, int64_t(widePitch) * target.height)) return false;
    return Pass(g_widen, src, srcPitch, target.width, target.height, srcFormat, palette,
                g_wideWindow.data(), widePitch, target.width, target.height, AV_PIX_FMT_BGR0,
                SWS_POINT) &&
           Pass(g_finish, g_wideWindow.data(), widePitch, target.width, target.height,
                AV_PIX_FMT_BGR0, nullptr, target.data, target.pitch, target.width, target.height,
                target.format, SWS_POINT);
}

}  // namespace

AVPixelFormat LayoutFormat(const PixelLayout& layout) {
    for (const LayoutRow& row : kLayouts)
        if (row.bitsPerPixel == layout.bitsPerPixel && row.msbFirst == layout.msbFirst &&
            row.red == layout.redMask && row.green == layout.greenMask &&
            row.blue == layout.blueMask)
            return row.format;
    return AV_PIX_FMT_NONE;
}

int FormatBytes(AVPixelFormat format) {
    for (const LayoutRow& row : kLayouts)
        if (row.format == format) return row.bitsPerPixel / 8;
    return 0;
}

bool DrawDibBlock(const DibBlock& source, int scaledWidth, int scaledHeight, int windowX,
                  int windowY, const PixelBlock& target, int mode) {
    const AVPixelFormat dibFormat = DibFormat(source.bitCount);
    if (dibFormat == AV_PIX_FMT_NONE || FormatBytes(target.format) == 0) return false;
    if (source.width <= 0 || source.height <= 0 || target.width <= 0 || target.height <= 0 ||
        windowX < 0 || windowY < 0 || int64_t(windowX) + target.width > scaledWidth ||
        int64_t(windowY) + target.height > scaledHeight)
        return false;
    const int bytesPerPixel = source.bitCount / 8;

    uint32_t palette[256] = {};
    if (source.bitCount == 8) {
        if (source.colors == nullptr) return false;
        for (int i = 0; i < 256; ++i) {
            const RGBQUAD& c = source.colors[i];
            palette[i] = 0xFF000000u | uint32_t(c.rgbRed) << 16 | uint32_t(c.rgbGreen) << 8 |
                         c.rgbBlue;
        }
    }

    if (scaledWidth == source.width && scaledHeight == source.height) {
        const uint8_t* corner = source.top + ptrdiff_t(windowY) * source.pitch +
                                ptrdiff_t(windowX) * bytesPerPixel;
        return Convert(corner, source.pitch, dibFormat, palette, target);
    }

    if (int64_t(scaledWidth) * scaledHeight > kMaxScaledPixels) {
        const int64_t rowBytes = int64_t(target.width) * bytesPerPixel;
        if (!Resize(g_gathered, rowBytes * target.height)) return false;
        Gather(source, bytesPerPixel, scaledWidth, scaledHeight, windowX, windowY, target.width,
               target.height, g_gathered.data());
        return Convert(g_gathered.data(), rowBytes, dibFormat, palette, target);
    }

    // Full chroma in and out: without it libswscale subsamples colour while scaling RGB.
    const int flags = (mode == HALFTONE ? SWS_AREA : SWS_POINT) | SWS_ACCURATE_RND |
                      SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP;
    const uint8_t* pixels = source.top;
    ptrdiff_t pitch = source.pitch;
    AVPixelFormat format = dibFormat;
    if (!Exact(format)) {
        pitch = ptrdiff_t(source.width) * 4;
        if (!Resize(g_wide, int64_t(pitch) * source.height)) return false;
        if (!Pass(g_widen, source.top, source.pitch, source.width, source.height, dibFormat,
                  palette, g_wide.data(), pitch, source.width, source.height, AV_PIX_FMT_BGR0,
                  SWS_POINT))
            return false;
        pixels = g_wide.data();
        format = AV_PIX_FMT_BGR0;
    }

    const bool whole = windowX == 0 && windowY == 0 && target.width == scaledWidth &&
                       target.height == scaledHeight;
    if (whole && target.format == AV_PIX_FMT_BGR0)
        return Pass(g_scale, pixels, pitch, source.width, source.height, format, nullptr,
                    target.data, target.pitch, scaledWidth, scaledHeight, AV_PIX_FMT_BGR0, flags);

    const ptrdiff_t scaledPitch = ptrdiff_t(scaledWidth) * 4;
    if (!Resize(g_scaled, int64_t(scaledPitch) * scaledHeight)) return false;
    if (!Pass(g_scale, pixels, pitch, source.width, source.height, format, nullptr,
              g_scaled.data(), scaledPitch, scaledWidth, scaledHeight, AV_PIX_FMT_BGR0, flags))
        return false;
    const uint8_t* corner = g_scaled.data() + ptrdiff_t(windowY) * scaledPitch + ptrdiff_t(windowX) * 4;
    return Convert(corner, scaledPitch, AV_PIX_FMT_BGR0, nullptr, target);
}

void MirrorBlock(const PixelBlock& block, bool horizontal, bool vertical) {
    const int bytes = FormatBytes(block.format);
    if (bytes == 0) return;
    uint8_t pixel[4];
    if (horizontal) {
        for (int y = 0; y < block.height; ++y) {
            uint8_t* row = block.data + ptrdiff_t(y) * block.pitch;
            for (int a = 0, b = block.width - 1; a < b; ++a, --b) {
                std::memcpy(pixel, row + a * bytes, size_t(bytes));
                std::memcpy(row + a * bytes, row + b * bytes, size_t(bytes));
                std::memcpy(row + b * bytes, pixel, size_t(bytes));
            }
        }
    }
    if (vertical) {
        const size_t rowBytes = size_t(block.width) * size_t(bytes);
        std::vector<uint8_t> spare(rowBytes);
        for (int a = 0, b = block.height - 1; a < b; ++a, --b) {
            uint8_t* top = block.data + ptrdiff_t(a) * block.pitch;
            uint8_t* bottom = block.data + ptrdiff_t(b) * block.pitch;
            std::memcpy(spare.data(), top, rowBytes);
            std::memcpy(top, bottom, rowBytes);
            std::memcpy(bottom, spare.data(), rowBytes);
        }
    }
}

}  // namespace gdi
