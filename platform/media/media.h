// The frame engine that the AVI service and the movie toolbox share, over FFmpeg.
//
// A Source is a file's first video stream: opened once, indexed once from the
// container's own index where it has one (AVI idx1, MP4 sample tables; no
// sample data is read), else by one pass over its packets; then any frame is
// delivered exactly by its number, converted with libswscale straight into
// rows the caller gives. Frame n is the n-th picture that a full decode from
// the start shows (in AVI files one per index slot, an empty slot showing the
// picture before it); frame_index.h says how that order is found. A request
// for a frame ahead on the current decoding road decodes on without a seek;
// otherwise the engine seeks to the keyframe that reaches it, flushes the
// decoder and decodes forward. The frames decoded on the way are kept in a
// bounded cache so that stepping backward does not decode the whole keyframe
// interval again each time. Nothing is allocated per frame in steady state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/pixel_format.h"

namespace media {

// Our pixel formats, one per row of core/pixel_format.h, in its order.
#define VEL_MEDIA_FORMAT(code, channels, model, seq, ofCount, avFormat, movieFormat, engineFormat) \
    engineFormat,
enum class PixelFormat : int { VEL_PIXEL_FORMATS(VEL_MEDIA_FORMAT) };
#undef VEL_MEDIA_FORMAT

enum class OpenError : int {
    None = 0,
    NotFound,      // no such file
    NotPermitted,  // the file exists but cannot be read
    NotMedia,      // not a file FFmpeg reads as video (text, directory, no video stream, corrupt)
    NoMemory,
};

struct FrameEntry {
    int64_t pts;       // presentation time in the stream's time base
    int64_t duration;  // time base units until the next frame (last frame: until endPts)
    int32_t size;      // bytes of the packet that carries the frame
    bool keyframe;     // decoding may start at this frame
};

struct StreamInfo {
    int32_t width;
    int32_t height;
    int32_t timeBaseNum;   // seconds per time base unit = num / den
    int32_t timeBaseDen;
    int32_t rateNum;       // frames per second = rateNum / rateDen (the container's own
    int32_t rateDen;       //   rate where it has one, as AVI's stream header)
    int32_t frameCount;    // entries of Frames()
    int64_t startPts;      // pts of the first frame
    int64_t endPts;        // end of the video track: the container's (edit list, sample
                           //   table) where it lies after the last frame's pts, else
                           //   the last frame's pts + its own sample duration
    uint32_t codecTag;     // the stream's four-character code in the file, 0 when none
    const char* codecName;       // FFmpeg's decoder name, e.g. "h264"
    const char* containerName;   // FFmpeg's demuxer name, e.g. "avi"
};

struct Source;

// Counters of the work done, for tests and benchmarks.
struct Stats {
    int64_t seeks;        // repositionings of the demuxer (decoder flushed each time)
    int64_t packetsSent;  // packets given to the decoder
    int64_t cacheHits;    // frames delivered from the cache of decoded frames
    int64_t indexReads;   // packets read from the demuxer to index the stream
};

// Opens path's first video stream and indexes it. Null on failure, with the
// reason in *error when error is not null and in words in core/failure.h (no
// such file, not a video file, no video stream, codec not supported).
Source* Open(const char* path, OpenError* error);

// Releases everything; null does nothing.
void Close(Source* source);

const StreamInfo& Info(const Source* source);

// Info().frameCount entries in presentation order, pts increasing.
const FrameEntry* Frames(const Source* source);

// The frame showing at pts: the last entry with entry.pts <= pts; -1 before the
// first frame or when there are no frames.
int32_t FrameAt(const Source* source, int64_t pts);

// Decodes frame n and writes it, converted to format, into width x height pixels:
// row 0 at rows, row r at rows + r * pitch (a negative pitch with rows pointing
// at the last row of a block gives bottom-up storage). width and height must be
// Info().width and Info().height. The pixels are exactly those a full decode
// from frame 0 gives at n, whatever the pitch. Only the pixels are written:
// padding after each row is left as it is. Where damaged data keeps the
// decoder from making frame n, the nearest earlier frame it made stands in;
// that is found once and remembered, so asking again costs no decoding. False
// when n is out of range or no picture could be decoded for it or before it
// (the reason is recorded, core/failure.h); the rows are then left unchanged.
bool Render(Source* source, int32_t n, PixelFormat format, uint8_t* rows, ptrdiff_t pitch,
            int32_t width, int32_t height);

const Stats& GetStats(const Source* source);

}  // namespace media
