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

// Our pixel formats, one per row of core/pixel_format.h, in its order, then
// the 16-bit ones that only the Python package asks for (no VelImage holds
// them): three little-endian 16-bit samples a pixel, scaled to 0-65535.
#define VEL_MEDIA_FORMAT(code, channels, model, seq, ofCount, avFormat, movieFormat, engineFormat) \
    engineFormat,
enum class PixelFormat : int {
    VEL_PIXEL_FORMATS(VEL_MEDIA_FORMAT)
    RGB48,  // red, green, blue
    BGR48,  // blue, green, red
    Last = BGR48,
};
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
    int64_t duration;  // time base units until the next frame (the latest: until endPts)
    int32_t size;      // bytes of the packet that carries the frame
    bool keyframe;     // decoding may start at this frame
};

struct StreamInfo {
    int32_t width;
    int32_t height;
    int32_t timeBaseNum;   // seconds per time base unit = num / den
    int32_t timeBaseDen;
    int32_t rateNum;       // frames per second = rateNum / rateDen, as the file states it:
    int32_t rateDen;       //   AVI's stream header, elsewhere the container's rate as FFmpeg
                           //   reads it where the frames keep to it, else the average
    int32_t averageRateNum;  // frames per second over the stream's length (the frames that
    int32_t averageRateDen;  //   show, from the first to endPts); 0 / 0 when not known
    int32_t frameCount;    // entries of Frames()
    int64_t startPts;      // pts of the first frame
    int64_t endPts;        // end of the video track as the container states it (an MP4's
                           //   edit list, track header or media header; never before the
                           //   latest frame starts), else the latest frame's pts + its
                           //   sample's own duration
    uint32_t codecTag;     // the stream's four-character code in the file, 0 when none
    const char* codecName;       // FFmpeg's decoder name, e.g. "h264"
    const char* containerName;   // FFmpeg's demuxer name, e.g. "avi"
};

struct Source;

// Counters of the work done, for tests and benchmarks.
struct Stats {
    int64_t seeks;        // repositionings of the demuxer (decoder flushed each time)
    int64_t packetsSent;  // packets given to the decoder
    int64_t packetsDropped;  // packets of pictures nothing refers to, not given to it
    int64_t cacheHits;    // frames delivered from the cache of decoded frames
    int64_t indexReads;   // packets read from the demuxer to index the stream
};

// Where a stream's bytes come from when they are not a file by path (memory,
// a Python file object): reads at any offset of a stream of `size` bytes.
// readAt puts up to n bytes from offset into buffer and answers the count
// (0 at the end) or a negative AVERROR. release (may be null) runs once, when
// the source that read through it closes, or when the open fails.
struct ByteReader {
    void* opaque = nullptr;
    int64_t size = 0;
    int (*readAt)(void* opaque, uint8_t* buffer, int n, int64_t offset) = nullptr;
    void (*release)(void* opaque) = nullptr;
};

// How an open goes beyond the path.
struct OpenOptions {
    ByteReader bytes;      // readAt set: read these; the path only names the stream
    int32_t threads = 0;   // decoder threads; 0: the engine's own choice
};

// The options the next Open on this thread takes, for callers that reach the
// engine through a platform call that takes a path only (AVIStreamOpenFromFileA,
// NewMovieFromFile). Open takes them at its start, so an open made while it
// runs (from a read of the stream) sees none. Where no Open takes them, the
// destructor drops them (and releases the reader).
class NextOpen {
public:
    explicit NextOpen(const OpenOptions& options);
    ~NextOpen();
    NextOpen(const NextOpen&) = delete;
    NextOpen& operator=(const NextOpen&) = delete;
};

// Opens path's first video stream and indexes it. Null on failure, with the
// reason in *error when error is not null and in words in core/failure.h (no
// such file, not a video file, no video stream, codec not supported).
Source* Open(const char* path, OpenError* error);

// Open with options: a stream read through options.bytes (whose release
// runs in every case) and the decoder's threads. Otherwise as Open.
Source* OpenWith(const char* path, OpenOptions options, OpenError* error);

// Releases everything; null does nothing.
void Close(Source* source);

const StreamInfo& Info(const Source* source);

// The stream's display rotation as its display matrix gives it (the angle
// ffprobe shows, from 0 to 359 in quarter turns: 0, 90, 180, 270): degrees
// counter-clockwise that a player turns the stored picture to show it; 0
// without a matrix.
int32_t DisplayRotation(const Source* source);

// Info().frameCount entries in the order a full decode shows them, pts
// increasing; where the stream's times start again part-way (recordings joined
// as they were), each run of times in its place in the file, with the times
// the file gives.
const FrameEntry* Frames(const Source* source);

// The frame showing at pts: the last one with entry.pts <= pts of the frames
// later than every frame before them (where the times start again, the first
// frame in the file at a time is the one that shows then); -1 before the first
// frame or when there are no frames.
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

// Renders frames[0..count) into count pictures laid out one after another,
// picture i at base + i * pictureBytes (rows as Render's, pitch apart),
// decoding in the cheapest order: ascending, each frame once (a repeat is
// copied from its first picture), on along the decoding road where that
// reaches the next one; H.264 and HEVC pictures that nothing refers to and
// the batch does not ask for are not decoded. False at the first frame that is out of range or
// cannot be decoded, with *failed set to its place in frames; pictures of
// other frames may then be written or not.
bool RenderFrames(Source* source, const int32_t* frames, int32_t count, PixelFormat format,
                  uint8_t* base, ptrdiff_t pictureBytes, ptrdiff_t pitch, int32_t* failed);

const Stats& GetStats(const Source* source);

}  // namespace media
