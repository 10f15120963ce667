// Loading and saving image files: the bridge between FreeImage bitmaps and the
// VelImage layout. Every entry point opens a FreeImage session for its own
// length; bitmaps and memory streams are held by unique_ptr and released in
// reverse order of acquisition on every path.
#include "pixelfile/imagefile.h"

#include <FreeImage.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "core/failure.h"

namespace {

// FreeImage_Initialise(FALSE) for the length of one call (all plug-ins, not
// only local ones), FreeImage_DeInitialise on every way out. FreeImage counts
// sessions in a plain integer and builds or frees its plug-in list at the
// ends: one lock keeps calls on several threads from tearing it down under
// each other.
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

// Writes size bytes to the named file. A write that fails part way (a full
// disk) removes the truncated picture, but never a device the name leads to.
bool WriteFile(const char* fileName, const BYTE* data, DWORD size) {
    FILE* file = std::fopen(fileName, "wb");
    if (!file) {
        vel::SetFailure(errno, "cannot write %s: %s", fileName, std::strerror(errno));
        return false;
    }
    struct stat info;
    const bool regular = fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode);
    bool ok = std::fwrite(data, 1, size, file) == size;
    ok = (std::fclose(file) == 0) && ok;
    if (!ok) vel::SetFailure(errno, "cannot write %s: %s", fileName, std::strerror(errno));
    if (!ok && regular) std::remove(fileName);
    return ok;
}

// Why a file FreeImage does not recognise was refused: it cannot be opened, or
// it holds no picture.
void RecordUnreadable(const char* fileName) {
    struct stat info;
    const int fd = open(fileName, O_RDONLY);
    if (fd < 0) {
        vel::SetFailure(errno, "cannot read %s: %s", fileName, std::strerror(errno));
        return;
    }
    const bool folder = fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
    close(fd);
    if (folder)
        vel::SetFailure(EISDIR, "cannot read %s: %s", fileName, std::strerror(EISDIR));
    else
        vel::SetFailure(0, "%s: not a picture FreeImage recognises", fileName);
}

// The road of LoadVelImage and SaveVelImage; imagefile.h says what fails.
VelImage* Load(const char* fileName, int32_t format, int32_t align, int32_t origin) {
    if (format != VELIMAGE_RGB24 && format != VELIMAGE_BGR24) return nullptr;
    if (align <= 0) return nullptr;

    FreeImageSession session;
    const FREE_IMAGE_FORMAT fif = FreeImage_GetFileType(fileName, 16);
    if (fif == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(fif)) {
        RecordUnreadable(fileName);
        return nullptr;
    }
    const LoadRule* rule = FindLoadRule(fif);
    Bitmap dib(FreeImage_Load(fif, fileName, rule ? rule->flags : 0));
    if (!dib) {
        vel::SetFailure(0, "%s: the %s picture cannot be decoded", fileName, FreeImage_GetFormatFromFIF(fif));
        return nullptr;
    }
    if (rule && rule->flipRows && !FreeImage_FlipVertical(dib.get())) return nullptr;
    dib = ToStandard24(std::move(dib));
    if (!dib) return nullptr;

    const unsigned width = FreeImage_GetWidth(dib.get());
    const unsigned height = FreeImage_GetHeight(dib.get());
    if (width > INT32_MAX || height > INT32_MAX ||
        !VelImageGeometryValid(3, 8, VELIMAGE_DATA_ORDER_PIXEL, align, int32_t(width), int32_t(height)))
        return nullptr;
    VelImage* image = CreateVelImage(int32_t(width), int32_t(height), format, 8, origin, align, true);
    if (!image || !image->imageData) {
        DisposeVelImage(image, VELIMAGE_ALL);
        return nullptr;
    }
    // topdown asks for the top row first; origin 0 means the top row comes first.
    // Only the pixels of each row are written: the zeroed padding stays zero.
    FreeImage_ConvertToRawBits(reinterpret_cast<BYTE*>(image->imageData), dib.get(),
                               image->widthStep, 24, FI_RGBA_RED_MASK, FI_RGBA_GREEN_MASK,
                               FI_RGBA_BLUE_MASK, origin == VELIMAGE_ORIGIN_TL ? TRUE : FALSE);
    if ((format == VELIMAGE_RGB24) != FreeImageRedFirst()) SwapVelImageRB(image);
    return image;
}

bool Save(const char* fileName, const VelImage* image) {
    if (!image || !image->imageData || image->depth != VELIMAGE_DEPTH_8U) return false;
    // Grey, colour and colour with alpha only: two channels have no colour
    // model, and FreeImage would write them as 16-bit pixels that no reader
    // shows as the picture.
    if (image->nChannels != 1 && image->nChannels != 3 && image->nChannels != 4) return false;
    // Rows must hold their pixels, interleaved, or FreeImage would read past the block.
    if (image->dataOrder != VELIMAGE_DATA_ORDER_PIXEL || image->width <= 0 || image->height <= 0 ||
        image->widthStep < int64_t(image->width) * image->nChannels ||
        int64_t(image->imageSize) < int64_t(image->widthStep) * image->height)
        return false;

    FreeImageSession session;
    const FREE_IMAGE_FORMAT fif = FormatFromExtension(fileName);
    if (fif == FIF_UNKNOWN || !FreeImage_FIFSupportsWriting(fif)) {
        vel::SetFailure(0, "%s: the extension names no image format FreeImage writes", fileName);
        return false;
    }
    // Grey images go out as 24-bit colour with three equal components.
    const int bpp = image->nChannels == 1 ? 24 : 8 * image->nChannels;
    if (!FreeImage_FIFSupportsExportBPP(fif, bpp)) {
        vel::SetFailure(0, "%s: the %s format cannot hold %d-channel pictures", fileName,
                        FreeImage_GetFormatFromFIF(fif), image->nChannels);
        return false;
    }

    Image grey;
    const VelImage* source = image;
    if (image->nChannels == 1) {
        grey.reset(NewVelImageAs(image, 3, 0, -1));
        if (!grey || !grey->imageData) return false;
        GrayToRGBVelImage(image, grey.get());
        source = grey.get();
    }
    // FreeImage copies the rows into its own bitmap, so the caller's image is
    // only read; topdown says the source's first row is the top of the picture.
    Bitmap dib(FreeImage_ConvertFromRawBits(
        reinterpret_cast<BYTE*>(source->imageData), source->width, source->height,
        source->widthStep, unsigned(bpp), 0xFF0000, 0x00FF00, 0x0000FF,
        source->origin == VELIMAGE_ORIGIN_TL ? TRUE : FALSE));
    if (!dib) return false;
    const bool sourceRedFirst = source->nChannels >= 3 && source->channelSeq[0] == 'R';
    if (sourceRedFirst != FreeImageRedFirst()) SwapBitmapRB(dib.get());

    // Encode in memory first: a plug-in that refuses the bitmap then leaves no file.
    Memory memory(FreeImage_OpenMemory(nullptr, 0));
    if (!memory || !FreeImage_SaveToMemory(fif, dib.get(), memory.get(), 0)) return false;
    BYTE* data = nullptr;
    DWORD size = 0;
    if (!FreeImage_AcquireMemory(memory.get(), &data, &size) || size == 0) return false;
    return WriteFile(fileName, data, size);
}

}  // namespace

// FreeImage's plug-ins throw C++ exceptions internally and catch them
// themselves; should one ever escape, it must not cross into the interpreter.
VelImage* LoadVelImage(const char* fileName, int32_t format, int32_t align, int32_t origin) {
    try {
        return Load(fileName, format, align, origin);
    } catch (...) {
        return nullptr;
    }
}

bool SaveVelImage(const char* fileName, const VelImage* image) {
    try {
        return Save(fileName, image);
    } catch (...) {
        return false;
    }
}
