// Loading and saving image files: the bridge between FreeImage bitmaps and the
// VelImage layout. Every entry point opens a FreeImage session for its own
// length; bitmaps and memory streams are held by unique_ptr and released in
// reverse order of acquisition on every path.
#include "platform/imagefile/imagefile.h"

#include <FreeImage.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/failure.h"
#include "platform/imagefile/file_io.h"
#include "platform/imagefile/format_headers.h"
#include "platform/imagefile/image_formats.h"
#include "platform/imagefile/jpeg_turbo.h"
#include "platform/imagefile/png_fast.h"

namespace {

// FreeImage_Initialise(FALSE) for the length of one call (all plug-ins, not
// only local ones), FreeImage_DeInitialise on every way out. FreeImage counts
// its sessions without a lock of its own, and calls run on many threads at
// once: the count changes under ours.
std::mutex& SessionLock() {
    static std::mutex lock;
    return lock;
}
struct FreeImageSession {
    FreeImageSession() {
        std::lock_guard<std::mutex> hold(SessionLock());
        FreeImage_Initialise(FALSE);
    }
    ~FreeImageSession() {
        std::lock_guard<std::mutex> hold(SessionLock());
        FreeImage_DeInitialise();
    }
    FreeImageSession(const FreeImageSession&) = delete;
    FreeImageSession& operator=(const FreeImageSession&) = delete;
};

struct BitmapDeleter {
    void operator()(FIBITMAP* dib) const { FreeImage_Unload(dib); }
};
using Bitmap = std::unique_ptr<FIBITMAP, BitmapDeleter>;

struct MemoryDeleter {
    void operator()(FIMEMORY* memory) const { FreeImage_CloseMemory(memory); }
};
using Memory = std::unique_ptr<FIMEMORY, MemoryDeleter>;

struct ImageDeleter {
    void operator()(VelImage* image) const { DisposeVelImage(image, VELIMAGE_ALL); }
};
using Image = std::unique_ptr<VelImage, ImageDeleter>;

// True when FreeImage's raw 24- and 32-bit pixels hold red first. Found by
// decoding a one-pixel red PPM (whose bytes are red, green, blue by definition),
// so a library built with another colour order than its header says is still
// read right. Falls back on the header's layout if the probe cannot run.
bool FreeImageRedFirst() {
    static const bool redFirst = [] {
        BYTE ppm[] = {'P', '6', ' ', '1', ' ', '1', ' ', '2', '5', '5', '\n', 0xFF, 0x00, 0x00};
        Memory memory(FreeImage_OpenMemory(ppm, sizeof ppm));
        Bitmap dib(memory ? FreeImage_LoadFromMemory(FIF_PPMRAW, memory.get(), 0) : nullptr);
        BYTE pixel[4] = {};
        if (!dib || FreeImage_GetBPP(dib.get()) != 24) return FI_RGBA_RED == 0;
        FreeImage_ConvertToRawBits(pixel, dib.get(), sizeof pixel, 24, FI_RGBA_RED_MASK,
                                   FI_RGBA_GREEN_MASK, FI_RGBA_BLUE_MASK, FALSE);
        return pixel[0] == 0xFF;
    }();
    return redFirst;
}

// Exchanges byte 0 and byte 2 of every pixel of an 8-bit-per-channel bitmap.
void SwapBitmapRB(FIBITMAP* dib) {
    const unsigned step = FreeImage_GetBPP(dib) / 8;
    const unsigned width = FreeImage_GetWidth(dib);
    const unsigned height = FreeImage_GetHeight(dib);
    for (unsigned y = 0; y < height; ++y) {
        BYTE* p = FreeImage_GetScanLine(dib, int(y));
        for (unsigned x = 0; x < width; ++x, p += step) std::swap(p[0], p[2]);
    }
}

// The first palette index at or past entries among a palette bitmap's pixels
// (1, 2, 4 or 8 bits a pixel); -1 when every pixel names an entry.
int IndexPastPalette(FIBITMAP* dib, unsigned entries) {
    const unsigned bpp = FreeImage_GetBPP(dib);
    if (FreeImage_GetImageType(dib) != FIT_BITMAP || bpp > 8 || entries >= (1u << bpp)) return -1;
    const unsigned width = FreeImage_GetWidth(dib), height = FreeImage_GetHeight(dib);
    const unsigned perByte = 8 / bpp, mask = (1u << bpp) - 1;
    for (unsigned y = 0; y < height; ++y) {
        const BYTE* row = FreeImage_GetScanLine(dib, int(y));
        for (unsigned x = 0; x < width; ++x) {
            const unsigned shift = 8 - bpp * (x % perByte + 1);
            const unsigned index = (row[x / perByte] >> shift) & mask;
            if (index >= entries) return int(index);
        }
    }
    return -1;
}

// Per-format load settings; formats not listed load with FreeImage's defaults.
struct LoadRule {
    FREE_IMAGE_FORMAT fif;
    int flags;
    bool flipRows;
};

const LoadRule kLoadRules[] = {
    // The library's exact DCT and smooth chroma upsampling, as other decoders
    // give; the default fast mode is off by tens of levels on fine detail.
    {FIF_JPEG, JPEG_ACCURATE, false},
    // The stored samples, as other readers give them: FreeImage would
    // otherwise rewrite every sample of a file whose gAMA is not 1/2.2.
    {FIF_PNG, PNG_IGNOREGAMMA, false},
    // PFM stores its rows bottom to top; FreeImage 3.18 takes the first one
    // for the top of the picture.
    {FIF_PFM, 0, true},
};

const LoadRule* FindLoadRule(FREE_IMAGE_FORMAT fif) {
    for (const LoadRule& r : kLoadRules)
        if (r.fif == fif) return &r;
    return nullptr;
}

// How each FreeImage pixel type reaches the standard 8-bit bitmap. The raw
// conversion to 24 bits understands only standard bitmaps and would leave
// every other type garbled or black.
enum class ToEightBit { None, HighByteGrey, HighByteColour, ToneMap, LinearScale };

struct TypeRule {
    FREE_IMAGE_TYPE type;
    ToEightBit rule;
};

const TypeRule kTypeRules[] = {
    {FIT_BITMAP, ToEightBit::None},             // 1 to 32 bits, palette or not
    {FIT_UINT16, ToEightBit::HighByteGrey},     // 16-bit grey PNG, TIFF, PGM
    {FIT_RGB16, ToEightBit::HighByteColour},    // 48-bit PNG, TIFF
    {FIT_RGBA16, ToEightBit::HighByteColour},   // 64-bit PNG, TIFF (alpha dropped)
    {FIT_FLOAT, ToEightBit::ToneMap},           // grey PFM, float TIFF
    {FIT_RGBF, ToEightBit::ToneMap},            // HDR, EXR, PFM
    {FIT_RGBAF, ToEightBit::ToneMap},           // EXR with alpha
    {FIT_INT16, ToEightBit::LinearScale},       // signed and wide grey: minimum to
    {FIT_UINT32, ToEightBit::LinearScale},      // maximum onto 0..255
    {FIT_INT32, ToEightBit::LinearScale},
    {FIT_DOUBLE, ToEightBit::LinearScale},
    {FIT_COMPLEX, ToEightBit::LinearScale},     // magnitude
};

// The decoded bitmap as a standard 24-bit bitmap: the same object when it is
// one already, else a new one. Null when FreeImage cannot convert it.
Bitmap ToStandard24(Bitmap dib) {
    const FREE_IMAGE_TYPE type = FreeImage_GetImageType(dib.get());
    const TypeRule* rule = nullptr;
    for (const TypeRule& r : kTypeRules)
        if (r.type == type) rule = &r;
    if (!rule) return nullptr;

    switch (rule->rule) {
    case ToEightBit::None:
    case ToEightBit::HighByteColour:  // FreeImage_ConvertTo24Bits keeps the high byte
        break;
    case ToEightBit::HighByteGrey:    // FreeImage_ConvertTo8Bits keeps the high byte
        dib.reset(FreeImage_ConvertTo8Bits(dib.get()));
        break;
    case ToEightBit::ToneMap:
        dib.reset(FreeImage_ToneMapping(dib.get(), FITMO_DRAGO03, 0, 0));
        break;
    case ToEightBit::LinearScale:
        dib.reset(FreeImage_ConvertToStandardType(dib.get(), TRUE));
        break;
    }
    if (dib && FreeImage_GetBPP(dib.get()) != 24)
        dib.reset(FreeImage_ConvertTo24Bits(dib.get()));
    if (dib && (FreeImage_GetImageType(dib.get()) != FIT_BITMAP || FreeImage_GetBPP(dib.get()) != 24))
        return nullptr;
    return dib;
}

// The writable format named by the extension of the file name's last
// component; FIF_UNKNOWN without one. A name that is itself a format's name or
// extension ("png") has no extension, and neither has a hidden file (".png").
FREE_IMAGE_FORMAT FormatFromExtension(const char* fileName) {
    const char* base = std::strrchr(fileName, '/');
    base = base ? base + 1 : fileName;
    while (*base == '.') ++base;
    const char* dot = std::strrchr(base, '.');
    if (!dot || dot[1] == '\0') return FIF_UNKNOWN;
    return FreeImage_GetFIFFromFilename(dot);
}

// The first picture's size from its header: ours or FreeImage's header-only
// load. False when the header is refused; *known false when nothing tells.
bool SizeUp(FREE_IMAGE_FORMAT fif, FIMEMORY* memory, const std::vector<uint8_t>& bytes,
            int loadFlags, PictureHeader* header, bool* known) {
    *known = true;
    const ImageFormatRow* row = FindImageFormat(fif);
    if (row && row->check && !row->check(bytes.data(), bytes.size())) return false;
    if (row && row->read && !row->wallOnly) return row->read(bytes.data(), bytes.size(), header);
    if (!FreeImage_FIFSupportsNoPixels(fif)) {
        *known = false;  // KOALA (always 320 x 200), MNG, JPEG 2000, WBMP
        return true;
    }
    FreeImage_SeekMemory(memory, 0, SEEK_SET);
    Bitmap dib(FreeImage_LoadFromMemory(fif, memory, loadFlags | FIF_LOAD_NOPIXELS));
    FreeImage_SeekMemory(memory, 0, SEEK_SET);
    if (!dib) {
        vel::SetFailure(0, "FreeImage cannot read the %s header", FreeImage_GetFormatFromFIF(fif));
        return false;
    }
    header->width = FreeImage_GetWidth(dib.get());
    header->height = FreeImage_GetHeight(dib.get());
    header->bitsPerPixel = FreeImage_GetBPP(dib.get());
    header->coding = row ? row->coding : Coding::Dense;
    return true;
}

// Refuses, before any pixel is decoded, a picture the image record cannot
// hold or that the file is too small to code, so that a lying header costs
// neither memory nor time.
bool CheckGeometry(FREE_IMAGE_FORMAT fif, FIMEMORY* memory, const std::vector<uint8_t>& bytes,
                   int loadFlags, int32_t align) {
    PictureHeader header;
    bool known = false;
    if (!SizeUp(fif, memory, bytes, loadFlags, &header, &known)) return false;
    // Nothing to weigh: a picture without area is FreeImage's to refuse.
    if (!known || header.width == 0 || header.height == 0) return true;
    return PictureFits(header, FreeImage_GetFormatFromFIF(fif), bytes.size(), align);
}

// The canvas of a GIF's or an animated WebP's first frame, when it differs
// from the frame: false with *canvas untouched for any other file. A canvas
// the record cannot hold, or one far larger than the file could fill, is
// refused (*refused true) before anything is decoded.
bool FindCanvas(FREE_IMAGE_FORMAT fif, const std::vector<uint8_t>& bytes, int32_t align,
                FirstFrameCanvas* canvas, bool* refused) {
    *refused = false;
    if (fif != FIF_GIF && fif != FIF_WEBP) return false;
    FirstFrameCanvas c;
    if (!ReadFirstFrameCanvas(fif == FIF_GIF, bytes.data(), bytes.size(), &c)) return false;
    if (c.left == 0 && c.top == 0 && c.width == c.frameWidth && c.height == c.frameHeight) return false;
    // What is not frame is one colour, so the bound is loose: the frame's
    // coding bound or 16 megapixels, whichever is more.
    const uint64_t most = std::max<uint64_t>(
        MaxPixels(fif == FIF_GIF ? Coding::Lzw : Coding::Dense, 8, bytes.size()), uint64_t(1) << 24);
    if (c.width > INT32_MAX || c.height > INT32_MAX || c.width * c.height > most ||
        !VelImageGeometryValid(3, 8, VELIMAGE_DATA_ORDER_PIXEL, align, int32_t(c.width),
                               int32_t(c.height))) {
        vel::SetFailure(0, "refused: a %s file of %zu bytes with a canvas of %llu x %llu",
                        FreeImage_GetFormatFromFIF(fif), bytes.size(),
                        static_cast<unsigned long long>(c.width), static_cast<unsigned long long>(c.height));
        *refused = true;
        return false;
    }
    *canvas = c;
    return true;
}

// The standard 24-bit frame placed on its canvas; null when out of memory.
// Pixels of the frame past the canvas (a frame larger than its header says) are cut.
Bitmap PlaceOnCanvas(Bitmap frame, const FirstFrameCanvas& canvas) {
    const unsigned cw = unsigned(canvas.width), ch = unsigned(canvas.height);
    Bitmap out(FreeImage_Allocate(int(cw), int(ch), 24));
    if (!out) return nullptr;
    const bool redFirst = FreeImageRedFirst();
    const BYTE colour[3] = {canvas.rgb[redFirst ? 0 : 2], canvas.rgb[1], canvas.rgb[redFirst ? 2 : 0]};
    for (unsigned y = 0; y < ch; ++y) {
        BYTE* p = FreeImage_GetScanLine(out.get(), int(y));
        for (unsigned x = 0; x < cw; ++x, p += 3) std::memcpy(p, colour, 3);
    }
    const uint64_t fw = FreeImage_GetWidth(frame.get()), fh = FreeImage_GetHeight(frame.get());
    const uint64_t columns = canvas.left < cw ? std::min<uint64_t>(fw, cw - canvas.left) : 0;
    // Scan lines run bottom to top: the frame's top row is its last.
    for (uint64_t r = 0; r < fh && canvas.top + r < ch && columns > 0; ++r) {
        const BYTE* src = FreeImage_GetScanLine(frame.get(), int(fh - 1 - r));
        BYTE* dst = FreeImage_GetScanLine(out.get(), int(ch - 1 - (canvas.top + r)));
        std::memcpy(dst + 3 * canvas.left, src, size_t(3 * columns));
    }
    return out;
}

// The road of LoadVelImage and SaveVelImage; imagefile.h says what fails.
VelImage* Load(const char* fileName, int32_t format, int32_t align, int32_t origin) {
    if (!LoadArgumentsValid(format, align)) return nullptr;
    // The whole file in memory: every check reads the very bytes that
    // FreeImage decodes, and no read of a header can pass the file's end.
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(fileName, &bytes)) return nullptr;

    if (IsCursorFile(bytes.data(), bytes.size())) bytes[2] = 1;  // read as an icon

    FreeImageSession session;
    Memory memory(FreeImage_OpenMemory(bytes.data(), DWORD(bytes.size())));
    if (!memory || bytes.size() > 0xFFFFFFFFu) {
        vel::SetFailure(0, "%s is too large for FreeImage (%zu bytes)", fileName, bytes.size());
        return nullptr;
    }
    const FREE_IMAGE_FORMAT fif = FreeImage_GetFileTypeFromMemory(memory.get(), 16);
    if (fif == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(fif)) {
        vel::SetFailure(0, "not an image FreeImage reads: %s", fileName);
        return nullptr;
    }
    const LoadRule* rule = FindLoadRule(fif);
    const int flags = rule ? rule->flags : 0;
    if (!CheckGeometry(fif, memory.get(), bytes, flags, align)) return nullptr;
    FirstFrameCanvas canvas;
    bool refused = false;
    const bool onCanvas = FindCanvas(fif, bytes, align, &canvas, &refused);
    if (refused) return nullptr;
    std::vector<uint8_t> rewritten;
    if ((fif == FIF_BMP && RewriteBmpForFreeImage(bytes.data(), bytes.size(), &rewritten)) ||
        (fif == FIF_RAS && RewriteSunRasterForFreeImage(bytes.data(), bytes.size(), &rewritten))) {
        bytes.swap(rewritten);
        memory.reset(FreeImage_OpenMemory(bytes.data(), DWORD(bytes.size())));
        if (!memory) return nullptr;
    }

    FreeImage_SeekMemory(memory.get(), 0, SEEK_SET);
    Bitmap dib(FreeImage_LoadFromMemory(fif, memory.get(), flags));
    if (dib && rule && rule->flipRows && !FreeImage_FlipVertical(dib.get())) dib.reset();
    // A pixel that names a colour the palette lacks has no colour at all;
    // libpng calls the file damaged.
    if (const unsigned entries = dib && fif == FIF_PNG ? PngPaletteEntries(bytes.data(), bytes.size()) : 0) {
        const int index = IndexPastPalette(dib.get(), entries);
        if (index >= 0) {
            vel::SetFailure(0, "damaged PNG: a pixel names colour %d of a palette of %u", index, entries);
            return nullptr;
        }
    }
    if (dib) dib = ToStandard24(std::move(dib));
    if (dib && onCanvas) dib = PlaceOnCanvas(std::move(dib), canvas);
    if (!dib) {
        vel::SetFailure(0, "FreeImage could not decode %s as %s", fileName,
                        FreeImage_GetFormatFromFIF(fif));
        return nullptr;
    }

    const unsigned width = FreeImage_GetWidth(dib.get());
    const unsigned height = FreeImage_GetHeight(dib.get());
    if (width > INT32_MAX || height > INT32_MAX ||
        !VelImageGeometryValid(3, 8, VELIMAGE_DATA_ORDER_PIXEL, align, int32_t(width), int32_t(height))) {
        vel::SetFailure(0, "refused: a picture of %u x %u does not fit an image record", width, height);
        return nullptr;
    }
    Image image(CreateVelImage(int32_t(width), int32_t(height), format, 8, origin, align, true));
    if (!image || !image->imageData) {
        vel::SetFailure(ENOMEM, "out of memory for a %u x %u image", width, height);
        return nullptr;
    }
    // topdown asks for the top row first; origin 0 means the top row comes first.
    // Only the pixels of each row are written: the zeroed padding stays zero.
    FreeImage_ConvertToRawBits(reinterpret_cast<BYTE*>(image->imageData), dib.get(),
                               image->widthStep, 24, FI_RGBA_RED_MASK, FI_RGBA_GREEN_MASK,
                               FI_RGBA_BLUE_MASK, origin == VELIMAGE_ORIGIN_TL ? TRUE : FALSE);
    if ((format == VELIMAGE_RGB24) != FreeImageRedFirst()) SwapVelImageRB(image.get());
    return image.release();
}

// Save flags where the caller gives none (0), for formats saved through
// FreeImage; a PNG with flags 0 goes to the fast encoder instead.
struct SaveRule {
    FREE_IMAGE_FORMAT fif;
    int defaultFlags;
};

const SaveRule kSaveRules[] = {
    {FIF_PNG, PNG_Z_BEST_SPEED},
};

int SaveFlags(FREE_IMAGE_FORMAT fif, int flags) {
    if (flags != 0) return flags;
    for (const SaveRule& r : kSaveRules)
        if (r.fif == fif) return r.defaultFlags;
    return 0;
}

bool Refused(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool Refused(const char* format, ...) {
    char text[sizeof vel::Failure::text];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    vel::SetFailure(0, "%s", text);
    return false;
}

// The encoded file through FreeImage; false, with the reason, when the
// plug-in refuses the bitmap.
bool EncodeWithFreeImage(FREE_IMAGE_FORMAT fif, const VelImage* source, int bpp, int flags,
                         std::vector<uint8_t>* file) {
    // FreeImage copies the rows into its own bitmap, so the caller's image is
    // only read; topdown says the source's first row is the top of the picture.
    Bitmap dib(FreeImage_ConvertFromRawBits(
        reinterpret_cast<BYTE*>(source->imageData), source->width, source->height,
        source->widthStep, unsigned(bpp), 0xFF0000, 0x00FF00, 0x0000FF,
        source->origin == VELIMAGE_ORIGIN_TL ? TRUE : FALSE));
    if (!dib) return Refused("out of memory for a %d x %d bitmap", source->width, source->height);
    const bool sourceRedFirst = source->nChannels >= 3 && source->channelSeq[0] == 'R';
    if (bpp >= 24 && sourceRedFirst != FreeImageRedFirst()) SwapBitmapRB(dib.get());

    Memory memory(FreeImage_OpenMemory(nullptr, 0));
    BYTE* data = nullptr;
    DWORD size = 0;
    if (!memory || !FreeImage_SaveToMemory(fif, dib.get(), memory.get(), SaveFlags(fif, flags)) ||
        !FreeImage_AcquireMemory(memory.get(), &data, &size) || size == 0)
        return Refused("the %s format cannot take this %d x %d image of %d bits a pixel",
                       FreeImage_GetFormatFromFIF(fif), source->width, source->height, bpp);
    file->assign(data, data + size);
    return true;
}

bool KeepsGrey(FREE_IMAGE_FORMAT fif) {
    const ImageFormatRow* row = FindImageFormat(fif);
    return row && row->keepsGrey;
}

bool Save(const char* fileName, const VelImage* image, int flags) {
    if (!image || !image->imageData) return Refused("no image, or an image without pixels");
    if (image->depth != VELIMAGE_DEPTH_8U) return Refused("only 8-bit images are saved");
    // Grey, colour and colour with alpha only: two channels have no colour
    // model, and FreeImage would write them as 16-bit pixels that no reader
    // shows as the picture.
    if (image->nChannels != 1 && image->nChannels != 3 && image->nChannels != 4)
        return Refused("images of %d channels are not saved", image->nChannels);
    // Rows must hold their pixels, interleaved, or FreeImage would read past the block.
    if (image->dataOrder != VELIMAGE_DATA_ORDER_PIXEL || image->width <= 0 || image->height <= 0 ||
        image->widthStep < int64_t(image->width) * image->nChannels ||
        int64_t(image->imageSize) < int64_t(image->widthStep) * image->height)
        return Refused("the image's rows do not hold its pixels");

    FreeImageSession session;
    const FREE_IMAGE_FORMAT fif = FormatFromExtension(fileName);
    if (fif == FIF_UNKNOWN) return Refused("no image format has the extension of %s", fileName);
    if (!FreeImage_FIFSupportsWriting(fif))
        return Refused("FreeImage cannot write %s files", FreeImage_GetFormatFromFIF(fif));
    // Grey images go out as 24-bit colour with three equal components, unless
    // the caller asks to keep them grey; that bit is ours, not FreeImage's.
    const bool keepGrey = image->nChannels == 1 && (flags & kSaveKeepGrey) && KeepsGrey(fif);
    flags &= ~kSaveKeepGrey;
    const int bpp = image->nChannels == 1 && !keepGrey ? 24 : 8 * image->nChannels;
    if (!FreeImage_FIFSupportsExportBPP(fif, bpp))
        return Refused("the %s format cannot take %d-bit pixels", FreeImage_GetFormatFromFIF(fif), bpp);

    Image grey;
    const VelImage* source = image;
    if (image->nChannels == 1 && !keepGrey) {
        grey.reset(NewVelImageAs(image, 3, 0, -1));
        if (!grey || !grey->imageData) return Refused("out of memory for a colour copy");
        GrayToRGBVelImage(image, grey.get());
        source = grey.get();
    }
    // Encode in memory first: a plug-in that refuses the bitmap then leaves no file.
    const PixelRows rows{reinterpret_cast<const uint8_t*>(source->imageData), source->width,
                         source->height, source->widthStep, source->nChannels,
                         source->nChannels >= 3 && source->channelSeq[0] == 'R',
                         source->origin == VELIMAGE_ORIGIN_TL};
    // FreeImage's JPEG saver refuses 32-bit pixels, and so does this module.
    if (fif == FIF_JPEG && source->nChannels != 4 && JpegTurboTakes(flags)) {
        TurboBuffer jpeg;
        size_t size = 0;
        return EncodeJpegTurbo(rows, flags, &jpeg, &size) && WriteFileSafely(fileName, jpeg.get(), size);
    }
    if (fif == FIF_PNG && flags == 0 && !keepGrey) {  // the fast encoder writes colour only
        PngFile png;
        if (!EncodePngFast(rows, &png))
            return Refused("out of memory encoding a %d x %d PNG", source->width, source->height);
        return WriteFileSafely(fileName, png.data.get(), png.size);
    }
    std::vector<uint8_t> file;
    if (!EncodeWithFreeImage(fif, source, bpp, flags, &file)) return false;
    return WriteFileSafely(fileName, file.data(), file.size());
}

}  // namespace

bool LoadArgumentsValid(int32_t format, int32_t align) {
    if (format != VELIMAGE_RGB24 && format != VELIMAGE_BGR24) {
        vel::SetFailure(0, "format 0x%x is neither VELIMAGE_RGB24 nor VELIMAGE_BGR24", unsigned(format));
        return false;
    }
    if (align <= 0) {
        vel::SetFailure(0, "align %d is not positive", int(align));
        return false;
    }
    return true;
}

// FreeImage's plug-ins throw C++ exceptions internally and catch them
// themselves; should one ever escape, it must not cross into the interpreter.
VelImage* LoadVelImage(const char* fileName, int32_t format, int32_t align, int32_t origin) {
    vel::ClearFailure();
    try {
        return Load(fileName, format, align, origin);
    } catch (...) {
        vel::SetFailure(0, "FreeImage failed on %s", fileName);
        return nullptr;
    }
}

bool SaveVelImage(const char* fileName, const VelImage* image, int flags) {
    vel::ClearFailure();
    try {
        return Save(fileName, image, flags);
    } catch (...) {
        vel::SetFailure(0, "FreeImage failed saving %s", fileName);
        return false;
    }
}

std::mutex& FreeImageSessionLock() { return SessionLock(); }
