// The core operations on VelImage records. They check nothing: the Python layer
// and the readers and writers pass sound records (see velimage.h).
#include "core/velimage.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

static_assert(sizeof(VelImageROI) == 20, "ROI record is five int32");
static_assert(sizeof(void*) != 8 || sizeof(VelImage) == 144, "IplImage layout, 8-byte pointers");
static_assert(offsetof(VelImage, colorModel) == 20, "IplImage layout");
static_assert(offsetof(VelImage, channelSeq) == 24, "IplImage layout");
static_assert(offsetof(VelImage, height) == 44, "IplImage layout");
static_assert(sizeof(void*) != 8 || offsetof(VelImage, roi) == 48, "IplImage layout");
static_assert(sizeof(void*) != 8 || offsetof(VelImage, imageSize) == 80, "IplImage layout");
static_assert(sizeof(void*) != 8 || offsetof(VelImage, imageData) == 88, "IplImage layout");
static_assert(sizeof(void*) != 8 || offsetof(VelImage, widthStep) == 96, "IplImage layout");
static_assert(sizeof(void*) != 8 || offsetof(VelImage, BorderMode) == 100, "IplImage layout");
static_assert(sizeof(void*) != 8 || offsetof(VelImage, imageDataOrigin) == 136, "IplImage layout");

namespace {

struct FormatRow {
    int32_t format;
    int32_t nChannels;
    const char* colorModel;
    const char* channelSeq;
};

// The five format codes; depth is always 8.
const FormatRow kFormats[] = {
    {VELIMAGE_GRAY8, 1, "GRAY", "GRAY"},
    {VELIMAGE_RGB24, 3, "RGB", "RGB"},
    {VELIMAGE_BGR24, 3, "RGB", "BGR"},
    {VELIMAGE_RGBA32, 4, "RGB", "RGBA"},
    {VELIMAGE_BGRA32, 4, "RGB", "BGRA"},
};

// Names by channel count, index = count; 2 channels have none.
const char* const kChannelNames[5][2] = {
    {"", ""}, {"GRAY", "GRAY"}, {"", ""}, {"RGB", "BGR"}, {"RGB", "BGRA"},
};

const FormatRow* FindFormat(int32_t format) {
    for (const FormatRow& row : kFormats)
        if (row.format == format) return &row;
    return nullptr;
}

// Copies at most four bytes of name and zero-fills the rest of the field.
void SetName(char field[4], const char* name) {
    std::memset(field, 0, 4);
    if (name) std::memcpy(field, name, strnlen(name, 4));
}

// Row bytes and total bytes in 64 bits, so callers can tell an overflow.
void Geometry(int32_t nChannels, int32_t depth, int32_t dataOrder, int32_t align,
              int32_t width, int32_t height, int64_t* widthStep, int64_t* imageSize) {
    const int64_t bytesPerChannel = (depth & VELIMAGE_DEPTH_MASK) / 8;
    int64_t rowBytes = int64_t(width) * bytesPerChannel;
    if (dataOrder == VELIMAGE_DATA_ORDER_PIXEL) rowBytes *= nChannels;
    if (rowBytes % align != 0) rowBytes += align - rowBytes % align;
    *widthStep = rowBytes;
    *imageSize = rowBytes * height * (dataOrder == VELIMAGE_DATA_ORDER_PIXEL ? 1 : nChannels);
}

}  // namespace

void UpdateVelImageSize(VelImage* image) {
    int64_t widthStep, imageSize;
    Geometry(image->nChannels, image->depth, image->dataOrder, image->align, image->width,
             image->height, &widthStep, &imageSize);
    image->widthStep = int32_t(widthStep);
    image->imageSize = int32_t(imageSize);
}

bool VelImageGeometryValid(int32_t nChannels, int32_t depth, int32_t dataOrder, int32_t align,
                           int32_t width, int32_t height) {
    if (align <= 0 || nChannels < 0 || width < 0 || height < 0) return false;
    int64_t widthStep, imageSize;
    Geometry(nChannels, depth, dataOrder, align, width, height, &widthStep, &imageSize);
    return widthStep <= INT32_MAX && imageSize <= INT32_MAX;
}

VelImage* CreateVelImageHeader(int32_t nChannels, int32_t alphaChannel, int32_t depth,
                               const char* colorModel, const char* channelSeq,
                               int32_t dataOrder, int32_t origin, int32_t align,
                               int32_t width, int32_t height, VelImageROI* roi,
                               void* imageId) {
    // calloc leaves maskROI, tileInfo, the pixel pointers and the borders zero.
    auto* image = static_cast<VelImage*>(std::calloc(1, sizeof(VelImage)));
    if (!image) return nullptr;
    image->nSize = int32_t(sizeof(VelImage));
    image->nChannels = nChannels;
    image->alphaChannel = alphaChannel;
    image->depth = depth;
    SetName(image->colorModel, colorModel);
    SetName(image->channelSeq, channelSeq);
    image->dataOrder = dataOrder;
    image->origin = origin;
    image->align = align;
    image->width = width;
    image->height = height;
    image->roi = roi;
    image->imageId = imageId;
    UpdateVelImageSize(image);
    return image;
}

bool AllocateVelImage(VelImage* image, bool fill, int32_t value) {
    // At least one byte, so an empty image still gets a block of its own.
    const size_t size = image->imageSize > 0 ? size_t(image->imageSize) : 1;
    char* block = static_cast<char*>(fill && (value & 0xFF) == 0 ? std::calloc(1, size)
                                                                 : std::malloc(size));
    image->imageData = block;
    image->imageDataOrigin = block;
    if (!block) return false;
    if (fill && (value & 0xFF) != 0) std::memset(block, value & 0xFF, size);
    return true;
}

void DisposeVelImage(VelImage* image, int32_t flags) {
    if (!image) return;
    if ((flags & VELIMAGE_DATA) && image->imageData) {
        std::free(image->imageData);
        image->imageData = nullptr;
        image->imageDataOrigin = nullptr;
    }
    if ((flags & VELIMAGE_ROI) && image->roi) {
        std::free(image->roi);
        image->roi = nullptr;
    }
    if (flags & VELIMAGE_HEADER) std::free(image);
}

void ChannelsToColorModel(int32_t channels, const char** colorModel, const char** channelSeq) {
    const bool known = channels >= 1 && channels <= 4;
    *colorModel = known ? kChannelNames[channels][0] : "";
    *channelSeq = known ? kChannelNames[channels][1] : "";
}

VelImage* CreateVelImage(int32_t width, int32_t height, int32_t format, int32_t depth,
                         int32_t origin, int32_t align, bool allocate) {
    int32_t nChannels = format;
    const char* colorModel;
    const char* channelSeq;
    if (const FormatRow* row = FindFormat(format)) {
        nChannels = row->nChannels;
        depth = VELIMAGE_DEPTH_8U;
        colorModel = row->colorModel;
        channelSeq = row->channelSeq;
    } else {
        ChannelsToColorModel(format, &colorModel, &channelSeq);
    }
    VelImage* image =
        CreateVelImageHeader(nChannels, 0, depth, colorModel, channelSeq,
                             VELIMAGE_DATA_ORDER_PIXEL, origin, align, width, height, nullptr,
                             nullptr);
    if (image && allocate && !AllocateVelImage(image, true, 0)) {
        DisposeVelImage(image, VELIMAGE_ALL);
        return nullptr;
    }
    return image;
}

VelImage* NewVelImageAs(const VelImage* model, int32_t channels, int32_t depth, int32_t origin) {
    if (channels == 0) channels = model->nChannels;
    if (depth == 0) depth = model->depth;
    if (origin == -1) origin = model->origin;
    return CreateVelImage(model->width, model->height, channels, depth, origin, model->align,
                          true);
}

void FlipVelImage(VelImage* image) {
    // Rows are swapped through a stack buffer in chunks: memcpy moves whole
    // words and handles the trailing bytes of odd row sizes.
    const size_t step = size_t(image->widthStep);
    char* top = image->imageData;
    char* bottom = image->imageData + step * size_t(image->height > 0 ? image->height - 1 : 0);
    alignas(64) char chunk[4096];
    for (int32_t k = 0; k < image->height / 2; ++k, top += step, bottom -= step) {
        for (size_t done = 0; done < step; done += sizeof chunk) {
            const size_t n = step - done < sizeof chunk ? step - done : sizeof chunk;
            std::memcpy(chunk, top + done, n);
            std::memcpy(top + done, bottom + done, n);
            std::memcpy(bottom + done, chunk, n);
        }
    }
}

void FlipCopyVelImage(const VelImage* source, VelImage* destination) {
    const size_t step = size_t(source->widthStep);
    for (int32_t i = 0; i < source->height; ++i)
        std::memcpy(destination->imageData +
                        size_t(destination->height - 1 - i) * size_t(destination->widthStep),
                    source->imageData + size_t(i) * step, step);
}

void SwapVelImageRB(VelImage* image) {
    const int32_t channels = image->nChannels;
    for (int32_t y = 0; y < image->height; ++y) {
        auto* p = reinterpret_cast<unsigned char*>(image->imageData) + size_t(y) * size_t(image->widthStep);
        for (int32_t x = 0; x < image->width; ++x, p += channels) {
            const unsigned char b = p[0];
            p[0] = p[2];
            p[2] = b;
        }
    }
}

void GrayToRGBVelImage(const VelImage* source, VelImage* destination) {
    for (int32_t y = 0; y < source->height; ++y) {
        const auto* s = reinterpret_cast<const unsigned char*>(source->imageData) +
                        size_t(y) * size_t(source->widthStep);
        auto* d = reinterpret_cast<unsigned char*>(destination->imageData) +
                  size_t(y) * size_t(destination->widthStep);
        for (int32_t x = 0; x < source->width; ++x, d += 3) d[0] = d[1] = d[2] = s[x];
    }
}
