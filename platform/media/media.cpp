// The frame engine's decoding road: open a file's first video stream, index it
// (frame_index.h says how frames are numbered), then decode any frame by
// number, exactly.
//
// Packets are tagged with their decode index on the way into the decoder (the
// decoder carries a packet's pts along with its picture through any
// reordering), so every decoded picture names the packet it came from, and the
// index maps that packet to its frame. Where the index learns the order from
// the decoder, the road counts the pictures of each keyframe interval as they
// come out and the index is put right from that count.
#include "platform/media/media.h"

#include "core/failure.h"
#include "platform/media/convert.h"
#include "platform/media/ffmpeg_global.h"
#include "platform/media/ffmpeg_ptr.h"
#include "platform/media/frame_index.h"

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
#include <vector>

namespace media {
namespace {

using ffmpeg::BsfPtr;
using ffmpeg::CodecPtr;
using ffmpeg::FormatPtr;
using ffmpeg::FramePtr;
using ffmpeg::PacketPtr;

// Our pixel formats in FFmpeg's terms, one row per PixelFormat value.
const AVPixelFormat kPixelFormats[] = {
    AV_PIX_FMT_GRAY8,  // Gray8
    AV_PIX_FMT_RGB24,  // RGB24
    AV_PIX_FMT_BGR24,  // BGR24
    AV_PIX_FMT_RGBA,   // RGBA32: swscale fills alpha with 255 for opaque sources
    AV_PIX_FMT_BGRA,   // BGRA32
};

// Bytes per pixel of each PixelFormat, one row per value.
const int kPixelBytes[] = {1, 3, 3, 4, 4};

// The backward cache keeps at most this many decoded frames, and no more than
// kCacheBytes of picture data: enough to step back through most of a
// keyframe interval of 720p without decoding it again. It holds the frames
// decoded on the way to a requested frame; reading forward frame by frame
// passes none, so it keeps no more than the frame shown (and the decoder can
// reuse its buffers).
constexpr int kCacheFrames = 128;
constexpr int64_t kCacheBytes = int64_t(128) << 20;

// Decoder threads pay off from about the size of a small video; below it their
// hand-over costs more than the decoding.
constexpr int64_t kThreadedPixels = 320 * 240;

// A frame the decoder does not make is stood in for by the nearest earlier
// one; a request tries that many frames before it fails.
constexpr int kStandInTries = 4;

// A road stops after this many decoder steps per packet of the stream (a
// decoder that neither takes packets nor gives pictures).
constexpr int64_t kStepsPerPacket = 4;

struct CachedFrame {
    FramePtr frame;  // a reference to the decoder's picture
    int32_t number = -1;
};

// A palette the stream carries (8-bit palettised codecs), from this packet on.
struct Palette {
    int32_t packet;
    std::vector<uint8_t> bytes;
};

// The decoding road: the decoder was started at a keyframe and fed up to nextPacket.
struct Road {
    bool open = false;
    bool pending = false;         // the source's packet holds the next packet to send
    bool drained = false;         // the decoder was told the stream ended
    bool filterDrained = false;   // the same for the bitstream filter
    bool palette = false;         // the next packet sent takes the palette in effect
    int32_t start = 0;            // the packet the road began at
    int32_t nextPacket = 0;       // decode index expected from the next av_read_frame
    int32_t lastOutput = -1;      // the frame the decoder gave last
    int32_t first = 0;            // frame of the road's keyframe: pictures of its block
                                  //   before it were decoded without their references
    int32_t startBlock = -1;
    int32_t countFrom = INT32_MAX;  // learned order: blocks from here on are counted
    int32_t countBlock = -1;        // the block being counted, and its pictures so far
    int32_t count = 0;
    int32_t expect = -1;          // the next frame due; -1: the first that comes
    bool keySeen = false;         // the start packet's picture came out, and is a keyframe's
    int32_t skipBefore = 0;       // pictures of frames before it that nothing refers to
                                  //   are not decoded (the road was opened for it)
};

}  // namespace

// The file as FFmpeg reads it: our own reads, so that indexing can pass over
// sample data without reading it (skip).
struct FileInput {
    int fd = -1;
    int64_t size = 0;
    int64_t at = 0;
    bool skip = false;  // reads give zeros and read nothing
    AVIOContext* io = nullptr;
    ~FileInput() {
        if (io) av_freep(&io->buffer);
        avio_context_free(&io);
        if (fd >= 0) close(fd);
    }
};

struct Source {
    std::unique_ptr<FileInput> input;  // outlives the format context that reads it
    FormatPtr format;
    CodecPtr codec;
    BsfPtr filter;  // mpeg4_unpack_bframes for MPEG-4 Part 2, else none
    PacketPtr packet;
    FramePtr frame;
    int streamIndex = -1;
    StreamInfo info{};
    Stats stats{};
    FrameIndex index;
    std::vector<Palette> palettes;  // by packet, increasing
    std::vector<std::pair<int64_t, int32_t>> byPos;  // (byte position, decode index), sorted
    bool dtsIncreasing = true;  // packet dts strictly increasing: lookups by dts work
    Road road;
    std::unique_ptr<Converter> converter;
    std::vector<CachedFrame> cache;  // frames decoded on the way to a requested one
    int cacheNext = 0;
    CachedFrame last;                // the frame requested last
};

namespace {

bool IsAvi(const AVFormatContext* f) { return std::strcmp(f->iformat->name, "avi") == 0; }

OpenError Fail(OpenError error, int errnum, const char* what, const char* path) {
    vel::SetFailure(errnum, "%s: %s", path, what);
    return error;
}

OpenError ErrorFromErrno(int e, const char* path) {
    if (e == ENOENT || e == ENOTDIR) return Fail(OpenError::NotFound, e, "no such file", path);
    if (e == EACCES || e == EPERM) return Fail(OpenError::NotPermitted, e, "cannot be read", path);
    if (e == ENOMEM) return Fail(OpenError::NoMemory, e, "out of memory", path);
    return Fail(OpenError::NotMedia, e, std::strerror(e), path);
}

// ---- Opening ----

bool Rewind(Source* s);

// FFmpeg's reads and seeks on the file.
int ReadInput(void* opaque, uint8_t* buffer, int size) {
    FileInput* in = static_cast<FileInput*>(opaque);
    if (in->at >= in->size) return AVERROR_EOF;
    int n;
    if (in->skip) {
        n = int(std::min<int64_t>(size, in->size - in->at));
        std::memset(buffer, 0, size_t(n));
    } else {
        const ssize_t got = pread(in->fd, buffer, size_t(size), off_t(in->at));
        if (got < 0) return AVERROR(errno);
        if (got == 0) return AVERROR_EOF;
        n = int(got);
    }
    in->at += n;
    return n;
}

int64_t SeekInput(void* opaque, int64_t offset, int whence) {
    FileInput* in = static_cast<FileInput*>(opaque);
    switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE: return in->size;
        case SEEK_SET: break;
        case SEEK_CUR: offset += in->at; break;
        case SEEK_END: offset += in->size; break;
        default: return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    in->at = offset;
    return offset;
}

// The read buffer FFmpeg keeps, which after skipping holds zeros: emptied,
// so the next read reads the file.
void DropReadBuffer(AVIOContext* io) {
    io->buf_ptr = io->buf_end = io->buffer;
    io->eof_reached = 0;
}

// As FFmpeg's own file reader: a bigger buffer reads more after every seek.
constexpr int kInputBuffer = 1 << 15;

OpenError OpenInput(Source* s, const char* path) {
    std::unique_ptr<FileInput> in(new (std::nothrow) FileInput);
    if (!in) return OpenError::NoMemory;
    in->fd = open(path, O_RDONLY | O_CLOEXEC);
    if (in->fd < 0) return ErrorFromErrno(errno, path);
    struct stat sb;
    if (fstat(in->fd, &sb) != 0) return ErrorFromErrno(errno, path);
    in->size = sb.st_size;
    uint8_t* buffer = static_cast<uint8_t*>(av_malloc(kInputBuffer));
    if (buffer) in->io = avio_alloc_context(buffer, kInputBuffer, 0, in.get(), ReadInput, nullptr, SeekInput);
    if (!in->io) {
        av_free(buffer);
        return OpenError::NoMemory;
    }
    s->input = std::move(in);
    return OpenError::None;
}

// The container and its first video stream (not a cover picture).
OpenError OpenContainer(Source* s, const char* path) {
    if (OpenError e = OpenInput(s, path); e != OpenError::None) return e;
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) return OpenError::NoMemory;
    raw->pb = s->input->io;
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    const int r = avformat_open_input(&raw, path, nullptr, nullptr);  // frees raw on failure
    if (r == AVERROR(ENOENT) || r == AVERROR(EACCES) || r == AVERROR(ENOMEM))
        return ErrorFromErrno(AVUNERROR(r), path);
    if (r < 0) return Fail(OpenError::NotMedia, 0, "not a video file", path);
    s->format.reset(raw);
    // The text-art reader turns any text into pictures: not a video.
    if (std::strcmp(raw->iformat->name, "tty") == 0 || avformat_find_stream_info(raw, nullptr) < 0)
        return Fail(OpenError::NotMedia, 0, "not a video file", path);
    for (unsigned i = 0; i < raw->nb_streams && s->streamIndex < 0; ++i) {
        const AVStream* st = raw->streams[i];
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            !(st->disposition & AV_DISPOSITION_ATTACHED_PIC))
            s->streamIndex = int(i);
    }
    if (s->streamIndex < 0) return Fail(OpenError::NotMedia, 0, "no video stream", path);
    const AVCodecParameters* par = raw->streams[s->streamIndex]->codecpar;
    if (par->width <= 0 || par->height <= 0 || par->width > 32768 || par->height > 32768)
        return Fail(OpenError::NotMedia, 0, "no picture size in the video stream", path);
    for (unsigned i = 0; i < raw->nb_streams; ++i)
        if (int(i) != s->streamIndex) raw->streams[i]->discard = AVDISCARD_ALL;
    return OpenError::None;
}

// MPEG-4 Part 2 as DivX and Xvid write it packs a B-frame into the chunk of
// the P-frame before it, with a few-byte "not coded" placeholder after:
// FFmpeg's filter puts each picture into a packet of its own, so every packet
// makes one picture (the B-frame's in the placeholder's place). Other
// MPEG-4 streams pass through unchanged.
OpenError OpenFilter(Source* s) {
    const AVStream* st = s->format->streams[s->streamIndex];
    if (st->codecpar->codec_id != AV_CODEC_ID_MPEG4) return OpenError::None;
    const AVBitStreamFilter* unpack = av_bsf_get_by_name("mpeg4_unpack_bframes");
    if (!unpack) return OpenError::None;
    AVBSFContext* raw = nullptr;
    if (av_bsf_alloc(unpack, &raw) < 0) return OpenError::NoMemory;
    s->filter.reset(raw);
    if (avcodec_parameters_copy(raw->par_in, st->codecpar) < 0) return OpenError::NoMemory;
    raw->time_base_in = st->time_base;
    if (av_bsf_init(raw) < 0) s->filter.reset();
    return OpenError::None;
}

OpenError OpenCodec(Source* s, const char* path) {
    const AVStream* st = s->format->streams[s->streamIndex];
    const AVCodecParameters* par = s->filter ? s->filter->par_out : st->codecpar;
    const AVCodec* dec = avcodec_find_decoder(par->codec_id);
    if (!dec) {
        vel::SetFailure(0, "%s: codec not supported (%s)", path, avcodec_get_name(par->codec_id));
        return OpenError::NotMedia;
    }
    s->codec.reset(avcodec_alloc_context3(dec));
    if (!s->codec) return Fail(OpenError::NoMemory, ENOMEM, "out of memory", path);
    if (avcodec_parameters_to_context(s->codec.get(), par) < 0)
        return Fail(OpenError::NotMedia, 0, "codec parameters not usable", path);
    s->codec->pkt_timebase = st->time_base;
    const int64_t pixels = int64_t(par->width) * par->height;
    s->codec->thread_count = pixels >= kThreadedPixels ? 0 : 1;  // 0: as many as the machine has
    s->codec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    if (avcodec_open2(s->codec.get(), dec, nullptr) < 0) {
        vel::SetFailure(0, "%s: codec not supported (%s)", path, dec->name);
        return OpenError::NotMedia;
    }
    return OpenError::None;
}

// The palette a packet carries, kept from packet d on.
void KeepPalette(Source* s, const AVPacket* pkt, int32_t d) {
    size_t size = 0;
    const uint8_t* data = av_packet_get_side_data(pkt, AV_PKT_DATA_PALETTE, &size);
    if (data && size > 0) s->palettes.push_back(Palette{d, std::vector<uint8_t>(data, data + size)});
}

// Whether the chunk header at pos names a chunk of `size` bytes ("##dc" and
// its length, as AVI writes it).
bool ChunkAt(int fd, int64_t pos, int32_t size) {
    uint8_t header[8];
    if (pread(fd, header, 8, off_t(pos)) != 8) return false;
    const uint32_t length = uint32_t(header[4]) | uint32_t(header[5]) << 8 |
                            uint32_t(header[6]) << 16 | uint32_t(header[7]) << 24;
    return length == uint32_t(size);
}

// Of index entries that run past the data (a file cut short, an index
// whose size field is damaged), only those whose chunks are there count. The
// entries are in file order, so the last good one is found by bisection.
void TrimToData(std::vector<Packet>& packets, std::vector<int64_t>& chunkPos, const char* path) {
    if (packets.empty()) return;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    size_t good = packets.size();
    auto ok = [&](size_t i) { return packets[i].size == 0 || ChunkAt(fd, chunkPos[i], packets[i].size); };
    if (!ok(good - 1)) {
        size_t lo = 0, hi = good - 1;  // ok(lo - 1) holds, ok(hi) does not
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            if (ok(mid)) lo = mid + 1; else hi = mid;
        }
        good = lo;
    }
    close(fd);
    packets.resize(good);
}

// The packets from the AVI demuxer's own index, without reading the file:
// when the index reaches at least half way through the frames the header
// counts (its times count the empty chunks it leaves out; a file without an
// index has only the few entries the demuxer made while probing), with decode
// times increasing. False to scan instead.
bool PacketsFromAviIndex(Source* s, int64_t fileSize, const char* path) {
    AVStream* st = s->format->streams[s->streamIndex];
    const int count = avformat_index_get_entries_count(st);
    if (!IsAvi(s->format.get()) || st->nb_frames <= 0 || count <= 0) return false;
    const AVIndexEntry* last = avformat_index_get_entry(st, count - 1);
    if (!last || last->timestamp + 1 < (st->nb_frames + 1) / 2) return false;
    std::vector<Packet> packets;
    std::vector<int64_t> chunkPos;
    packets.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(st, i);
        if (!e || e->pos < 0 || e->size < 0) return false;
        if (e->pos + e->size > fileSize) break;  // the rest of the data is not in the file
        if (!packets.empty() && e->timestamp <= packets.back().dts) return false;
        Packet p;
        p.dts = e->timestamp;
        p.duration = 1;  // a slot
        p.size = e->size;
        p.keyframe = (e->flags & AVINDEX_KEYFRAME) != 0 && e->size > 0;
        packets.push_back(p);  // pos stays -1: after a seek packets are known by decode time
        chunkPos.push_back(e->pos);
    }
    TrimToData(packets, chunkPos, path);
    s->index.packets.swap(packets);
    return true;
}

// The first packet's palette: the demuxer hands the one from the stream header
// out once, with the first packet it reads.
void FirstPalette(Source* s) {
    AVPacket* pkt = s->packet.get();
    for (int i = 0; i < 64 && av_read_frame(s->format.get(), pkt) >= 0; ++i) {
        const bool video = pkt->stream_index == s->streamIndex;
        if (video) KeepPalette(s, pkt, 0);
        av_packet_unref(pkt);
        if (video) break;
    }
}

// Reads every packet of the video stream once, keeping no payload.
OpenError ScanPackets(Source* s) {
    AVFormatContext* f = s->format.get();
    AVPacket* pkt = s->packet.get();
    std::vector<Packet>& packets = s->index.packets;
    packets.clear();
    for (;;) {
        const int r = av_read_frame(f, pkt);
        if (r == AVERROR(ENOMEM)) return OpenError::NoMemory;
        if (r < 0) break;  // end of file, or the rest is unreadable
        if (pkt->stream_index == s->streamIndex) {
            Packet p;
            p.dts = pkt->dts;
            p.pts = pkt->pts;
            p.pos = pkt->pos;
            p.duration = pkt->duration;
            p.size = pkt->size;
            p.keyframe = (pkt->flags & AV_PKT_FLAG_KEY) != 0 && pkt->size > 0 &&
                         !(pkt->flags & AV_PKT_FLAG_CORRUPT);
            p.discard = (pkt->flags & AV_PKT_FLAG_DISCARD) != 0;
            KeepPalette(s, pkt, int32_t(packets.size()));
            packets.push_back(p);
        }
        av_packet_unref(pkt);
        if (packets.size() >= size_t(INT32_MAX / 2)) break;
    }
    av_packet_unref(pkt);
    return OpenError::None;
}

// How packets read back after a seek are recognised: by byte position where
// every one has its own, else by decode time where those increase.
void IndexLookups(Source* s) {
    const std::vector<Packet>& packets = s->index.packets;
    s->dtsIncreasing = !packets.empty() && packets[0].dts != kNoTime;
    for (size_t i = 1; i < packets.size(); ++i)
        if (packets[i].dts == kNoTime || packets[i].dts <= packets[i - 1].dts) s->dtsIncreasing = false;
    for (size_t i = 0; i < packets.size(); ++i)
        if (packets[i].pos >= 0) s->byPos.emplace_back(packets[i].pos, int32_t(i));
    std::sort(s->byPos.begin(), s->byPos.end());
    bool unique = s->byPos.size() == packets.size();
    for (size_t i = 1; unique && i < s->byPos.size(); ++i)
        if (s->byPos[i].first == s->byPos[i - 1].first) unique = false;
    if (!unique) s->byPos.clear();
}

// The end of the video track as the container states it (edit list, sample
// table), in the stream's time base; kNoTime when it states none.
int64_t StreamEnd(const AVStream* st) {
    if (st->duration == AV_NOPTS_VALUE || st->duration <= 0) return kNoTime;
    return (st->start_time != AV_NOPTS_VALUE ? st->start_time : 0) + st->duration;
}

// MP4 and QuickTime files index every sample in their sample tables, and the
// demuxer makes each packet's times and flags from those alone: the scan can
// pass over the sample data without reading it. It holds when the packets
// that come are the samples the tables list; otherwise (fragments, samples the
// demuxer joins) the scan is done again, reading.
bool SamplesFromTables(Source* s) {
    const AVStream* st = s->format->streams[s->streamIndex];
    if (std::strncmp(s->format->iformat->name, "mov,", 4) != 0 || st->nb_frames <= 0 ||
        avformat_index_get_entries_count(st) != st->nb_frames)
        return false;
    s->input->skip = true;
    const OpenError e = ScanPackets(s);
    s->input->skip = false;
    DropReadBuffer(s->input->io);
    const std::vector<Packet>& packets = s->index.packets;
    bool whole = e == OpenError::None && int64_t(packets.size()) == st->nb_frames;
    for (size_t i = 0; whole && i < packets.size(); ++i) {
        const AVIndexEntry* entry = avformat_index_get_entry(const_cast<AVStream*>(st), int(i));
        whole = entry && entry->timestamp == packets[i].dts && entry->size == packets[i].size;
    }
    if (!whole) {
        s->palettes.clear();
        Rewind(s);
    }
    return whole;
}

OpenError IndexPackets(Source* s, int64_t fileSize, const char* path) {
    if (PacketsFromAviIndex(s, fileSize, path)) {
        FirstPalette(s);
    } else if (!SamplesFromTables(s)) {
        if (OpenError e = ScanPackets(s); e != OpenError::None) return e;
    }
    const AVStream* st = s->format->streams[s->streamIndex];
    IndexFacts facts;
    facts.slots = IsAvi(s->format.get());
    facts.reorders = std::max(st->codecpar->video_delay, s->codec->has_b_frames) > 0;
    facts.end = StreamEnd(st);
    BuildIndex(s->index, facts);
    IndexLookups(s);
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
    AVRational rate{25, 1};
    if (IsAvi(f) && st->time_base.num > 0 && st->time_base.den > 0)
        rate = AVRational{st->time_base.den, st->time_base.num};  // the header's rate / scale
    else if (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0)
        rate = st->avg_frame_rate;
    else if (st->r_frame_rate.num > 0 && st->r_frame_rate.den > 0)
        rate = st->r_frame_rate;
    info.rateNum = rate.num;
    info.rateDen = rate.den;
    const std::vector<FrameEntry>& entries = s->index.entries;
    info.frameCount = int32_t(entries.size());
    if (!entries.empty()) {
        info.startPts = entries.front().pts;
        info.endPts = s->index.end;
    }
    info.codecTag = st->codecpar->codec_tag;
    info.codecName = s->codec->codec ? s->codec->codec->name : "";
    info.containerName = f->iformat->name;
}

// The backward cache and the converter, sized by the decoder's picture.
OpenError MakeCache(Source* s) {
    const AVPixelFormat format =
        s->codec->pix_fmt != AV_PIX_FMT_NONE ? s->codec->pix_fmt : AV_PIX_FMT_YUV444P;
    int pictureBytes = av_image_get_buffer_size(format, s->info.width, s->info.height, 1);
    if (pictureBytes <= 0) pictureBytes = s->info.width * s->info.height * 4;
    int64_t count = std::min<int64_t>(kCacheFrames, kCacheBytes / std::max(pictureBytes, 1));
    s->cache.resize(size_t(std::max<int64_t>(count, 2)));
    for (CachedFrame& c : s->cache) {
        c.frame.reset(av_frame_alloc());
        if (!c.frame) return OpenError::NoMemory;
    }
    s->last.frame.reset(av_frame_alloc());
    if (!s->last.frame) return OpenError::NoMemory;
    // Bands only help a decoder without frame threads of its own (MJPEG, ...).
    const bool banded = !(s->codec->active_thread_type & FF_THREAD_FRAME);
    s->converter.reset(new (std::nothrow) Converter(s->info.width, s->info.height, banded));
    if (!s->converter || !s->converter->ok()) return OpenError::NoMemory;
    return OpenError::None;
}

// ---- The cache ----

void CacheFrame(Source* s, const AVFrame* frame, int32_t number) {
    for (CachedFrame& c : s->cache)
        if (c.number == number) return;
    CachedFrame& slot = s->cache[size_t(s->cacheNext)];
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
    return s->converter->Convert(frame, kPixelFormats[int(format)], kPixelBytes[int(format)], rows,
                                 pitch);
}

// ---- Where a road starts ----

// The first frame that decoding from packet k shows: its own, or for a
// picture an edit list cut (at the start of a movie), anything after it.
int32_t StartFrame(const Source* s, int32_t k) {
    const Packet& p = s->index.packets[size_t(k)];
    return p.discard ? -1 : p.frame;
}

// The keyframe packet from which decoding reaches frame `number` (a frame with
// a picture of its own): the last keyframe at or before its packet in decode
// order whose own frame does not come after it, so that pictures which lead a
// keyframe in display order are never asked of it. A block whose order is
// still to be learned starts one keyframe earlier, so that all of its
// pictures come out and are counted. -1 when there is none.
int32_t StartFor(const Source* s, int32_t number) {
    const FrameIndex& x = s->index;
    const auto& keys = x.keyPackets;
    if (x.order == Order::Learned) {
        const int32_t b = BlockOfFrame(x, number);
        if (b >= 0 && !x.blockKnown[size_t(b)]) return keys[size_t(std::max(b - 1, 0))];
    }
    const int32_t d = x.packetOf[size_t(number)];
    auto it = std::upper_bound(keys.begin(), keys.end(), d);
    while (it != keys.begin()) {
        --it;
        if (x.packets[size_t(*it)].keyframe && StartFrame(s, *it) <= number) return *it;
    }
    return -1;
}

// Whether the open road reaches frame `number` without a seek: it is behind
// the frame, began at or before the keyframe the frame needs, has not passed
// that keyframe by much, and names the frame's picture rightly.
bool OnTheWay(const Source* s, int32_t number, int32_t start) {
    const Road& r = s->road;
    if (!r.open || r.lastOutput >= number || start < r.start || start > r.nextPacket) return false;
    if (s->index.order != Order::Learned) return true;
    const int32_t b = BlockOfFrame(s->index, number);
    return b >= 0 && (s->index.blockKnown[size_t(b)] || b >= r.countFrom);
}

// ---- Reading packets ----

// Decode index of a packet just read, known by its byte position (demuxers
// may give other timestamps after a seek than on the first pass), else by its
// decode time. -1 when it is not in the index.
int32_t IdentifyPacket(const Source* s, const AVPacket* pkt) {
    const std::vector<Packet>& packets = s->index.packets;
    const int32_t expected = s->road.nextPacket;
    if (expected >= 0 && expected < int32_t(packets.size())) {
        const Packet& p = packets[size_t(expected)];
        if (p.pos >= 0 && pkt->pos >= 0 ? p.pos == pkt->pos : p.dts == pkt->dts) return expected;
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

// Rewinds the demuxer to the first packet of the file.
bool Rewind(Source* s) {
    AVFormatContext* f = s->format.get();
    const std::vector<Packet>& packets = s->index.packets;
    const int64_t first = packets.empty() ? AV_NOPTS_VALUE : packets[0].dts;
    if (av_seek_frame(f, s->streamIndex, first != AV_NOPTS_VALUE ? first : INT64_MIN,
                      AVSEEK_FLAG_BACKWARD) >= 0)
        return true;
    if (av_seek_frame(f, s->streamIndex, INT64_MIN, AVSEEK_FLAG_BACKWARD) >= 0) return true;
    return av_seek_frame(f, -1, 0, AVSEEK_FLAG_BYTE) >= 0;
}

// Sets the road up to begin at packet `start`, which is pending.
void BeginRoad(Source* s, int32_t start) {
    const FrameIndex& x = s->index;
    Road& r = s->road;
    r = Road{};
    r.open = true;
    r.pending = true;
    r.palette = !s->palettes.empty();
    r.start = start;
    r.nextPacket = start + 1;
    r.first = StartFrame(s, start);
    r.startBlock = BlockOfPacket(x, start);
    r.expect = r.first;
    if (x.order == Order::Learned) {
        // From the first keyframe every picture is what a full decode shows;
        // after a later one, the pictures of its own block may lack references.
        r.countFrom = r.startBlock <= 0 ? 0 : r.startBlock + 1;
        if (r.startBlock <= 0 || !x.blockKnown[size_t(r.startBlock)])
            r.expect = FirstFrameOfBlock(x, r.countFrom);
    }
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
    if (s->filter) av_bsf_flush(s->filter.get());
    s->road = Road{};
    const Packet& target = s->index.packets[size_t(start)];
    const int64_t ts = target.dts != AV_NOPTS_VALUE ? target.dts : target.pts;
    for (int pass = start > 0 && ts != AV_NOPTS_VALUE ? 0 : 1; pass < 2; ++pass) {
        if (pass == 0) {
            if (av_seek_frame(f, s->streamIndex, ts, AVSEEK_FLAG_BACKWARD) < 0) continue;
            s->road.nextPacket = -1;
        } else {
            if (!Rewind(s)) return false;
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

// On the way to a frame after a seek, pictures that come well before it and
// that no other picture refers to need not be decoded: the decoder skips them
// (AVDISCARD_NONREF) until the packets reach the frame's neighbourhood. Only
// where the index names each packet's frame already, not where the road
// counts pictures to learn the order.
void SetSkipping(Source* s, int64_t tag) {
    const Road& r = s->road;
    const FrameIndex& x = s->index;
    bool skip = false;
    if (r.skipBefore > 0 && tag >= 0 && tag < int64_t(x.packets.size())) {
        const int32_t f = x.packets[size_t(tag)].frame;
        skip = f >= 0 && f < r.skipBefore && BlockOfPacket(x, int32_t(tag)) < r.countFrom;
    }
    const AVDiscard wanted = skip ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
    if (s->codec->skip_frame != wanted) s->codec->skip_frame = wanted;
}

enum class Step { Frame, NeedMore, End };

// One step of the decoding road: a picture out of the decoder (into the
// source's frame), or a packet into it.
Step DecodeStep(Source* s) {
    AVCodecContext* c = s->codec.get();
    const int r = avcodec_receive_frame(c, s->frame.get());
    if (r == 0) return Step::Frame;
    if (r == AVERROR_EOF) return Step::End;
    if (r != AVERROR(EAGAIN)) return Step::NeedMore;  // a broken picture: go on
    if (s->road.drained) return Step::End;
    if (!NextPacket(s)) {
        s->road.drained = true;
        avcodec_send_packet(c, nullptr);
        return Step::NeedMore;
    }
    ++s->stats.packetsSent;
    SetSkipping(s, s->packet->pts);
    avcodec_send_packet(c, s->packet.get());  // a packet the decoder refuses is skipped
    av_packet_unref(s->packet.get());
    return Step::NeedMore;
}

// Learned order, a block being counted: the k-th picture out of block b is its
// k-th frame. -1 when the count cannot hold (blocks that interleave, more
// pictures than packets): this road then learns no more.
int32_t CountPicture(Source* s, int32_t b, int32_t d) {
    FrameIndex& x = s->index;
    Road& r = s->road;
    if (b > r.countBlock) {
        for (int32_t k = std::max(r.countBlock, r.countFrom); k < b; ++k) x.blockKnown[size_t(k)] = 1;
        r.countBlock = b;
        r.count = 0;
    }
    const int32_t i = x.blockFirst[size_t(b)] + r.count;
    if (b < r.countBlock || i >= x.blockFirst[size_t(b) + 1]) {
        r.countFrom = INT32_MAX;
        return -1;
    }
    ++r.count;
    const int32_t f = x.owners[size_t(i)];
    Assign(x, f, d);
    return f;
}

// The frame of a picture tagged `tag`, and whether the road's picture is
// right for it; -1 for a picture that makes no frame.
int32_t IdentifyPicture(Source* s, int64_t tag, bool* trusted) {
    FrameIndex& x = s->index;
    const Road& r = s->road;
    *trusted = false;
    if (tag < 0 || tag >= int64_t(x.packets.size())) return -1;
    const int32_t d = int32_t(tag);
    if (x.packets[size_t(d)].frame < 0) return -1;
    const int32_t b = BlockOfPacket(x, d);
    if (x.order == Order::Learned && b >= r.countFrom) {
        const int32_t f = CountPicture(s, b, d);
        if (f >= 0) {
            *trusted = true;
            return f;
        }
    }
    const int32_t f = x.packets[size_t(d)].frame;
    const bool known = x.order != Order::Learned || (b >= 0 && x.blockKnown[size_t(b)]);
    *trusted = known && f >= r.first;
    return f;
}

// A right picture for frame f came out: frames due before it that did not come
// are ones the decoder cannot make.
void Accept(Source* s, int32_t f) {
    Road& r = s->road;
    const int32_t due = std::max(r.expect, r.skipBefore);  // skipped pictures are no failures
    if (r.expect >= 0 && f > due) MarkFailed(s->index, due, f, r.start, r.nextPacket);
    r.expect = std::max(r.expect, f + 1);
    r.lastOutput = f;
    s->index.state[size_t(f)] = FrameState::Made;
}

// The stream ended on this road: every frame still due was not made, and the
// blocks counted to the end are known.
void EndRoad(Source* s) {
    Road& r = s->road;
    FrameIndex& x = s->index;
    r.open = false;
    if (r.expect >= 0)
        MarkFailed(x, std::max(r.expect, r.skipBefore), int32_t(x.entries.size()), r.start, r.nextPacket);
    if (x.order == Order::Learned && r.countFrom != INT32_MAX)
        for (size_t k = size_t(std::max(r.countFrom, 0)); k < x.blockKnown.size(); ++k) x.blockKnown[k] = 1;
}

// Packet d was flagged a keyframe but the decoder's picture from it is not one
// (containers that flag every packet): decoding never starts there again.
void Unkey(Source* s, int32_t d) {
    FrameIndex& x = s->index;
    Packet& p = x.packets[size_t(d)];
    p.keyframe = false;
    if (p.frame >= 0) x.entries[size_t(p.frame)].keyframe = false;
    if (x.order != Order::Learned) return;  // StartFor passes over it
    // Learned order counts by block: its block joins the one before.
    const int32_t b = BlockOfPacket(x, d);
    if (b <= 0 || x.keyPackets[size_t(b)] != d) return;
    x.blockKnown[size_t(b) - 1] &= x.blockKnown[size_t(b)];
    x.keyPackets.erase(x.keyPackets.begin() + b);
    x.blockFirst.erase(x.blockFirst.begin() + b);
    x.blockKnown.erase(x.blockKnown.begin() + b);
}

// Whether the road's start still holds after this picture: the start packet
// makes a keyframe's picture, and it comes before any other picture the road
// trusts. A road from the first keyframe is a decode from the start and
// always holds.
bool StartHolds(Source* s, int64_t tag, bool trusted) {
    Road& r = s->road;
    FrameIndex& x = s->index;
    if (tag < 0 || tag >= int64_t(x.packets.size())) return true;
    const AVFrame* frame = s->frame.get();
    const bool key = frame->key_frame || frame->pict_type == AV_PICTURE_TYPE_I;
    if (!key && x.packets[size_t(tag)].keyframe && tag != x.keyPackets.front()) {
        Unkey(s, int32_t(tag));
        if (x.order == Order::Learned) return false;  // the road counts by the old blocks
    }
    if (r.keySeen || r.first < 0 || r.start == x.keyPackets.front()) return true;
    if (tag == r.start) {
        r.keySeen = key;
        return key;
    }
    if (!trusted) return true;
    Unkey(s, r.start);  // its picture never came: decoding cannot start there
    return false;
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
            return Outcome::Made;
        }
        if (got < number) CacheFrame(s, frame, got);
        av_frame_unref(frame);
        if (got > number) return Outcome::Missed;
    }
    s->road.open = false;
    return Outcome::Missed;
}

// Frame m's picture, from the cache or a road; null when the decoder does not
// make it (it is then marked so).
const AVFrame* Picture(Source* s, int32_t m) {
    if (const AVFrame* cached = FindCached(s, m)) {
        ++s->stats.cacheHits;
        return cached;
    }
    // Each restart follows a keyframe flag found false, so there are at most
    // as many as keyframes.
    for (size_t restarts = 0; restarts <= s->index.keyPackets.size(); ++restarts) {
        const int32_t start = StartFor(s, m);
        if (start < 0) break;
        if (!OnTheWay(s, m, start)) {
            if (!SeekTo(s, start)) break;
            // The frames the cache can hold before m are decoded in full, so
            // that stepping back from m finds them there.
            s->road.skipBefore = m - int32_t(s->cache.size());
        }
        const Outcome outcome = DecodeUntil(s, m);
        if (outcome == Outcome::Made) return s->frame.get();
        if (outcome == Outcome::Missed) break;
    }
    s->index.state[size_t(m)] = FrameState::Failed;
    return nullptr;
}

}  // namespace

Source* Open(const char* path, OpenError* error) {
    OpenError dummy;
    OpenError& err = error ? *error : dummy;
    err = OpenError::None;
    ffmpeg::SetUpOnce();
    if (!path) {
        err = OpenError::NotFound;
        return nullptr;
    }
    struct stat sb;
    if (stat(path, &sb) != 0) {
        err = ErrorFromErrno(errno, path);
        return nullptr;
    }
    if (!S_ISREG(sb.st_mode)) {  // directories, devices, pipes
        err = Fail(OpenError::NotMedia, S_ISDIR(sb.st_mode) ? EISDIR : 0, "not a video file", path);
        return nullptr;
    }
    std::unique_ptr<Source> s(new (std::nothrow) Source);
    if (!s) {
        err = OpenError::NoMemory;
        return nullptr;
    }
    s->packet.reset(av_packet_alloc());
    s->frame.reset(av_frame_alloc());
    if (!s->packet || !s->frame) err = OpenError::NoMemory;
    if (err == OpenError::None) err = OpenContainer(s.get(), path);
    if (err == OpenError::None) err = OpenFilter(s.get());
    if (err == OpenError::None) err = OpenCodec(s.get(), path);
    if (err == OpenError::None) err = IndexPackets(s.get(), int64_t(sb.st_size), path);
    if (err == OpenError::None) {
        FillInfo(s.get());
        err = MakeCache(s.get());
    }
    if (err == OpenError::NoMemory) vel::SetFailure(ENOMEM, "%s: out of memory", path);
    return err == OpenError::None ? s.release() : nullptr;
}

void Close(Source* source) { delete source; }

const StreamInfo& Info(const Source* source) { return source->info; }

const FrameEntry* Frames(const Source* source) { return source->index.entries.data(); }

const Stats& GetStats(const Source* source) { return source->stats; }

int32_t FrameAt(const Source* source, int64_t pts) {
    const auto& e = source->index.entries;
    auto it = std::upper_bound(e.begin(), e.end(), pts,
                               [](int64_t t, const FrameEntry& f) { return t < f.pts; });
    if (it == e.begin()) return -1;
    return int32_t(it - e.begin()) - 1;
}

bool Render(Source* s, int32_t n, PixelFormat format, uint8_t* rows, ptrdiff_t pitch,
            int32_t width, int32_t height) {
    if (!s || !rows || n < 0 || n >= int32_t(s->index.entries.size())) return false;
    if (int(format) < 0 || int(format) > int(PixelFormat::BGRA32)) return false;
    if (width != s->info.width || height != s->info.height) return false;
    // A frame the decoder cannot make shows the nearest earlier one it made;
    // each miss is remembered, so it costs one decode only once.
    for (int attempt = 0; attempt < kStandInTries; ++attempt) {
        const int32_t m = StandIn(s->index, n);
        if (m < 0) break;
        if (const AVFrame* picture = Picture(s, m)) {
            const bool ok = Convert(s, picture, format, rows, pitch);
            av_frame_unref(s->frame.get());
            return ok;
        }
    }
    vel::SetFailure(0, "frame %d cannot be decoded", n);
    return false;
}

}  // namespace media
