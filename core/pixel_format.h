// The pixel formats: what each of VelImage's five format codes is, in one
// table that every module, reader and stand-in looks its format up in.
//
// All are depth 8, one byte per channel, channels interleaved, so the bytes
// per pixel are the channel count. channelSeq is the byte order in memory.
// The formats that a bare channel count stands for (CreateVelImage with 1, 3
// or 4, ChannelsToColorModel) are the blue-first ones.
//
// VEL_PIXEL_FORMATS(X) calls X once per row, with these columns:
//   code          the VELIMAGE_ format code (core/velimage.h)
//   channels      channels, and bytes per pixel
//   model         colorModel text
//   seq           channelSeq text
//   ofCount       1 for the format a bare channel count names
//   avFormat      FFmpeg's AVPixelFormat, the frame engine's conversion target
//   movieFormat   the movie toolbox's pixel format code (platform/movies/movies.h)
//   engineFormat  the frame engine's media::PixelFormat name (platform/media/media.h)
// avFormat and movieFormat are bare names: only code that includes libavutil
// or the movie toolbox expands them, so core depends on neither.
#pragma once

#include <cstdint>

#include "core/velimage.h"

// clang-format off
#define VEL_PIXEL_FORMATS(X)                                                                    \
    /* code            ch  model   seq  ofCount avFormat         movieFormat        engineFormat */ \
    /* one byte of luma */                                                                      \
    X(VELIMAGE_GRAY8,  1, "GRAY", "GRAY", 1, AV_PIX_FMT_GRAY8, k8IndexedGrayPixelFormat, Gray8)  \
    /* red, green, blue */                                                                      \
    X(VELIMAGE_RGB24,  3, "RGB",  "RGB",  0, AV_PIX_FMT_RGB24, k24RGBPixelFormat,        RGB24)  \
    /* blue, green, red: the readers' and writers' own order */                                 \
    X(VELIMAGE_BGR24,  3, "RGB",  "BGR",  1, AV_PIX_FMT_BGR24, k24BGRPixelFormat,        BGR24)  \
    /* red, green, blue, alpha (255 from opaque video) */                                       \
    X(VELIMAGE_RGBA32, 4, "RGB",  "RGBA", 0, AV_PIX_FMT_RGBA,  k32RGBAPixelFormat,       RGBA32) \
    /* blue, green, red, alpha (255 from opaque video) */                                       \
    X(VELIMAGE_BGRA32, 4, "RGB",  "BGRA", 1, AV_PIX_FMT_BGRA,  k32BGRAPixelFormat,       BGRA32)
// clang-format on

namespace vel {

struct PixelFormatInfo {
    int32_t code;         // VELIMAGE_GRAY8 ...
    int32_t channels;     // and bytes per pixel
    const char* colorModel;
    const char* channelSeq;
    bool ofCount;         // the format a bare channel count names
};

#define VEL_CORE_ROW(code, channels, model, seq, ofCount, avFormat, movieFormat, engineFormat) \
    {code, channels, model, seq, ofCount != 0},
inline constexpr PixelFormatInfo kPixelFormats[] = {VEL_PIXEL_FORMATS(VEL_CORE_ROW)};
#undef VEL_CORE_ROW

// The row of a format code; null for any other value.
inline const PixelFormatInfo* FindPixelFormat(int32_t code) {
    for (const PixelFormatInfo& row : kPixelFormats)
        if (row.code == code) return &row;
    return nullptr;
}

// The format a bare channel count names (1, 3, 4: GRAY8, BGR24, BGRA32); null
// for other counts.
inline const PixelFormatInfo* PixelFormatOfChannels(int32_t channels) {
    for (const PixelFormatInfo& row : kPixelFormats)
        if (row.ofCount && row.channels == channels) return &row;
    return nullptr;
}

// The format of an image's layout: its channel count and whether red comes
// first (channelSeq "RGB...", not asked of one channel); null when no format
// has that layout.
inline const PixelFormatInfo* PixelFormatOfLayout(int32_t channels, bool redFirst) {
    for (const PixelFormatInfo& row : kPixelFormats)
        if (row.channels == channels && (channels == 1 || (row.channelSeq[0] == 'R') == redFirst))
            return &row;
    return nullptr;
}

}  // namespace vel
