// Byte-level readers of the image headers that FreeImage 3.18 cannot be
// trusted with: they say how large the first picture is and how densely its
// format can code it, and refuse the header combinations that make the
// library abort, crash or read past the file. Each reads only the bytes
// given and records why it refused (core/failure.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// How many pixels one byte of a file can hold at most, by coding.
enum class Coding {
    Raw,      // stored samples: 8 bits of picture per byte
    Text,     // one pixel per character at most (XPM)
    Rle,      // run lengths (PackBits and kin): 1024 bits of picture per byte
    Deflate,  // zlib's best ratio, 1032 to 1: 8256 bits per byte
    Lzw,      // GIF: a code of 12 bits stands for 4096 pixels at most
    Jpeg,     // Huffman-coded DCT: at least 1 bit for every 8 x 8 block
    Dense,    // codings with no useful bound (fax, JPEG 2000, WebP, EXR, ...)
};

// What a header says about the first picture. bitsPerPixel is 0 when unknown.
struct PictureHeader {
    uint64_t width = 0, height = 0;
    unsigned bitsPerPixel = 0;
    Coding coding = Coding::Dense;
};

// The greatest number of pixels a file of fileSize bytes can hold in the coding.
uint64_t MaxPixels(Coding coding, unsigned bitsPerPixel, uint64_t fileSize);

// False, with the reason recorded, for a picture of the header's size that an
// image record of that align cannot hold, or that a file of fileSize bytes in
// the format named cannot code: a lying header costs neither memory nor time.
bool PictureFits(const PictureHeader& header, const char* formatName, size_t fileSize, int32_t align);

// Each returns false, with the reason recorded, for a header it refuses.
bool ReadTiffHeader(const uint8_t* data, size_t size, PictureHeader* header);
bool ReadGifHeader(const uint8_t* data, size_t size, PictureHeader* header);
bool ReadJpegHeader(const uint8_t* data, size_t size, PictureHeader* header);
bool ReadBmpHeader(const uint8_t* data, size_t size, PictureHeader* header);
bool ReadSgiHeader(const uint8_t* data, size_t size, PictureHeader* header);
bool ReadDdsHeader(const uint8_t* data, size_t size, PictureHeader* header);
bool ReadIffHeader(const uint8_t* data, size_t size, PictureHeader* header);
bool ReadXbmHeader(const uint8_t* data, size_t size, PictureHeader* header);
// The size in a PNG's IHDR, which every PNG starts with.
bool ReadPngHeader(const uint8_t* data, size_t size, PictureHeader* header);
// PICT leaves the header as it is (width and height 0) when its opcodes
// cannot be walked to the first picture.
bool ReadPictHeader(const uint8_t* data, size_t size, PictureHeader* header);
// These check the parts of a header that FreeImage would trust; the size
// comes from FreeImage's own header-only load.
bool CheckIcoDirectory(const uint8_t* data, size_t size);

// True for a Windows cursor: an icon file whose directory says type 2 and keeps
// each entry's hot spot where an icon keeps planes and bit count. FreeImage
// knows only type 1, and reads planes and bit count from the entry's own
// header, so a cursor reads as an icon once its type says 1.
bool IsCursorFile(const uint8_t* data, size_t size);
bool CheckSunRaster(const uint8_t* data, size_t size);
bool CheckPsdHeader(const uint8_t* data, size_t size);

// A BMP with a version 4 or 5 header (108, 124 bytes) or an Adobe one (52,
// 56), which FreeImage refuses, rewritten with the 40-byte header they
// extend: colour masks (after the header, as BI_BITFIELDS puts them),
// palette and pixels kept. 32-bit pixels under masks other than FreeImage's
// own order (which it assumes whatever the masks say) are rewritten as
// plain blue, green, red, and run-length pixels (RLE8, RLE4), which
// FreeImage refuses, are decoded into plain rows. False for any other BMP
// (nothing to rewrite). The size must have been checked: RLE rows are
// allocated for the whole picture.
bool RewriteBmpForFreeImage(const uint8_t* data, size_t size, std::vector<uint8_t>* rewritten);

// A 32-bit Sun raster (pad byte, then three colour bytes a pixel), whose rows
// FreeImage 3.18 misplaces when the width is odd, rewritten as the 24-bit
// raster of the same colour bytes, rows padded to 16 bits; run-length pixels
// are decoded on the way. False for any other raster (nothing to rewrite).
// The size must have been checked: the rows are allocated for the whole picture.
bool RewriteSunRasterForFreeImage(const uint8_t* data, size_t size, std::vector<uint8_t>* rewritten);

// The number of entries in the PLTE chunk of a palette PNG (colour type 3);
// 0 for another PNG, or one whose PLTE cannot be found before its pixels.
unsigned PngPaletteEntries(const uint8_t* data, size_t size);

// Where the first frame of a GIF or an animated WebP lies on the picture's
// canvas (the logical screen), and the colour the canvas shows elsewhere.
struct FirstFrameCanvas {
    uint64_t width = 0, height = 0;            // the canvas
    uint64_t left = 0, top = 0;                // the frame's place on it
    uint64_t frameWidth = 0, frameHeight = 0;  // the frame, as its header gives it
    uint8_t rgb[3] = {0, 0, 0};                // red, green, blue of the rest
};

// The first frame's canvas of a GIF (gif true) or an animated WebP; false
// when the file has none or it cannot be read (the frame is then the picture).
bool ReadFirstFrameCanvas(bool gif, const uint8_t* data, size_t size, FirstFrameCanvas* canvas);
