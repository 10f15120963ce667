// The blitter: the header SetImage builds, and the arguments each Blit form
// hands to the drawing calls.
#include "platform/blit/blitter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/dib.h"

CVelImageBlitter::CVelImageBlitter() : pBitmapInfo(reinterpret_cast<BITMAPINFO*>(&bitmapInfo)) {
    // biSize 0 marks the header as not yet set: Blit draws nothing until SetImage.
    std::memset(&bitmapInfo, 0, sizeof bitmapInfo);
}

CVelImageBlitter::~CVelImageBlitter() = default;

void CVelImageBlitter::SetImage(const VelImage* image) {
    if (image == nullptr) return;
    BITMAPINFOHEADER& h = bitmapInfo.bmiHeader;
    const int64_t rows = std::llabs(int64_t(image->height));
    h = DibHeader(image->width, LONG(image->origin == VELIMAGE_ORIGIN_TL ? -rows : rows),  // negative: top-down
                  WORD(uint32_t(image->depth & 0xFF) * uint32_t(image->nChannels)));
    if (h.biBitCount == 8) {
        for (int i = 0; i < 256; ++i) bitmapInfo.bmiColors[i] = RGBQUAD{BYTE(i), BYTE(i), BYTE(i), 0};
    }
}

// The drawing calls read |biHeight| rows of the header's stride from the
// image's pixels; an image with fewer rows or narrower rows than that (another
// image than the one SetImage saw, or rows aligned to less than 4 bytes) would
// be read past its end, so it is not drawn.
bool CVelImageBlitter::CanDraw(const VelImage* image) const {
    if (image == nullptr || image->depth != VELIMAGE_DEPTH_8U || image->imageData == nullptr)
        return false;
    const BITMAPINFOHEADER& h = bitmapInfo.bmiHeader;
    if (h.biSize == 0) return false;
    const int64_t stride = DibStride(h.biWidth, h.biBitCount);
    return std::llabs(int64_t(h.biHeight)) <= image->height && stride <= image->widthStep;
}

void CVelImageBlitter::Blit(HDC hdc, const VelImage* image, int32_t xd, int32_t yd, int32_t w,
                            int32_t h, int32_t xs, int32_t ys) {
    if (!CanDraw(image)) return;
    const int64_t width = image->width, height = image->height;
    // A source origin at or left of (above) the edge starts at the edge; a
    // positive one is kept, even past the image.
    const int64_t sx = xs <= 0 ? std::min<int64_t>(0, width - 1) : xs;
    const int64_t sy = ys <= 0 ? std::min<int64_t>(0, height - 1) : ys;
    // -1 is the full width (not what is left of it after sx); more than is
    // left is cut to what is left; zero or another negative draws nothing.
    const int64_t cx = w == -1 ? width : width - sx < w ? width - sx : std::max<int64_t>(w, 0);
    const int64_t cy = h == -1 ? height : height - sy < h ? height - sy : std::max<int64_t>(h, 0);
    // The rows from sy on; the drawing calls read none of them when sy is past
    // the image, so the address is only formed, never used, then.
    const void* bits = reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(image->imageData) +
                                                     uintptr_t(sy * image->widthStep));
    SetDIBitsToDevice(hdc, xd, yd, DWORD(cx), DWORD(cy), int(sx), int(sy), UINT(sy), UINT(cy), bits,
                      pBitmapInfo, DIB_RGB_COLORS);
}

void CVelImageBlitter::Blit(HDC hdc, const VelImage* image, const RECT* rect) {
    if (rect == nullptr || !CanDraw(image)) return;
    const int64_t dw = std::llabs(int64_t(rect->left) - rect->right);
    const int64_t dh = std::llabs(int64_t(rect->top) - rect->bottom);
    if (dw > INT32_MAX || dh > INT32_MAX) return;  // no drawing call takes such a size
    const int32_t x = std::min(rect->left, rect->right), y = std::min(rect->top, rect->bottom);
    if (image->width == dw && image->height == dh) {
        Blit(hdc, image, x, y, int32_t(dw), int32_t(dh), 0, 0);
        return;
    }
    // Only the widths choose: averaging when the picture is narrowed.
    SetStretchBltMode(hdc, image->width > dw ? HALFTONE : COLORONCOLOR);
    StretchDIBits(hdc, x, y, int(dw), int(dh), 0, 0, image->width, image->height,
                  image->imageData, pBitmapInfo, DIB_RGB_COLORS, SRCCOPY);
}
