// Lookups in the pixel-format table.
#include "core/pixel_format.h"

#include "core/velimage.h"

namespace vel {
namespace {

// The avFormat, movieFormat and engineFormat arguments are dropped in the expansion, so those bare
// names need no declaration here.
#define VEL_CORE_ROW(code, channels, model, seq, ofCount, avFormat, movieFormat, engineFormat) \
    {code, channels, model, seq, ofCount != 0},
const PixelFormatInfo kPixelFormats[] = {VEL_PIXEL_FORMATS(VEL_CORE_ROW)};
#undef VEL_CORE_ROW

}  // namespace

const PixelFormatInfo* FindPixelFormat(int32_t code) {
    for (const PixelFormatInfo& row : kPixelFormats)
        if (row.code == code) return &row;
    return nullptr;
}

// Tests ofCount because 3 and 4 channels have two rows each: 3 skips RGB24, which comes first, and
// gives BGR24.
const PixelFormatInfo* PixelFormatOfChannels(int32_t channels) {
    for (const PixelFormatInfo& row : kPixelFormats)
        if (row.ofCount && row.channels == channels) return &row;
    return nullptr;
}

// For example (4, true) passes over BGRA32 and gives RGBA32.
const PixelFormatInfo* PixelFormatOfLayout(int32_t channels, bool redFirst) {
    for (const PixelFormatInfo& row : kPixelFormats)
        if (row.channels == channels && (channels == 1 || (row.channelSeq[0] == 'R') == redFirst))
            return &row;
    return nullptr;
}

}  // namespace vel
