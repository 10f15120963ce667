// The frame index from synthetic packet lists, with no file: the order rules,
// one frame per time, durations, and the repairs the decoding road reports.
#include "platform/media/frame_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using media::FrameIndex;
using media::IndexFacts;
using media::kNoTime;
using media::Order;
using media::Packet;
using media::RoadCount;

// One packet per letter, in decode order: I and P key or not by case (I key),
// B a B-frame, '-' an empty AVI chunk; times in `pts` (kNoTime for none).
FrameIndex Index(const std::string& kinds, const std::vector<int64_t>& pts, IndexFacts facts) {
    FrameIndex x;
    for (size_t i = 0; i < kinds.size(); ++i) {
        Packet p;
        p.dts = int64_t(i);
        p.pts = i < pts.size() ? pts[i] : kNoTime;
        p.size = kinds[i] == '-' ? 0 : 100;
        p.keyframe = kinds[i] == 'I';
        p.duration = 1;
        x.packets.push_back(p);
    }
    media::BuildIndex(x, facts);
    return x;
}

IndexFacts Facts(bool slots, bool reorders) {
    IndexFacts f;
    f.slots = slots;
    f.reorders = reorders;
    return f;
}

TEST(FrameIndex, PresentationTimesThatReorderGiveTheOrder) {
    // I0 P3 B1 B2 I4: frames are the pictures in time order.
    const FrameIndex x = Index("IPBBI", {0, 3, 1, 2, 4}, Facts(false, true));
    EXPECT_EQ(x.order, Order::Presentation);
    EXPECT_EQ(x.packetOf, (std::vector<int32_t>{0, 2, 3, 1, 4}));
    ASSERT_EQ(x.entries.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(x.entries[size_t(i)].pts, i);
    EXPECT_EQ(x.keyPackets, (std::vector<int32_t>{0, 4}));
}

TEST(FrameIndex, TimesFarFromDecodeOrderAreSortedToo) {
    // Local reordering and times that run backwards over a long stretch.
    for (const bool reversed : {false, true}) {
        std::vector<int64_t> pts;
        for (int64_t i = 0; i < 300; ++i) pts.push_back(reversed ? 299 - i : (i % 4 == 1 ? i + 2 : i % 4 == 3 ? i - 2 : i));
        const FrameIndex x = Index("I" + std::string(299, 'P'), pts, Facts(false, true));
        ASSERT_EQ(x.entries.size(), 300u);
        for (int64_t f = 0; f < 300; ++f) {
            ASSERT_EQ(x.entries[size_t(f)].pts, f) << reversed;
            ASSERT_EQ(pts[size_t(x.packetOf[size_t(f)])], f) << reversed;
        }
    }
}

TEST(FrameIndex, TimesInDecodeOrderAreLearnedWhereTheDecoderReorders) {
    EXPECT_EQ(Index("IPBBI", {0, 1, 2, 3, 4}, Facts(false, true)).order, Order::Learned);
    EXPECT_EQ(Index("IPPPI", {0, 1, 2, 3, 4}, Facts(false, false)).order, Order::Decode);
    EXPECT_EQ(Index("IPBBI", {}, Facts(true, true)).order, Order::Learned);
}

TEST(FrameIndex, EmptyAviSlotsRepeatTheFrameBefore) {
    const FrameIndex x = Index("-IP-P", {}, Facts(true, false));
    // The empty slot before any picture shows nothing and makes no frame.
    ASSERT_EQ(x.entries.size(), 4u);
    EXPECT_EQ(x.shows, (std::vector<int32_t>{0, 1, 1, 3}));
    EXPECT_EQ(x.packetOf, (std::vector<int32_t>{1, 2, -1, 4}));
    EXPECT_EQ(x.owners, (std::vector<int32_t>{0, 1, 3}));
}

TEST(FrameIndex, GapsInAviDecodeTimesAreDroppedFrames) {
    FrameIndex x;
    for (int64_t t : {0, 1, 4, 5}) {
        Packet p;
        p.dts = t;
        p.size = 10;
        p.keyframe = t == 0;
        x.packets.push_back(p);
    }
    media::BuildIndex(x, Facts(true, false));
    EXPECT_EQ(x.shows, (std::vector<int32_t>{0, 1, 1, 1, 4, 5}));
}

TEST(FrameIndex, OneFramePerTimeTheLargestSample) {
    FrameIndex x = Index("IPPP", {0, 1, 2, 2}, Facts(false, false));
    x.packets[3].size = 6;  // a few-byte "missing picture" sample at the end
    media::BuildIndex(x, Facts(false, false));
    ASSERT_EQ(x.entries.size(), 3u);
    EXPECT_EQ(x.packetOf, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_TRUE(x.packets[3].discard);
    EXPECT_EQ(x.packets[3].frame, -1);
}

TEST(FrameIndex, TimesThatStartAgainKeepTheFilesOrder) {
    // Blocks before time 0 that the demuxer gave no time, counted 0, 1, 2 by
    // FFmpeg, or two recordings joined: the decoder does not reorder, so
    // decode order is shown, at the file's times; the first frame in the file
    // at a time is the one that shows then.
    FrameIndex x = Index("IPPIPPP", {0, 1, 2, 0, 1, 2, 3}, Facts(false, false));
    EXPECT_EQ(x.order, Order::Decode);
    ASSERT_EQ(x.entries.size(), 7u);
    EXPECT_EQ(x.packetOf, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6}));
    for (int i = 0; i < 7; ++i) EXPECT_EQ(x.entries[size_t(i)].pts, i < 3 ? i : i - 3);
    EXPECT_EQ(x.timeline, (std::vector<int32_t>{0, 1, 2, 6}));
    EXPECT_EQ(x.entries[2].duration, 1);  // the end of its run: its own duration
    EXPECT_EQ(x.end, 4);
    // A stray time that goes back is a run of its own: nothing moves, nothing merges.
    x = Index("IPPPP", {0, 1, 3, 2, 4}, Facts(false, false));
    EXPECT_EQ(x.packetOf, (std::vector<int32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(x.timeline, (std::vector<int32_t>{0, 1, 2, 4}));
    // A decoder that reorders: the times order each run, and a run starts at a
    // keyframe at or before the last one's time, or at a picture at or before
    // the second last keyframe's.
    x = Index("IPBBIPBBIPBB", {0, 3, 1, 2, 4, 7, 5, 6, 0, 3, 1, 2}, Facts(false, true));
    EXPECT_EQ(x.order, Order::Presentation);
    EXPECT_EQ(x.packetOf, (std::vector<int32_t>{0, 2, 3, 1, 4, 6, 7, 5, 8, 10, 11, 9}));
    EXPECT_EQ(x.timeline, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    x = Index("IPBBIPBBPBB", {10, 13, 11, 12, 14, 17, 15, 16, 2, 0, 1}, Facts(false, true));
    EXPECT_EQ(x.packetOf, (std::vector<int32_t>{0, 2, 3, 1, 4, 6, 7, 5, 9, 10, 8}));
    // Leading pictures of an open group go back past their keyframe, not past the one before.
    x = Index("IPBBIBB", {0, 3, 1, 2, 6, 4, 5}, Facts(false, true));
    EXPECT_EQ(x.packetOf, (std::vector<int32_t>{0, 2, 3, 1, 5, 6, 4}));
}

TEST(FrameIndex, TimesNearTheLimitsDoNotOverflow) {
    // A fragment's decode time patched to a huge value: the gap to the next
    // fragment does not fit in 64 bits.
    const int64_t low = INT64_MIN + 10;
    IndexFacts f = Facts(false, false);
    FrameIndex x = Index("IPPIPP", {low, low + 1, low + 2, 100, 101, INT64_MAX - 1}, f);
    ASSERT_EQ(x.entries.size(), 6u);
    EXPECT_EQ(x.entries[2].duration, INT64_MAX);
    EXPECT_EQ(x.end, INT64_MAX);
    f.end = INT64_MAX;
    media::BuildIndex(x, f);
    EXPECT_EQ(x.entries[5].duration, 1);
}

TEST(FrameIndex, TheLastFrameLastsUntilTheStreamsEnd) {
    IndexFacts f = Facts(false, false);
    FrameIndex x = Index("IPP", {0, 10, 25}, f);
    EXPECT_EQ(x.entries[0].duration, 10);
    EXPECT_EQ(x.entries[1].duration, 15);
    EXPECT_EQ(x.entries[2].duration, 1);  // its sample's own duration
    EXPECT_EQ(x.end, 26);
    x.packets[2].duration = 7;
    f.end = 40;  // the container's end wins over the sample's
    media::BuildIndex(x, f);
    EXPECT_EQ(x.entries[2].duration, 15);
    EXPECT_EQ(x.end, 40);
    // A last picture that starts where (or after) the container ends the track
    // shows for no time: the stream ends at its start.
    for (int64_t end : {25, 20}) {
        f.end = end;
        media::BuildIndex(x, f);
        EXPECT_EQ(x.entries[2].duration, 0);
        EXPECT_EQ(x.end, 25);
    }
}

// Whether decoding from keyframe packet k gives all of its block's pictures:
// where the fixture says so.
media::StartsWholeAt WholeAt(std::vector<int32_t> whole) {
    return [whole](int32_t k) { return std::find(whole.begin(), whole.end(), k) != whole.end(); };
}

// A road from keyframe packet `start` on which the pictures of `packets` come
// out in that order: the frames the index names them, -1 for untrusted.
std::vector<int32_t> Out(FrameIndex& x, RoadCount& r, int32_t start, const std::vector<int32_t>& packets,
                         const media::StartsWholeAt& whole = WholeAt({})) {
    media::StartCount(x, r, start, whole);
    std::vector<int32_t> frames;
    for (const int32_t d : packets) {
        bool trusted = false;
        const int32_t f = media::PictureOut(x, r, d, &trusted);
        frames.push_back(trusted ? f : -1);
        if (trusted && f >= 0) media::FrameMade(x, r, f, 0, int32_t(x.packets.size()));
    }
    return frames;
}

TEST(FrameIndex, PicturesOutInShowingOrderGiveEachFrameItsPacket) {
    FrameIndex x = Index("IPBBIPBB", {}, Facts(true, true));
    ASSERT_EQ(x.order, Order::Learned);
    EXPECT_EQ(x.blockFirst, (std::vector<int32_t>{0, 4, 8}));
    EXPECT_EQ(media::BlockOfFrame(x, 5), 1);
    EXPECT_EQ(media::FirstFrameOfBlock(x, 1), 4);
    // The decoder shows I0 B2 B3 P1: frame 1 is packet 2, and so on.
    RoadCount r;
    EXPECT_EQ(Out(x, r, 0, {0, 2, 3}), (std::vector<int32_t>{0, 1, 2}));
    EXPECT_FALSE(x.blockKnown[0]);  // one of its pictures is still to come
    EXPECT_EQ(Out(x, r, 0, {0, 2, 3, 1}), (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_TRUE(x.blockKnown[0]);
    EXPECT_EQ(x.packetOf, (std::vector<int32_t>{0, 2, 3, 1, 4, 5, 6, 7}));
    for (int32_t f = 0; f < 8; ++f) EXPECT_EQ(x.packets[size_t(x.packetOf[size_t(f)])].frame, f);
}

TEST(FrameIndex, LearnedPicturesOfABlockGrowFromItsFirst) {
    FrameIndex x = Index("IPBBIPBBB", {}, Facts(true, true));
    ASSERT_EQ(x.blockFirst, (std::vector<int32_t>{0, 4, 9}));
    EXPECT_EQ(media::BlockSize(x, 1), 5);
    EXPECT_EQ(media::RankInBlock(x, 1, 6), 2);
    EXPECT_EQ(media::RankInBlock(x, 1, 2), -1);
    EXPECT_FALSE(media::FrameLearned(x, 4));
    // From block 1's keyframe, which gives all of its pictures, the decoder
    // shows B6 I4 ...: its first two frames are known.
    RoadCount r;
    EXPECT_EQ(Out(x, r, 4, {6, 4}, WholeAt({4})), (std::vector<int32_t>{4, 5}));
    EXPECT_EQ(x.packetOf[4], 6);
    EXPECT_EQ(x.packetOf[5], 4);
    EXPECT_TRUE(media::FrameLearned(x, 5));
    EXPECT_FALSE(media::FrameLearned(x, 6));
    EXPECT_FALSE(x.blockKnown[1]);
    // A later road from there goes on counting from the last one learned.
    EXPECT_EQ(Out(x, r, 4, {6, 4, 5, 7, 8}, WholeAt({4})), (std::vector<int32_t>{4, 5, 6, 7, 8}));
    EXPECT_TRUE(x.blockKnown[1]);
    EXPECT_TRUE(media::FrameLearned(x, 8));
    // Outside learned order every frame's packet is known.
    EXPECT_TRUE(media::FrameLearned(Index("IPPI", {}, Facts(true, false)), 2));
}

TEST(FrameIndex, AJoinedBlockKeepsWhatWasLearned) {
    FrameIndex x = Index("IPPIPPIPP", {}, Facts(true, true));
    RoadCount r;
    Out(x, r, 0, {0, 1, 2, 3});  // all of block 0 and block 1's first picture
    media::NotAKeyframe(x, 3);   // block 1's first picture follows on from block 0's
    EXPECT_EQ(x.keyPackets, (std::vector<int32_t>{0, 6}));
    EXPECT_EQ(x.blockLearned, (std::vector<int32_t>{4, 0}));
    EXPECT_FALSE(x.blockKnown[0]);
    EXPECT_FALSE(x.packets[3].keyframe);
    EXPECT_FALSE(x.entries[3].keyframe);
    EXPECT_TRUE(media::FrameLearned(x, 3));
    EXPECT_FALSE(media::FrameLearned(x, 4));
    // Where the block before is not all known, what was learned after it says nothing.
    FrameIndex y = Index("IPPIPPIPP", {}, Facts(true, true));
    Out(y, r, 0, {0});
    Out(y, r, 3, {3}, WholeAt({3}));
    media::NotAKeyframe(y, 3);
    EXPECT_EQ(y.blockLearned, (std::vector<int32_t>{1, 0}));
    EXPECT_FALSE(media::FrameLearned(y, 3));
}

TEST(FrameIndex, FailedFramesShowTheNearestEarlierOne) {
    FrameIndex x = Index("IP-PP", {}, Facts(true, false));
    RoadCount r;
    // Frame 1 came first, then the stream ended: 0, 3 and 4 are not made.
    EXPECT_EQ(Out(x, r, 0, {1}), (std::vector<int32_t>{1}));
    media::StreamEnded(x, r, 0, 5);
    EXPECT_EQ(media::StandIn(x, 0), -1);
    EXPECT_EQ(media::StandIn(x, 2), 1);  // the empty slot shows frame 1
    EXPECT_EQ(media::StandIn(x, 3), 1);
    EXPECT_EQ(media::StandIn(x, 4), 1);
    // A frame made once is never marked afterwards, and frames skipped are not missed.
    x = Index("IP-PP", {}, Facts(true, false));
    Out(x, r, 0, {1});
    Out(x, r, 0, {});
    media::StreamEnded(x, r, 4, 5);
    EXPECT_EQ(media::StandIn(x, 1), 1);
    EXPECT_EQ(media::StandIn(x, 3), 3);
    EXPECT_EQ(media::StandIn(x, 4), 3);
    media::FrameFailed(x, 3);
    EXPECT_EQ(media::StandIn(x, 3), 1);
}

}  // namespace
