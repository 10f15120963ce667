// Header readers for the checks made before FreeImage decodes a file. Every
// read is bounds-checked against the bytes given: a short or damaged header
// is refused here rather than handed on.
#include "platform/imagefile/format_headers.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/failure.h"
#include "core/velimage.h"

namespace {

// Bounds-checked integer reads; out-of-range reads give false.
struct Bytes {
    const uint8_t* data;
    size_t size;

    bool Has(uint64_t at, uint64_t n) const { return at <= size && n <= size - at; }
    bool U8(uint64_t at, unsigned* v) const {
        if (!Has(at, 1)) return false;
        *v = data[at];
        return true;
    }
    bool U16(uint64_t at, bool bigEndian, unsigned* v) const {
        if (!Has(at, 2)) return false;
        const uint8_t* p = data + at;
        *v = bigEndian ? (p[0] << 8 | p[1]) : (p[1] << 8 | p[0]);
        return true;
    }
    bool U32(uint64_t at, bool bigEndian, uint64_t* v) const {
        if (!Has(at, 4)) return false;
        const uint8_t* p = data + at;
        *v = bigEndian ? (uint64_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3])
                       : (uint64_t(p[3]) << 24 | p[2] << 16 | p[1] << 8 | p[0]);
        return true;
    }
    bool U64(uint64_t at, bool bigEndian, uint64_t* v) const {
        uint64_t a, b;
        if (!U32(at, bigEndian, &a) || !U32(at + 4, bigEndian, &b)) return false;
        *v = bigEndian ? (a << 32 | b) : (b << 32 | a);
        return true;
    }
};

bool Damaged(const char* format) {
    vel::SetFailure(0, "damaged %s header", format);
    return false;
}

bool Unsupported(const char* what) {
    vel::SetFailure(0, "FreeImage cannot read %s", what);
    return false;
}

// ------------------------------------------------------------------ TIFF

// The first directory's tags that FreeImage's TIFF reader acts on.
struct TiffTags {
    uint64_t width = 0, height = 0;
    unsigned bitsPerSample = 1, samplesPerPixel = 1, compression = 1;
    unsigned photometric = 1, planar = 1, sampleFormat = 1;
};

// One entry's first value, for the integer types (BYTE, SHORT, LONG, LONG8).
bool TiffValue(const Bytes& b, uint64_t entry, bool be, bool big, uint64_t* value) {
    unsigned type;
    uint64_t count;
    if (!b.U16(entry + 2, be, &type)) return false;
    if (!(big ? b.U64(entry + 4, be, &count) : b.U32(entry + 4, be, &count)) || count == 0)
        return false;
    const unsigned sizes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
    const unsigned itemSize = type < sizeof sizes / sizeof *sizes ? sizes[type] : 0;
    if (itemSize == 0) return false;
    const uint64_t inlineBytes = big ? 8 : 4;
    uint64_t at = entry + (big ? 12 : 8);
    if (count > inlineBytes / itemSize) {  // the values lie elsewhere
        uint64_t offset;
        if (!(big ? b.U64(at, be, &offset) : b.U32(at, be, &offset))) return false;
        at = offset;
    }
    unsigned small;
    switch (type) {
    case 1: case 6: case 7: return b.U8(at, &small) && ((*value = small), true);
    case 3: case 8: return b.U16(at, be, &small) && ((*value = small), true);
    case 4: case 9: case 13: return b.U32(at, be, value);
    case 16: case 17: case 18: return b.U64(at, be, value);
    default: return false;
    }
}

bool ReadTiffTags(const Bytes& b, TiffTags* tags) {
    if (!b.Has(0, 8)) return Damaged("TIFF");
    const bool be = b.data[0] == 'M';
    unsigned version = 0;
    b.U16(2, be, &version);
    const bool big = version == 43;  // BigTIFF: 8-byte offsets and counts
    uint64_t ifd;
    if (!(big ? b.U64(8, be, &ifd) : b.U32(4, be, &ifd))) return Damaged("TIFF");
    uint64_t entries;
    unsigned small;
    if (big ? !b.U64(ifd, be, &entries) : !(b.U16(ifd, be, &small) && ((entries = small), true)))
        return Damaged("TIFF");
    const uint64_t entrySize = big ? 20 : 12;
    const uint64_t first = ifd + (big ? 8 : 2);
    if (!b.Has(first, entries * entrySize)) return Damaged("TIFF");
    for (uint64_t i = 0; i < entries; ++i) {
        const uint64_t entry = first + i * entrySize;
        unsigned tag = 0;
        uint64_t value = 0;
        b.U16(entry, be, &tag);
        if (!TiffValue(b, entry, be, big, &value)) continue;  // not an integer tag of ours
        const unsigned clipped = unsigned(std::min<uint64_t>(value, 0xFFFFFFFFu));
        switch (tag) {
        case 256: tags->width = value; break;
        case 257: tags->height = value; break;
        case 258: tags->bitsPerSample = clipped; break;
        case 259: tags->compression = clipped; break;
        case 262: tags->photometric = clipped; break;
        case 277: tags->samplesPerPixel = clipped; break;
        case 284: tags->planar = clipped; break;
        case 339: tags->sampleFormat = clipped; break;
        }
    }
    return true;
}

// Sample layouts that make FreeImage 3.18's TIFF reader fail an assertion
// (which aborts the process) or write outside its bitmap, found by loading
// every combination of these tags in child processes. None of them loads.
const char* TiffLayoutFreeImageCannotTake(const TiffTags& t) {
    const unsigned bits = t.bitsPerSample, samples = t.samplesPerPixel;
    if (bits == 1 && samples >= 8) return "a TIFF of 1-bit samples with 8 or more samples a pixel";
    if ((bits == 1 || bits == 4) && t.planar == 2) return "a TIFF of planar 1- or 4-bit samples";
    if (t.photometric == 3 && bits == 4 && samples > 2)
        return "a palette TIFF of 4-bit samples with more than 2 samples a pixel";
    if (t.photometric == 3 && samples > 1 && (t.sampleFormat == 2 || t.sampleFormat == 3))
        return "a palette TIFF of several signed or floating-point samples";
    if (t.photometric == 5 && (t.sampleFormat == 3 || bits >= 32 || (samples == 2 && t.planar == 2)))
        return "a CMYK TIFF of floating-point, 32-bit or two planar samples";
    return nullptr;
}

Coding TiffCoding(unsigned compression) {
    switch (compression) {
    case 1: return Coding::Raw;
    case 32773: return Coding::Rle;                    // PackBits
    case 8: case 32946: return Coding::Deflate;
    case 6: case 7: return Coding::Jpeg;
    default: return Coding::Dense;                     // LZW, fax, LZMA, ZSTD, ...
    }
}

// ------------------------------------------------------------------ BMP

constexpr unsigned kBmpFileHeader = 14;

bool BmpInfo(const Bytes& b, uint64_t* headerSize, int64_t* width, int64_t* height,
             unsigned* bpp, uint64_t* compression) {
    uint64_t w, h;
    if (!b.U32(kBmpFileHeader, false, headerSize)) return false;
    if (*headerSize == 12) {  // OS/2 1.x: 16-bit sizes
        unsigned w16, h16;
        if (!b.U16(18, false, &w16) || !b.U16(20, false, &h16) || !b.U16(24, false, bpp))
            return false;
        *width = w16, *height = h16, *compression = 0;
        return true;
    }
    if (!b.U32(18, false, &w) || !b.U32(22, false, &h) || !b.U16(28, false, bpp) ||
        !b.U32(30, false, compression))
        return false;
    *width = int32_t(uint32_t(w));
    *height = int32_t(uint32_t(h));
    return true;
}

}  // namespace

uint64_t MaxPixels(Coding coding, unsigned bitsPerPixel, uint64_t fileSize) {
    struct Rule {
        Coding coding;
        uint64_t perByte;   // bits of picture per byte, or pixels per byte
        bool bits;          // perByte counts bits, so divide by the bits of a pixel
    };
    static const Rule kRules[] = {
        {Coding::Raw, 8, true},
        {Coding::Text, 1, false},
        {Coding::Rle, 1024, true},
        {Coding::Deflate, 8256, true},
        {Coding::Lzw, 4096, false},
        {Coding::Jpeg, 512, false},
        {Coding::Dense, 65536, false},  // WebP's lossless coding reaches 26 000
    };
    for (const Rule& r : kRules) {
        if (r.coding != coding) continue;
        const uint64_t cap = std::numeric_limits<uint64_t>::max() / r.perByte;
        const uint64_t total = std::min(fileSize, cap) * r.perByte;
        return r.bits ? total / std::max(bitsPerPixel, 1u) : total;
    }
    return 0;
}

bool PictureFits(const PictureHeader& header, const char* formatName, size_t fileSize, int32_t align) {
    const auto w = static_cast<unsigned long long>(header.width);
    const auto h = static_cast<unsigned long long>(header.height);
    if (header.width > INT32_MAX || header.height > INT32_MAX ||
        !VelImageGeometryValid(3, 8, VELIMAGE_DATA_ORDER_PIXEL, align, int32_t(header.width),
                               int32_t(header.height))) {
        vel::SetFailure(0, "refused: a picture of %llu x %llu does not fit an image record", w, h);
        return false;
    }
    const uint64_t most = MaxPixels(header.coding, header.bitsPerPixel, fileSize);
    if (header.width * header.height > most) {
        vel::SetFailure(0, "refused: a %s file of %zu bytes cannot hold the %llu x %llu pixels "
                        "its header claims (%llu at most)",
                        formatName, fileSize, w, h, static_cast<unsigned long long>(most));
        return false;
    }
    return true;
}

bool ReadTiffHeader(const uint8_t* data, size_t size, PictureHeader* header) {
    TiffTags tags;
    if (!ReadTiffTags(Bytes{data, size}, &tags)) return false;
    if (const char* what = TiffLayoutFreeImageCannotTake(tags)) return Unsupported(what);
    header->width = tags.width;
    header->height = tags.height;
    header->bitsPerPixel = tags.bitsPerSample * std::min(tags.samplesPerPixel, 1024u);
    header->coding = TiffCoding(tags.compression);
    return true;
}

// GIF: FreeImage decodes the first image at its own size (the logical screen
// matters only when frames are composed, which this module never asks for).
bool ReadGifHeader(const uint8_t* data, size_t size, PictureHeader* header) {
    const Bytes b{data, size};
    unsigned flags;
    if (!b.U8(10, &flags)) return Damaged("GIF");
    uint64_t at = 13 + ((flags & 0x80) ? 3u << ((flags & 7) + 1) : 0);
    for (;;) {
        unsigned kind = 0, label = 0, length = 0;
        if (!b.U8(at, &kind)) return Damaged("GIF");
        if (kind == 0x21) {  // extension: label, then sub-blocks up to an empty one
            if (!b.U8(at + 1, &label)) return Damaged("GIF");
            at += 2;
            do {
                if (!b.U8(at, &length)) return Damaged("GIF");
                at += 1 + length;
            } while (length != 0);
        } else if (kind == 0x2C) {
            unsigned w, h;
            if (!b.U16(at + 5, false, &w) || !b.U16(at + 7, false, &h)) return Damaged("GIF");
            header->width = w;
            header->height = h;
            header->bitsPerPixel = 8;
            header->coding = Coding::Lzw;
            return true;
        } else {
            vel::SetFailure(0, "GIF without an image");
            return false;
        }
    }
}

bool ReadBmpHeader(const uint8_t* data, size_t size, PictureHeader* header) {
    uint64_t headerSize, compression;
    int64_t width, height;
    unsigned bpp;
    if (!BmpInfo(Bytes{data, size}, &headerSize, &width, &height, &bpp, &compression))
        return Damaged("BMP");
    header->width = uint64_t(width < 0 ? -width : width);
    header->height = uint64_t(height < 0 ? -height : height);
    header->bitsPerPixel = bpp;
    // Stored rows (BI_RGB, BI_BITFIELDS) must all be in the file; RLE4 and
    // RLE8 may end a row or the picture with two bytes.
    // (OS/2 2.x's 64-byte header gives 3 another meaning: Huffman-coded rows.)
    const bool stored = compression == 0 || ((compression == 3 || compression == 6) && headerSize != 64);
    header->coding = stored ? Coding::Raw : Coding::Dense;
    return true;
}

// JPEG: the frame header (SOFn) read here, because FreeImage's header-only
// load of a progressive file allocates all its coefficients first.
bool ReadJpegHeader(const uint8_t* data, size_t size, PictureHeader* header) {
    const Bytes b{data, size};
    for (uint64_t at = 2; b.Has(at, 4);) {
        if (data[at] != 0xFF) {  // stray bytes between segments: libjpeg passes over them
            ++at;
            continue;
        }
        const unsigned marker = data[at + 1];
        if (marker == 0xFF || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += marker == 0xFF ? 1 : 2;  // fill byte, or a marker without a length
            continue;
        }
        unsigned length = 0;
        b.U16(at + 2, true, &length);
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                           marker != 0xCC;
        if (frame) {
            unsigned h, w, components;
            if (!b.U16(at + 5, true, &h) || !b.U16(at + 7, true, &w) || !b.U8(at + 9, &components))
                return Damaged("JPEG");
            header->width = w;
            header->height = h;
            header->bitsPerPixel = 8 * components;
            header->coding = Coding::Jpeg;
            return true;
        }
        if (marker == 0xDA || marker == 0xD9 || length < 2) break;  // scan data before a frame
        at += 2 + length;
    }
    return Damaged("JPEG");
}

bool ReadSgiHeader(const uint8_t* data, size_t size, PictureHeader* header) {
    const Bytes b{data, size};
    unsigned storage, bytesPerChannel, w, h, channels;
    if (!b.U8(2, &storage) || !b.U8(3, &bytesPerChannel) || !b.U16(6, true, &w) ||
        !b.U16(8, true, &h) || !b.U16(10, true, &channels))
        return Damaged("SGI");
    header->width = w;
    header->height = h;
    header->bitsPerPixel = 8 * std::max(bytesPerChannel, 1u) * std::max(channels, 1u);
    header->coding = storage == 1 ? Coding::Rle : Coding::Raw;
    return true;
}

bool ReadDdsHeader(const uint8_t* data, size_t size, PictureHeader* header) {
    const Bytes b{data, size};
    uint64_t h, w;
    if (!b.U32(12, false, &h) || !b.U32(16, false, &w)) return Damaged("DDS");
    header->width = w;
    header->height = h;
    header->bitsPerPixel = 32;       // FreeImage decodes every DDS to 24 or 32 bits
    header->coding = Coding::Rle;    // generous for DXT's 4 bits a pixel
    return true;
}

// IFF ILBM/PBM: the BMHD chunk, wherever it lies among the FORM's chunks.
bool ReadIffHeader(const uint8_t* data, size_t size, PictureHeader* header) {
    const Bytes b{data, size};
    for (uint64_t at = 12; b.Has(at, 8);) {
        uint64_t length = 0;
        b.U32(at + 4, true, &length);
        if (std::memcmp(data + at, "BMHD", 4) == 0) {
            unsigned w, h, planes;
            if (!b.U16(at + 8, true, &w) || !b.U16(at + 10, true, &h) || !b.U8(at + 16, &planes))
                return Damaged("IFF");
            header->width = w;
            header->height = h;
            header->bitsPerPixel = std::max(planes, 1u);
            header->coding = Coding::Rle;
            return true;
        }
        at += 8 + length + (length & 1);
    }
    return Damaged("IFF");
}

// XBM is text: "#define NAME_width W", "#define NAME_height H", then the
// bytes as hex numbers. FreeImage waits for numbers that never come, so the
// numbers are counted here: one a byte of every row.
bool ReadXbmHeader(const uint8_t* data, size_t size, PictureHeader* header) {
    const char* text = reinterpret_cast<const char*>(data);
    const char* end = text + size;
    uint64_t dims[2] = {0, 0};
    const char* names[2] = {"_width", "_height"};
    const char* numbers = nullptr;
    for (int i = 0; i < 2; ++i) {
        const char* at = std::search(text, end, names[i], names[i] + std::strlen(names[i]));
        if (at == end) return Damaged("XBM");
        at += std::strlen(names[i]);
        while (at < end && (*at == ' ' || *at == '\t')) ++at;
        while (at < end && std::isdigit(static_cast<unsigned char>(*at)) && dims[i] < (1u << 31))
            dims[i] = dims[i] * 10 + unsigned(*at++ - '0');
        numbers = std::max(numbers ? numbers : at, at);
    }
    const char* brace = std::find(numbers, end, '{');
    // FreeImage's reader waits for ever on a control character among the numbers.
    for (const char* p = brace; p < end; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x7F || (c < 0x20 && !std::isspace(c))) return Damaged("XBM");
    }
    uint64_t values = 0;
    for (const char* p = brace; p + 1 < end; ++p)
        if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) ++values;
    if (values < (dims[0] + 7) / 8 * dims[1]) {
        vel::SetFailure(0, "XBM of %llu x %llu holds only %llu of its bytes",
                        static_cast<unsigned long long>(dims[0]),
                        static_cast<unsigned long long>(dims[1]),
                        static_cast<unsigned long long>(values));
        return false;
    }
    header->width = dims[0];
    header->height = dims[1];
    header->bitsPerPixel = 1;
    header->coding = Coding::Raw;  // the numbers are counted already
    return true;
}

// PICT: FreeImage sizes its bitmap by the bounds of the first pixel opcode
// (BitsRect, PackBitsRect, DirectBitsRect and their region forms), not by
// the picture frame, so the opcodes before it are walked to find them.
namespace {

// Bytes of data after a drawing opcode that the walk passes over; -1 for
// "a 16-bit length follows (and counts itself)", -2 for "a 16-bit length
// follows", -3 for "a 32-bit length follows", -4 for an opcode the walk
// cannot pass (patterns, text).
int PictOpcodeData(unsigned op) {
    if (op >= 0x0100 && op <= 0x7FFF) return int((op >> 8) * 2);
    if (op >= 0x8000 && op <= 0x80FF) return 0;
    if (op >= 0x8100) return -3;
    if (op >= 0xD0 && op <= 0xFE) return -3;
    if (op >= 0xB0 && op <= 0xCF) return 0;
    if ((op >= 0xA2 && op <= 0xAF) || (op >= 0x92 && op <= 0x97) || (op >= 0x9C && op <= 0x9F) ||
        (op >= 0x24 && op <= 0x27) || (op >= 0x2C && op <= 0x2F))
        return -2;
    if (op == 0x01 || (op >= 0x70 && op <= 0x77) || (op >= 0x80 && op <= 0x87)) return -1;
    static const int kFixed[0x70] = {
        0, -1, 8, 2, 1, 2, 4, 4, 2, 8, 8, 4, 4, 2, 4, 4,        // 0x00
        8, 2, -4, -4, -4, 2, 2, 0, 0, 0, 6, 6, 0, 6, 0, 6,      // 0x10
        8, 4, 6, 2, -2, -2, -2, -2, -4, -4, -4, -4, -2, -2, -2, -2,  // 0x20
        8, 8, 8, 8, 8, 8, 8, 8, 0, 0, 0, 0, 0, 0, 0, 0,         // 0x30 rectangles
        8, 8, 8, 8, 8, 8, 8, 8, 0, 0, 0, 0, 0, 0, 0, 0,         // 0x40 rounded
        8, 8, 8, 8, 8, 8, 8, 8, 0, 0, 0, 0, 0, 0, 0, 0,         // 0x50 ovals
        12, 12, 12, 12, 12, 12, 12, 12, 4, 4, 4, 4, 4, 4, 4, 4,  // 0x60 arcs
    };
    if (op < 0x70) return kFixed[op];
    if (op >= 0x78 && op <= 0x7F) return 0;
    if (op >= 0x88 && op <= 0x8F) return 0;
    if (op == 0xA0) return 2;
    if (op == 0xA1) return -5;  // long comment: kind, then a 16-bit length
    return -4;
}

}  // namespace

namespace {

// Bytes one PackBits row of count bytes at at unpacks to (items of
// itemSize bytes: 1, or 2 for 16-bit pixels).
uint64_t UnpackedBytes(const Bytes& b, uint64_t at, uint64_t count, unsigned itemSize) {
    uint64_t out = 0;
    for (uint64_t end = at + count; at < end && b.Has(at, 1);) {
        const int n = int8_t(b.data[at]);
        if (n >= 0) {
            out += uint64_t(n + 1) * itemSize;
            at += 1 + uint64_t(n + 1) * itemSize;
        } else {
            if (n != -128) out += uint64_t(1 - n) * itemSize;
            at += 1 + (n != -128 ? itemSize : 0);
        }
    }
    return out;
}

// The packed rows of a pixel opcode (map at its rowBytes) must unpack to
// no more than a row each: FreeImage 3.18 unpacks them into a row buffer
// without looking, and a damaged run writes past it.
bool PictRowsFit(const Bytes& b, unsigned op, uint64_t map, uint64_t width, uint64_t height) {
    unsigned rowField = 0, packType = 0, pixelSize = 1, components = 1, tableSize = 0, len16 = 0;
    b.U16(map, true, &rowField);
    const bool pixmap = rowField & 0x8000, direct = op == 0x9A || op == 0x9B;
    const uint64_t rowBytes = rowField & 0x3FFF;
    uint64_t at = map + 10;  // rowBytes and bounds
    if (pixmap) {
        if (!b.U16(map + 12, true, &packType) || !b.U16(map + 28, true, &pixelSize) ||
            !b.U16(map + 30, true, &components))
            return true;
        at = map + 46;
        if (!direct) {  // the colour table: seed, flags, size, then size + 1 entries
            if (!b.U16(at + 6, true, &tableSize)) return true;
            at += 8 + (uint64_t(tableSize) + 1) * 8;
        }
    }
    at += 8 + 8 + 2;  // source and destination rectangles, transfer mode
    if (op == 0x91 || op == 0x99 || op == 0x9B) {  // the mask region
        if (!b.U16(at, true, &len16)) return true;
        at += len16;
    }
    if (rowBytes < 8) return true;  // rows stored as they are
    if (direct && (packType == 1 || packType == 2)) {
        // Rows said to be stored unpacked, which FreeImage unpacks all the
        // same: a damaged one corrupts its heap.
        vel::SetFailure(0, "FreeImage cannot read a PICT of unpacked direct rows (pack type %u)", packType);
        return false;
    }
    uint64_t expected = rowBytes;
    unsigned itemSize = 1;
    if (direct && pixelSize == 32) {  // one plane a component, red, green, blue and maybe alpha
        if (components != 3 && components != 4) {
            vel::SetFailure(0, "damaged PICT: %u components to a direct pixel", components);
            return false;
        }
        expected = std::min<uint64_t>(width * components, rowBytes);
    }
    if (direct && pixelSize == 16) itemSize = 2, expected = width * 2;
    for (uint64_t y = 0; y < height; ++y) {
        uint64_t count = 0;
        unsigned small = 0;
        if (rowBytes > 250 ? !b.U16(at, true, &small) : !b.U8(at, &small)) return true;
        count = small;
        at += rowBytes > 250 ? 2 : 1;
        if (UnpackedBytes(b, at, count, itemSize) > expected) {
            vel::SetFailure(0, "damaged PICT: row %llu unpacks to more than its %llu bytes",
                            static_cast<unsigned long long>(y), static_cast<unsigned long long>(expected));
            return false;
        }
        at += count;
    }
    return true;
}
}  // namespace

bool ReadPictHeader(const uint8_t* data, size_t size, PictureHeader* header) {
    const Bytes b{data, size};
    uint64_t at = 512 + 10;  // the unused file header, picSize, picFrame
    unsigned word = 0, v1 = 0;
    bool version2 = false;
    if (b.U16(at, true, &word) && word == 0x0011 && b.U16(at + 2, true, &word) && word == 0x02FF) {
        version2 = true;
        at += 4;
    } else if (b.U8(at, &v1) && v1 == 0x11 && b.U8(at + 1, &v1) && v1 == 0x01) {
        at += 2;
    } else {
        return true;  // not a layout this walk knows: left to FreeImage
    }
    for (unsigned steps = 0; steps < 100000; ++steps) {
        unsigned op = 0;
        if (version2) {
            at += at & 1;
            if (!b.U16(at, true, &op)) return true;
            at += 2;
        } else {
            if (!b.U8(at, &op)) return true;
            at += 1;
        }
        if (op == 0x90 || op == 0x91 || op == 0x98 || op == 0x99 || op == 0x9A || op == 0x9B) {
            const uint64_t map = at + ((op == 0x9A || op == 0x9B) ? 4 : 0);  // DirectBits: base address
            unsigned rowBytes, top, left, bottom, right, pixelSize = 1;
            if (!b.U16(map, true, &rowBytes) || !b.U16(map + 2, true, &top) ||
                !b.U16(map + 4, true, &left) || !b.U16(map + 6, true, &bottom) ||
                !b.U16(map + 8, true, &right))
                return Damaged("PICT");
            if ((rowBytes & 0x8000) && !b.U16(map + 28, true, &pixelSize)) return Damaged("PICT");  // PixMap.pixelSize
            // FreeImage's arithmetic: differences of unsigned 16-bit values.
            header->width = uint16_t(right - left);
            header->height = uint16_t(bottom - top);
            const bool direct = op == 0x9A || op == 0x9B;
            if (direct ? (pixelSize != 16 && pixelSize != 32)
                       : (pixelSize != 1 && pixelSize != 2 && pixelSize != 4 && pixelSize != 8)) {
                vel::SetFailure(0, "FreeImage cannot read a PICT of %u-bit %s pixels", pixelSize,
                                direct ? "direct" : "indexed");
                return false;
            }
            // Rows are kept at rowBytes: bounds wider than that overrun them.
            if (uint64_t(rowBytes & 0x3FFF) * 8 < header->width * pixelSize) {
                vel::SetFailure(0, "damaged PICT: rows of %u bytes cannot hold %llu pixels of %u bits",
                                rowBytes & 0x3FFF, static_cast<unsigned long long>(header->width), pixelSize);
                return false;
            }
            header->bitsPerPixel = std::max(pixelSize, 1u);
            header->coding = Coding::Rle;  // PackBits rows
            return PictRowsFit(b, op, map, header->width, header->height);
        }
        if (op == 0xFF) return true;  // no pixels: FreeImage finds none either
        const int kind = PictOpcodeData(op);
        uint64_t length = 0;
        unsigned len16 = 0;
        switch (kind) {
        case -1: if (!b.U16(at, true, &len16)) return true; length = len16; break;
        case -2: if (!b.U16(at, true, &len16)) return true; length = 2 + len16; break;
        case -3: if (!b.U32(at, true, &length)) return true; length += 4; break;
        case -4: return true;  // not passed over: left to FreeImage
        case -5: if (!b.U16(at + 2, true, &len16)) return true; length = 4 + len16; break;
        default: length = uint64_t(kind);
        }
        at += length;
    }
    return true;
}

// ICO: the directory and every entry must lie inside the file; FreeImage
// reads them without looking.
bool IsCursorFile(const uint8_t* data, size_t size) {
    return size >= 6 && data[0] == 0 && data[1] == 0 && data[2] == 2 && data[3] == 0 &&
           (data[4] | data[5]) != 0;
}

bool CheckIcoDirectory(const uint8_t* data, size_t size) {
    const Bytes b{data, size};
    unsigned count;
    if (!b.U16(4, false, &count) || count == 0 || !b.Has(6, uint64_t(count) * 16))
        return Damaged("ICO");
    for (unsigned i = 0; i < count; ++i) {
        uint64_t bytes = 0, offset = 0;
        b.U32(6 + 16 * i + 8, false, &bytes);
        b.U32(6 + 16 * i + 12, false, &offset);
        if (bytes < 40 || offset < 6 + uint64_t(count) * 16 || !b.Has(offset, bytes)) {
            vel::SetFailure(0, "ICO entry %u (%llu bytes at %llu) does not fit the file of %zu bytes",
                            i, static_cast<unsigned long long>(bytes),
                            static_cast<unsigned long long>(offset), size);
            return false;
        }
        // BMP entries of depths icons do not use (12, 15 and 64 bits a pixel
        // in the scan) corrupt FreeImage's heap.
        unsigned bpp = 0;
        const bool png = std::memcmp(data + offset, "\x89PNG", 4) == 0;
        if (!png && (!b.U16(offset + 14, false, &bpp) ||
                     (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32))) {
            vel::SetFailure(0, "FreeImage cannot read an ICO entry of %u bits a pixel", bpp);
            return false;
        }
    }
    return true;
}

// PSD: a depth other than Photoshop's 1, 8, 16 or 32 bits a channel, or
// image resources whose lengths do not add up, send FreeImage past its buffers.
bool CheckPsdHeader(const uint8_t* data, size_t size) {
    const Bytes b{data, size};
    unsigned depth = 0;
    if (!b.U16(22, true, &depth)) return Damaged("PSD");
    if (depth != 1 && depth != 8 && depth != 16 && depth != 32) {
        vel::SetFailure(0, "FreeImage cannot read a PSD of %u bits a channel", depth);
        return false;
    }
    // The image resources, which FreeImage reads block by block as their
    // lengths say: each "8BIM", an id, an even-padded name, a length and
    // even-padded data, ending exactly with the section.
    uint64_t modeLength = 0, resourcesLength = 0;
    if (!b.U32(26, true, &modeLength) || !b.U32(30 + modeLength, true, &resourcesLength))
        return Damaged("PSD");
    const uint64_t start = 34 + modeLength, end = start + resourcesLength;
    if (!b.Has(start, resourcesLength)) return Damaged("PSD");
    for (uint64_t at = start; at < end;) {
        unsigned nameLength = 0;
        uint64_t dataLength = 0;
        if (at + 12 > end || std::memcmp(data + at, "8BIM", 4) != 0 || !b.U8(at + 6, &nameLength))
            return Damaged("PSD");
        const uint64_t name = (1 + uint64_t(nameLength) + 1) & ~uint64_t(1);
        if (at + 6 + name + 4 > end || !b.U32(at + 6 + name, true, &dataLength)) return Damaged("PSD");
        at += 6 + name + 4 + ((dataLength + 1) & ~uint64_t(1));
        if (at > end) return Damaged("PSD");
    }
    // The merged picture after the layers: run-length rows (compression 1)
    // must each unpack to no more than a row, as FreeImage unpacks them
    // into a row buffer without looking.
    unsigned version = 1, channels = 0, compression = 0;
    uint64_t height = 0, width = 0, layersLength = 0;
    b.U16(4, true, &version);
    b.U16(12, true, &channels);
    b.U32(14, true, &height);
    b.U32(18, true, &width);
    const bool big = version == 2;  // PSB: 8-byte section lengths and 4-byte row counts
    if (!(big ? b.U64(end, true, &layersLength) : b.U32(end, true, &layersLength))) return true;
    const uint64_t picture = end + (big ? 8 : 4) + layersLength;
    if (!b.U16(picture, true, &compression) || compression != 1) return true;
    const uint64_t rows = uint64_t(channels) * height, rowBytes = (width * depth + 7) / 8;
    const unsigned countSize = big ? 4 : 2;
    uint64_t at = picture + 2 + rows * countSize;
    for (uint64_t row = 0; row < rows; ++row) {
        uint64_t count = 0;
        unsigned small = 0;
        if (big ? !b.U32(picture + 2 + row * 4, true, &count)
                : !(b.U16(picture + 2 + row * 2, true, &small) && ((count = small), true)))
            return true;
        if (!b.Has(at, 0)) return true;
        if (UnpackedBytes(b, at, count, 1) > rowBytes) {
            vel::SetFailure(0, "damaged PSD: row %llu unpacks to more than its %llu bytes",
                            static_cast<unsigned long long>(row), static_cast<unsigned long long>(rowBytes));
            return false;
        }
        at += count;
    }
    return true;
}

// Sun raster: a colour map on a 24-bit picture sends FreeImage past its bitmap.
bool CheckSunRaster(const uint8_t* data, size_t size) {
    const Bytes b{data, size};
    uint64_t depth, mapType;
    if (!b.U32(12, true, &depth) || !b.U32(24, true, &mapType)) return Damaged("Sun raster");
    if (depth == 24 && mapType == 1) return Unsupported("a 24-bit Sun raster with a colour map");
    return true;
}

namespace {

// One channel of a BI_BITFIELDS mask: where it lies and how to widen it to 8 bits.
struct MaskChannel {
    uint32_t mask;
    unsigned shift = 0, bits = 0;
    explicit MaskChannel(uint32_t m) : mask(m) {
        if (!m) return;
        while (!((m >> shift) & 1)) ++shift;
        while (bits < 32 - shift && ((m >> (shift + bits)) & 1)) ++bits;
    }
    uint8_t Of(uint32_t pixel) const {
        if (!bits) return 0;
        const uint32_t v = (pixel & mask) >> shift;
        return bits >= 8 ? uint8_t(v >> (bits - 8)) : uint8_t(v * 255 / ((1u << bits) - 1));
    }
};

// 32-bit pixels under the given masks rewritten in place as blue, green,
// red, 0: FreeImage reads every 32-bit BMP in that order whatever its masks.
void ApplyMasks32(uint8_t* pixels, size_t bytes, const uint32_t masks[3]) {
    const MaskChannel red(masks[0]), green(masks[1]), blue(masks[2]);
    for (size_t i = 0; i + 4 <= bytes; i += 4) {
        uint8_t* p = pixels + i;
        const uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        p[0] = blue.Of(v), p[1] = green.Of(v), p[2] = red.Of(v), p[3] = 0;
    }
}

// RLE8 or RLE4 pixels (BI_RLE8, BI_RLE4) decoded into bottom-up rows of
// stride bytes, 8 or 4 bits a pixel; pixels the runs skip stay index 0.
// Runs past a row's end are cut; decoding stops at the end of the picture,
// an end-of-bitmap code or the end of the data.
void DecodeBmpRle(const uint8_t* in, size_t size, unsigned bpp, uint64_t width, uint64_t height,
                  uint64_t stride, uint8_t* out) {
    uint64_t x = 0, y = 0;
    auto put = [&](unsigned index) {
        if (x < width && y < height) {
            uint8_t* row = out + y * stride;
            if (bpp == 8) row[x] = uint8_t(index);
            else row[x / 2] |= uint8_t((index & 0x0F) << (x % 2 ? 0 : 4));
        }
        ++x;
    };
    size_t at = 0;
    while (at + 1 < size && y < height) {
        const unsigned count = in[at], value = in[at + 1];
        at += 2;
        if (count > 0) {  // a run of one index, or of two alternating nibbles
            for (unsigned i = 0; i < count && x < width; ++i)
                put(bpp == 8 ? value : (i % 2 ? value & 0x0F : value >> 4));
        } else if (value == 0) {  // end of the row
            x = 0, ++y;
        } else if (value == 1) {  // end of the picture
            break;
        } else if (value == 2) {  // move right and up
            if (at + 1 >= size) break;
            x += in[at], y += in[at + 1];
            at += 2;
        } else {  // value pixels stored as they are, padded to a 16-bit boundary
            const size_t bytes = bpp == 8 ? value : (value + 1) / 2;
            for (unsigned i = 0; i < value && at + (bpp == 8 ? i : i / 2) < size; ++i) {
                const unsigned b = in[at + (bpp == 8 ? i : i / 2)];
                put(bpp == 8 ? b : (i % 2 ? b & 0x0F : b >> 4));
            }
            at += bytes + (bytes & 1);
        }
    }
}

}  // namespace

bool RewriteBmpForFreeImage(const uint8_t* data, size_t size, std::vector<uint8_t>* rewritten) {
    const Bytes b{data, size};
    uint64_t headerSize, compression, pixelsAt, colours;
    int64_t width, height;
    unsigned bpp;
    if (!BmpInfo(b, &headerSize, &width, &height, &bpp, &compression)) return false;
    const bool newer = headerSize == 52 || headerSize == 56 || headerSize == 108 || headerSize == 124;
    const bool masks = compression == 3 || compression == 6;
    // Masks lie inside the newer headers, after the 40-byte one otherwise.
    uint32_t mask[3] = {0, 0, 0};
    for (unsigned i = 0; masks && i < 3; ++i) {
        uint64_t m;
        if (!b.U32(kBmpFileHeader + 40 + 4 * i, false, &m)) return false;
        mask[i] = uint32_t(m);
    }
    const bool standard32 = mask[0] == 0x00FF0000 && mask[1] == 0x0000FF00 && mask[2] == 0x000000FF;
    const bool remask = masks && bpp == 32 && !standard32;
    // FreeImage 3.18 as Debian builds it refuses every run-length BMP.
    const bool rle = ((compression == 1 && bpp == 8) || (compression == 2 && bpp == 4)) && height > 0;
    if (!newer && !(headerSize == 40 && (remask || rle))) return false;
    if (!b.Has(0, kBmpFileHeader + headerSize + (headerSize == 40 && masks ? 12 : 0))) return false;
    if (!b.U32(10, false, &pixelsAt) || !b.U32(46, false, &colours)) return false;
    const uint64_t infoEnd = kBmpFileHeader + headerSize + (headerSize == 40 && masks ? 12 : 0);
    if (bpp <= 8 && colours == 0) colours = 1u << bpp;
    if (bpp > 8) colours = 0;
    if (pixelsAt < infoEnd || pixelsAt > size) return false;
    const uint64_t palette = std::min<uint64_t>(4 * colours, pixelsAt - infoEnd);
    // BI_ALPHABITFIELDS (6) becomes BI_BITFIELDS, and 32-bit pixels under
    // other masks become plain BI_RGB: alpha goes, which this module drops anyway.
    const bool keepMasks = masks && !remask;
    const uint64_t newPixelsAt = kBmpFileHeader + 40 + (keepMasks ? 12 : 0) + palette;
    const uint64_t stride = (uint64_t(width < 0 ? -width : width) * bpp + 31) / 32 * 4;
    const uint64_t pixels = rle ? stride * uint64_t(height) : size - pixelsAt;
    rewritten->assign(data, data + kBmpFileHeader + 40);
    uint8_t* p = rewritten->data();
    auto put32 = [](uint8_t* at, uint64_t v) {
        for (int i = 0; i < 4; ++i) at[i] = uint8_t(v >> (8 * i));
    };
    put32(p + 2, newPixelsAt + pixels);
    put32(p + 10, newPixelsAt);
    put32(p + 14, 40);
    if (masks || rle) put32(p + 30, keepMasks ? 3 : 0);
    if (rle) put32(p + 34, pixels);
    if (keepMasks) rewritten->insert(rewritten->end(), data + 54, data + 66);  // red, green, blue
    rewritten->insert(rewritten->end(), data + infoEnd, data + infoEnd + palette);
    if (rle) {
        rewritten->resize(newPixelsAt + pixels, 0);
        DecodeBmpRle(data + pixelsAt, size - pixelsAt, bpp, uint64_t(width), uint64_t(height), stride,
                     rewritten->data() + newPixelsAt);
    } else {
        rewritten->insert(rewritten->end(), data + pixelsAt, data + size);
    }
    if (remask) ApplyMasks32(rewritten->data() + newPixelsAt, pixels, mask);
    return true;
}

namespace {

// Sun raster's run-length coding (type 2): 0x80 0x00 is one 0x80 byte, 0x80
// n v is n + 1 bytes v, any other byte stands for itself. Decodes into out
// until it is full or the data ends; what the data leaves stays zero.
void DecodeSunRle(const uint8_t* in, size_t size, std::vector<uint8_t>* out) {
    size_t at = 0, put = 0;
    const size_t full = out->size();
    while (at < size && put < full) {
        const uint8_t b = in[at++];
        if (b != 0x80) {
            (*out)[put++] = b;
            continue;
        }
        if (at >= size) break;
        const unsigned n = in[at++];
        if (n == 0) {
            (*out)[put++] = 0x80;
            continue;
        }
        if (at >= size) break;
        const uint8_t v = in[at++];
        for (unsigned i = 0; i <= n && put < full; ++i) (*out)[put++] = v;
    }
}

}  // namespace

bool RewriteSunRasterForFreeImage(const uint8_t* data, size_t size, std::vector<uint8_t>* rewritten) {
    const Bytes b{data, size};
    uint64_t width, height, depth, type, mapType, mapLength;
    if (!b.U32(4, true, &width) || !b.U32(8, true, &height) || !b.U32(12, true, &depth) ||
        !b.U32(20, true, &type) || !b.U32(24, true, &mapType) || !b.U32(28, true, &mapLength))
        return false;
    if (depth != 32 || (type != 1 && type != 2 && type != 3) || width == 0 || height == 0)
        return false;
    const uint64_t pixelsAt = 32 + mapLength;
    if (pixelsAt > size) return false;
    // Rows are padded to 16 bits; 32-bit rows never need it.
    const uint64_t inRow = width * 4, outRow = (width * 3 + 1) & ~uint64_t(1);
    std::vector<uint8_t> pixels;
    const uint8_t* in = data + pixelsAt;
    if (type == 2) {
        pixels.assign(inRow * height, 0);
        DecodeSunRle(in, size - pixelsAt, &pixels);
        in = pixels.data();
    } else if (size - pixelsAt < inRow * height) {
        pixels.assign(inRow * height, 0);  // a short file: the rows it lacks are black
        std::memcpy(pixels.data(), in, size - pixelsAt);
        in = pixels.data();
    }
    rewritten->assign(32 + outRow * height, 0);
    uint8_t* p = rewritten->data();
    auto put32 = [](uint8_t* at, uint64_t v) {
        for (int i = 0; i < 4; ++i) at[i] = uint8_t(v >> (24 - 8 * i));
    };
    put32(p, 0x59A66A95);
    put32(p + 4, width);
    put32(p + 8, height);
    put32(p + 12, 24);
    put32(p + 16, outRow * height);
    put32(p + 20, type == 3 ? 3 : 1);  // the same byte order, stored as it is
    for (uint64_t y = 0; y < height; ++y) {
        const uint8_t* src = in + y * inRow;
        uint8_t* dst = p + 32 + y * outRow;
        for (uint64_t x = 0; x < width; ++x, src += 4, dst += 3) std::memcpy(dst, src + 1, 3);
    }
    return true;
}

unsigned PngPaletteEntries(const uint8_t* data, size_t size) {
    const Bytes b{data, size};
    unsigned colourType = 0;
    if (!b.Has(0, 33) || std::memcmp(data + 12, "IHDR", 4) != 0 || !b.U8(25, &colourType) ||
        colourType != 3)
        return 0;
    // Chunks up to the first IDAT: PLTE comes before it.
    for (uint64_t at = 8; b.Has(at, 12);) {
        uint64_t length = 0;
        b.U32(at, true, &length);
        const uint8_t* type = data + at + 4;
        if (std::memcmp(type, "PLTE", 4) == 0) return unsigned(std::min<uint64_t>(length / 3, 256));
        if (std::memcmp(type, "IDAT", 4) == 0) break;
        at += 12 + length;
    }
    return 0;
}

namespace {

// The colour of a GIF colour table's entry, black past its end.
void GifColour(const Bytes& b, uint64_t table, unsigned entries, unsigned index, uint8_t rgb[3]) {
    rgb[0] = rgb[1] = rgb[2] = 0;
    if (index < entries && b.Has(table + 3 * uint64_t(index), 3))
        std::memcpy(rgb, b.data + table + 3 * uint64_t(index), 3);
}

bool ReadGifCanvas(const Bytes& b, FirstFrameCanvas* canvas) {
    unsigned screenW = 0, screenH = 0, flags = 0, background = 0;
    if (!b.U16(6, false, &screenW) || !b.U16(8, false, &screenH) || !b.U8(10, &flags) ||
        !b.U8(11, &background))
        return false;
    const unsigned globalEntries = (flags & 0x80) ? 2u << (flags & 7) : 0;
    uint64_t at = 13 + 3 * uint64_t(globalEntries);
    int transparent = -1;
    for (unsigned steps = 0; steps < 100000; ++steps) {
        unsigned kind = 0, label = 0, length = 0;
        if (!b.U8(at, &kind)) return false;
        if (kind == 0x21) {
            if (!b.U8(at + 1, &label)) return false;
            unsigned packed = 0, index = 0;
            if (label == 0xF9 && b.U8(at + 3, &packed) && b.U8(at + 6, &index))
                transparent = (packed & 1) ? int(index) : -1;  // the last control block counts
            at += 2;
            do {
                if (!b.U8(at, &length)) return false;
                at += 1 + length;
            } while (length != 0);
            continue;
        }
        if (kind != 0x2C) return false;
        unsigned left = 0, top = 0, w = 0, h = 0, local = 0;
        if (!b.U16(at + 1, false, &left) || !b.U16(at + 3, false, &top) ||
            !b.U16(at + 5, false, &w) || !b.U16(at + 7, false, &h) || !b.U8(at + 9, &local))
            return false;
        canvas->left = left;
        canvas->top = top;
        canvas->frameWidth = w;
        canvas->frameHeight = h;
        // A frame reaching past the screen widens the picture rather than losing pixels.
        canvas->width = std::max<uint64_t>(screenW, uint64_t(left) + w);
        canvas->height = std::max<uint64_t>(screenH, uint64_t(top) + h);
        // Transparent pixels show the transparent entry's colour, as the
        // frame's own do; otherwise the screen's background colour.
        if (transparent >= 0) {
            const unsigned localEntries = (local & 0x80) ? 2u << (local & 7) : 0;
            if (localEntries) GifColour(b, at + 10, localEntries, unsigned(transparent), canvas->rgb);
            else GifColour(b, 13, globalEntries, unsigned(transparent), canvas->rgb);
        } else {
            GifColour(b, 13, globalEntries, background, canvas->rgb);
        }
        return true;
    }
    return false;
}

// An animated WebP (VP8X with the animation flag): the canvas and the first
// ANMF frame's place. The canvas starts transparent black, as libwebp's
// animation decoder starts it (the ANIM background colour is only a hint),
// and the first frame replaces what it covers, blended or not.
bool ReadWebpCanvas(const Bytes& b, FirstFrameCanvas* canvas) {
    unsigned flags = 0;
    if (!b.Has(0, 30) || std::memcmp(b.data + 12, "VP8X", 4) != 0 || !b.U8(20, &flags) ||
        !(flags & 0x02))
        return false;
    auto u24 = [&](uint64_t at) {
        return uint64_t(b.data[at]) | uint64_t(b.data[at + 1]) << 8 | uint64_t(b.data[at + 2]) << 16;
    };
    canvas->width = u24(24) + 1;
    canvas->height = u24(27) + 1;
    for (uint64_t at = 30; b.Has(at, 8);) {
        uint64_t length = 0;
        b.U32(at + 4, false, &length);
        if (std::memcmp(b.data + at, "ANMF", 4) == 0) {
            if (length < 16 || !b.Has(at + 8, 16)) return false;
            const uint64_t p = at + 8;
            canvas->left = 2 * u24(p);
            canvas->top = 2 * u24(p + 3);
            canvas->frameWidth = u24(p + 6) + 1;
            canvas->frameHeight = u24(p + 9) + 1;
            canvas->rgb[0] = canvas->rgb[1] = canvas->rgb[2] = 0;
            return canvas->left + canvas->frameWidth <= canvas->width &&
                   canvas->top + canvas->frameHeight <= canvas->height;
        }
        at += 8 + length + (length & 1);
    }
    return false;
}

}  // namespace

bool ReadFirstFrameCanvas(bool gif, const uint8_t* data, size_t size, FirstFrameCanvas* canvas) {
    const Bytes b{data, size};
    return gif ? ReadGifCanvas(b, canvas) : ReadWebpCanvas(b, canvas);
}

// The size in a PNG's IHDR, which every PNG starts with.
bool ReadPngHeader(const uint8_t* data, size_t size, PictureHeader* header) {
    if (size < 33 || std::memcmp(data + 12, "IHDR", 4) != 0) {
        vel::SetFailure(0, "refused: a PNG without its IHDR chunk first");
        return false;
    }
    auto be32 = [&](size_t at) {
        return uint32_t(data[at]) << 24 | uint32_t(data[at + 1]) << 16 | uint32_t(data[at + 2]) << 8 |
               data[at + 3];
    };
    static const unsigned kSamples[] = {1, 0, 3, 1, 2, 0, 4};  // by colour type
    header->width = be32(16);
    header->height = be32(20);
    const unsigned colour = data[25];
    header->bitsPerPixel = colour < 7 ? data[24] * kSamples[colour] : 0;
    header->coding = Coding::Deflate;
    return true;
}
