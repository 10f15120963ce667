// The frame index's ordering rules, and its count of what a decoding road
// tells it; see frame_index.h.
#include "platform/media/frame_index.h"

#include <algorithm>

namespace media {
namespace {

void Reset(FrameIndex& x) {
    x.entries.clear();
    x.shows.clear();
    x.packetOf.clear();
    x.state.clear();
    x.owners.clear();
    x.keyPackets.clear();
    x.blockFirst.clear();
    x.blockKnown.clear();
    x.timeline.clear();
    x.blockLearned.clear();
}

// Appends a frame at `time` with packet d's picture, or for d = -1 a repeat of
// the frame before (none before: no frame).
void AddFrame(FrameIndex& x, int64_t time, int32_t d) {
    const int32_t number = int32_t(x.entries.size());
    FrameEntry entry{};
    entry.pts = time;
    if (d >= 0) {
        Packet& p = x.packets[size_t(d)];
        p.frame = number;
        entry.size = p.size;
        entry.keyframe = p.keyframe;
        x.shows.push_back(number);
        x.owners.push_back(number);
    } else {
        if (x.shows.empty()) return;
        x.shows.push_back(x.shows.back());
    }
    x.packetOf.push_back(d);
    x.entries.push_back(entry);
    x.state.push_back(FrameState::Unknown);
}

// The longest run of dropped frames that a gap in AVI decode times may stand
// for: a gap longer than this is damage, not dropped frames.
constexpr int64_t kMaxSlotGap = 1024;

// Whether packet i's decode time follows the one before by one slot.
bool NextSlot(const FrameIndex& x, size_t i) {
    const int64_t t = x.packets[i].dts;
    return t != kNoTime && (i == 0 || t == x.packets[i - 1].dts + 1);
}

// AVI, one packet a slot in decode order (the common file, placed without
// sorting): packet i's picture fills its own slot, an empty chunk repeats the
// frame before, and empty chunks before the first picture make no frame. The
// frame tables are written in one pass at their final size, checking the
// decode times on the way. False, with the tables to be made again, where
// they are not one slot apart.
bool PlaceInOrder(FrameIndex& x) {
    const size_t n = x.packets.size();
    if (n < 2) return false;
    size_t first = 0;
    for (; first < n && x.packets[first].size <= 0; ++first) {
        if (!NextSlot(x, first)) return false;
        x.packets[first].frame = -1;
    }
    const size_t frames = n - first;
    x.entries.resize(frames);
    x.shows.resize(frames);
    x.packetOf.resize(frames);
    x.state.assign(frames, FrameState::Unknown);
    int32_t number = 0, shown = -1;
    for (size_t i = first; i < n; ++i, ++number) {
        if (!NextSlot(x, i)) return false;
        Packet& p = x.packets[i];
        FrameEntry& entry = x.entries[size_t(number)];
        entry.pts = p.dts;
        entry.duration = 0;
        if (p.size > 0) {
            p.frame = shown = number;
            entry.size = p.size;
            entry.keyframe = p.keyframe;
            x.owners.push_back(number);
            x.packetOf[size_t(number)] = int32_t(i);
        } else {
            p.frame = -1;
            entry.size = 0;
            entry.keyframe = false;
            x.packetOf[size_t(number)] = -1;
        }
        x.shows[size_t(number)] = shown;
    }
    return true;
}

// AVI: one frame per slot in decode-time order; pictures fill the slots with
// a picture in decode order (Learned repairs them), empty chunks and gaps in
// the decode times (the demuxer leaves dropped chunks out) repeat the frame before.
void BuildSlots(FrameIndex& x) {
    if (PlaceInOrder(x)) return;
    x.entries.clear();
    x.shows.clear();
    x.packetOf.clear();
    x.state.clear();
    x.owners.clear();
    const size_t n = x.packets.size();
    size_t next = 0;  // next packet with a picture, decode order
    auto place = [&x, &next, n](int64_t time, int32_t d) {
        const bool empty = d < 0 || x.packets[size_t(d)].size <= 0;
        while (!empty && next < n && x.packets[next].size <= 0) ++next;
        AddFrame(x, time, empty || next >= n ? -1 : int32_t(next++));
    };
    bool counted = n > 1;
    for (size_t i = 0; i < n; ++i) {
        x.packets[i].frame = -1;  // set again as the slots are placed
        const int64_t t = x.packets[i].dts;
        if (t == kNoTime || (i > 0 && t <= x.packets[i - 1].dts)) counted = false;
    }
    std::vector<std::pair<int64_t, int32_t>> slots;  // (time, packet; -1 a gap)
    slots.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const Packet& p = x.packets[i];
        slots.emplace_back(p.dts != kNoTime ? p.dts : int64_t(i), int32_t(i));
    }
    if (counted && x.packets[n - 1].dts - x.packets[0].dts < int64_t(n) * 16 + kMaxSlotGap) {
        for (size_t i = 1; i < n; ++i)
            for (int64_t t = x.packets[i - 1].dts + 1; t < x.packets[i].dts; ++t)
                slots.emplace_back(t, -1);
    }
    std::stable_sort(slots.begin(), slots.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& slot : slots) place(slot.first, slot.second);
}

// A picture's place in the sort by time: its run, its time and its packet.
struct TimeKey {
    int64_t pts;
    int32_t run;
    int32_t packet;
};

// What one pass over the packets finds of their times, resetting each one's
// frame field on the way:
//  - whether every picture has a time;
//  - the pictures (packets with data, not cut by an edit list) in decode
//    order, each with its time and its run: where the times start again
//    (recordings joined as they were, a cut whose pictures before it the
//    demuxer counted from 0), the run of times it belongs to, counted from 0
//    in decode order (all of run 0 in most files). A decoder that does not
//    reorder shows its pictures in decode order, so there a run starts at any
//    time that goes back. Where the decoder reorders, every picture decoded
//    after a keyframe shows after the keyframe before that one (and a
//    keyframe after every picture decoded before it): a run starts at a time
//    that lies at or before the second last keyframe's, or at a keyframe, at
//    or before the last one's. FFmpeg's decode times cannot tell: where the
//    container has none (Matroska), FFmpeg's guesses go back after a restart
//    more than once;
//  - whether the times never decrease in decode order within a run: then they
//    say nothing about reordering (what `-c copy` from an AVI writes).
//  - the keyframes among the pictures and the packets an edit list cuts, in
//    decode order, each with the count of pictures before it: where every
//    picture makes a frame (no two share a time), these are the keyframes
//    that start decoding and where their blocks begin (BuildKeys).
struct Times {
    bool all = true;
    BulkTable<TimeKey> pictures;
    bool follow = true;
    std::vector<std::pair<int32_t, int32_t>> keys;  // (packet, pictures before it)
};

Times SeeTimes(FrameIndex& x, bool reorders) {
    Times t;
    t.pictures.reserve(x.packets.size());
    int32_t current = 0;
    int64_t last = kNoTime, before = kNoTime;  // the last two keyframes' times (reordered)
    int64_t previous = kNoTime;                // the time before, in decode order within the run
    for (size_t i = 0; i < x.packets.size(); ++i) {
        Packet& p = x.packets[i];
        if (p.frame != -1) p.frame = -1;  // written only where set: a fresh table's memory stays clean
        if (p.keyframe && (p.discard || p.size > 0)) t.keys.emplace_back(int32_t(i), int32_t(t.pictures.size()));
        if (p.size > 0 && !p.discard) {
            if (p.pts == kNoTime) t.all = false;
            const int32_t was = current;
            if (p.pts != kNoTime) {
                const bool timed = !reorders || p.keyframe;
                const int64_t floor = timed ? last : before;
                if (floor != kNoTime && (p.pts < floor || (reorders && p.pts == floor))) {
                    ++current;
                    last = before = kNoTime;
                }
                if (timed) {
                    before = last;
                    last = p.pts;
                }
            }
            if (current != was) previous = kNoTime;
            if (p.pts < previous) t.follow = false;
            previous = p.pts;
            t.pictures.push_back(TimeKey{p.pts, current, int32_t(i)});
        }
    }
    return t;
}

bool Earlier(const TimeKey& a, const TimeKey& b) { return a.run != b.run ? a.run < b.run : a.pts < b.pts; }

// Sorts the keys by run and time, keeping the decode order of equal times.
// Reordering moves a picture only a few places from its decode order, so an
// insertion sort over the keys (held side by side, apart from the packets)
// is one pass in effect; past a few moves a key on average (times that are
// not local reordering) a merge sort finishes the job.
void SortByTime(BulkTable<TimeKey>& keys) {
    int64_t budget = 8 * int64_t(keys.size()) + 64;
    for (size_t i = 1; i < keys.size(); ++i) {
        if (!Earlier(keys[i], keys[i - 1])) continue;  // the common case: in order already
        const TimeKey v = keys[i];
        size_t j = i;
        for (; j > 0 && Earlier(v, keys[j - 1]); --j) keys[j] = keys[j - 1];
        keys[j] = v;
        budget -= int64_t(i - j);
        if (budget < 0) {
            std::stable_sort(keys.begin(), keys.end(), Earlier);
            return;
        }
    }
}

// One frame per presentation time within a run, the runs in decode order. Of
// samples sharing one time, the largest is the frame (a few-byte "missing
// picture" sample stands aside): the others are still decoded, for
// reference, but make no frame. Every frame has a picture of its own, so the
// frame tables are written in one pass at their final size. The keys are
// SeeTimes' pictures, sorted here. The timeline is found on the way
// (FindShown). Returns whether every picture made a frame.
bool BuildTimes(FrameIndex& x, bool sortByTime, BulkTable<TimeKey>& keys) {
    if (sortByTime) SortByTime(keys);
    size_t frames = 0;  // times that differ from the one before: the frames
    for (size_t i = 0; i < keys.size(); ++i)
        if (i == 0 || keys[i].pts != keys[i - 1].pts || keys[i].run != keys[i - 1].run) ++frames;
    x.entries.resize(frames);
    x.shows.resize(frames);
    x.packetOf.resize(frames);
    x.owners.resize(frames);
    x.state.assign(frames, FrameState::Unknown);
    x.timeline.resize(frames);
    size_t shown = 0;  // FindShown's rule, as the frames come
    int64_t latest = kNoTime;
    int32_t number = 0;
    for (size_t i = 0; i < keys.size(); ++number) {
        size_t j = i + 1, best = i;
        for (; j < keys.size() && keys[j].pts == keys[i].pts && keys[j].run == keys[i].run; ++j)
            if (x.packets[size_t(keys[j].packet)].size > x.packets[size_t(keys[best].packet)].size) best = j;
        for (size_t k = i + 1; k < j; ++k)  // rare: only where samples share a time
            x.packets[size_t(keys[k == best ? i : k].packet)].discard = true;
        Packet& p = x.packets[size_t(keys[best].packet)];
        p.frame = number;
        FrameEntry& entry = x.entries[size_t(number)];
        entry.pts = keys[i].pts;
        entry.duration = 0;
        entry.size = p.size;
        entry.keyframe = p.keyframe;
        x.shows[size_t(number)] = number;
        x.owners[size_t(number)] = number;
        x.packetOf[size_t(number)] = keys[best].packet;
        if (shown == 0 || entry.pts > latest) {
            x.timeline[shown++] = number;
            latest = entry.pts;
        }
        i = j;
    }
    x.timeline.resize(shown);
    return frames == keys.size();
}

// b - a, or INT64_MAX where that does not fit (times a damaged file gives).
int64_t Span(int64_t a, int64_t b) {
    int64_t d;
    return __builtin_sub_overflow(b, a, &d) ? INT64_MAX : d;
}

int64_t SaturatedSum(int64_t a, int64_t b) {
    int64_t s;
    return __builtin_add_overflow(a, b, &s) ? (b > 0 ? INT64_MAX : INT64_MIN) : s;
}

// The frames that show at their own times: each later than every frame before
// it. Where the times start again, the frames of a later run whose times an
// earlier run already covered show at no time (as ffmpeg's pictures at a
// time: the first one in the file at that time).
void FindShown(FrameIndex& x) {
    x.timeline.clear();
    x.timeline.reserve(x.entries.size());
    for (size_t e = 0; e < x.entries.size(); ++e)
        if (x.timeline.empty() || x.entries[e].pts > x.entries[size_t(x.timeline.back())].pts)
            x.timeline.push_back(int32_t(e));
}

// Each frame lasts until the next of its run. The last of a run lasts for its
// sample's own duration, else as long as the frame before it; the frame that
// ends the stream (the latest) until the stream's end where the container
// states one, and never less than nothing: a picture that starts where the
// container ends the track shows for no time.
void SetDurations(FrameIndex& x, int64_t end) {
    const size_t count = x.entries.size();
    x.end = kNoTime;
    for (size_t e = 0; e < count; ++e) {
        FrameEntry& entry = x.entries[e];
        if (e + 1 < count && x.entries[e + 1].pts > entry.pts) {
            entry.duration = Span(entry.pts, x.entries[e + 1].pts);
            continue;
        }
        const int32_t d = x.packetOf[e];
        const int64_t own = d >= 0 ? x.packets[size_t(d)].duration : 0;
        if (own > 0)
            entry.duration = own;
        else
            entry.duration = e > 0 && x.entries[e - 1].duration > 0 ? x.entries[e - 1].duration : 1;
    }
    if (x.timeline.empty()) return;
    FrameEntry& last = x.entries[size_t(x.timeline.back())];
    if (end != kNoTime) last.duration = end > last.pts ? Span(last.pts, end) : 0;
    x.end = SaturatedSum(last.pts, last.duration);
}

// The block tables' ends: the last block's end, and nothing learned yet.
void FinishKeys(FrameIndex& x) {
    x.blockFirst.push_back(int32_t(x.owners.size()));
    x.blockKnown.assign(x.keyPackets.size(), 0);
    x.blockLearned.assign(x.keyPackets.size(), 0);
}

// Keyframes that start decoding: those whose picture is a frame, or that an
// edit list cut (they still start the pictures after them); and the blocks
// they begin.
void BuildKeys(FrameIndex& x) {
    int32_t pictures = 0;
    for (size_t i = 0; i < x.packets.size(); ++i) {
        const Packet& p = x.packets[i];
        if (p.keyframe && (p.frame >= 0 || p.discard)) {
            x.keyPackets.push_back(int32_t(i));
            x.blockFirst.push_back(pictures);
        }
        if (p.frame >= 0) ++pictures;
    }
    FinishKeys(x);
}

// BuildKeys from SeeTimes' keyframes, where every picture made a frame.
void KeysFromTimes(FrameIndex& x, const std::vector<std::pair<int32_t, int32_t>>& keys) {
    x.keyPackets.reserve(keys.size());
    x.blockFirst.reserve(keys.size() + 1);
    for (const auto& k : keys) {
        x.keyPackets.push_back(k.first);
        x.blockFirst.push_back(k.second);
    }
    FinishKeys(x);
}

}  // namespace

void BuildIndex(FrameIndex& x, const IndexFacts& facts) {
    Reset(x);
    const size_t n = x.packets.size();  // about one frame a packet
    x.entries.reserve(n);
    x.shows.reserve(n);
    x.packetOf.reserve(n);
    x.state.reserve(n);
    x.owners.reserve(n);
    const Order unsorted = facts.reorders ? Order::Learned : Order::Decode;
    Times times;
    if (!facts.slots) times = SeeTimes(x, facts.reorders);  // slots go by decode time alone
    bool everyPicture = false;  // every picture made a frame: SeeTimes' keyframes are the blocks'
    if (facts.slots || !times.all) {
        BuildSlots(x);
        x.order = unsorted;
        FindShown(x);
    } else {
        everyPicture = BuildTimes(x, !times.follow, times.pictures);
        x.order = times.follow ? unsorted : Order::Presentation;
    }
    SetDurations(x, facts.slots ? kNoTime : facts.end);
    if (everyPicture) KeysFromTimes(x, times.keys);
    else BuildKeys(x);
}

int32_t BlockOfPacket(const FrameIndex& x, int32_t d) {
    auto it = std::upper_bound(x.keyPackets.begin(), x.keyPackets.end(), d);
    return int32_t(it - x.keyPackets.begin()) - 1;
}

int32_t BlockOfFrame(const FrameIndex& x, int32_t f) {
    if (f < 0 || f >= int32_t(x.entries.size())) return -1;
    if (x.order != Order::Learned) {
        const int32_t d = x.packetOf[size_t(f)];
        return d < 0 ? -1 : BlockOfPacket(x, d);
    }
    auto at = std::lower_bound(x.owners.begin(), x.owners.end(), f);
    if (at == x.owners.end() || *at != f) return -1;
    const int32_t rank = int32_t(at - x.owners.begin());
    auto it = std::upper_bound(x.blockFirst.begin(), x.blockFirst.end() - 1, rank);
    return int32_t(it - x.blockFirst.begin()) - 1;
}

int32_t FirstFrameOfBlock(const FrameIndex& x, int32_t b) {
    if (b < 0) return 0;
    if (b >= int32_t(x.keyPackets.size())) return int32_t(x.entries.size());
    const size_t i = size_t(x.blockFirst[size_t(b)]);
    return i < x.owners.size() ? x.owners[i] : int32_t(x.entries.size());
}

int32_t RankInBlock(const FrameIndex& x, int32_t b, int32_t f) {
    if (b < 0 || b >= int32_t(x.keyPackets.size())) return -1;
    const auto begin = x.owners.begin() + x.blockFirst[size_t(b)];
    const auto end = x.owners.begin() + x.blockFirst[size_t(b) + 1];
    const auto at = std::lower_bound(begin, end, f);
    return at != end && *at == f ? int32_t(at - begin) : -1;
}

int32_t BlockSize(const FrameIndex& x, int32_t b) {
    if (b < 0 || b >= int32_t(x.keyPackets.size())) return 0;
    return x.blockFirst[size_t(b) + 1] - x.blockFirst[size_t(b)];
}

bool FrameLearned(const FrameIndex& x, int32_t f) {
    if (x.order != Order::Learned) return true;
    const int32_t b = BlockOfFrame(x, f);
    if (b < 0) return false;
    return x.blockKnown[size_t(b)] || RankInBlock(x, b, f) < x.blockLearned[size_t(b)];
}

int32_t StandIn(const FrameIndex& x, int32_t n) {
    if (n < 0 || n >= int32_t(x.shows.size())) return -1;
    int32_t m = x.shows[size_t(n)];
    while (m >= 0 && x.state[size_t(m)] == FrameState::Failed) m = m > 0 ? x.shows[size_t(m) - 1] : -1;
    return m;
}

// ---- The road's count ----

namespace {

// Learned order: the decoder showed packet d's picture as frame f. The frame
// that had d and the packet that had f trade places, so every packet keeps one frame.
void Assign(FrameIndex& x, int32_t f, int32_t d) {
    const int32_t old = x.packetOf[size_t(f)];
    if (old == d) return;
    const int32_t other = x.packets[size_t(d)].frame;
    x.packetOf[size_t(f)] = d;
    x.packets[size_t(d)].frame = f;
    x.entries[size_t(f)].size = x.packets[size_t(d)].size;
    x.entries[size_t(f)].keyframe = x.packets[size_t(d)].keyframe;
    if (other >= 0) x.packetOf[size_t(other)] = old;
    if (old >= 0) {
        x.packets[size_t(old)].frame = other;
        if (other >= 0) {
            x.entries[size_t(other)].size = x.packets[size_t(old)].size;
            x.entries[size_t(other)].keyframe = x.packets[size_t(old)].keyframe;
        }
    }
}

// Learned order: the decoder showed packet d's picture as block b's picture
// of this rank, and every one before it is known: the frame of that rank takes
// packet d (Assign), and the block is known once every picture is. Returns the frame.
int32_t LearnRank(FrameIndex& x, int32_t b, int32_t rank, int32_t d) {
    const int32_t f = x.owners[size_t(x.blockFirst[size_t(b)] + rank)];
    Assign(x, f, d);
    int32_t& learned = x.blockLearned[size_t(b)];
    learned = std::max(learned, rank + 1);
    if (learned >= BlockSize(x, b)) x.blockKnown[size_t(b)] = 1;
    return f;
}

// Learned order: every picture of block b has its packet (the decoder showed
// them all).
void MarkKnown(FrameIndex& x, int32_t b) {
    x.blockKnown[size_t(b)] = 1;
    x.blockLearned[size_t(b)] = BlockSize(x, b);
}

// Block b's keyframe was found not to start decoding: b joins the block
// before it, which keeps what was learned of it, and of b where all of the
// block before is known.
void JoinBlock(FrameIndex& x, int32_t b) {
    if (b <= 0 || b >= int32_t(x.keyPackets.size())) return;
    const size_t i = size_t(b);
    if (x.blockKnown[i - 1]) x.blockLearned[i - 1] += x.blockLearned[i];
    x.blockKnown[i - 1] &= x.blockKnown[i];
    x.keyPackets.erase(x.keyPackets.begin() + b);
    x.blockFirst.erase(x.blockFirst.begin() + b);
    x.blockKnown.erase(x.blockKnown.begin() + b);
    x.blockLearned.erase(x.blockLearned.begin() + b);
}

// Marks the frames in [from, to) whose pictures were asked of the decoder and
// not made, with packets in [firstPacket, endPacket).
void MarkFailed(FrameIndex& x, int32_t from, int32_t to, int32_t firstPacket, int32_t endPacket) {
    to = std::min(to, int32_t(x.entries.size()));
    for (int32_t f = std::max(from, 0); f < to; ++f) {
        const int32_t d = x.packetOf[size_t(f)];
        if (d >= firstPacket && d < endPacket && x.state[size_t(f)] != FrameState::Made)
            x.state[size_t(f)] = FrameState::Failed;
    }
}

// Learned order: the frame of a picture of packet d in block b, learned from
// the order the pictures come out in. Pictures already learned are known by
// their packet (so skipping them costs the count nothing); the first one not
// yet learned is the block's next frame where the count is in step: in a
// block the road decodes whole (from countFrom on) from its first picture, in
// the block the road starts in (whose first pictures may lack their
// references) from its last picture learned. A picture out of step stops the
// learning on this road. *counted: the picture is one of a block decoded
// whole. -1 when the picture's frame is not known.
int32_t LearnPicture(FrameIndex& x, RoadCount& r, int32_t b, int32_t d, bool* counted) {
    *counted = false;
    if (b < 0) return -1;  // before the first keyframe: nothing to count by
    const int32_t had = x.packets[size_t(d)].frame;
    const int32_t known = FrameLearned(x, had) ? had : -1;
    if (r.lost) return known;
    if (b < r.countBlock) {
        r.lost = true;
        return known;
    }
    if (b > r.countBlock) {
        // The blocks before it came out whole: the one counted in step and
        // those whole ones no picture came out of.
        if (r.countBlock >= 0 && r.inStep) MarkKnown(x, r.countBlock);
        for (int32_t k = std::max(r.countBlock + 1, r.countFrom); k < b; ++k) MarkKnown(x, k);
        r.countBlock = b;
        r.lastRank = -1;
        r.inStep = b >= r.countFrom;
    }
    const int32_t learned = x.blockLearned[size_t(b)];
    if (known >= 0) {  // its rank is known: the count is at it
        const int32_t rank = RankInBlock(x, b, known);
        if (rank <= r.lastRank) {
            r.lost = true;
            return known;
        }
        r.lastRank = rank;
        if (!x.blockKnown[size_t(b)] && rank == learned - 1) r.inStep = true;
        *counted = r.inStep && b >= r.countFrom;
        return known;
    }
    // The first picture not yet learned follows the last one learned (which
    // nothing skips), or the block's start where none is.
    if (!r.inStep) return -1;
    if (r.lastRank + 1 != learned || learned >= BlockSize(x, b)) {
        r.lost = true;
        return -1;
    }
    r.lastRank = learned;
    *counted = b >= r.countFrom;
    return LearnRank(x, b, learned, d);
}
}  // namespace

int32_t FirstShownFrom(const FrameIndex& x, int32_t k) {
    const Packet& p = x.packets[size_t(k)];
    return p.discard ? -1 : p.frame;
}

int32_t BlockToLearn(const FrameIndex& x, int32_t n) {
    if (x.order != Order::Learned || FrameLearned(x, n)) return -1;
    return BlockOfFrame(x, n);
}

void LearnFromCodingTypes(FrameIndex& x, int32_t b, const std::function<int(int32_t)>& typeOf) {
    if (b < 0 || b >= int32_t(x.keyPackets.size()) || x.blockKnown[size_t(b)]) return;
    const int32_t key = x.keyPackets[size_t(b)];
    const int32_t end =
        b + 1 < int32_t(x.keyPackets.size()) ? x.keyPackets[size_t(b) + 1] : int32_t(x.packets.size());
    std::vector<int32_t> shown;  // the block's packets in showing order
    int32_t anchor = -1;         // the last I-, P- or S-VOP, shown after the B-VOPs that follow it
    for (int32_t d = key; d < end; ++d) {
        if (x.packets[size_t(d)].size <= 0) continue;  // an empty chunk: no picture
        const int type = typeOf(d);
        if (type < 0 || x.packets[size_t(d)].frame < 0 || (d == key && type != 0)) return;
        if (type == 2) {
            shown.push_back(d);
        } else {
            if (anchor >= 0) shown.push_back(anchor);
            anchor = d;
        }
    }
    if (anchor >= 0) shown.push_back(anchor);
    if (int32_t(shown.size()) != BlockSize(x, b)) return;
    for (int32_t rank = 0; rank < int32_t(shown.size()); ++rank) LearnRank(x, b, rank, shown[size_t(rank)]);
}

int32_t StartPacket(const FrameIndex& x, int32_t number, const StartsWholeAt& whole) {
    const auto& keys = x.keyPackets;
    if (x.order == Order::Learned && !FrameLearned(x, number)) {
        const int32_t b = BlockOfFrame(x, number);
        if (b > 0 && (whole(keys[size_t(b)]) ||
                      (x.blockLearned[size_t(b)] > 0 &&
                       FrameLearned(x, x.packets[size_t(keys[size_t(b)])].frame))))
            return keys[size_t(b)];
        if (b >= 0) return keys[size_t(std::max(b - 1, 0))];
    }
    const int32_t d = x.packetOf[size_t(number)];
    auto it = std::upper_bound(keys.begin(), keys.end(), d);
    while (it != keys.begin()) {
        --it;
        if (x.packets[size_t(*it)].keyframe && FirstShownFrom(x, *it) <= number) return *it;
    }
    return -1;
}

void StartCount(const FrameIndex& x, RoadCount& r, int32_t start, const StartsWholeAt& whole) {
    r = RoadCount{};
    r.start = start;
    r.first = FirstShownFrom(x, start);
    r.startBlock = BlockOfPacket(x, start);
    r.expect = r.first;
    if (x.order == Order::Learned) {
        // From the first keyframe, or one after which nothing refers back,
        // every picture is what a full decode shows; after another, the
        // pictures of its own block may lack references.
        r.countFrom = r.startBlock <= 0 ? 0 : whole(start) ? r.startBlock : r.startBlock + 1;
        if (r.startBlock <= 0 || !x.blockKnown[size_t(r.startBlock)])
            r.expect = FirstFrameOfBlock(x, r.countFrom);
    }
}

bool CountReaches(const FrameIndex& x, const RoadCount& r, int32_t number) {
    if (x.order != Order::Learned || FrameLearned(x, number)) return true;
    const int32_t b = BlockOfFrame(x, number);
    if (b < 0 || r.lost) return false;
    return b >= r.countFrom || (b == r.countBlock && r.inStep);
}

int32_t PictureOut(FrameIndex& x, RoadCount& r, int32_t d, bool* trusted) {
    *trusted = false;
    if (x.packets[size_t(d)].frame < 0) return -1;
    if (x.order != Order::Learned) {
        const int32_t f = x.packets[size_t(d)].frame;
        *trusted = f >= r.first;
        return f;
    }
    bool counted = false;
    const int32_t f = LearnPicture(x, r, BlockOfPacket(x, d), d, &counted);
    if (f < 0) return x.packets[size_t(d)].frame;
    // Pictures of the start block before the keyframe's own lack references.
    *trusted = counted || f >= r.first;
    return f;
}

bool StartHolds(FrameIndex& x, RoadCount& r, int32_t d, bool key, bool trusted) {
    if (!key && x.packets[size_t(d)].keyframe && d != x.keyPackets.front()) {
        NotAKeyframe(x, d);
        if (x.order == Order::Learned) return false;  // the road counts by the old blocks
    }
    // A road from the first keyframe is a decode from the start and always holds.
    if (r.keySeen || r.first < 0 || r.start == x.keyPackets.front()) return true;
    if (d == r.start) {
        r.keySeen = key;
        return key;
    }
    if (!trusted) return true;
    NotAKeyframe(x, r.start);  // its picture never came: decoding cannot start there
    return false;
}

void FrameMade(FrameIndex& x, RoadCount& r, int32_t f, int32_t skipBefore, int32_t endPacket) {
    const int32_t due = std::max(r.expect, skipBefore);  // skipped pictures are no failures
    if (r.expect >= 0 && f > due) MarkFailed(x, due, f, r.start, endPacket);
    r.expect = std::max(r.expect, f + 1);
    x.state[size_t(f)] = FrameState::Made;
}

void StreamEnded(FrameIndex& x, const RoadCount& r, int32_t skipBefore, int32_t endPacket) {
    if (r.expect >= 0)
        MarkFailed(x, std::max(r.expect, skipBefore), int32_t(x.entries.size()), r.start, endPacket);
    if (x.order != Order::Learned || r.lost) return;
    if (r.countBlock >= 0 && r.inStep) MarkKnown(x, r.countBlock);
    for (int32_t k = std::max(r.countFrom, r.countBlock + 1); k < int32_t(x.blockKnown.size()); ++k)
        MarkKnown(x, k);
}

void NotAKeyframe(FrameIndex& x, int32_t d) {
    Packet& p = x.packets[size_t(d)];
    p.keyframe = false;
    if (p.frame >= 0) x.entries[size_t(p.frame)].keyframe = false;
    if (x.order != Order::Learned) return;  // StartPacket passes over it
    // Learned order counts by block: its block joins the one before.
    const int32_t b = BlockOfPacket(x, d);
    if (b > 0 && x.keyPackets[size_t(b)] == d) JoinBlock(x, b);
}

void FrameFailed(FrameIndex& x, int32_t n) { x.state[size_t(n)] = FrameState::Failed; }
}  // namespace media
