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

#include <climits>
#include <cstdint>
#include <functional>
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
    BulkTable<int32_t> shows;          // per frame: the frame whose picture it shows, -1 none
    BulkTable<int32_t> packetOf;       // per frame: the packet of its picture, -1 for a repeat
    BulkTable<FrameState> state;       // per frame
    BulkTable<int32_t> owners;         // the frames with a picture of their own, increasing
    std::vector<int32_t> keyPackets;   // packets decoding can start at, increasing
    std::vector<int32_t> blockFirst;   // per block: index into owners of its first
                                       //   picture; one entry more, owners.size()
    std::vector<uint8_t> blockKnown;   // per block (Learned): order seen from the decoder
    BulkTable<int32_t> timeline;       // the frames that show at their times, increasing:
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

// Learned order: the rank of frame f among block b's pictures (0 for its
// first shown), -1 when f is not one of them.
int32_t RankInBlock(const FrameIndex& index, int32_t b, int32_t f);

// The number of pictures of block b.
int32_t BlockSize(const FrameIndex& index, int32_t b);

// Whether frame f's packet is known: always outside learned order; in it,
// where its block is known or f lies in the block's learned first pictures.
bool FrameLearned(const FrameIndex& index, int32_t f);

// The frame that stands in for frame n: the one whose picture it shows, or
// where the decoder could not make that, the nearest earlier one; -1 if none.
int32_t StandIn(const FrameIndex& index, int32_t n);

// ---- What a decoding road tells the index, and asks of it ----
//
// A road is a decode from one keyframe packet on. It tells the index each
// picture that comes out (by the packet it came from), each frame it made,
// where the stream ended and which packet is no keyframe after all; the index
// answers which frame a picture is, and keeps its tables and the road's count
// right. In learned order the count goes block by block: a block's pictures
// come out in showing order, all before any of the next block's, so the k-th
// picture out of a block decoded whole is its k-th frame.

// What the index keeps of one road; a road begins one with StartCount, and
// the index alone changes it.
struct RoadCount {
    int32_t start = 0;              // the packet the road began at
    int32_t first = 0;              // frame of the road's keyframe: pictures of its block
                                    //   before it were decoded without their references
    int32_t startBlock = -1;
    int32_t countFrom = INT32_MAX;  // learned order: blocks from here on come out whole
    int32_t countBlock = -1;        // the block whose pictures come out, and the rank of
    int32_t lastRank = -1;          //   its last one out
    bool inStep = false;            // countBlock's next picture not yet learned is of the
                                    //   next rank: every one came out from its first, or
                                    //   from its last learned one on
    bool lost = false;              // pictures came out of step: this road learns no more
    int32_t expect = -1;            // the next frame due; -1: the first that comes
    bool keySeen = false;           // the start packet's picture came out, and is a keyframe's
};

// Whether decoding from keyframe packet k gives every picture of its block
// (the answer may cost a read of the file, so it is asked only where it counts).
using StartsWholeAt = std::function<bool(int32_t k)>;

// The first frame that decoding from packet k shows: its own, or for a
// picture an edit list cut (at the start of a movie), anything after it (-1).
int32_t FirstShownFrom(const FrameIndex& index, int32_t k);

// Learned order: the block of frame n where n's packet is still to be
// learned, -1 where it is known.
int32_t BlockToLearn(const FrameIndex& index, int32_t n);

// Learned order, MPEG-4 Part 2: the order of block b's pictures follows from
// its packets' coding types (typeOf(d): 0 I, 1 P, 2 B, 3 S, -1 unknown). I-,
// P- and S-VOPs show in decode order; the B-VOPs after one in decode order
// show, in their own order, just before it (after the I-VOP that starts the
// block, these are the pictures that lead it). Learns the whole block, or
// nothing where a packet's type is unknown or does not fit.
void LearnFromCodingTypes(FrameIndex& index, int32_t b, const std::function<int(int32_t d)>& typeOf);

// The keyframe packet from which decoding reaches frame n (a frame with a
// picture of its own): the last keyframe at or before its packet in decode
// order whose own frame does not come after it, so that pictures which lead a
// keyframe in display order are never asked of it. Where the frame's packet
// is still to be learned, its block's own keyframe where decoding from it
// gives all of the block's pictures (whole) or what is learned of the block
// reaches past the keyframe's picture (the count goes on from there), else
// the keyframe before, so that all of the block's pictures come out and are
// counted. -1 when there is none.
int32_t StartPacket(const FrameIndex& index, int32_t n, const StartsWholeAt& whole);

// A road begins at keyframe packet start: count is set afresh for it.
void StartCount(const FrameIndex& index, RoadCount& count, int32_t start, const StartsWholeAt& whole);

// Whether a road with this count, behind frame n, reaches n's picture rightly:
// always where n's packet is known; for a frame still to be learned, where its
// block is one the road decodes whole, or the one it started in once the
// count there has gone on from what was learned.
bool CountReaches(const FrameIndex& index, const RoadCount& count, int32_t n);

// A picture of packet d (a packet of the index) came out on the road: its
// frame, -1 for a picture that makes no frame; *trusted: the picture is the
// one a full decode shows for it. In learned order the index learns from it.
int32_t PictureOut(FrameIndex& index, RoadCount& count, int32_t d, bool* trusted);

// Whether the road's start still holds after the picture of packet d (a
// packet of the index; key: the decoder made it as a keyframe's picture,
// trusted: PictureOut trusted it): the start packet makes a keyframe's
// picture, and it comes before any other picture the road trusts. A packet
// flagged a keyframe whose picture is not one is a keyframe no more
// (NotAKeyframe). False: the road must start again.
bool StartHolds(FrameIndex& index, RoadCount& count, int32_t d, bool key, bool trusted);

// A right picture for frame f came out: frames due before it that did not
// come, of packets in [count.start, endPacket) and from skipBefore on (those
// before were skipped), are ones the decoder cannot make.
void FrameMade(FrameIndex& index, RoadCount& count, int32_t f, int32_t skipBefore, int32_t endPacket);

// The stream ended on the road, after packets up to endPacket: every frame
// still due was not made, and the blocks counted to the end are known.
void StreamEnded(FrameIndex& index, const RoadCount& count, int32_t skipBefore, int32_t endPacket);

// Packet d was flagged a keyframe but the decoder's picture from it is not one
// (containers that flag every packet): decoding never starts there again, and
// in learned order its block joins the one before, which keeps what was
// learned of it, and of d's block where all of the block before is known.
void NotAKeyframe(FrameIndex& index, int32_t d);

// Frame n's picture could not be made: StandIn passes over it from now on.
void FrameFailed(FrameIndex& index, int32_t n);

}  // namespace media
