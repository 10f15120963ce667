// The pixel work of the drawing calls, on memory only: a block of DIB pixels,
// converted to a destination pixel layout and scaled, written into a caller's
// buffer. No X11 here; the tests call these directly.
//
// A source block is described as the picture shows it: `top` is the address
// of its top-left pixel and `pitch` the signed distance in bytes to the pixel
// below, so a bottom-up bitmap has a negative pitch. Pixels are DIB pixels of
// 8 (colour table), 16 (5-5-5), 24 (B, G, R) or 32 (B, G, R, unused) bits.
//
// Scaling: nearest source pixel for every mode but HALFTONE, which averages
// the source area behind each destination pixel. libswscale does the work.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "platform/wintypes.h"

namespace gdi {

// How a destination packs one pixel, as an X visual and image format say.
struct PixelLayout {
    int bitsPerPixel;  // 16, 24 or 32
    bool msbFirst;     // byte order of multi-byte pixels
    uint32_t redMask;
    uint32_t greenMask;
    uint32_t blueMask;
};

// The libswscale format that writes this layout; AV_PIX_FMT_NONE when there is
// none (indexed visuals, unusual masks).
AVPixelFormat LayoutFormat(const PixelLayout& layout);

// Bytes per pixel of the destination formats LayoutFormat gives; 0 for others.
int FormatBytes(AVPixelFormat format);

struct DibBlock {
    const uint8_t* top;    // top-left pixel of the block
    ptrdiff_t pitch;       // bytes to the pixel below; negative for bottom-up rows
    int width;
    int height;
    int bitCount;          // 8, 16, 24 or 32
    const RGBQUAD* colors; // 256 entries, read for 8 bits only
};

struct PixelBlock {
    uint8_t* data;         // top-left pixel
    ptrdiff_t pitch;       // bytes from one row to the next (positive)
    int width;
    int height;
    AVPixelFormat format;  // one that LayoutFormat gives
};

// Scales the source block to scaledWidth x scaledHeight and writes the part of
// the result that starts at (windowX, windowY) and has target's size into
// target. The window must lie inside the scaled picture. Equal sizes convert
// one to one. Returns false (target left as it was or partly written) when
// the formats or sizes are not supported.
bool DrawDibBlock(const DibBlock& source, int scaledWidth, int scaledHeight, int windowX,
                  int windowY, const PixelBlock& target, int mode);

// Reverses the block left to right and/or top to bottom, in place.
void MirrorBlock(const PixelBlock& block, bool horizontal, bool vertical);

}  // namespace gdi
