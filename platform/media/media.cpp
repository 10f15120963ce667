// The frame engine's decoding road: any frame by number, exactly, from the
// index that media_open.cpp built (frame_index.h says how frames are
// numbered): seek, decode, cache, convert.
//
// Packets are tagged with their decode index on the way into the decoder (the
// decoder carries a packet's pts along with its picture through any
// reordering), so every decoded picture names the packet it came from, and the
// index maps that packet to its frame. The road only asks the index and tells
// it: where to start for a frame, and each picture that comes out, each frame
// made, the stream's end; where the order is learned from the decoder, the
// index counts the pictures of each keyframe interval from what it is told.
#include "platform/media/media.h"

#include "core/failure.h"
#include "platform/media/keyframes.h"
#include "platform/media/source.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <vector>


namespace media {
namespace {


// A frame the decoder does not make is stood in for by the nearest earlier
// one; a request tries that many frames before it fails.
constexpr int kStandInTries = 4;

// Frames before a frame jumped to that are decoded in full for a step back.
constexpr int32_t kJumpCached = 16;

// A road stops after this many decoder steps per packet of the stream (a
// decoder that neither takes packets nor gives pictures).
constexpr int64_t kStepsPerPacket = 4;

// A read of a stream given as reads (a Python file object) failed during
// this request: the road ended early, and nothing it missed is the stream's.
bool ReadFailed(const Source* s) { return s->input && s->input->readFailed; }

// ---- The cache ----

void CacheFrame(Source* s, const AVFrame* frame, int32_t number) {
    const size_t next = size_t(s->cacheNext);
    for (CachedFrame& c : s->cache)
        if (c.number == number) {
            // Decoded again: it counts as the newest, so that a road keeps
            // every frame it decodes last whatever an earlier road left.
            std::swap(c, s->cache[next]);
            s->cacheNext = (s->cacheNext + 1) % int(s->cache.size());
            return;
        }
    CachedFrame& slot = s->cache[next];
    av_frame_unref(slot.frame.get());
    slot.number = -1;
    if (av_frame_ref(slot.frame.get(), frame) == 0) slot.number = number;
    s->cacheNext = (s->cacheNext + 1) % int(s->cache.size());
}

const AVFrame* FindCached(const Source* s, int32_t number) {
    if (s->last.number == number) return s->last.frame.get();
    for (const CachedFrame& c : s->cache)
        if (c.number == number) return c.frame.get();
    return nullptr;
}

void KeepLast(Source* s, const AVFrame* frame, int32_t number) {
    av_frame_unref(s->last.frame.get());
    s->last.number = av_frame_ref(s->last.frame.get(), frame) == 0 ? number : -1;
}

bool Convert(Source* s, const AVFrame* frame, PixelFormat format, uint8_t* rows, ptrdiff_t pitch) {
    return s->converter->Convert(frame, FfmpegFormat(format), PixelBytes(format), rows,
                                 pitch);
}

// ---- Where a road starts ----

// The first frame that decoding from packet k shows (FirstShownFrom).
int32_t StartFrame(const Source* s, int32_t k) { return FirstShownFrom(s->index, k); }

// The most bytes of a keyframe read to see what kind of picture it starts with:
// past the parameter sets and an encoder's SEI.
constexpr size_t kKeyHead = 4096;

// Learned order: whether decoding from keyframe packet k gives every picture of
// its block, so that the count can start there (an H.264 or HEVC IDR picture,
// seen in the keyframe's first bytes; keyframes whose place is known only:
// AVI files read through their index). Looked at once per keyframe.
bool StartsWhole(Source* s, int32_t k) {
    auto it = std::lower_bound(s->keyData.begin(), s->keyData.end(), std::make_pair(k, INT64_MIN));
    if (it == s->keyData.end() || it->first != k) return false;
    int8_t& whole = s->keyWhole[size_t(it - s->keyData.begin())];
    if (whole < 0) {
        whole = 0;
        const AVCodecContext* c = s->codec.get();
        const AVCodecID id = c->codec_id;
        // Parameter sets in an avcC or hvcC record (its first byte 1) go with
        // NAL units that have length fields, not start codes: not looked at.
        const bool lengths = c->extradata_size > 0 && c->extradata[0] == 1;
        if ((id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC) && !lengths) {
            uint8_t head[kKeyHead];
            const size_t want = std::min(kKeyHead, size_t(std::max(s->index.packets[size_t(k)].size, 0)));
            const ssize_t got = ReadBytes(s->input->Bytes(), head, want, it->second);
            const NalSyntax syntax = id == AV_CODEC_ID_H264 ? NalSyntax::H264 : NalSyntax::Hevc;
            whole = got > 0 && StartsWithIdr(syntax, head, size_t(got)) ? 1 : 0;
        }
    }
    return whole == 1;
}

// The largest packet read whole to find its pictures' coding types, and the
// smallest: one below it may hold a VOP that is not coded (a placeholder, or
// a dropped frame as Xvid writes it), which makes no picture; there the
// decoder's output is counted instead.
constexpr int32_t kMaxVopPacket = 4 << 20;
constexpr int32_t kMinVopPacket = 128;

// Packet d's data, read from the file into *data; AVI files read through their
// index only (packet d is the stream's index entry d). False where unknown.
bool ReadPacketData(Source* s, int32_t d, std::vector<uint8_t>* data) {
    const AVIndexEntry* e = avformat_index_get_entry(s->format->streams[s->streamIndex], d);
    const int32_t size = s->index.packets[size_t(d)].size;
    if (s->keyData.empty() || !e || size < kMinVopPacket || size > kMaxVopPacket) return false;
    data->resize(size_t(size));
    return ReadBytes(s->input->Bytes(), data->data(), data->size(), e->pos + 8) == ssize_t(size);
}

// Learned order, MPEG-4 Part 2: block b's order from its packets' coding
// types (LearnFromCodingTypes), where every packet with a picture holds one
// VOP; looked at once per keyframe.
void LearnBlockFromVops(Source* s, int32_t b) {
    FrameIndex& x = s->index;
    const int32_t key = x.keyPackets[size_t(b)];
    auto it = std::lower_bound(s->keyData.begin(), s->keyData.end(), std::make_pair(key, INT64_MIN));
    if (it == s->keyData.end() || it->first != key) return;
    uint8_t& looked = s->keyLeadSeen[size_t(it - s->keyData.begin())];
    if (looked) return;
    looked = 1;
    if (s->codec->codec_id != AV_CODEC_ID_MPEG4) return;
    std::vector<uint8_t> data;
    // Read whole: a chunk that packs two pictures (DivX) is not told.
    LearnFromCodingTypes(x, b, [s, &data](int32_t d) {
        return ReadPacketData(s, d, &data) ? VopType(data.data(), data.size()) : -1;
    });
}

// The keyframe packet from which decoding reaches frame `number` (StartPacket;
// a block still to be learned is first learned from its packets where they
// are MPEG-4 Part 2's, LearnBlockFromVops). -1 when there is none.
int32_t StartFor(Source* s, int32_t number) {
    const int32_t b = BlockToLearn(s->index, number);
    if (b > 0) LearnBlockFromVops(s, b);
    return StartPacket(s->index, number, [s](int32_t k) { return StartsWhole(s, k); });
}

// Whether the open road reaches frame `number` without a seek: it is behind
// the frame, began at or before the keyframe the frame needs, has not passed
// that keyframe by much, and names the frame's picture rightly.
bool OnTheWay(const Source* s, int32_t number, int32_t start) {
    const Road& r = s->road;
    if (!r.open || r.lastOutput >= number || start < r.start || start > r.nextPacket) return false;
    return CountReaches(s->index, r, number);
}

// ---- The decoder's share of the cores ----

// Moving a decoder to a new thread count mid-block means decoding the block
// again from its keyframe up to the frame asked; that pays when those frames
// are fewer than this part of the ones left before the next keyframe, where
// a road could start on the new count without it. (Four readers at five
// threads each on four cores decode about a sixth fewer frames a second
// than at one each.)
constexpr int kMoveWhenRedoneBelow = 8;

// Whether to move the decoder to its new share before frame `number`, which
// the open road reaches from keyframe packet `start`.
bool WorthMoving(const Source* s, int32_t number, int32_t start) {
    const FrameIndex& x = s->index;
    const int32_t from = std::max(StartFrame(s, start), 0);
    int32_t until = int32_t(x.entries.size());
    auto next = std::upper_bound(x.keyPackets.begin(), x.keyPackets.end(), start);
    if (next != x.keyPackets.end() && x.packets[size_t(*next)].frame > number)
        until = x.packets[size_t(*next)].frame;
    return int64_t(number - from) * kMoveWhenRedoneBelow <= int64_t(until - number);
}

// The count the decoder's share moved to, or -1 when it keeps its count (the
// converter's bands may still follow the readers beside it).
int ShareMovedTo(Source* s) {
    const int wanted = ThreadsNow(s->share);
    const bool frameThreads = s->codec->active_thread_type & FF_THREAD_FRAME;
    if (wanted < 0) s->converter->SetCoresIdle(CoresIdle(s->share, frameThreads));
    return wanted;
}

// Readers opened or closed since the decoder was opened moved its share of
// the cores: it opens again on the new count where the road starts anew
// anyway, or where that is worth it; on the way, it moves at the next clean
// keyframe (HoldForMove). Whether the open road still reaches frame `number`
// from `start`.
bool FollowShare(Source* s, int32_t number, int32_t start, bool onTheWay) {
    if (!BudgetMoved(s->share) || (onTheWay && s->road.held)) return onTheWay;
    const int wanted = ShareMovedTo(s);
    if (wanted < 0) return onTheWay;
    if (onTheWay && !WorthMoving(s, number, start)) return true;
    const bool reopened = ReopenDecoder(s, wanted);
    Settle(s->share, reopened ? wanted : s->share.threads);
    return onTheWay && !reopened;
}

// ---- Reading packets ----

// Decode index of a packet just read, known by its byte position (demuxers
// may give other timestamps after a seek than on the first pass), else by its
// decode time. -1 when it is not in the index.
int32_t IdentifyPacket(const Source* s, const AVPacket* pkt) {
    const PacketTable& packets = s->index.packets;
    const int32_t expected = s->road.nextPacket;
    if (expected >= 0 && expected < int32_t(packets.size())) {
        const Packet& p = packets[size_t(expected)];
        if (p.pos >= 0 && pkt->pos >= 0 ? p.pos == pkt->pos : p.dts == pkt->dts) return expected;
    }
    if (s->posIncreasing && pkt->pos >= 0) {
        auto it = std::lower_bound(packets.begin(), packets.end(), pkt->pos,
                                   [](const Packet& p, int64_t pos) { return p.pos < pos; });
        if (it != packets.end() && it->pos == pkt->pos) return int32_t(it - packets.begin());
    }
    if (!s->byPos.empty() && pkt->pos >= 0) {
        auto it = std::lower_bound(s->byPos.begin(), s->byPos.end(),
                                   std::make_pair(pkt->pos, INT32_MIN));
        if (it != s->byPos.end() && it->first == pkt->pos) return it->second;
    }
    if (s->dtsIncreasing && pkt->dts != AV_NOPTS_VALUE) {
        auto it = std::lower_bound(packets.begin(), packets.end(), pkt->dts,
                                   [](const Packet& p, int64_t dts) { return p.dts < dts; });
        if (it != packets.end() && it->dts == pkt->dts) return int32_t(it - packets.begin());
    }
    return -1;
}

// Reads the next packet of the stream into the source's packet; its decode
// index becomes nextPacket - 1. False at the end of the file.
bool ReadPacket(Source* s) {
    AVPacket* pkt = s->packet.get();
    for (;;) {
        if (av_read_frame(s->format.get(), pkt) < 0) return false;
        if (pkt->stream_index == s->streamIndex) break;
        av_packet_unref(pkt);
    }
    int32_t d = IdentifyPacket(s, pkt);
    if (d < 0) d = s->road.nextPacket;
    s->road.nextPacket = d + 1;
    return true;
}


// Sets the road up to begin at packet `start`, which is pending.
void BeginRoad(Source* s, int32_t start) {
    const FrameIndex& x = s->index;
    Road& r = s->road;
    r = Road{};
    r.open = true;
    r.pending = true;
    r.palette = !s->palettes.empty();
    r.nextPacket = start + 1;
    StartCount(x, r, start, [s](int32_t k) { return StartsWhole(s, k); });
}

// Positions the demuxer so that the packet at decode index `start` is the
// pending one, flushes the decoder and opens a new road there. A seek that
// lands past the packet, or on packets the index does not know, is done again
// from the start of the file, counting packets, and where even that passes
// the packet, from a container opened again.
bool SeekTo(Source* s, int32_t start) {
    AVFormatContext* f = s->format.get();
    AVPacket* pkt = s->packet.get();
    av_packet_unref(pkt);
    ++s->stats.seeks;
    avcodec_flush_buffers(s->codec.get());
    if (s->filter) av_bsf_flush(s->filter.get());
    s->road = Road{};
    const Packet& target = s->index.packets[size_t(start)];
    const int64_t ts = target.dts != AV_NOPTS_VALUE ? target.dts : target.pts;
    for (int pass = start > 0 && ts != AV_NOPTS_VALUE ? 0 : 1; pass < 3; ++pass) {
        if (pass == 0) {
            if (av_seek_frame(f, s->streamIndex, ts, AVSEEK_FLAG_BACKWARD) < 0) continue;
            s->road.nextPacket = -1;
        } else {
            if (pass == 1 && !Rewind(s)) continue;
            if (pass == 2 && !Reopen(s)) return false;
            f = s->format.get();
            s->road.nextPacket = 0;
        }
        while (ReadPacket(s)) {
            const int32_t d = s->road.nextPacket - 1;
            if (d == start) {
                BeginRoad(s, start);
                return true;
            }
            av_packet_unref(pkt);
            if (d > start) break;
        }
    }
    return false;
}

// ---- Decoding ----

// After a seek the decoder has not seen the stream's palette: the first packet
// takes the one in effect there.
void AttachPalette(Source* s, AVPacket* pkt, int32_t d) {
    s->road.palette = false;
    if (av_packet_get_side_data(pkt, AV_PKT_DATA_PALETTE, nullptr)) return;
    const Palette* in = nullptr;
    for (const Palette& p : s->palettes)
        if (p.packet <= d) in = &p;
    if (!in) return;
    uint8_t* data = av_packet_new_side_data(pkt, AV_PKT_DATA_PALETTE, in->bytes.size());
    if (data) std::memcpy(data, in->bytes.data(), in->bytes.size());
}

// The next packet of the road, tagged with its decode index, through the
// bitstream filter where there is one. False at the end of the stream.
bool NextPacket(Source* s) {
    AVPacket* pkt = s->packet.get();
    Road& r = s->road;
    for (;;) {
        if (s->filter) {
            const int got = av_bsf_receive_packet(s->filter.get(), pkt);
            if (got == 0) return true;
            if (got != AVERROR(EAGAIN)) return false;
        }
        if (!r.pending && !ReadPacket(s)) {
            if (!s->filter || r.filterDrained) return false;
            r.filterDrained = true;
            av_bsf_send_packet(s->filter.get(), nullptr);
            continue;
        }
        r.pending = false;
        if (pkt->size <= 0) {  // a dropped frame: nothing to decode
            av_packet_unref(pkt);
            continue;
        }
        pkt->pts = pkt->dts = r.nextPacket - 1;
        if (r.palette) AttachPalette(s, pkt, r.nextPacket - 1);
        if (!s->filter) return true;
        if (av_bsf_send_packet(s->filter.get(), pkt) < 0) av_packet_unref(pkt);
    }
}

// Whether no count needs the picture of packet d, whose frame is f: where
// the order is learned, those already learned but the last one learned of a
// block not yet known, and those of a block before the ones the road decodes
// whole that nothing of is learned.
bool NoCountNeeds(const Source* s, int32_t d, int32_t f) {
    const Road& r = s->road;
    const FrameIndex& x = s->index;
    if (x.order != Order::Learned) return true;
    const int32_t b = BlockOfPacket(x, d);
    if (b < 0) return false;
    if (r.lost) return FrameLearned(x, f);
    if (!FrameLearned(x, f)) return b < r.countFrom && x.blockLearned[size_t(b)] == 0;
    return x.blockKnown[size_t(b)] || RankInBlock(x, b, f) != x.blockLearned[size_t(b)] - 1;
}

// On the way to a frame after a seek, pictures that come well before it and
// that no other picture refers to need not be decoded, until the packets
// reach the frame's neighbourhood; nor, in a batch, the pictures of frames
// between its frames. Only pictures that no count needs.
bool Skippable(const Source* s, int32_t d) {
    const int32_t f = s->index.packets[size_t(d)].frame;
    if (f < 0) return false;
    if (f >= s->road.skipBefore) {
        // A batch's frames still to come, and every frame after its last,
        // are decoded: a request after the batch may go on along the road
        // to any of those.
        // A picture's frame not yet learned is no more than a guess there.
        const Batch& b = s->batch;
        if (!b.frames || f > b.frames[b.count - 1]) return false;
        if (s->index.order == Order::Learned && !FrameLearned(s->index, f)) return false;
        if (std::binary_search(b.frames + b.next, b.frames + b.count, f)) return false;
    }
    return NoCountNeeds(s, d, f);
}

// Whether the packet tagged `tag` may be passed over on the way; with
// `before` only where its frame comes before the road's bound.
bool SkippableTag(const Source* s, int64_t tag, bool before) {
    if (s->road.skipBefore <= 0 || tag < 0 || tag >= int64_t(s->index.packets.size())) return false;
    const int32_t d = int32_t(tag);
    return before ? s->index.packets[size_t(d)].frame < s->road.skipBefore && Skippable(s, d)
                  : Skippable(s, d);
}

// How this stream's packets show that nothing refers to their picture: NAL
// headers (H.264; HEVC where its sub-layers are known), the VOP coding type
// (MPEG-4 Part 2), or not at all.
Source::Unreferenced UnreferencedKind(Source* s) {
    if (s->unreferenced != Source::Unreferenced::Unknown) return s->unreferenced;
    const AVCodecContext* c = s->codec.get();
    s->unreferenced = Source::Unreferenced::Never;
    if (c->codec_id == AV_CODEC_ID_H264 || c->codec_id == AV_CODEC_ID_HEVC) {
        const NalSyntax syntax = c->codec_id == AV_CODEC_ID_H264 ? NalSyntax::H264 : NalSyntax::Hevc;
        s->nal = ReadNalFraming(syntax, c->extradata, size_t(std::max(c->extradata_size, 0)));
        if (syntax == NalSyntax::H264 || s->nal.topTemporalId >= 0) s->unreferenced = Source::Unreferenced::Nal;
    }
    // MPEG-4 Part 2: no picture refers to a B-VOP (one a packet, packed pairs
    // being split by the bitstream filter before the packets are looked at).
    if (c->codec_id == AV_CODEC_ID_MPEG4) s->unreferenced = Source::Unreferenced::Vop;
    return s->unreferenced;
}

// Whether the source's packet (tagged with its decode index) need not reach
// the decoder: its picture is one the road may pass over and one that no
// other picture refers to. The decoder then never sees it, which gives every
// other picture exactly as a decode of the whole stream does, on frame
// threads too (unlike skipping it inside the decoder on a road under way).
bool DropsPacket(Source* s) {
    const AVPacket* pkt = s->packet.get();
    if (!SkippableTag(s, pkt->pts, false) || !pkt->data || pkt->size <= 0) return false;
    switch (UnreferencedKind(s)) {
    case Source::Unreferenced::Nal: return NalPictureUnreferenced(s->nal, pkt->data, size_t(pkt->size));
    case Source::Unreferenced::Vop: return VopType(pkt->data, size_t(pkt->size)) == 2;
    default: return false;
    }
}

// Where packets cannot be dropped, a road opened by a jump has the decoder
// skip the pictures nothing refers to before its frame; a bound raised on
// the way never does. Nor does an MPEG-4 Part 2 decoder (the one with the
// bitstream filter): after B-VOPs were skipped on a jump, one after them
// came out wrong now and then (B-VOPs packed in pairs, read after other
// roads), so every VOP reaches it.
void SetSkipping(Source* s, int64_t tag) {
    const bool skip = !s->road.skipOnTheWay && UnreferencedKind(s) == Source::Unreferenced::Never &&
                      !s->filter && SkippableTag(s, tag, true);
    const AVDiscard wanted = skip ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
    if (s->codec->skip_frame != wanted) s->codec->skip_frame = wanted;
}

// A move to a new share while reading on: before a clean keyframe packet
// (just read into the source's packet) the decoder is drained, giving every
// picture of the packets before it, and a decoder on the new count takes the
// packets from the keyframe on; the road goes on, counting as before.
bool HoldForMove(Source* s) {
    Road& r = s->road;
    const int64_t d = s->packet->pts;
    const PacketTable& packets = s->index.packets;
    if (d <= r.start || d >= int64_t(packets.size()) || !packets[size_t(d)].keyframe) return false;
    if (!BudgetMoved(s->share) || !CleanCut(s->codec.get(), s->packet.get())) return false;
    const int wanted = ShareMovedTo(s);
    if (wanted < 0) return false;
    r.held = true;
    r.heldFor = wanted;
    return true;
}

// A reference to the stream's first packet (Source::firstPacket); without
// memory for it, a decoder opened again goes without, as before.
void KeepFirstPacket(Source* s) {
    ffmpeg::PacketPtr copy(av_packet_alloc());
    if (copy && av_packet_ref(copy.get(), s->packet.get()) == 0) s->firstPacket = std::move(copy);
}

// Sends the source's packet to the decoder, or drops it (DropsPacket).
void SendPacket(Source* s) {
    // A road that a batch's frame opened passes over what comes before it.
    const Batch& b = s->batch;
    if (b.frames && b.frames[b.next] > s->road.skipBefore) s->road.skipBefore = b.frames[b.next];
    if (DropsPacket(s)) {
        ++s->stats.packetsDropped;
        const int32_t f = s->index.packets[size_t(s->packet->pts)].frame;
        s->road.droppedUpTo = std::max(s->road.droppedUpTo, f);
        av_packet_unref(s->packet.get());
        return;
    }
    ++s->stats.packetsSent;
    if (s->packet->pts == 0 && !s->firstPacket) KeepFirstPacket(s);
    SetSkipping(s, s->packet->pts);
    avcodec_send_packet(s->codec.get(), s->packet.get());  // a packet the decoder refuses is skipped
    av_packet_unref(s->packet.get());
}

// The drained decoder gives way to one on the new count (or, where that
// cannot be opened, starts afresh itself), which takes the held keyframe.
void SwitchDecoder(Source* s) {
    Road& r = s->road;
    r.held = false;
    const bool reopened = ReopenDecoder(s, r.heldFor);
    if (!reopened) avcodec_flush_buffers(s->codec.get());
    Settle(s->share, reopened ? r.heldFor : s->share.threads);
    if (!s->palettes.empty()) AttachPalette(s, s->packet.get(), int32_t(s->packet->pts));
    SendPacket(s);
}

enum class Step { Frame, NeedMore, End };

// One step of the decoding road: a picture out of the decoder (into the
// source's frame), or a packet into it.
Step DecodeStep(Source* s) {
    AVCodecContext* c = s->codec.get();
    const int r = avcodec_receive_frame(c, s->frame.get());
    if (r == 0) return Step::Frame;
    if (s->road.held) {  // draining before a move
        if (r == AVERROR_EOF || r == AVERROR(EAGAIN)) SwitchDecoder(s);
        return Step::NeedMore;
    }
    if (r == AVERROR_EOF) return Step::End;
    if (r != AVERROR(EAGAIN)) return Step::NeedMore;  // a broken picture: go on
    if (s->road.drained) return Step::End;
    if (!s->road.pending && s->road.drainAfter >= 0 && s->road.nextPacket > s->road.drainAfter) {
        // Every packet that the frame asked for depends on is in: drained
        // now, the decoder gives its pictures without waiting for the
        // packets that would fill its threads and its reorder delay.
        s->road.drained = true;
        avcodec_send_packet(c, nullptr);
        return Step::NeedMore;
    }
    if (!NextPacket(s)) {
        s->road.drained = true;
        avcodec_send_packet(c, nullptr);
        return Step::NeedMore;
    }
    if (HoldForMove(s)) {
        avcodec_send_packet(c, nullptr);
        return Step::NeedMore;
    }
    SendPacket(s);
    return Step::NeedMore;
}

// The frame of a picture tagged `tag`, and whether the road's picture is
// right for it; -1 for a picture that makes no frame.
int32_t IdentifyPicture(Source* s, int64_t tag, bool* trusted) {
    *trusted = false;
    if (tag < 0 || tag >= int64_t(s->index.packets.size())) return -1;
    return PictureOut(s->index, s->road, int32_t(tag), trusted);
}

// A right picture for frame f came out.
void Accept(Source* s, int32_t f) {
    Road& r = s->road;
    FrameMade(s->index, r, f, r.skipBefore, r.nextPacket);
    r.lastOutput = f;
}

// The stream ended on this road.
void EndRoad(Source* s) {
    Road& r = s->road;
    r.open = false;
    if (ReadFailed(s)) return;  // not the stream's end: a read of it failed
    StreamEnded(s->index, r, r.skipBefore, r.nextPacket);
}

// Whether the road's start still holds after this picture (the index's StartHolds).
bool StartHolds(Source* s, int64_t tag, bool trusted) {
    if (tag < 0 || tag >= int64_t(s->index.packets.size())) return true;
    const AVFrame* frame = s->frame.get();
    const bool key = frame->key_frame || frame->pict_type == AV_PICTURE_TYPE_I;
    return media::StartHolds(s->index, s->road, int32_t(tag), key, trusted);
}

enum class Outcome { Made, Missed, Restart };

// Decodes on along the road until frame `number` comes out (left in the
// source's frame) or the road passes it or ends.
Outcome DecodeUntil(Source* s, int32_t number) {
    const int64_t limit = kStepsPerPacket * int64_t(s->index.packets.size()) + 64;
    AVFrame* frame = s->frame.get();
    for (int64_t guard = 0; guard < limit; ++guard) {
        const Step step = DecodeStep(s);
        if (step == Step::End) {
            if (s->road.drainAfter >= 0) {  // drained early, not the stream's end
                s->road.open = false;
                return Outcome::Restart;
            }
            EndRoad(s);
            return Outcome::Missed;
        }
        if (step == Step::NeedMore) continue;
        bool trusted = false;
        const int64_t tag = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
        const int32_t got = IdentifyPicture(s, tag, &trusted);
        if (!StartHolds(s, tag, got >= 0 && trusted)) {
            av_frame_unref(frame);
            s->road.open = false;
            return Outcome::Restart;
        }
        if (got < 0 || !trusted) {
            av_frame_unref(frame);
            continue;
        }
        Accept(s, got);
        if (got == number) {
            KeepLast(s, frame, got);
            if (s->road.drainAfter >= 0) s->road.open = false;  // the decoder was drained
            return Outcome::Made;
        }
        if (got < number) CacheFrame(s, frame, got);
        av_frame_unref(frame);
        if (got > number) return Outcome::Missed;
    }
    s->road.open = false;
    return Outcome::Missed;
}

// How many frames before frame m a road opened for it decodes in full, so that
// a step back finds them in the cache: a few after a jump; as many as the cache
// holds where m itself is a step back from the frame asked for before (from
// the cache or not), which the cache did not hold: a reader going backwards
// goes on doing so.
int32_t FullyDecoded(const Source* s, int32_t m) {
    const int32_t held = int32_t(s->cache.size());
    const int32_t before = s->asked;
    const bool stepBack = before >= 0 && m < before && m >= before - held;
    return stepBack ? held : std::min(held, kJumpCached);
}

// The last packet, in decode order, of the frames that the road just opened
// shows up to frame m: once it is in, the decoder holds every picture up to
// m. -1 where that is not known ahead (order learned from the decoder, a
// bitstream filter between).
int32_t LastPacketFor(const Source* s, int32_t m) {
    const FrameIndex& x = s->index;
    const Road& r = s->road;
    if (x.order == Order::Learned || s->filter || r.first < 0 || r.first > m) return -1;
    int32_t last = -1;
    for (int32_t f = r.first; f <= m; ++f) last = std::max(last, x.packetOf[size_t(f)]);
    return last >= r.start ? last : -1;
}

// The longest road, in packets, that is drained for a frame jumped to.
constexpr int32_t kDrainedRoad = 30;

// Whether frame m is one more jump of a reader that jumps: the frame before
// it was decoded after a seek, and m does not follow it closely. A short road
// to such a frame drains its decoder once the packets of m are in, and ends
// with m: a decoder with frame threads or reordering otherwise wants several
// packets more before it gives m, and decodes them for nothing when the next
// request seeks again. A reader that then goes on from m decodes the road
// once more, so a long one is not drained: a later request further on in its
// block goes on along it.
bool Jumping(const Source* s, int32_t m) {
    const bool follows = s->asked >= 0 && m > s->asked && m - s->asked <= kJumpCached;
    return s->jumped && !follows;
}

// Frame m's picture from a road; null when the decoder does not make it (it
// is then marked so).
const AVFrame* Decode(Source* s, int32_t m) {
    bool drain = Jumping(s, m);
    s->jumped = false;
    // Each restart follows a keyframe flag found false, so there are at most
    // as many as keyframes, and one more for a drained road that ended short.
    for (size_t restarts = 0; restarts <= s->index.keyPackets.size() + 1; ++restarts) {
        const int32_t start = StartFor(s, m);
        if (start < 0) break;
        if (!FollowShare(s, m, start, OnTheWay(s, m, start))) {
            if (!SeekTo(s, start)) break;
            s->jumped = true;
            s->road.skipBefore = m - FullyDecoded(s, m);
            const int32_t last = drain ? LastPacketFor(s, m) : -1;
            if (last >= 0 && last - start < kDrainedRoad) s->road.drainAfter = last;
        }
        const Outcome outcome = DecodeUntil(s, m);
        if (outcome == Outcome::Made) return s->frame.get();
        if (outcome == Outcome::Missed) break;
        if (s->road.drainAfter >= 0) drain = false;  // the next road goes on as usual
    }
    if (!ReadFailed(s)) FrameFailed(s->index, m);
    return nullptr;
}

// A decoder that makes its pictures on the calling thread writes the next one
// into the buffer that the last one leaves free, still in the caches from its
// conversion (1080p MJPEG read in order decoded about an eighth faster so).
// Only where frame m follows the last one, of a codec whose frames stand
// alone: should m fail, the last one stands in again for one packet more.
void FreeLastFor(Source* s, int32_t m) {
    const AVCodecContext* c = s->codec.get();
    if (s->last.number < 0 || m != s->last.number + 1 || (c->active_thread_type & FF_THREAD_FRAME))
        return;
    const AVCodecDescriptor* d = avcodec_descriptor_get(c->codec_id);
    if (!d || !(d->props & AV_CODEC_PROP_INTRA_ONLY)) return;
    av_frame_unref(s->last.frame.get());
    s->last.number = -1;
}

// Frame m's picture, from the cache or a road; null when the decoder does not
// make it.
const AVFrame* Picture(Source* s, int32_t m) {
    const AVFrame* picture = FindCached(s, m);
    if (picture) {
        ++s->stats.cacheHits;
    } else {
        FreeLastFor(s, m);
        picture = Decode(s, m);
    }
    s->asked = m;
    return picture;
}

}  // namespace

bool Rewind(Source* s) {
    AVFormatContext* f = s->format.get();
    const PacketTable& packets = s->index.packets;
    const int64_t first = packets.empty() ? AV_NOPTS_VALUE : packets[0].dts;
    if (av_seek_frame(f, s->streamIndex, first != AV_NOPTS_VALUE ? first : INT64_MIN,
                      AVSEEK_FLAG_BACKWARD) >= 0)
        return true;
    if (av_seek_frame(f, s->streamIndex, INT64_MIN, AVSEEK_FLAG_BACKWARD) >= 0) return true;
    return av_seek_frame(f, -1, 0, AVSEEK_FLAG_BYTE) >= 0;
}

bool Reopen(Source* s) {
    AVIOContext* io = s->input->io.get();
    if (avio_seek(io, 0, SEEK_SET) < 0) return false;
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) return false;
    raw->pb = io;
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    // The format and stream layout are known: no probing, no stream analysis.
    // The edit lists are applied as at the first open, so the packets are the same.
    AVDictionary* options = nullptr;
    if (s->shiftEdits) av_dict_set(&options, "advanced_editlist", "0", 0);
    const int r = avformat_open_input(&raw, s->format->url, s->format->iformat, &options);
    av_dict_free(&options);
    if (r < 0) return false;
    ffmpeg::FormatPtr opened(raw);
    if (unsigned(s->streamIndex) >= raw->nb_streams) return false;
    for (unsigned i = 0; i < raw->nb_streams; ++i)
        raw->streams[i]->discard = int(i) == s->streamIndex ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    s->format = std::move(opened);
    return true;
}

void Close(Source* source) { delete source; }

const StreamInfo& Info(const Source* source) { return source->info; }

const FrameEntry* Frames(const Source* source) { return source->index.entries.data(); }

const Stats& GetStats(const Source* source) { return source->stats; }

int32_t FrameAt(const Source* source, int64_t pts) {
    const auto& e = source->index.entries;
    const auto& shown = source->index.timeline;
    auto it = std::upper_bound(shown.begin(), shown.end(), pts,
                               [&e](int64_t t, int32_t f) { return t < e[size_t(f)].pts; });
    return it == shown.begin() ? -1 : *(it - 1);
}

namespace {

// Pictures of these sizes are converted while the next frame decodes. Below,
// the hand-over to the converter's thread costs more than it saves; above,
// the decoder writes into a picture that is no longer in the caches, while
// converting in bands after the decode finds it there (MJPEG read in order
// on 4 cores: 720p 10 % faster converted while the next frame decodes, 1080p
// 17 % slower).
constexpr int64_t kAheadPixels = 640 * 360;
constexpr int64_t kAheadMostPixels = 1280 * 720;

// Whether frame n, asked for after frame `before`, is converted while frame
// n + 1 decodes: a reader going on frame by frame, a decoder that works on
// the calling thread (with frame threads, decoding goes on beside the
// conversion anyway), a file read by the engine itself (not through a
// Python object's reads), and no other reader sharing the cores.
bool DecodesAhead(const Source* s, int32_t n, int32_t before) {
    const FrameIndex& x = s->index;
    const AVCodecContext* c = s->codec.get();
    if (before != n - 1 || n + 1 >= int32_t(x.entries.size())) return false;
    if (x.state[size_t(n) + 1] == FrameState::Failed || s->input->bytes.readAt) return false;
    const int64_t pixels = int64_t(s->info.width) * s->info.height;
    if (pixels < kAheadPixels || pixels > kAheadMostPixels) return false;
    return CoresIdle(s->share, c->active_thread_type & FF_THREAD_FRAME);
}

// Converts frame n's picture on the converter's thread while the caller
// decodes frame n + 1 (kept as the last frame; a frame that fails is marked
// so, as a request would).
bool ConvertDecodingOn(Source* s, const AVFrame* picture, int32_t n, PixelFormat format,
                       uint8_t* rows, ptrdiff_t pitch) {
    if (!s->converting) s->converting.reset(av_frame_alloc());
    AVFrame* held = s->converting.get();
    if (!held || av_frame_ref(held, picture) < 0) {
        const bool ok = Convert(s, picture, format, rows, pitch);
        av_frame_unref(s->frame.get());
        return ok;
    }
    av_frame_unref(s->frame.get());
    // Finished however this ends (the decoding may throw bad_alloc).
    struct Conversion {
        Converter* converter;
        AVFrame* held;
        bool started;
        ~Conversion() {
            if (started) converter->Finish();
            av_frame_unref(held);
        }
    } conversion{s->converter.get(), held, false};
    conversion.started =
        s->converter->Begin(held, FfmpegFormat(format), PixelBytes(format), rows, pitch);
    if (!conversion.started) return false;
    Picture(s, n + 1);
    av_frame_unref(s->frame.get());
    s->asked = n;  // n + 1 is not asked for yet
    conversion.started = false;
    return s->converter->Finish();
}

bool RenderFrame(Source* s, int32_t n, PixelFormat format, uint8_t* rows, ptrdiff_t pitch) {
    const int32_t before = s->asked;
    // A frame the decoder cannot make shows the nearest earlier one it made;
    // each miss is remembered, so it costs one decode only once.
    for (int attempt = 0; attempt < kStandInTries && !ReadFailed(s); ++attempt) {
        const int32_t m = StandIn(s->index, n);
        if (m < 0) break;
        if (const AVFrame* picture = Picture(s, m)) {
            if (m == n && DecodesAhead(s, n, before))
                return ConvertDecodingOn(s, picture, n, format, rows, pitch);
            const bool ok = Convert(s, picture, format, rows, pitch);
            av_frame_unref(s->frame.get());
            return ok;
        }
    }
    if (ReadFailed(s)) {
        vel::SetFailure(EIO, "frame %d: a read of the stream failed", n);
        s->road.open = false;  // the next request seeks afresh
        return false;
    }
    vel::SetFailure(0, "frame %d cannot be decoded", n);
    return false;
}

// A request begins: a read that failed before is history, and the reader
// may read again (FFmpeg's I/O keeps its error until told otherwise).
void BeginRequest(Source* s) {
    if (!ReadFailed(s)) return;
    s->input->readFailed = false;
    if (AVIOContext* io = s->input->io.get()) {
        io->error = 0;
        io->eof_reached = 0;
    }
}

}  // namespace

bool Render(Source* s, int32_t n, PixelFormat format, uint8_t* rows, ptrdiff_t pitch,
            int32_t width, int32_t height) {
    if (!s || !rows || n < 0 || n >= int32_t(s->index.entries.size())) return false;
    if (int(format) < 0 || int(format) > int(PixelFormat::Last)) return false;
    if (width != s->info.width || height != s->info.height) return false;
    // The converter's timings grow as frames come: a failed allocation there
    // throws, and fails this frame only.
    BeginRequest(s);
    try {
        return RenderFrame(s, n, format, rows, pitch);
    } catch (const std::bad_alloc&) {
        vel::SetFailure(ENOMEM, "frame %d: out of memory", n);
        return false;
    }
}

namespace {

// After a batch, the road it leaves open serves any later request on the
// way exactly: a road that dropped a picture still to come out is closed
// (the next request seeks), and its bound falls back to the next frame due,
// which a frame the batch took from the cache may have left behind.
void FinishBatch(Source* s) {
    s->batch = Batch{};
    Road& r = s->road;
    if (!r.open) return;
    if (r.droppedUpTo > r.lastOutput) {
        r.open = false;
        return;
    }
    r.skipBefore = std::min(r.skipBefore, r.lastOutput + 1);
}

}  // namespace

bool RenderFrames(Source* s, const int32_t* frames, int32_t count, PixelFormat format,
                  uint8_t* base, ptrdiff_t pictureBytes, ptrdiff_t pitch, int32_t* failed) {
    int32_t dummy = 0;
    int32_t& bad = failed ? *failed : dummy;
    bad = -1;
    if (!s || count < 0 || (count > 0 && (!frames || !base))) return false;
    const int32_t total = int32_t(s->index.entries.size());
    for (int32_t i = 0; i < count; ++i) {
        if (frames[i] < 0 || frames[i] >= total) {
            bad = i;
            vel::SetFailure(0, "frame %d out of range: the video has %d frames", frames[i], total);
            return false;
        }
    }
    // Places in ascending frame order; the decoding road then runs forward
    // through them, seeking only where the next frame's keyframe lies ahead of it.
    // The distinct frames, ascending: what the roads of this batch must
    // decode (Skippable passes over the pictures between them).
    std::vector<int32_t> order, distinct;
    try {
        order.resize(size_t(count));
        distinct.reserve(size_t(count));
    } catch (const std::bad_alloc&) {
        vel::SetFailure(ENOMEM, "out of memory");
        return false;
    }
    for (int32_t i = 0; i < count; ++i) order[size_t(i)] = i;
    std::stable_sort(order.begin(), order.end(),
                     [frames](int32_t a, int32_t b) { return frames[a] < frames[b]; });
    for (const int32_t i : order)
        if (distinct.empty() || distinct.back() != frames[i]) distinct.push_back(frames[i]);
    struct EndBatch {
        Source* s;
        ~EndBatch() { FinishBatch(s); }
    } endBatch{s};
    // Only where packets are dropped: elsewhere the decoder skips pictures
    // on a road opened by a jump, and a batch leaves that as it is.
    if (count > 0 && (UnreferencedKind(s) == Source::Unreferenced::Nal ||
                      UnreferencedKind(s) == Source::Unreferenced::Vop))
        s->batch = Batch{distinct.data(), int32_t(distinct.size()), 0};
    const StreamInfo& info = s->info;
    const size_t rowBytes = size_t(info.width) * size_t(PixelBytes(format));
    int32_t done = -1;  // the place whose picture holds the frame decoded last
    for (const int32_t i : order) {
        uint8_t* picture = base + ptrdiff_t(i) * pictureBytes;
        if (done >= 0 && frames[done] == frames[i]) {
            const uint8_t* from = base + ptrdiff_t(done) * pictureBytes;
            for (int32_t r = 0; r < info.height; ++r)
                std::memcpy(picture + ptrdiff_t(r) * pitch, from + ptrdiff_t(r) * pitch, rowBytes);
            continue;
        }
        if (s->batch.frames) {
            while (distinct[size_t(s->batch.next)] < frames[i]) ++s->batch.next;
            // On the way to the next frame of a batch, which never steps
            // back, the pictures before it that were dropped are no failures
            // of the decoder, and none is skipped inside it.
            if (s->road.open && frames[i] > s->road.skipBefore) {
                s->road.skipBefore = frames[i];
                s->road.skipOnTheWay = true;
            }
        }
        if (!Render(s, frames[i], format, picture, pitch, info.width, info.height)) {
            bad = i;
            return false;
        }
        done = i;
    }
    return true;
}

}  // namespace media
