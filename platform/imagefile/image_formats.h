// What this module knows of each image format beyond what FreeImage says of
// it: one row per format, for the loads' size checks (imagefile.cpp, and the
// decoder wall's checks before a decoder is asked) and for saving grey.
// A format without a row is sized by FreeImage and coded densely.
#pragma once

#include <FreeImage.h>

#include <cstddef>
#include <cstdint>

#include "platform/imagefile/format_headers.h"

struct ImageFormatRow {
    FREE_IMAGE_FORMAT fif;
    // Our reader of the header (it says the size and the coding itself), for
    // formats whose plug-ins ignore a header-only load (GIF, SGI, DDS, IFF,
    // XBM, PICT), need the layout checked first (TIFF, BMP) or allocate in it
    // (progressive JPEG); null where FreeImage's header-only load sizes it up.
    bool (*read)(const uint8_t*, size_t, PictureHeader*);
    // True where the reader serves only the decoder wall's checks, which read
    // just the bytes given, and the decoder itself trusts FreeImage's size.
    bool wallOnly;
    // A check of parts of the header that FreeImage trusts; null for none.
    bool (*check)(const uint8_t*, size_t);
    // How densely the format can code its pixels when FreeImage sized it up.
    Coding coding;
    // Its files hold 8-bit grey, which kSaveKeepGrey keeps (BMP's as a grey
    // palette, which readers take for grey).
    bool keepsGrey;
};

inline constexpr ImageFormatRow kImageFormats[] = {
    // format    header reader   wallOnly check              coding           grey
    {FIF_PNG,    ReadPngHeader,  true,  nullptr,           Coding::Deflate, true},
    {FIF_TIFF,   ReadTiffHeader, false, nullptr,           Coding::Dense,   true},
    {FIF_BMP,    ReadBmpHeader,  false, nullptr,           Coding::Dense,   true},
    {FIF_JPEG,   ReadJpegHeader, false, nullptr,           Coding::Dense,   true},
    {FIF_GIF,    ReadGifHeader,  false, nullptr,           Coding::Dense,   false},
    {FIF_SGI,    ReadSgiHeader,  false, nullptr,           Coding::Dense,   false},
    {FIF_DDS,    ReadDdsHeader,  false, nullptr,           Coding::Dense,   false},
    {FIF_IFF,    ReadIffHeader,  false, nullptr,           Coding::Dense,   false},
    {FIF_XBM,    ReadXbmHeader,  false, nullptr,           Coding::Dense,   false},
    {FIF_PICT,   ReadPictHeader, false, nullptr,           Coding::Dense,   false},
    {FIF_ICO,    nullptr,        false, CheckIcoDirectory, Coding::Deflate, false},  // PNG or BMP entries
    {FIF_RAS,    nullptr,        false, CheckSunRaster,    Coding::Rle,     false},
    {FIF_PSD,    nullptr,        false, CheckPsdHeader,    Coding::Deflate, false},
    {FIF_PGM,    nullptr,        false, nullptr,           Coding::Raw,     true},
    {FIF_PGMRAW, nullptr,        false, nullptr,           Coding::Raw,     true},
    {FIF_PBM,    nullptr,        false, nullptr,           Coding::Raw,     false},
    {FIF_PBMRAW, nullptr,        false, nullptr,           Coding::Raw,     false},
    {FIF_PPM,    nullptr,        false, nullptr,           Coding::Raw,     false},
    {FIF_PPMRAW, nullptr,        false, nullptr,           Coding::Raw,     false},
    {FIF_PFM,    nullptr,        false, nullptr,           Coding::Raw,     false},
    {FIF_XPM,    nullptr,        false, nullptr,           Coding::Text,    false},
    {FIF_JNG,    nullptr,        false, nullptr,           Coding::Jpeg,    false},
    {FIF_PCD,    nullptr,        false, nullptr,           Coding::Rle,     false},
    {FIF_PCX,    nullptr,        false, nullptr,           Coding::Rle,     false},
    {FIF_TARGA,  nullptr,        false, nullptr,           Coding::Rle,     false},
    {FIF_CUT,    nullptr,        false, nullptr,           Coding::Rle,     false},
    {FIF_HDR,    nullptr,        false, nullptr,           Coding::Deflate, false},  // RLE of 32-bit RGBE, decoded to 96 bits
};

// The format's row; null for a format without one.
inline const ImageFormatRow* FindImageFormat(FREE_IMAGE_FORMAT fif) {
    for (const ImageFormatRow& row : kImageFormats)
        if (row.fif == fif) return &row;
    return nullptr;
}
