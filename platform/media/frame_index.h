// The frame index: which packet makes the picture of each frame, in the order
// that a full decode from the start shows them.
//
// It is built from a list of packets in decode order (timestamps, sizes,
// keyframe flags) and needs no file, so a test can drive it with packets of
// its own. Frame n is the n-th picture a full decode shows; in AVI files one
// frame per index slot, an empty slot showing the picture before it. The
// order comes from one of three places (Order):
//  - the decoder does not reorder: decode order;
//  - the container has presentation times that reorder: sorted by them;
//  - the decoder reorders but the container's times do not (AVI, or an MP4
//    whose times are in decode order): the decoder's own output decides.
//    Each keyframe interval ("block") starts in decode order and is put right
//    as decodes show its pictures: where a decode gives all of them (from an
//    earlier keyframe, or from its own where that is an IDR picture), its
//    k-th output picture is its k-th frame (Assign). What is learned of a
//    block grows from its first frame (blockLearned), and a decode from its
//    own keyframe goes on counting from the last frame learned.
// Where the times start again part-way (joined recordings), each run of times
// keeps its place in the file and the order above holds within it; the times
// stay as the file gives them, so a later run's frames whose times an earlier
// run covered show at no time (timeline).
// A frame whose picture the decoder cannot make is marked Failed once and
// then shows the nearest earlier frame (StandIn).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/media/bulk_table.h"
#include "platform/media/media.h"

namespace media {

constexpr int64_t kNoTime = INT64_MIN;  // FFmpeg's AV_NOPTS_VALUE

// A packet of the video stream, in decode order.
struct Packet {
    int64_t dts = kNoTime;
    int64_t pts = kNoTime;
    int64_t pos = -1;       // byte position in the file, -1 when unknown
    int64_t duration = 0;   // the container's own duration of the sample, 0 when none
    int32_t size = 0;       // 0: an empty AVI chunk, a dropped frame
    bool keyframe = false;
    bool discard = false;   // decoded for reference only: an edit list cuts it, or a
                            //   duplicate time keeps another sample
    int32_t frame = -1;     // the frame its picture makes; -1 for none
};

enum class Order : uint8_t { Decode, Presentation, Learned };

enum class FrameState : uint8_t { Unknown, Made, Failed };

// What the container and the decoder say about the stream.
struct IndexFacts {
    bool slots = false;      // AVI: one frame per index slot, times are decode times
    bool reorders = false;   // the decoder's reorder delay is above 0
    int64_t end = kNoTime;   // end of the stream as the container states it, kNoTime if it does not
};

using PacketTable = BulkTable<Packet>;

struct FrameIndex {
    BulkTable<Packet> packets;         // decode order
    BulkTable<FrameEntry> entries;     // the frames, presentation order
    std::vector<int32_t> shows;        // per frame: the frame whose picture it shows, -1 none
    std::vector<int32_t> packetOf;     // per frame: the packet of its picture, -1 for a repeat
    std::vector<FrameState> state;     // per frame
    std::vector<int32_t> owners;       // the frames with a picture of their own, increasing
    std::vector<int32_t> keyPackets;   // packets decoding can start at, increasing
    std::vector<int32_t> blockFirst;   // per block: index into owners of its first
                                       //   picture; one entry more, owners.size()
    std::vector<uint8_t> blockKnown;   // per block (Learned): order seen from the decoder
    std::vector<int32_t> timeline;     // the frames that show at their times, increasing:
                                       //   each later than every frame before it
    std::vector<int32_t> blockLearned; // per block (Learned): how many of its first pictures,
                                       //   in showing order, have their packets known
    Order order = Order::Decode;
    int64_t end = kNoTime;             // end of the stream: where the latest frame ends
};

// Builds every table from index.packets (their frame fields are overwritten).
void BuildIndex(FrameIndex& index, const IndexFacts& facts);

// The block (keyframe interval) that packet d belongs to; -1 before the first keyframe.
int32_t BlockOfPacket(const FrameIndex& index, int32_t d);

// The block whose pictures include frame f's (a frame with a picture of its own); -1 if none.
int32_t BlockOfFrame(const FrameIndex& index, int32_t f);

// The first frame of block b's pictures, or the frame count past the last.
int32_t FirstFrameOfBlock(const FrameIndex& index, int32_t b);

// Learned order: the decoder showed packet d's picture as frame f. The frame
// that had d and the packet that had f trade places, so every packet keeps one frame.
void Assign(FrameIndex& index, int32_t f, int32_t d);

// Learned order: the rank of frame f among block b's pictures (0 for its
// first shown), -1 when f is not one of them.
int32_t RankInBlock(const FrameIndex& index, int32_t b, int32_t f);

// The number of pictures of block b.
int32_t BlockSize(const FrameIndex& index, int32_t b);

// Whether frame f's packet is known: always outside learned order; in it,
// where its block is known or f lies in the block's learned first pictures.
bool FrameLearned(const FrameIndex& index, int32_t f);

// Learned order: the decoder showed packet d's picture as block b's picture
// of this rank, and every one before it is known: the frame of that rank takes
// packet d (Assign), and the block is known once every picture is. Returns the frame.
int32_t LearnRank(FrameIndex& index, int32_t b, int32_t rank, int32_t d);

// Learned order: every picture of block b has its packet (the decoder showed
// them all).
void MarkKnown(FrameIndex& index, int32_t b);

// Block b's keyframe was found not to start decoding: b joins the block
// before it, which keeps what was learned of it, and of b where all of the
// block before is known.
void JoinBlock(FrameIndex& index, int32_t b);

// The frame that stands in for frame n: the one whose picture it shows, or
// where the decoder could not make that, the nearest earlier one; -1 if none.
int32_t StandIn(const FrameIndex& index, int32_t n);

// Marks the frames in [from, to) whose pictures were asked of the decoder and
// not made, with packets in [firstPacket, endPacket).
void MarkFailed(FrameIndex& index, int32_t from, int32_t to, int32_t firstPacket,
                int32_t endPacket);

}  // namespace media
