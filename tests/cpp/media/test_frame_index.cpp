// The frame index from synthetic packet lists, with no file: the order rules,
// one frame per time, durations, and the repairs the decoding road reports.
#include "platform/media/frame_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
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
    EXPECT_EQ(x.packetOf, (media::BulkTable<int32_t>{0, 2, 3, 1, 4}));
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
    EXPECT_EQ(x.shows, (media::BulkTable<int32_t>{0, 1, 1, 3}));
    EXPECT_EQ(x.packetOf, (media::BulkTable<int32_t>{1, 2, -1, 4}));
    EXPECT_EQ(x.owners, (media::BulkTable<int32_t>{0, 1, 3}));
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
    EXPECT_EQ(x.shows, (media::BulkTable<int32_t>{0, 1, 1, 1, 4, 5}));
}

TEST(FrameIndex, OneFramePerTimeTheLargestSample) {
    FrameIndex x = Index("IPPP", {0, 1, 2, 2}, Facts(false, false));
    x.packets[3].size = 6;  // a few-byte "missing picture" sample at the end
    media::BuildIndex(x, Facts(false, false));
    ASSERT_EQ(x.entries.size(), 3u);
    EXPECT_EQ(x.packetOf, (media::BulkTable<int32_t>{0, 1, 2}));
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
    EXPECT_EQ(x.packetOf, (media::BulkTable<int32_t>{0, 1, 2, 3, 4, 5, 6}));
    for (int i = 0; i < 7; ++i) EXPECT_EQ(x.entries[size_t(i)].pts, i < 3 ? i : i - 3);
    EXPECT_EQ(x.timeline, (media::BulkTable<int32_t>{0, 1, 2, 6}));
    EXPECT_EQ(x.entries[2].duration, 1);  // the end of its run: its own duration
    EXPECT_EQ(x.end, 4);
    // A stray time that goes back is a run of its own: nothing moves, nothing merges.
    x = Index("IPPPP", {0, 1, 3, 2, 4}, Facts(false, false));
    EXPECT_EQ(x.packetOf, (media::BulkTable<int32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(x.timeline, (media::BulkTable<int32_t>{0, 1, 2, 4}));
    // A decoder that reorders: the times order each run, and a run starts at a
    // keyframe at or before the last one's time, or at a picture at or before
    // the second last keyframe's.
    x = Index("IPBBIPBBIPBB", {0, 3, 1, 2, 4, 7, 5, 6, 0, 3, 1, 2}, Facts(false, true));
    EXPECT_EQ(x.order, Order::Presentation);
    EXPECT_EQ(x.packetOf, (media::BulkTable<int32_t>{0, 2, 3, 1, 4, 6, 7, 5, 8, 10, 11, 9}));
    EXPECT_EQ(x.timeline, (media::BulkTable<int32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    x = Index("IPBBIPBBPBB", {10, 13, 11, 12, 14, 17, 15, 16, 2, 0, 1}, Facts(false, true));
    EXPECT_EQ(x.packetOf, (media::BulkTable<int32_t>{0, 2, 3, 1, 4, 6, 7, 5, 9, 10, 8}));
    // Leading pictures of an open group go back past their keyframe, not past the one before.
    x = Index("IPBBIBB", {0, 3, 1, 2, 6, 4, 5}, Facts(false, true));
    EXPECT_EQ(x.packetOf, (media::BulkTable<int32_t>{0, 2, 3, 1, 5, 6, 4}));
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
    EXPECT_EQ(x.packetOf, (media::BulkTable<int32_t>{0, 2, 3, 1, 4, 5, 6, 7}));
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
    media::StreamEnded(x, r, 0, 5);
    EXPECT_EQ(media::StandIn(x, 1), 1);
    EXPECT_EQ(media::StandIn(x, 4), 1);
    // Pictures the road skipped (before skipBefore, 3) are not missed.
    x = Index("IP-PP", {}, Facts(true, false));
    media::StartCount(x, r, 0, WholeAt({}));
    media::FrameMade(x, r, 4, 3, 5);
    EXPECT_EQ(media::StandIn(x, 1), 1);
    EXPECT_EQ(media::StandIn(x, 3), 1);
    EXPECT_EQ(media::StandIn(x, 4), 4);
    x = Index("IP-PP", {}, Facts(true, false));
    media::StartCount(x, r, 0, WholeAt({}));
    media::StreamEnded(x, r, 3, 5);
    EXPECT_EQ(media::StandIn(x, 1), 1);
    EXPECT_EQ(media::StandIn(x, 4), 1);
    media::FrameFailed(x, 1);
    EXPECT_EQ(media::StandIn(x, 2), 0);
}

// ---- The index's rules against a model decoder ----
//
// A stream is one letter per packet in decode order: I a keyframe from which
// every picture of its block decodes (IDR), K a keyframe whose leading
// pictures need the block before (an open group), F a packet flagged a
// keyframe that is none, P and B pictures, '-' an empty AVI chunk; and per
// packet its true showing time. The model decoder shows, from a start
// packet, the pictures of every packet from there in showing order; those
// before the first true keyframe it reaches, and the leading ones of that
// keyframe, are broken (shown, or dropped where the decoder drops them).
struct Stream {
    std::string kinds;
    std::vector<int64_t> times;  // true showing times, per packet
    bool slots;                  // an AVI: the index sees no times
    bool reorders;
    bool dropsBroken;
};

struct Picture {
    int32_t packet;
    bool key;     // the decoder made it as a keyframe's picture
    bool broken;  // it lacks its references on this road
};

struct Model {
    Stream stream;
    FrameIndex x;
    std::vector<int32_t> truePacket;  // per frame with a picture of its own, the packet a full decode shows
    std::vector<int32_t> whole;       // the I packets

    explicit Model(const Stream& s) : stream(s) {
        std::vector<int64_t> pts;
        for (size_t i = 0; i < s.kinds.size(); ++i) pts.push_back(s.slots ? kNoTime : s.times[i]);
        for (size_t i = 0; i < s.kinds.size(); ++i) {
            Packet p;
            p.dts = int64_t(i);
            p.pts = pts[i];
            p.size = s.kinds[i] == '-' ? 0 : 100;
            p.keyframe = s.kinds[i] == 'I' || s.kinds[i] == 'K' || s.kinds[i] == 'F';
            p.duration = 1;
            x.packets.push_back(p);
            if (s.kinds[i] == 'I') whole.push_back(int32_t(i));
        }
        media::BuildIndex(x, Facts(s.slots, s.reorders));
        // The k-th picture in showing order is the k-th frame with a picture of its own.
        const std::vector<int32_t> shown = ShowingOrder(0);
        truePacket.assign(x.entries.size(), -1);
        for (size_t k = 0; k < shown.size(); ++k) truePacket[size_t(x.owners[k])] = shown[k];
    }

    bool TrueKey(int32_t d) const { return stream.kinds[size_t(d)] == 'I' || stream.kinds[size_t(d)] == 'K'; }

    // The packets with a picture from `start` on, in showing order.
    std::vector<int32_t> ShowingOrder(int32_t start) const {
        std::vector<int32_t> d;
        for (int32_t i = start; i < int32_t(stream.kinds.size()); ++i)
            if (stream.kinds[size_t(i)] != '-') d.push_back(i);
        std::stable_sort(d.begin(), d.end(), [this](int32_t a, int32_t b) {
            return stream.times[size_t(a)] < stream.times[size_t(b)];
        });
        return d;
    }

    std::vector<Picture> Decode(int32_t start) const {
        int32_t key = start;  // the first true keyframe from the start on
        while (key < int32_t(stream.kinds.size()) && !TrueKey(key)) ++key;
        std::vector<Picture> out;
        for (const int32_t d : ShowingOrder(start)) {
            const bool leading = stream.kinds[size_t(key)] == 'K' && key > 0 && d > key &&
                                 stream.times[size_t(d)] < stream.times[size_t(key)];
            const bool broken = d < key || leading;
            if (!broken || !stream.dropsBroken) out.push_back({d, TrueKey(d), broken});
        }
        return out;
    }
};

// The index's tables agree with each other.
void CheckTables(const FrameIndex& x) {
    const size_t blocks = x.keyPackets.size();
    ASSERT_EQ(x.blockFirst.size(), blocks + 1);
    ASSERT_EQ(x.blockKnown.size(), blocks);
    ASSERT_EQ(x.blockLearned.size(), blocks);
    EXPECT_EQ(x.blockFirst.back(), int32_t(x.owners.size()));
    for (size_t b = 0; b < blocks; ++b) {
        EXPECT_LT(x.blockFirst[b], x.blockFirst[b + 1]) << "block " << b;
        if (b > 0) {
            EXPECT_LT(x.keyPackets[b - 1], x.keyPackets[b]);
        }
        if (x.order != Order::Learned) continue;
        EXPECT_TRUE(x.packets[size_t(x.keyPackets[b])].keyframe) << "block " << b;
        const int32_t size = media::BlockSize(x, int32_t(b));
        EXPECT_GE(x.blockLearned[b], 0);
        EXPECT_LE(x.blockLearned[b], size);
        EXPECT_EQ(bool(x.blockKnown[b]), x.blockLearned[b] == size) << "block " << b;
    }
    // Every packet keeps one frame and every frame with a picture one packet,
    // of its own block.
    int32_t withFrames = 0;
    for (size_t d = 0; d < x.packets.size(); ++d) {
        const int32_t f = x.packets[d].frame;
        if (f < 0) continue;
        ++withFrames;
        EXPECT_EQ(x.packetOf[size_t(f)], int32_t(d));
    }
    EXPECT_EQ(withFrames, int32_t(x.owners.size()));
    for (size_t k = 0; k < x.owners.size(); ++k) {
        const int32_t f = x.owners[k];
        const int32_t b = media::BlockOfFrame(x, f);
        const int32_t inBlock = int32_t(std::upper_bound(x.blockFirst.begin(), x.blockFirst.end() - 1,
                                                         int32_t(k)) - x.blockFirst.begin()) - 1;
        EXPECT_EQ(b, inBlock) << "frame " << f;
        if (b < 0) continue;
        EXPECT_EQ(media::RankInBlock(x, b, f), int32_t(k) - x.blockFirst[size_t(b)]);
        if (x.order == Order::Learned) {
            EXPECT_EQ(media::BlockOfPacket(x, x.packetOf[size_t(f)]), b) << "frame " << f;
        }
    }
}

// The engine's road over the model decoder: frame n's picture, as the engine
// finds it (a road that reaches n goes on, otherwise one starts where the
// index says). Checks on the way that every picture the index trusts is the
// right one, and that no start lies past the frame's packet.
class Engine {
public:
    explicit Engine(Model& m) : m_(m), whole_(WholeAt(m.whole)) {}

    // The packet whose picture was given for frame n, -1 for none.
    int32_t Request(int32_t n) {
        FrameIndex& x = m_.x;
        for (size_t restarts = 0; restarts <= x.keyPackets.size(); ++restarts) {
            const int32_t start = media::StartPacket(x, n, whole_);
            if (start < 0) return -1;
            EXPECT_LE(start, m_.truePacket[size_t(n)]) << "frame " << n;
            EXPECT_TRUE(x.packets[size_t(start)].keyframe);
            const bool onTheWay = open_ && lastOutput_ < n && start >= r_.start && start <= sent_ &&
                                  media::CountReaches(x, r_, n);
            if (!onTheWay) {
                pictures_ = m_.Decode(start);
                next_ = 0;
                sent_ = start + 1;
                lastOutput_ = -1;
                open_ = true;
                media::StartCount(x, r_, start, whole_);
            }
            int32_t got = -1;
            if (DecodeUntil(n, &got)) return got;
        }
        return -1;
    }

private:
    // True when frame n came (*packet its picture's) or the road passed it;
    // false where the road must start again or ended.
    bool DecodeUntil(int32_t n, int32_t* packet) {
        FrameIndex& x = m_.x;
        while (next_ < pictures_.size()) {
            const Picture p = pictures_[next_++];
            sent_ = std::max(sent_, p.packet + 1);
            bool trusted = false;
            const int32_t f = media::PictureOut(x, r_, p.packet, &trusted);
            if (!media::StartHolds(x, r_, p.packet, p.key, f >= 0 && trusted)) {
                open_ = false;
                return false;
            }
            if (f < 0 || !trusted) continue;
            EXPECT_FALSE(p.broken) << "frame " << f << " from packet " << p.packet;
            EXPECT_EQ(p.packet, m_.truePacket[size_t(f)]) << "frame " << f;
            media::FrameMade(x, r_, f, 0, sent_);
            lastOutput_ = f;
            if (f == n) {
                *packet = p.packet;
                return true;
            }
            if (f > n) return true;
        }
        media::StreamEnded(x, r_, 0, sent_);
        open_ = false;
        return true;
    }

    Model& m_;
    media::StartsWholeAt whole_;
    RoadCount r_;
    bool open_ = false;
    std::vector<Picture> pictures_;
    size_t next_ = 0;
    int32_t sent_ = 0;
    int32_t lastOutput_ = -1;
};

// Every frame whose packet the index says it knows has the right one.
void CheckLearned(const Model& m) {
    for (const int32_t f : m.x.owners) {
        if (media::FrameLearned(m.x, f)) {
            EXPECT_EQ(m.x.packetOf[size_t(f)], m.truePacket[size_t(f)]) << "frame " << f;
        }
    }
}

const Stream kStreams[] = {
    // No B-frames, decode order, an empty chunk repeating the frame before.
    {"IPP-PIPPIP", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, true, false, false},
    // B-frames, closed groups, in an AVI: learned from the decoder.
    {"IPBBIPBBIPBB", {0, 3, 1, 2, 4, 7, 5, 6, 8, 11, 9, 10}, true, true, false},
    // The same with presentation times that give the order.
    {"IPBBIPBBIPBB", {0, 3, 1, 2, 4, 7, 5, 6, 8, 11, 9, 10}, false, true, false},
    // Open groups: pictures that lead their keyframe need the block before;
    // a decoder that shows them broken, and one that drops them.
    {"IPBBKBBPBBKBB", {0, 3, 1, 2, 6, 4, 5, 9, 7, 8, 12, 10, 11}, true, true, false},
    {"IPBBKBBPBBKBB", {0, 3, 1, 2, 6, 4, 5, 9, 7, 8, 12, 10, 11}, true, true, true},
    // Keyframe flags found false: every packet flagged, blocks joined in learned order.
    {"IFFFIFF", {0, 1, 2, 3, 4, 5, 6}, true, false, false},
    {"IPBBFBBIPBBFBB", {0, 3, 1, 2, 6, 4, 5, 7, 10, 8, 9, 13, 11, 12}, true, true, false},
    {"IPBBFBBIPBBFBB", {0, 3, 1, 2, 6, 4, 5, 7, 10, 8, 9, 13, 11, 12}, true, true, true},
};

// Requests in order, backwards, each followed by a jump back to the start
// (so that a road opens afresh where a block is partly learned), and at
// random; each from a fresh index.
std::vector<std::vector<int32_t>> RequestOrders(int32_t count) {
    std::vector<int32_t> forward(static_cast<size_t>(count)), zigzag;
    for (int32_t i = 0; i < count; ++i) forward[size_t(i)] = i;
    for (int32_t i = 0; i < count; ++i) zigzag.insert(zigzag.end(), {i, 0});
    std::vector<std::vector<int32_t>> orders{forward, {forward.rbegin(), forward.rend()}, zigzag};
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        std::vector<int32_t> shuffled = forward;
        std::mt19937 random(seed);
        std::shuffle(shuffled.begin(), shuffled.end(), random);
        orders.push_back(shuffled);
    }
    return orders;
}

TEST(FrameIndexRoads, EveryFrameComesFromItsOwnPacketAndTheTablesHold) {
    for (const Stream& stream : kStreams) {
        const int32_t count = int32_t(Model(stream).x.entries.size());
        for (const std::vector<int32_t>& order : RequestOrders(count)) {
            SCOPED_TRACE(stream.kinds + (stream.slots ? " avi" : " times") +
                         (stream.dropsBroken ? " drops" : ""));
            Model m(stream);
            Engine engine(m);
            for (const int32_t asked : order) {
                // The decoder makes every picture: none stands in for another.
                const int32_t n = media::StandIn(m.x, asked);
                ASSERT_EQ(n, m.x.shows[size_t(asked)]) << "frame " << asked;
                EXPECT_EQ(engine.Request(n), m.truePacket[size_t(n)]) << "frame " << n;
                CheckTables(m.x);
                CheckLearned(m);
                if (::testing::Test::HasFailure()) return;
            }
            // Every true keyframe is still one, and every flag found false
            // (each picture came out) is dropped.
            for (size_t f = 0; f < m.x.entries.size(); ++f) {
                const int32_t d = m.x.packetOf[f];
                if (d >= 0) {
                    EXPECT_EQ(m.x.entries[f].keyframe, m.TrueKey(d)) << "frame " << f;
                }
            }
            for (int32_t d = 0; d < int32_t(m.x.packets.size()); ++d)
                EXPECT_EQ(m.x.packets[size_t(d)].keyframe, m.TrueKey(d)) << "packet " << d;
        }
    }
}

// Pictures given to the index in the order they come out of a road from packet 0.
void Feed(FrameIndex& x, RoadCount& r, const std::vector<Picture>& pictures) {
    for (const Picture& p : pictures) {
        bool trusted = false;
        media::PictureOut(x, r, p.packet, &trusted);
    }
    media::StreamEnded(x, r, 0, int32_t(x.packets.size()));
}

// A decode from the start to the end teaches the whole order; where a
// picture already counted comes out again (out of step), it teaches nothing more.
TEST(FrameIndexRoads, ARoadToTheEndLearnsEveryBlockAndOneOutOfStepNoMore) {
    for (const Stream& stream : kStreams) {
        if (!stream.slots || !stream.reorders || stream.dropsBroken) continue;
        SCOPED_TRACE(stream.kinds);
        Model m(stream);
        RoadCount r;
        media::StartCount(m.x, r, 0, WholeAt(m.whole));
        Feed(m.x, r, m.Decode(0));
        for (size_t b = 0; b < m.x.blockKnown.size(); ++b) EXPECT_TRUE(m.x.blockKnown[b]) << "block " << b;
        for (const int32_t f : m.x.owners) EXPECT_EQ(m.x.packetOf[size_t(f)], m.truePacket[size_t(f)]);

        for (const size_t repeated : {1, 2}) {  // an earlier picture again, or the one just before
            Model again(stream);
            std::vector<Picture> out = again.Decode(0);
            out.insert(out.begin() + 3, out[repeated]);
            media::StartCount(again.x, r, 0, WholeAt(again.whole));
            Feed(again.x, r, out);
            CheckTables(again.x);
            CheckLearned(again);
            EXPECT_EQ(again.x.blockLearned[0], 3);
            for (size_t b = 0; b < again.x.blockKnown.size(); ++b)
                EXPECT_FALSE(again.x.blockKnown[b]) << "block " << b;
        }
    }
}

// Opening builds the index while the decoder opens, as for a decoder that does
// not reorder where the stream states no delay, and builds it again (with the
// container's own discard flags put back) where the decoder turns out to
// reorder: the second build must be the one a single build gives.
TEST(FrameIndex, ABuildAgainForAReorderingDecoderIsAFreshBuild) {
    struct Case {
        const char* kinds;
        std::vector<int64_t> pts;
        bool slots;
    };
    const std::vector<Case> cases = {
        {"IPBBIPBB", {0, 3, 1, 2, 4, 7, 5, 6}, false},  // times that reorder
        {"IPBBIPBB", {0, 1, 2, 3, 4, 5, 6, 7}, false},  // times in decode order: learned
        {"IPBB-IPB", {}, true},                         // AVI slots, an empty chunk
        {"IPPP", {0, 1, 2, 2}, false},                  // a duplicate time, one discarded
    };
    for (const Case& c : cases) {
        FrameIndex once = Index(c.kinds, c.pts, Facts(c.slots, true));
        FrameIndex twice = Index(c.kinds, c.pts, Facts(c.slots, false));
        for (Packet& p : twice.packets) p.discard = false;  // the container discarded none
        media::BuildIndex(twice, Facts(c.slots, true));
        SCOPED_TRACE(c.kinds);
        EXPECT_EQ(twice.order, once.order);
        EXPECT_EQ(twice.packetOf, once.packetOf);
        EXPECT_EQ(twice.shows, once.shows);
        EXPECT_EQ(twice.owners, once.owners);
        EXPECT_EQ(twice.keyPackets, once.keyPackets);
        EXPECT_EQ(twice.blockFirst, once.blockFirst);
        EXPECT_EQ(twice.timeline, once.timeline);
        EXPECT_EQ(twice.end, once.end);
        ASSERT_EQ(twice.entries.size(), once.entries.size());
        for (size_t f = 0; f < once.entries.size(); ++f) {
            EXPECT_EQ(twice.entries[f].pts, once.entries[f].pts) << f;
            EXPECT_EQ(twice.entries[f].duration, once.entries[f].duration) << f;
            EXPECT_EQ(twice.entries[f].keyframe, once.entries[f].keyframe) << f;
        }
        for (size_t d = 0; d < once.packets.size(); ++d) {
            EXPECT_EQ(twice.packets[d].frame, once.packets[d].frame) << d;
            EXPECT_EQ(twice.packets[d].discard, once.packets[d].discard) << d;
        }
    }
}

}  // namespace
