// CVelImageBlitter: draws a VelImage into a device context, one to one or
// stretched into a rectangle.
//
// SetImage builds a bitmap header from an image's geometry once; every Blit
// then hands the image's rows, where they lie, to the drawing calls with that
// header. The header fits images whose widthStep equals the bitmap stride
// (width x bit count rounded up to 32 bits), as 8-bit images with align 4 do;
// the caller calls SetImage again after changing to an image of other geometry.
//
// Nothing is reported: an image that cannot be drawn (null, depth other than
// 8 unsigned, no pixels), a null device context or rectangle, a Blit before the
// first SetImage, or an image whose pixels are fewer than the header's rows
// would read, draws nothing.
#pragma once

#include <cstdint>

#include "core/velimage.h"
#include "platform/gdi/gdi.h"

class CVelImageBlitter {
public:
    CVelImageBlitter();
    virtual ~CVelImageBlitter();

    // Fills the header from the image (grey ramp for 8 bits); null does nothing.
    void SetImage(const VelImage* image);

    // Copies the source rectangle (xs, ys, w, h) to (xd, yd); w or h of -1 means
    // the image's full width or height.
    void Blit(HDC hdc, const VelImage* image, int32_t xd = 0, int32_t yd = 0, int32_t w = -1,
              int32_t h = -1, int32_t xs = 0, int32_t ys = 0);

    // Stretches the whole image into the rectangle, its corners in either order.
    void Blit(HDC hdc, const VelImage* image, const RECT* rect);

    BITMAPINFO* pBitmapInfo;  // always &bitmapInfo
    struct {
        BITMAPINFOHEADER bmiHeader;
        RGBQUAD bmiColors[256];
    } bitmapInfo;

private:
    bool CanDraw(const VelImage* image) const;
};
