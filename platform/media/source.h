// The frame engine's own record of an open stream, shared by its two halves:
// opening and indexing (media_open.cpp) and the decoding road (media.cpp).
#pragma once

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/media/convert.h"
#include "platform/media/decoder_threads.h"
#include "platform/media/ffmpeg_ptr.h"
#include "platform/media/file_bytes.h"
#include "platform/media/frame_index.h"
#include "platform/media/keyframes.h"
#include "platform/media/media.h"

namespace media {

struct CachedFrame {
    ffmpeg::FramePtr frame;  // a reference to the decoder's picture
    int32_t number = -1;
};

// A palette the stream carries (8-bit palettised codecs), from this packet on.
struct Palette {
    int32_t packet;
    std::vector<uint8_t> bytes;
};

// The decoding road: the decoder was started at a keyframe and fed up to
// nextPacket. What the frame index counts of it (where it began, the frame
// due next, the count by block) is its RoadCount, which the index alone keeps.
struct Road : RoadCount {
    bool open = false;
    bool pending = false;         // the source's packet holds the next packet to send
    bool drained = false;         // the decoder was told the stream ended
    bool filterDrained = false;   // the same for the bitstream filter
    bool palette = false;         // the next packet sent takes the palette in effect
    int32_t nextPacket = 0;       // decode index expected from the next av_read_frame
    int32_t lastOutput = -1;      // the frame the decoder gave last
    int32_t skipBefore = 0;       // pictures of frames before it that nothing refers to
                                  //   are not decoded (the road was opened for it)
    int32_t droppedUpTo = -1;     // the latest frame whose packet was dropped
    bool skipOnTheWay = false;    // skipBefore was raised on the way (a batch's next
                                  //   frame): pictures before it are only dropped
                                  //   before the decoder, never skipped inside it
    bool held = false;            // the source's packet, a keyframe's, waits while the
    int heldFor = -1;             //   decoder drains, for a decoder on this many threads
    int32_t drainAfter = -1;      // a jump: once this packet is in, the decoder is drained
                                  //   and the road ends with the frame asked for
};


// The file as FFmpeg reads it: our own reads, so that indexing can pass over
// sample data without reading it (skip).
struct FileInput {
    int fd = -1;
    int64_t size = 0;
    int64_t at = 0;
    bool skip = false;  // reads read nothing (sample data the indexing passes over)
    ffmpeg::IOPtr io;
    ByteReader bytes;   // readAt set: the stream is read through it, fd stays -1
    bool readFailed = false;  // a read failed since the request began: what the
                              //   road saw of the stream says nothing of it
    int64_t hiddenAt = -1;    // a box type FFmpeg reads as one it does not know
                              //   (HideOffsets in media_open.cpp); -1 none

    // The file's own bytes for the engine's reads beside FFmpeg.
    FileBytes Bytes() const { return FileBytes{fd, bytes.readAt ? &bytes : nullptr}; }
    ~FileInput() {
        if (fd >= 0) close(fd);
        if (bytes.release) bytes.release(bytes.opaque);
    }
};

// The batch being rendered (RenderFrames): its distinct frames ascending,
// and the place of the one rendered now.
struct Batch {
    const int32_t* frames = nullptr;
    int32_t count = 0;
    int32_t next = 0;
};

struct Source {
    DecoderShare share;                // given up last, once the decoder's threads are gone
    OpenOptions options;               // as opened (its reader belongs to input)
    std::unique_ptr<FileInput> input;  // outlives the format context that reads it
    ffmpeg::FormatPtr format;
    ffmpeg::CodecPtr codec;
    ffmpeg::BsfPtr filter;  // mpeg4_unpack_bframes for MPEG-4 Part 2, else none
    ffmpeg::PacketPtr packet;
    // The stream's first packet as the decoder got it, once read: a decoder
    // opened again decodes it first, to learn what only that packet says
    // (the encoder's build in an SEI or user data, which some decoders use to
    // undo that encoder's known faults), as the decoder before it did.
    ffmpeg::PacketPtr firstPacket;
    ffmpeg::FramePtr frame;
    int streamIndex = -1;
    StreamInfo info{};
    Stats stats{};
    FrameIndex index;
    std::vector<Palette> palettes;  // by packet, increasing
    std::vector<std::pair<int64_t, int32_t>> byPos;  // (byte position, decode index), sorted
    bool posIncreasing = false;  // packet positions strictly increase: byPos is not made
    // AVI keyframes: (packet, where its data starts in the file), increasing,
    // and per keyframe whether decoding from it gives every picture of its
    // block (-1 not looked at yet, 0 no, 1 yes: see StartsWhole in media.cpp)
    // and whether its block's packets were looked at for their order (LearnBlockFromVops).
    std::vector<std::pair<int32_t, int64_t>> keyData;
    std::vector<int8_t> keyWhole;
    std::vector<uint8_t> keyLeadSeen;
    bool dtsIncreasing = true;  // packet dts strictly increasing: lookups by dts work
    bool shiftEdits = false;    // the MP4 demuxer applies edit lists as a shift (EditsOnlyShift):
                                //   so again when the container is opened again
    std::vector<uint8_t> moov;  // an MP4's moov payload, read before FFmpeg's open, while indexing
    Road road;
    std::unique_ptr<Converter> converter;
    std::vector<CachedFrame> cache;  // frames decoded on the way to a requested one
    int cacheNext = 0;
    CachedFrame last;                // the frame requested last
    ffmpeg::FramePtr converting;     // a picture converted while the next one decodes
    int32_t asked = -1;              // the frame whose picture was asked for last, cached or not
    // How packets are told to hold a picture nothing refers to (DropsPacket
    // in media.cpp), read from the decoder's extradata at the first use.
    enum class Unreferenced : int8_t { Unknown, Nal, Vop, Never } unreferenced = Unreferenced::Unknown;
    NalFraming nal;
    Batch batch;
    bool jumped = false;             // the road for the last frame decoded began with a seek

    Source() = default;
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;
    // A byte reader the input never took (an open that failed before) is
    // released here.
    ~Source() {
        if (options.bytes.release) options.bytes.release(options.bytes.opaque);
    }
};

// Rewinds the demuxer to the first packet of the file.
bool Rewind(Source* s);

// Opens the decoder again on `threads` threads (0: FFmpeg's own choice), to
// be fed from a keyframe on; the converter follows. False, with the old
// decoder kept, when that fails.
bool ReopenDecoder(Source* s, int threads);

// Opens the container again and reads from its first packet: for a demuxer
// that no seek takes back there (every Matroska seek passes over blocks
// before time 0). False, with the old container kept, when that fails.
bool Reopen(Source* s);

}  // namespace media
