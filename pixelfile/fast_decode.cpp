// The direct JPEG decoder of fast_decode.h, over TurboJPEG.
#include "pixelfile/fast_decode.h"

#include <turbojpeg.h>

#include <cerrno>

#include <cstring>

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
