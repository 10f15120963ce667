// VelImage: the one image record every module shares.
//
// Layout: the fields, types and order of the published IplImage header, natural
// alignment, nothing added (144 bytes with 8-byte pointers), so the record's
// address can be handed to code that expects an IplImage.
//
// Rows: `height` rows of `widthStep` bytes each, row r at imageData + r * widthStep.
// origin 0 (VELIMAGE_ORIGIN_TL): the first row in memory is the top of the picture;
// origin 1 (VELIMAGE_ORIGIN_BL): the first row is the bottom.
// widthStep is the row's bytes rounded up to a multiple of `align` (any positive
// align, not only powers of two); the padding bytes belong to the row.
//
// Channels: interleaved (dataOrder 0), one byte each for depth 8. channelSeq names
// the order: "BGR"/"BGRA" blue first, "RGB"/"RGBA" red first, "GRAY" one channel.
//
// Ownership: imageDataOrigin == imageData when the record allocated its pixels
// (AllocateVelImage); a reader may point imageData at memory it does not own and
// leave imageDataOrigin null, and such an image is disposed of with
// VELIMAGE_HEADER alone. Records, ROI records and pixel blocks all come from C
// malloc/calloc and go back with free, so any module may release what another made.
//
// The operations check nothing: callers pass sound records (positive align,
// channel count and sizes; pixel blocks that match imageSize).
#pragma once

#include <cstddef>
#include <cstdint>

struct VelImageROI {
    int32_t coi;      // channel of interest, 0 = all
    int32_t xOffset;
    int32_t yOffset;
    int32_t width;
    int32_t height;
};

struct VelImage {
    int32_t nSize;          // sizeof(VelImage)
    int32_t ID;             // always 0
    int32_t nChannels;
    int32_t alphaChannel;   // 0 = none
    int32_t depth;          // bits per channel, VELIMAGE_DEPTH_SIGN for signed types
    char colorModel[4];     // "GRAY", "RGB" or empty; no terminator after 4 bytes
    char channelSeq[4];     // "GRAY", "RGB", "BGR", "RGBA", "BGRA" or empty
    int32_t dataOrder;      // VELIMAGE_DATA_ORDER_PIXEL or _PLANE
    int32_t origin;         // VELIMAGE_ORIGIN_TL or _BL
    int32_t align;          // row alignment in bytes
    int32_t width;
    int32_t height;
    VelImageROI* roi;
    void* maskROI;          // always null
    void* imageId;          // opaque, never interpreted
    void* tileInfo;         // always null
    int32_t imageSize;      // widthStep * height (* nChannels in plane order)
    char* imageData;        // first byte of the first row, null without pixels
    int32_t widthStep;
    int32_t BorderMode[4];
    int32_t BorderConst[4];
    char* imageDataOrigin;  // the block the record allocated itself, or null
};

enum : int32_t {
    VELIMAGE_DEPTH_SIGN = INT32_MIN,
    VELIMAGE_DEPTH_MASK = 0x7FFFFFFF,
    VELIMAGE_DEPTH_1U = 1,
    VELIMAGE_DEPTH_8U = 8,
    VELIMAGE_DEPTH_16U = 16,
    VELIMAGE_DEPTH_32F = 32,
    VELIMAGE_DEPTH_8S = INT32_MIN | 8,
    VELIMAGE_DEPTH_16S = INT32_MIN | 16,
    VELIMAGE_DEPTH_32S = INT32_MIN | 32,

    VELIMAGE_DATA_ORDER_PIXEL = 0,
    VELIMAGE_DATA_ORDER_PLANE = 1,

    VELIMAGE_ORIGIN_TL = 0,
    VELIMAGE_ORIGIN_BL = 1,

    VELIMAGE_ALIGN_4BYTES = 4,
    VELIMAGE_ALIGN_8BYTES = 8,
    VELIMAGE_ALIGN_16BYTES = 16,
    VELIMAGE_ALIGN_32BYTES = 32,
    VELIMAGE_ALIGN_DWORD = 4,
    VELIMAGE_ALIGN_QWORD = 8,

    VELIMAGE_HEADER = 1,
    VELIMAGE_DATA = 2,
    VELIMAGE_ROI = 4,
    VELIMAGE_ALL = 7,

    VELIMAGE_GRAY8 = 0x8001,
    VELIMAGE_RGB24 = 0x8002,
    VELIMAGE_BGR24 = 0x8003,
    VELIMAGE_RGBA32 = 0x8004,
    VELIMAGE_BGRA32 = 0x8005,
};

// Recomputes widthStep and imageSize from depth, nChannels, dataOrder, width,
// height and align (signed 32-bit arithmetic).
void UpdateVelImageSize(VelImage* image);

// A new record without pixels; stores roi (no copy). Null when malloc fails.
VelImage* CreateVelImageHeader(int32_t nChannels, int32_t alphaChannel, int32_t depth,
                               const char* colorModel, const char* channelSeq,
                               int32_t dataOrder, int32_t origin, int32_t align,
                               int32_t width, int32_t height, VelImageROI* roi,
                               void* imageId);

// Gives the image a block of imageSize bytes, filled with the low 8 bits of value
// when fill is set. Does not release a block imageData held before.
// Returns false (imageData left null) when malloc fails.
bool AllocateVelImage(VelImage* image, bool fill, int32_t value);

// Releases the parts that flags name (VELIMAGE_DATA, _ROI, _HEADER, in that
// order) and nulls them; a null image does nothing.
void DisposeVelImage(VelImage* image, int32_t flags);

// format: one of the five format codes, or else a channel count (depth then
// taken from the argument). Allocates zero-filled pixels when allocate is set.
// Null when malloc fails.
VelImage* CreateVelImage(int32_t width, int32_t height, int32_t format, int32_t depth,
                         int32_t origin, int32_t align, bool allocate);

// The constant names for a channel count; empty texts for other counts.
void ChannelsToColorModel(int32_t channels, const char** colorModel,
                          const char** channelSeq);

// A zero-filled image of the model's width, height and align; channels 0, depth 0
// and origin -1 take the model's value. Null when malloc fails.
VelImage* NewVelImageAs(const VelImage* model, int32_t channels, int32_t depth,
                        int32_t origin);

// Reverses the row order in place (origin is not changed).
void FlipVelImage(VelImage* image);

// Writes source row i to destination row (destination height - 1 - i).
// The destination must have at least the source's height and widthStep.
void FlipCopyVelImage(const VelImage* source, VelImage* destination);

// Exchanges byte 0 and byte 2 of every pixel; needs three one-byte channels.
void SwapVelImageRB(VelImage* image);

// Writes each byte of a one-channel source three times into the destination.
void GrayToRGBVelImage(const VelImage* source, VelImage* destination);

// The geometry checks the Python layer makes before it asks the core for a
// record: true when align > 0, width, height and channels >= 0 and imageSize
// fits in int32. Nothing is allocated.
bool VelImageGeometryValid(int32_t nChannels, int32_t depth, int32_t dataOrder,
                           int32_t align, int32_t width, int32_t height);
