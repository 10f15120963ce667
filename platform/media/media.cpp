// The frame engine: open and index a file's first video stream, then decode any
// frame by number, exactly.
//
// Frames are numbered in the order that a full decode from the start outputs
// them. Packets are tagged with their decode index on the way into the decoder
// (the decoder carries a packet's pts along with its picture through any
// reordering), so every decoded picture names the packet it came from, and the
// index maps that packet to its frame number.
//
// Containers that store presentation times (MP4, Matroska, ...) give the order
// directly. AVI stores only the decode order of its frame slots; for streams
// that reorder (B-frames) the order is worked out from the bitstream with
// FFmpeg's parsers: picture types for MPEG-1/2/4, picture order counts for H.264.
// An empty AVI chunk is a dropped frame: its slot shows the frame before it.
#include "platform/media/media.h"
#include "platform/media/ffmpeg_ptr.h"
#include "platform/media/convert.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
}

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace media {
namespace {

using ffmpeg::CodecPtr;
using ffmpeg::FormatPtr;
using ffmpeg::FramePtr;
using ffmpeg::PacketPtr;
using ffmpeg::ParserPtr;

// The backward cache keeps at most this many decoded frames, and no more than
// kCacheBytes of picture data.
constexpr int kCacheFrames = 128;
constexpr int64_t kCacheBytes = int64_t(128) << 20;

// A packet of the video stream, in decode order.
struct Packet {
    int64_t dts;
    int64_t pts;
    int64_t pos;
    int32_t size;
    bool keyframe;
    bool discard;   // decoded for reference only: an edit list cuts its picture
    int32_t frame;  // the frame number of its picture; -1 for an empty chunk or a cut one
};

struct CachedFrame {
    AVFrame* frame = nullptr;  // a reference to the decoder's picture
    int32_t number = -1;
};

}  // namespace

struct Source {
    FormatPtr format;
    CodecPtr codec;
    PacketPtr packet;
    FramePtr frame;
    int streamIndex = -1;
    StreamInfo info{};
    Stats stats{};
    std::vector<Packet> packets;        // decode order
    std::vector<FrameEntry> entries;    // presentation order
    std::vector<int32_t> shows;         // per entry: the frame whose picture it shows
    std::vector<int32_t> packetOf;      // per entry: decode index of its picture, -1 for a repeat
    std::vector<int32_t> keyPackets;    // decode indices of the keyframe packets
    bool dtsIncreasing = true;          // packet dts strictly increasing: lookups by dts work

    // Decoding road: the decoder was started at a keyframe and fed up to nextPacket.
    std::vector<std::pair<int64_t, int32_t>> byPos;  // (byte position, decode index), sorted
    bool roadOpen = false;
    bool pendingPacket = false;  // s->packet holds the next packet to send
    bool drained = false;    // end of file reached and the decoder told so
    int32_t nextPacket = 0;  // decode index expected from the next av_read_frame
    int32_t lastOutput = -1; // frame number of the picture the decoder gave last
    int32_t roadFirst = 0;   // frame of the road's keyframe: pictures before it are not trusted

    std::unique_ptr<Converter> converter;

    std::vector<CachedFrame> cache;
    int cacheNext = 0;
};

namespace {

bool IsAvi(const AVFormatContext* f) { return std::strcmp(f->iformat->name, "avi") == 0; }

OpenError ErrorFromErrno(int e) {
    if (e == ENOENT || e == ENOTDIR) return OpenError::NotFound;
    if (e == EACCES || e == EPERM) return OpenError::NotPermitted;
    if (e == ENOMEM) return OpenError::NoMemory;
    return OpenError::NotMedia;
}

// Picture types (MPEG-1/2/4) or picture order counts (H.264) from FFmpeg's
// parser, per packet in decode order.
struct ParsedPicture {
    int pictType = 0;
    int order = 0;
};

// Streams whose display order the parser can tell: AVI keeps no presentation
// times, so for a stream that reorders, its packets are parsed as they are indexed.
bool NeedsParsing(const AVFormatContext* f, const AVCodecParameters* par) {
    const AVCodecID id = par->codec_id;
    return IsAvi(f) && par->video_delay > 0 &&
           (id == AV_CODEC_ID_MPEG4 || id == AV_CODEC_ID_MPEG1VIDEO ||
            id == AV_CODEC_ID_MPEG2VIDEO || id == AV_CODEC_ID_H264);
}

// FFmpeg's parser over the packets, one at a time, in decode order.
class PictureParser {
public:
    explicit PictureParser(const AVCodecParameters* par) {
        parser_.reset(av_parser_init(par->codec_id));
        ctx_.reset(avcodec_alloc_context3(avcodec_find_decoder(par->codec_id)));
        if (!parser_ || !ctx_ || avcodec_parameters_to_context(ctx_.get(), par) < 0) {
            parser_.reset();
            return;
        }
        parser_->flags |= PARSER_FLAG_COMPLETE_FRAMES;
    }
    bool ok() const { return parser_ != nullptr; }
    ParsedPicture Parse(const AVPacket* p) {
        ParsedPicture picture;
        if (p->size <= 0) return picture;
        uint8_t* out = nullptr;
        int outSize = 0;
        av_parser_parse2(parser_.get(), ctx_.get(), &out, &outSize, p->data, p->size,
                         AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        picture.pictType = parser_->pict_type;
        picture.order = parser_->output_picture_number;
        return picture;
    }

private:
    ParserPtr parser_;
    CodecPtr ctx_;
};

// Output order of the non-empty packets (decode indices) for a stream whose
// container gives no presentation times.
std::vector<int32_t> OutputOrder(Source* s, const std::vector<ParsedPicture>& parsed) {
    std::vector<int32_t> order;
    const size_t n = s->packets.size();
    order.reserve(n);
    const AVCodecParameters* par = s->format->streams[s->streamIndex]->codecpar;
    const AVCodecID id = par->codec_id;
    const bool mpeg = id == AV_CODEC_ID_MPEG4 || id == AV_CODEC_ID_MPEG1VIDEO ||
                      id == AV_CODEC_ID_MPEG2VIDEO;
    const bool h264 = id == AV_CODEC_ID_H264;
    if (parsed.size() == n && (mpeg || h264)) {
        if (mpeg) {
            // A B-picture is shown at once; an I- or P-picture when the next one arrives.
            int32_t held = -1;
            for (size_t i = 0; i < n; ++i) {
                if (s->packets[i].size <= 0) continue;
                if (parsed[i].pictType == AV_PICTURE_TYPE_B) {
                    order.push_back(int32_t(i));
                } else {
                    if (held >= 0) order.push_back(held);
                    held = int32_t(i);
                }
            }
            if (held >= 0) order.push_back(held);
            return order;
        }
        // H.264: by picture order count within each run that an IDR picture
        // starts (its count restarts at zero).
        std::vector<std::pair<int64_t, int32_t>> keyed;
        int64_t period = 0;
        int maxOrder = -1;
        bool first = true;
        for (size_t i = 0; i < n; ++i) {
            if (s->packets[i].size <= 0) continue;
            const int poc = parsed[i].order;
            if (!first && s->packets[i].keyframe && poc <= maxOrder) {
                ++period;
                maxOrder = -1;
            }
            first = false;
            maxOrder = std::max(maxOrder, poc);
            keyed.emplace_back((period << 32) + int64_t(poc) - INT32_MIN, int32_t(i));
        }
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& k : keyed) order.push_back(k.second);
        return order;
    }
    for (size_t i = 0; i < n; ++i)
        if (s->packets[i].size > 0) order.push_back(int32_t(i));
    return order;
}

// Builds entries, shows and each packet's frame number from the packet list.
void BuildFrameTable(Source* s, const std::vector<ParsedPicture>& parsed) {
    const size_t n = s->packets.size();
    bool allPts = true;
    for (const Packet& p : s->packets)
        if (p.size > 0 && !p.discard && p.pts == AV_NOPTS_VALUE) allPts = false;
    const bool slots = IsAvi(s->format.get()) || !allPts;

    std::vector<int32_t> order;  // decode indices of the pictures, in output order
    std::vector<int64_t> times;  // presentation times: one per entry
    std::vector<bool> dropped;   // per entry: an empty slot that repeats the frame before
    if (!slots) {
        for (size_t i = 0; i < n; ++i)
            if (s->packets[i].size > 0 && !s->packets[i].discard) order.push_back(int32_t(i));
        std::stable_sort(order.begin(), order.end(), [s](int32_t a, int32_t b) {
            return s->packets[a].pts < s->packets[b].pts;
        });
        for (int32_t d : order) times.push_back(s->packets[d].pts);
        dropped.assign(order.size(), false);
    } else {
        // Frame slots: slot times are the decode times sorted; a slot whose
        // chunk is empty repeats the frame before it.
        order = OutputOrder(s, parsed);
        std::vector<std::pair<int64_t, bool>> slotTimes;
        slotTimes.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            const Packet& p = s->packets[i];
            int64_t t = p.dts != AV_NOPTS_VALUE ? p.dts : int64_t(i);
            slotTimes.emplace_back(t, p.size <= 0);
        }
        // AVI's reader leaves dropped chunks out, but its decode times count
        // the slots: a gap is a run of dropped frames (bounded, against
        // damaged timestamps).
        bool counted = IsAvi(s->format.get()) && n > 1;
        for (size_t i = 0; counted && i < n; ++i)
            if (s->packets[i].dts == AV_NOPTS_VALUE || (i > 0 && s->packets[i].dts <= s->packets[i - 1].dts))
                counted = false;
        if (counted && s->packets[n - 1].dts - s->packets[0].dts < int64_t(n) * 16 + 1024) {
            for (size_t i = 1; i < n; ++i)
                for (int64_t t = s->packets[i - 1].dts + 1; t < s->packets[i].dts; ++t)
                    slotTimes.emplace_back(t, true);
        }
        std::stable_sort(slotTimes.begin(), slotTimes.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& st : slotTimes) {
            times.push_back(st.first);
            dropped.push_back(st.second);
        }
    }

    s->entries.clear();
    s->shows.clear();
    s->packetOf.clear();
    size_t next = 0;  // next picture of `order`
    int32_t lastReal = -1;
    for (size_t e = 0; e < times.size(); ++e) {
        FrameEntry entry{};
        entry.pts = times[e];
        const int32_t number = int32_t(s->entries.size());
        if (!dropped[e] && next < order.size()) {
            const int32_t d = order[next++];
            s->packets[d].frame = number;
            entry.size = s->packets[d].size;
            entry.keyframe = s->packets[d].keyframe;
            lastReal = number;
            s->packetOf.push_back(d);
        } else if (lastReal < 0 && dropped[e]) {
            continue;  // an empty slot before any picture shows nothing
        }
        if (s->packetOf.size() < s->entries.size() + 1) s->packetOf.push_back(-1);
        s->entries.push_back(entry);
        s->shows.push_back(lastReal);
    }
    // Pictures left over when slot times ran out (should not happen).
    for (; next < order.size(); ++next) s->packets[order[next]].frame = -1;

    const size_t count = s->entries.size();
    for (size_t e = 0; e < count; ++e) {
        if (e + 1 < count) {
            s->entries[e].duration = std::max<int64_t>(s->entries[e + 1].pts - s->entries[e].pts, 0);
        } else {
            // The last frame lasts as long as the one before it.
            s->entries[e].duration = e > 0 ? s->entries[e - 1].duration : 1;
            if (s->entries[e].duration <= 0) s->entries[e].duration = 1;
        }
    }
    // A keyframe whose picture never reaches the table cannot start decoding,
    // unless an edit list cut it (it still starts the pictures after it).
    s->keyPackets.clear();
    for (size_t i = 0; i < n; ++i)
        if (s->packets[i].keyframe && (s->packets[i].frame >= 0 || s->packets[i].discard))
            s->keyPackets.push_back(int32_t(i));
}

// The packets from the demuxer's own index, without reading the file: for AVI
// files whose index is whole (as many entries as the header counts frames, none
// past the end of the file, decode times increasing). False to read instead.
bool IndexFromDemuxer(Source* s, int64_t fileSize) {
    AVStream* st = s->format->streams[s->streamIndex];
    const int count = avformat_index_get_entries_count(st);
    if (!IsAvi(s->format.get()) || st->nb_frames <= 0 || count < st->nb_frames) return false;
    std::vector<Packet> packets;
    packets.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(st, i);
        if (!e || e->pos < 0 || e->size < 0 || e->pos + e->size > fileSize) return false;
        if (!packets.empty() && e->timestamp <= packets.back().dts) return false;
        Packet p{};
        p.dts = e->timestamp;
        p.pts = AV_NOPTS_VALUE;
        p.pos = -1;  // the index knows the chunk, a packet its payload: known by decode time
        p.size = e->size;
        p.keyframe = (e->flags & AVINDEX_KEYFRAME) != 0 && e->size > 0;
        p.frame = -1;
        packets.push_back(p);
    }
    s->packets.swap(packets);
    return true;
}

// Reads every packet of the video stream once (or takes the demuxer's index).
OpenError IndexPackets(Source* s, int64_t fileSize) {
    AVFormatContext* f = s->format.get();
    AVStream* st = f->streams[s->streamIndex];
    std::unique_ptr<PictureParser> parser;
    if (NeedsParsing(f, st->codecpar)) {
        parser.reset(new (std::nothrow) PictureParser(st->codecpar));
        if (parser && !parser->ok()) parser.reset();
    }
    std::vector<ParsedPicture> parsed;
    if (parser || !IndexFromDemuxer(s, fileSize)) {
        AVPacket* pkt = s->packet.get();
        for (;;) {
            int r = av_read_frame(f, pkt);
            if (r == AVERROR(ENOMEM)) return OpenError::NoMemory;
            if (r < 0) break;  // end of file, or the rest is unreadable
            if (pkt->stream_index == s->streamIndex) {
                Packet p{};
                p.dts = pkt->dts;
                p.pts = pkt->pts;
                p.pos = pkt->pos;
                p.size = pkt->size;
                p.keyframe = (pkt->flags & AV_PKT_FLAG_KEY) != 0 && pkt->size > 0 &&
                             !(pkt->flags & AV_PKT_FLAG_CORRUPT);
                p.discard = (pkt->flags & AV_PKT_FLAG_DISCARD) != 0;
                p.frame = -1;
                s->packets.push_back(p);
                if (parser) parsed.push_back(parser->Parse(pkt));
            }
            av_packet_unref(pkt);
            if (s->packets.size() >= size_t(INT32_MAX / 2)) break;
        }
        av_packet_unref(pkt);
    }
    BuildFrameTable(s, parsed);
    for (size_t i = 1; i < s->packets.size(); ++i)
        if (s->packets[i].dts == AV_NOPTS_VALUE || s->packets[i].dts <= s->packets[i - 1].dts)
            s->dtsIncreasing = false;
    if (!s->packets.empty() && s->packets[0].dts == AV_NOPTS_VALUE) s->dtsIncreasing = false;
    // Packets are known again by their byte position where every one has its own.
    for (size_t i = 0; i < s->packets.size(); ++i)
        if (s->packets[i].pos >= 0) s->byPos.emplace_back(s->packets[i].pos, int32_t(i));
    std::sort(s->byPos.begin(), s->byPos.end());
    bool unique = s->byPos.size() == s->packets.size();
    for (size_t i = 1; unique && i < s->byPos.size(); ++i)
        if (s->byPos[i].first == s->byPos[i - 1].first) unique = false;
    if (!unique) s->byPos.clear();
    return OpenError::None;
}

void FillInfo(Source* s) {
    AVFormatContext* f = s->format.get();
    AVStream* st = f->streams[s->streamIndex];
    StreamInfo& info = s->info;
    info.width = st->codecpar->width;
    info.height = st->codecpar->height;
    info.timeBaseNum = st->time_base.num;
    info.timeBaseDen = st->time_base.den;
    AVRational rate{0, 1};
    if (IsAvi(f) && st->time_base.num > 0 && st->time_base.den > 0) {
        rate = AVRational{st->time_base.den, st->time_base.num};  // the header's rate / scale
    } else if (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0) {
        rate = st->avg_frame_rate;
    } else if (st->r_frame_rate.num > 0 && st->r_frame_rate.den > 0) {
        rate = st->r_frame_rate;
    } else {
        rate = AVRational{25, 1};
    }
    info.rateNum = rate.num;
    info.rateDen = rate.den;
    info.frameCount = int32_t(s->entries.size());
    if (!s->entries.empty()) {
        info.startPts = s->entries.front().pts;
        info.endPts = s->entries.back().pts + s->entries.back().duration;
    }
    info.codecTag = st->codecpar->codec_tag;
    info.codecName = s->codec->codec ? s->codec->codec->name : "";
    info.containerName = f->iformat->name;
}

OpenError OpenCodec(Source* s) {
    AVStream* st = s->format->streams[s->streamIndex];
    const AVCodec* dec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!dec) return OpenError::NotMedia;
    s->codec.reset(avcodec_alloc_context3(dec));
    if (!s->codec) return OpenError::NoMemory;
    if (avcodec_parameters_to_context(s->codec.get(), st->codecpar) < 0) return OpenError::NotMedia;
    s->codec->pkt_timebase = st->time_base;
    // Threads pay off from about the size of a small video; below it their
    // hand-over costs more than the decoding.
    const int64_t pixels = int64_t(st->codecpar->width) * st->codecpar->height;
    s->codec->thread_count = pixels >= 320 * 240 ? 0 : 1;  // 0: as many as the machine has
    s->codec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    if (avcodec_open2(s->codec.get(), dec, nullptr) < 0) return OpenError::NotMedia;
    return OpenError::None;
}

// Frame number of the packet at decode index d, -1 for none.
int32_t FrameOfPacket(const Source* s, int64_t d) {
    if (d < 0 || d >= int64_t(s->packets.size())) return -1;
    return s->packets[size_t(d)].frame;
}

// Decode index of a packet just read, known by its byte position (demuxers
// may give other timestamps after a seek than on the first pass), else by its
// decode time. -1 when it is not in the index.
int32_t IdentifyPacket(const Source* s, const AVPacket* pkt) {
    const int32_t expected = s->nextPacket;
    if (expected >= 0 && expected < int32_t(s->packets.size())) {
        const Packet& p = s->packets[size_t(expected)];
        if (p.pos >= 0 && pkt->pos >= 0 ? p.pos == pkt->pos : p.dts == pkt->dts) return expected;
    }
    if (!s->byPos.empty() && pkt->pos >= 0) {
        auto it = std::lower_bound(s->byPos.begin(), s->byPos.end(),
                                   std::make_pair(pkt->pos, INT32_MIN));
        if (it != s->byPos.end() && it->first == pkt->pos) return it->second;
    }
    if (s->dtsIncreasing && pkt->dts != AV_NOPTS_VALUE) {
        auto it = std::lower_bound(s->packets.begin(), s->packets.end(), pkt->dts,
                                   [](const Packet& p, int64_t dts) { return p.dts < dts; });
        if (it != s->packets.end() && it->dts == pkt->dts) return int32_t(it - s->packets.begin());
    }
    return -1;
}

void CacheFrame(Source* s, const AVFrame* frame, int32_t number) {
    if (s->cache.empty()) return;
    for (CachedFrame& c : s->cache)
        if (c.number == number) return;
    CachedFrame& slot = s->cache[size_t(s->cacheNext)];
    av_frame_unref(slot.frame);
    slot.number = -1;
    if (av_frame_ref(slot.frame, frame) == 0) slot.number = number;
    s->cacheNext = (s->cacheNext + 1) % int(s->cache.size());
}

const AVFrame* FindCached(const Source* s, int32_t number) {
    for (const CachedFrame& c : s->cache)
        if (c.number == number) return c.frame;
    return nullptr;
}

bool Convert(Source* s, const AVFrame* frame, PixelFormat format, uint8_t* rows, ptrdiff_t pitch) {
    return s->converter->Convert(frame, FfmpegFormat(format), PixelBytes(format), rows, pitch);
}

// The first frame that decoding from packet k shows: its own, or for a
// picture an edit list cut (at the start of a movie), anything after it.
int32_t StartFrame(const Source* s, int32_t k) {
    const Packet& p = s->packets[size_t(k)];
    return p.discard ? -1 : p.frame;
}

// The keyframe packet from which decoding reaches frame `number` (a frame with
// a picture of its own): the last keyframe at or before its packet in decode
// order whose own frame does not come after it, so that pictures which lead a
// keyframe in display order are never asked of it. `below` bounds the choice
// (exclusive) when an earlier start is wanted. -1 when there is none.
int32_t StartFor(const Source* s, int32_t number, int32_t below) {
    const int32_t d = s->packetOf[size_t(number)];
    const auto& keys = s->keyPackets;
    auto it = std::upper_bound(keys.begin(), keys.end(), std::min(d, below - 1));
    while (it != keys.begin()) {
        --it;
        if (StartFrame(s, *it) <= number) return *it;
    }
    return -1;
}

// Rewinds the demuxer to the first packet of the file.
bool Rewind(Source* s) {
    AVFormatContext* f = s->format.get();
    const int64_t first = s->packets.empty() ? AV_NOPTS_VALUE : s->packets[0].dts;
    if (av_seek_frame(f, s->streamIndex, first != AV_NOPTS_VALUE ? first : INT64_MIN,
                      AVSEEK_FLAG_BACKWARD) >= 0)
        return true;
    if (av_seek_frame(f, s->streamIndex, INT64_MIN, AVSEEK_FLAG_BACKWARD) >= 0) return true;
    return av_seek_frame(f, -1, 0, AVSEEK_FLAG_BYTE) >= 0;
}

// Positions the demuxer so that the packet at decode index `start` is the
// pending one, flushes the decoder and opens a new road there. A seek that
// lands past the packet, or on packets the index does not know, is done again
// from the start of the file, counting packets.
bool SeekTo(Source* s, int32_t start) {
    AVFormatContext* f = s->format.get();
    AVPacket* pkt = s->packet.get();
    av_packet_unref(pkt);
    ++s->stats.seeks;
    avcodec_flush_buffers(s->codec.get());
    s->roadOpen = false;
    s->drained = false;
    s->pendingPacket = false;
    s->lastOutput = -1;
    const Packet& target = s->packets[size_t(start)];
    const int64_t ts = target.dts != AV_NOPTS_VALUE ? target.dts : target.pts;
    for (int pass = start > 0 && ts != AV_NOPTS_VALUE ? 0 : 1; pass < 2; ++pass) {
        if (pass == 0) {
            if (av_seek_frame(f, s->streamIndex, ts, AVSEEK_FLAG_BACKWARD) < 0) continue;
            s->nextPacket = -1;
        } else {
            if (!Rewind(s)) return false;
            s->nextPacket = 0;
        }
        for (;;) {
            if (av_read_frame(f, pkt) < 0) break;
            if (pkt->stream_index != s->streamIndex) {
                av_packet_unref(pkt);
                continue;
            }
            int32_t d = IdentifyPacket(s, pkt);
            if (d < 0) d = s->nextPacket;
            if (d == start) {
                s->nextPacket = start + 1;
                s->roadFirst = StartFrame(s, start);
                s->roadOpen = true;
                s->pendingPacket = true;
                return true;
            }
            av_packet_unref(pkt);
            if (d < 0 || d > start) break;
            s->nextPacket = d + 1;
        }
    }
    return false;
}

// Reads the next packet of the stream into s->packet, tagged with its decode
// index. False at the end of the file.
bool ReadPacket(Source* s) {
    AVPacket* pkt = s->packet.get();
    for (;;) {
        if (av_read_frame(s->format.get(), pkt) < 0) return false;
        if (pkt->stream_index == s->streamIndex) break;
        av_packet_unref(pkt);
    }
    int32_t d = IdentifyPacket(s, pkt);
    if (d < 0) d = s->nextPacket;
    s->nextPacket = d + 1;
    return true;
}

enum class Step { Frame, NeedMore, End };

// One step of the decoding road: a picture out of the decoder (into s->frame),
// or a packet into it.
Step DecodeStep(Source* s) {
    AVCodecContext* c = s->codec.get();
    int r = avcodec_receive_frame(c, s->frame.get());
    if (r == 0) return Step::Frame;
    if (r == AVERROR_EOF) return Step::End;
    if (r != AVERROR(EAGAIN)) return Step::NeedMore;  // a broken picture: go on
    if (s->drained) return Step::End;
    for (;;) {
        if (!s->pendingPacket) {
            if (!ReadPacket(s)) {
                s->drained = true;
                avcodec_send_packet(c, nullptr);
                return Step::NeedMore;
            }
        }
        AVPacket* pkt = s->packet.get();
        s->pendingPacket = false;
        if (pkt->size <= 0) {  // a dropped frame: nothing to decode
            av_packet_unref(pkt);
            continue;
        }
        pkt->pts = pkt->dts = s->nextPacket - 1;
        ++s->stats.packetsSent;
        r = avcodec_send_packet(c, pkt);
        av_packet_unref(pkt);
        (void)r;  // a packet the decoder refuses is skipped
        return Step::NeedMore;
    }
}

// Decodes on along the current road until frame `number` comes out; writes it
// into the rows. False when the road ends or passes it without it.
bool DecodeUntil(Source* s, int32_t number, PixelFormat format, uint8_t* rows, ptrdiff_t pitch) {
    const int64_t limit = 4 * int64_t(s->packets.size()) + 64;
    for (int64_t guard = 0; guard < limit; ++guard) {
        Step step = DecodeStep(s);
        if (step == Step::End) {
            s->roadOpen = false;
            return false;
        }
        if (step == Step::NeedMore) continue;
        AVFrame* frame = s->frame.get();
        const int32_t got = FrameOfPacket(
            s, frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp);
        if (got < 0 || got < s->roadFirst) {
            // Unknown, or a picture that leads the road's keyframe in display
            // order and was decoded without its references.
            av_frame_unref(frame);
            continue;
        }
        s->lastOutput = got;
        CacheFrame(s, frame, got);
        if (got == number) {
            bool ok = Convert(s, frame, format, rows, pitch);
            av_frame_unref(frame);
            return ok;
        }
        av_frame_unref(frame);
        if (got > number) return false;  // the decoder passed it by
    }
    s->roadOpen = false;
    return false;
}

void SilentLog(void*, int, const char*, va_list) {}

}  // namespace

Source* Open(const char* path, OpenError* error) {
    OpenError dummy;
    OpenError& err = error ? *error : dummy;
    err = OpenError::None;
    if (!path) {
        err = OpenError::NotFound;
        return nullptr;
    }
    struct stat sb;
    if (stat(path, &sb) != 0) {
        err = ErrorFromErrno(errno);
        return nullptr;
    }
    if (!S_ISREG(sb.st_mode)) {  // directories, devices, pipes
        err = OpenError::NotMedia;
        return nullptr;
    }
    std::unique_ptr<Source> s(new (std::nothrow) Source);
    if (!s) {
        err = OpenError::NoMemory;
        return nullptr;
    }
    // FFmpeg's messages go nowhere: the readers report by their results. The
    // callback is process-wide, and one that another library installed (PyAV's
    // takes the interpreter lock) would deadlock when a decoder thread logs
    // while the calling thread, holding that lock, waits for the decoder.
    av_log_set_level(AV_LOG_QUIET);
    av_log_set_callback(SilentLog);
    AVFormatContext* raw = nullptr;
    int r = avformat_open_input(&raw, path, nullptr, nullptr);
    if (r < 0) {
        err = r == AVERROR(ENOENT)   ? OpenError::NotFound
              : r == AVERROR(EACCES) ? OpenError::NotPermitted
              : r == AVERROR(ENOMEM) ? OpenError::NoMemory
                                     : OpenError::NotMedia;
        return nullptr;
    }
    s->format.reset(raw);
    // The text-art reader turns any text into pictures: not a video.
    if (std::strcmp(raw->iformat->name, "tty") == 0 || avformat_find_stream_info(raw, nullptr) < 0) {
        err = OpenError::NotMedia;
        return nullptr;
    }
    for (unsigned i = 0; i < raw->nb_streams; ++i) {
        const AVStream* st = raw->streams[i];
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            !(st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            s->streamIndex = int(i);
            break;
        }
    }
    if (s->streamIndex < 0) {
        err = OpenError::NotMedia;
        return nullptr;
    }
    AVStream* st = raw->streams[s->streamIndex];
    if (st->codecpar->width <= 0 || st->codecpar->height <= 0 || st->codecpar->width > 32768 ||
        st->codecpar->height > 32768) {
        err = OpenError::NotMedia;
        return nullptr;
    }
    for (unsigned i = 0; i < raw->nb_streams; ++i)
        if (int(i) != s->streamIndex) raw->streams[i]->discard = AVDISCARD_ALL;
    s->packet.reset(av_packet_alloc());
    s->frame.reset(av_frame_alloc());
    if (!s->packet || !s->frame) {
        err = OpenError::NoMemory;
        return nullptr;
    }
    if ((err = OpenCodec(s.get())) != OpenError::None) return nullptr;
    if ((err = IndexPackets(s.get(), int64_t(sb.st_size))) != OpenError::None) return nullptr;
    FillInfo(s.get());

    // Cache size: by count, and by bytes of one picture in the decoder's format.
    int pictureBytes = av_image_get_buffer_size(s->codec->pix_fmt != AV_PIX_FMT_NONE
                                                    ? s->codec->pix_fmt
                                                    : AV_PIX_FMT_YUV444P,
                                                s->info.width, s->info.height, 1);
    if (pictureBytes <= 0) pictureBytes = s->info.width * s->info.height * 4;
    int64_t count = std::min<int64_t>(kCacheFrames, kCacheBytes / std::max(pictureBytes, 1));
    count = std::max<int64_t>(count, 2);
    s->cache.resize(size_t(count));
    // Bands only help a decoder without frame threads of its own (MJPEG, ...).
    const bool banded = !(s->codec->active_thread_type & FF_THREAD_FRAME);
    s->converter.reset(new (std::nothrow) Converter(s->info.width, s->info.height, banded));
    if (!s->converter || !s->converter->ok()) {
        Close(s.release());
        err = OpenError::NoMemory;
        return nullptr;
    }
    for (CachedFrame& c : s->cache) {
        c.frame = av_frame_alloc();
        if (!c.frame) {
            Close(s.release());
            err = OpenError::NoMemory;
            return nullptr;
        }
    }
    return s.release();
}

void Close(Source* source) {
    if (!source) return;
    for (CachedFrame& c : source->cache) av_frame_free(&c.frame);
    delete source;
}

const StreamInfo& Info(const Source* source) { return source->info; }

const FrameEntry* Frames(const Source* source) { return source->entries.data(); }

const Stats& GetStats(const Source* source) { return source->stats; }

int32_t FrameAt(const Source* source, int64_t pts) {
    const auto& e = source->entries;
    auto it = std::upper_bound(e.begin(), e.end(), pts,
                               [](int64_t t, const FrameEntry& f) { return t < f.pts; });
    if (it == e.begin()) return -1;
    return int32_t(it - e.begin()) - 1;
}

bool Render(Source* s, int32_t n, PixelFormat format, uint8_t* rows, ptrdiff_t pitch,
            int32_t width, int32_t height) {
    if (!s || !rows || n < 0 || n >= int32_t(s->entries.size())) return false;
    if (int(format) < 0 || int(format) > int(PixelFormat::BGRA32)) return false;
    if (width != s->info.width || height != s->info.height) return false;
    const int32_t m = s->shows[size_t(n)];
    if (m < 0) return false;

    if (const AVFrame* cached = FindCached(s, m)) {
        ++s->stats.cacheHits;
        return Convert(s, cached, format, rows, pitch);
    }
    // On the way: the road is open, behind the frame, and no keyframe between
    // here and it would make a shorter road.
    const int32_t start = StartFor(s, m, INT32_MAX);
    if (start < 0) return false;
    if (s->roadOpen && s->lastOutput < m && start < s->nextPacket + 1) {
        if (DecodeUntil(s, m, format, rows, pitch)) return true;
    }
    // Seek to the keyframe; when its road does not give the frame (pictures the
    // decoder drops after a seek), start one keyframe earlier, then at the start.
    int32_t from = start;
    for (int attempt = 0; attempt < 3 && from >= 0; ++attempt) {
        if (!SeekTo(s, from)) break;
        if (DecodeUntil(s, m, format, rows, pitch)) return true;
        int32_t earlier = StartFor(s, m, from);
        from = attempt == 1 || earlier < 0 ? (from == 0 ? -1 : 0) : earlier;
    }
    // The decoder could not make this frame: show the nearest earlier one it made.
    for (int32_t k = m - 1; k >= 0 && k >= m - 64; --k) {
        if (const AVFrame* cached = FindCached(s, k)) {
            return Convert(s, cached, format, rows, pitch);
        }
    }
    return false;
}

}  // namespace media
