// The frame engine, opening: the container through our own reads, its first
// video stream, the decoder, and the index of its packets, taken from the
// container's own index where it has one (AVI idx1, MP4 sample tables) and
// otherwise from one pass over the packets.
#include "core/failure.h"
#include "platform/media/ffmpeg_global.h"
#include "platform/media/file_extent.h"
#include "platform/media/h264_sps.h"
#include "platform/media/sample_tables.h"
#include "platform/media/source.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace media {
namespace {

// The backward cache keeps at most this many decoded frames, and no more than
// kCacheBytes of picture data: enough to step back through most of a
// keyframe interval of 720p without decoding it again. It holds the frames
// decoded on the way to a requested frame; reading forward frame by frame
// passes none, so it keeps no more than the frame shown (and the decoder can
// reuse its buffers).
constexpr int kCacheFrames = 128;
constexpr int64_t kCacheBytes = int64_t(128) << 20;

bool IsAvi(const AVFormatContext* f) { return std::strcmp(f->iformat->name, "avi") == 0; }

bool IsMovie(const AVFormatContext* f) { return std::strncmp(f->iformat->name, "mov,", 4) == 0; }

bool Positive(AVRational r) { return r.num > 0 && r.den > 0; }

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



// What a hidden box type (FileInput::hiddenAt) reads as: a type FFmpeg's
// MP4 reader does not know, and so passes over.
constexpr uint8_t kHiddenType[4] = {'v', 'e', 'l', '_'};

// The bytes of a read of n bytes from `at` that fall on the hidden box type.
void Hide(const FileInput& in, uint8_t* buffer, int64_t at, int n) {
    if (in.hiddenAt < 0 || in.hiddenAt + 4 <= at || in.hiddenAt >= at + n) return;
    for (int64_t k = 0; k < 4; ++k)
        if (in.hiddenAt + k >= at && in.hiddenAt + k < at + n) buffer[in.hiddenAt + k - at] = kHiddenType[k];
}

// FFmpeg's reads and seeks on the file.
int ReadInput(void* opaque, uint8_t* buffer, int size) {
    FileInput* in = static_cast<FileInput*>(opaque);
    if (in->at >= in->size) return AVERROR_EOF;
    int n;
    if (in->skip) {  // the buffer keeps what it held: nobody looks at it
        n = int(std::min<int64_t>(size, in->size - in->at));
    } else if (in->bytes.readAt) {
        const int got = in->bytes.readAt(in->bytes.opaque, buffer, size, in->at);
        if (got < 0 || got > size) {
            in->readFailed = true;
            return got < 0 ? got : AVERROR(EIO);
        }
        if (got == 0) return AVERROR_EOF;
        n = got;
    } else {
        const ssize_t got = pread(in->fd, buffer, size_t(size), off_t(in->at));
        if (got < 0) return AVERROR(errno);
        if (got == 0) return AVERROR_EOF;
        n = int(got);
    }
    if (!in->skip) Hide(*in, buffer, in->at, n);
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

// The read buffer FFmpeg keeps, which after skipping holds nothing of the
// file: emptied, so the next read reads the file.
void DropReadBuffer(AVIOContext* io) {
    io->buf_ptr = io->buf_end = io->buffer;
    io->eof_reached = 0;
}

// As FFmpeg's own file reader: a bigger buffer reads more after every seek.
constexpr int kInputBuffer = 1 << 15;

OpenError OpenInput(Source* s, const char* path) {
    std::unique_ptr<FileInput> in(new (std::nothrow) FileInput);
    if (!in) return OpenError::NoMemory;
    if (s->options.bytes.readAt) {
        // The reader is the input's from here on: it releases it.
        in->bytes = s->options.bytes;
        s->options.bytes.release = nullptr;
        in->size = std::max<int64_t>(in->bytes.size, 0);
    } else {
        in->fd = open(path, O_RDONLY | O_CLOEXEC);
        if (in->fd < 0) return ErrorFromErrno(errno, path);
        struct stat sb;
        if (fstat(in->fd, &sb) != 0) return ErrorFromErrno(errno, path);
        in->size = sb.st_size;
    }
    uint8_t* buffer = static_cast<uint8_t*>(av_malloc(kInputBuffer));
    if (buffer) in->io.reset(avio_alloc_context(buffer, kInputBuffer, 0, in.get(), ReadInput, nullptr, SeekInput));
    if (!in->io) {
        av_free(buffer);
        return OpenError::NoMemory;
    }
    s->input = std::move(in);
    return OpenError::None;
}

// FFmpeg's AVI muxer has no tag for HEVC: `ffmpeg -c:v libx265 out.avi`
// writes the stream with tag 0, which reads back as uncompressed pictures. A
// stream that says so, but whose first chunk is not a picture's size and starts
// as an HEVC stream does (a start code and a video parameter set), is HEVC.
void RecogniseUntaggedHevc(AVFormatContext* f, const FileBytes& fd) {
    constexpr int kVpsNal = 32;  // HEVC's video parameter set
    for (unsigned i = 0; IsAvi(f) && i < f->nb_streams; ++i) {
        AVStream* st = f->streams[i];
        AVCodecParameters* par = st->codecpar;
        const AVIndexEntry* first = avformat_index_get_entry(st, 0);
        if (par->codec_type != AVMEDIA_TYPE_VIDEO || par->codec_id != AV_CODEC_ID_RAWVIDEO ||
            par->codec_tag != 0 || !first || first->pos < 0)
            continue;
        uint8_t head[8 + 6];  // the chunk's tag and length, then its data
        if (ReadBytes(fd, head, sizeof head, first->pos) != ssize_t(sizeof head)) continue;
        const int64_t length = int64_t(head[4]) | int64_t(head[5]) << 8 | int64_t(head[6]) << 16 |
                               int64_t(head[7]) << 24;
        const int64_t rowBytes = (int64_t(par->width) * par->bits_per_coded_sample + 31) / 32 * 4;
        const uint8_t* data = head + 8;
        if (length != rowBytes * par->height && std::memcmp(data, "\0\0\0\1", 4) == 0 &&
            (data[4] >> 1 & 0x3f) == kVpsNal)
            par->codec_id = AV_CODEC_ID_HEVC;
    }
}

// The first video stream (not a cover picture); -1 when there is none.
int FirstVideoStream(const AVFormatContext* f) {
    for (unsigned i = 0; i < f->nb_streams; ++i) {
        const AVStream* st = f->streams[i];
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC))
            return int(i);
    }
    return -1;
}

// Whether an MP4, QuickTime or AVI header states all that FFmpeg's look at
// the first packets would find of the first video stream, so that the look
// is left out: H.264 whose parameter set (an MP4's avcC, an AVI's stream
// format) gives the picture's format, the size the header states (the look
// would take the decoder's where they differ) and the reorder delay; a
// frame count; and in an MP4 one frame duration (stts) that the average rate
// keeps to (an AVI's rate is its stream header's). The look would decode the
// first pictures for the pixel format (which the decoder then finds with its
// own first picture) and the delay, which is the stated one: it is set here.
bool HeaderSaysAll(AVFormatContext* f) {
    const int i = FirstVideoStream(f);
    const bool movie = IsMovie(f);
    if ((!movie && !IsAvi(f)) || i < 0) return false;
    const AVStream* st = f->streams[i];
    AVCodecParameters* par = st->codecpar;
    if (par->codec_id != AV_CODEC_ID_H264 || par->width <= 0 || par->height <= 0 || st->nb_frames <= 0 ||
        par->extradata_size < 8)
        return false;
    if (movie) {
        if (par->extradata[0] != 1 || !Positive(st->r_frame_rate) || !Positive(st->avg_frame_rate)) return false;
        const double keep = av_q2d(st->avg_frame_rate) / av_q2d(st->r_frame_rate);
        if (keep <= 0.9 || keep >= 1.1) return false;
    }
    H264Sps sps;
    if (!ReadH264Sps(par->extradata, size_t(par->extradata_size), &sps) || !sps.reorderStated ||
        int64_t(sps.width) != par->width || int64_t(sps.height) != par->height)
        return false;
    par->video_delay = int(sps.reorder);
    return true;
}

// The largest moov read for the composition offsets: a track of a few
// million samples.
constexpr int64_t kMaxMoovBytes = int64_t(256) << 20;

// Whether the file starts as an MP4 or QuickTime movie does: with one of
// the boxes that come first in one.
bool StartsAsMovie(const FileBytes& fd) {
    static const char* const kFirst[] = {"ftyp", "moov", "mdat", "free", "skip", "wide", "pnot"};
    uint8_t h[8];
    if (ReadBytes(fd, h, 8, 0) != 8) return false;
    for (const char* type : kFirst)
        if (std::memcmp(h + 4, type, 4) == 0) return true;
    return false;
}

// An MP4's moov, read before FFmpeg reads it: kept for the index
// (PacketsFromSampleTables), and where its edit lists only move the video
// tracks' times, FFmpeg is to apply them as a shift (EditsOnlyShift). Then
// an H.264 track's composition offsets are hidden from FFmpeg too: its
// reader would expand them sample by sample (about 3 ms for an hour of
// B-frames) only to make the presentation times, which the index makes from
// the same table itself, while the decoder is given packets tagged by
// number, and the demuxer's seeks and decode times do not use them (with a
// shift, and no offset below 0). Where the index cannot be made from the
// tables after all, the container is opened again with nothing hidden
// (OpenUnhidden).
void ReadMovieIndex(Source* s) {
    const FileBytes fd = s->input->Bytes();
    int64_t payloadAt = -1;
    if (!StartsAsMovie(fd) || !ReadMoov(fd, s->input->size, kMaxMoovBytes, &s->moov, &payloadAt)) {
        s->moov.clear();
        return;
    }
    s->shiftEdits = EditsOnlyShift(s->moov.data(), s->moov.size());
    size_t typeAt = 0;
    if (s->shiftEdits && H264OffsetsBox(s->moov.data(), s->moov.size(), &typeAt))
        s->input->hiddenAt = payloadAt + int64_t(typeAt);
}

OpenError OpenUnhidden(Source* s, const char* path);

// The format context on the input, its streams' facts found. An AVI's frame
// rate is its stream header's, so there FFmpeg's look at the first forty
// frames' times for a rate of its own is left out unless `fullLook` (it
// would also decode up to seven of them: see NeedsFullLook); an MP4 whose
// header says all (HeaderSaysAll) is not looked at. `known` skips probing
// the format again.
OpenError OpenFormat(Source* s, const char* path, const AVInputFormat* known, bool fullLook) {
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) return OpenError::NoMemory;
    raw->pb = s->input->io.get();
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    AVDictionary* options = nullptr;
    if (known == nullptr) ReadMovieIndex(s);
    if (s->shiftEdits) av_dict_set(&options, "advanced_editlist", "0", 0);
    const int r = avformat_open_input(&raw, path, known, &options);  // frees raw on failure
    av_dict_free(&options);
    if (r == AVERROR(ENOENT) || r == AVERROR(EACCES) || r == AVERROR(ENOMEM))
        return ErrorFromErrno(AVUNERROR(r), path);
    if (r < 0) return Fail(OpenError::NotMedia, 0, "not a video file", path);
    s->format.reset(raw);
    RecogniseUntaggedHevc(raw, s->input->Bytes());
    if (IsAvi(raw) && !fullLook) raw->fps_probe_size = 0;
    if (!fullLook && HeaderSaysAll(raw)) return OpenError::None;
    if (s->input->hiddenAt >= 0) return OpenUnhidden(s, path);  // the look needs FFmpeg's own times
    // The text-art reader turns any text into pictures: not a video.
    if (std::strcmp(raw->iformat->name, "tty") == 0 || avformat_find_stream_info(raw, nullptr) < 0)
        return Fail(OpenError::NotMedia, 0, "not a video file", path);
    return OpenError::None;
}

// The container opened again from its start, with no box hidden from FFmpeg
// (ReadMovieIndex): the buffer FFmpeg kept may hold the hidden bytes.
OpenError OpenUnhidden(Source* s, const char* path) {
    const AVInputFormat* known = s->format->iformat;
    s->format.reset();
    s->input->hiddenAt = -1;
    DropReadBuffer(s->input->io.get());
    if (avio_seek(s->input->io.get(), 0, SEEK_SET) < 0) return Fail(OpenError::NotMedia, 0, "not a video file", path);
    return OpenFormat(s, path, known, false);
}

// Whether the short look at an AVI may have missed that its H.264 stream
// reorders pictures. FFmpeg's decoder takes the delay that the sequence
// parameter set states from the first picture on; a stream that states none
// shows its delay only as pictures come out of order, which FFmpeg's full
// look decodes up to seven pictures to see.
bool NeedsFullLook(const AVFormatContext* f, int streamIndex) {
    const AVCodecParameters* par = f->streams[streamIndex]->codecpar;
    if (!IsAvi(f) || par->codec_id != AV_CODEC_ID_H264 || par->video_delay > 0) return false;
    uint32_t reorder = 0;
    return !H264StatedReorder(par->extradata, size_t(std::max(par->extradata_size, 0)), &reorder);
}

OpenError TakeStream(Source* s, const char* path);

// The container and its first video stream.
OpenError OpenContainer(Source* s, const char* path) {
    if (OpenError e = OpenInput(s, path); e != OpenError::None) return e;
    if (OpenError e = OpenFormat(s, path, nullptr, false); e != OpenError::None) return e;
    s->streamIndex = FirstVideoStream(s->format.get());
    if (s->streamIndex >= 0 && NeedsFullLook(s->format.get(), s->streamIndex)) {
        const AVInputFormat* known = s->format->iformat;
        s->format.reset();
        if (avio_seek(s->input->io.get(), 0, SEEK_SET) < 0)
            return Fail(OpenError::NotMedia, 0, "not a video file", path);
        if (OpenError e = OpenFormat(s, path, known, true); e != OpenError::None) return e;
    }
    return TakeStream(s, path);
}

// The first video stream of the format context, the others left out.
OpenError TakeStream(Source* s, const char* path) {
    s->streamIndex = FirstVideoStream(s->format.get());
    AVFormatContext* raw = s->format.get();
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

// What a decoder opens from: the stream's parameters (the filter's output
// for MPEG-4 Part 2), its time base, the reorder delay the decoder before it
// found (-1: none before), and its thread count (0: FFmpeg's own choice).
struct DecoderPlan {
    const AVCodecParameters* par = nullptr;
    AVRational timeBase{0, 1};
    int previousDelay = -1;
    int threads = 0;
};

DecoderPlan PlanFor(const Source* s, int threads) {
    const AVStream* st = s->format->streams[s->streamIndex];
    DecoderPlan plan;
    plan.par = s->filter ? s->filter->par_out : st->codecpar;
    plan.timeBase = st->time_base;
    plan.previousDelay = s->codec ? s->codec->has_b_frames : -1;
    plan.threads = threads;
    return plan;
}

// Why a decoder did not open, kept by the thread that opened it (which
// touches no thread-local record: a new thread's would be allocated on first
// use, and glibc ends the process where that allocation fails).
struct DecoderFailure {
    OpenError error = OpenError::None;
    int errnum = 0;
    char text[256] = {0};
};

void Note(DecoderFailure* why, OpenError error, int errnum, const char* path, const char* what,
          const char* name = nullptr) {
    why->error = error;
    why->errnum = errnum;
    if (name) std::snprintf(why->text, sizeof why->text, "%s: %s (%s)", path, what, name);
    else std::snprintf(why->text, sizeof why->text, "%s: %s", path, what);
}

// A decoder as planned; null with the reason in *why. Reads the plan's
// parameters and nothing else of the source.
ffmpeg::CodecPtr NewDecoder(const DecoderPlan& plan, DecoderFailure* why, const char* path) {
    const AVCodecParameters* par = plan.par;
    const AVCodec* dec = avcodec_find_decoder(par->codec_id);
    if (!dec) {
        Note(why, OpenError::NotMedia, 0, path, "codec not supported", avcodec_get_name(par->codec_id));
        return nullptr;
    }
    ffmpeg::CodecPtr codec(avcodec_alloc_context3(dec));
    if (!codec) {
        Note(why, OpenError::NoMemory, ENOMEM, path, "out of memory");
        return nullptr;
    }
    if (avcodec_parameters_to_context(codec.get(), par) < 0) {
        Note(why, OpenError::NotMedia, 0, path, "codec parameters not usable");
        return nullptr;
    }
    codec->pkt_timebase = plan.timeBase;
    // A decoder opened again starts with the reorder delay the one before
    // found, as a flushed decoder keeps it.
    codec->has_b_frames = std::max(codec->has_b_frames, plan.previousDelay);
    codec->thread_count = plan.threads;
    codec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
    // A picture cropped out of its coded frame at an odd place (Theora's
    // picture region, for one) is cut out exactly: by default FFmpeg keeps the
    // planes aligned and leaves up to 31 columns of the frame on the left,
    // which the conversion would then scale into the picture.
    codec->flags |= AV_CODEC_FLAG_UNALIGNED;
    if (avcodec_open2(codec.get(), dec, nullptr) < 0) {
        Note(why, OpenError::NotMedia, 0, path, "codec not supported", dec->name);
        return nullptr;
    }
    return codec;
}

// The decoder opens on a thread of its own while the index is built, as both
// take a millisecond or so for an hour of video (the decoder mostly starting
// its own threads). The thread reads a copy of the stream's parameters, which
// the demuxer may change as it reads, and hands its reason for failing to
// the opening thread. Where no thread starts, the decoder opens at once.
class DecoderOpening {
public:
    DecoderOpening() = default;
    DecoderOpening(const DecoderOpening&) = delete;
    DecoderOpening& operator=(const DecoderOpening&) = delete;
    ~DecoderOpening() {
        if (thread_.joinable()) thread_.join();
        avcodec_parameters_free(&par_);
    }

    // Starts the decoder's open for source s (or opens it, where no thread
    // starts); a failure then comes from Finish.
    OpenError Start(Source* s, const char* path) {
        const AVCodecParameters* par = s->format->streams[s->streamIndex]->codecpar;
        if (s->options.threads > 0) s->share.pinned = s->options.threads;  // the caller's count
        plan_ = PlanFor(s, ThreadsAtOpen(s->share, int64_t(par->width) * par->height));
        par_ = avcodec_parameters_alloc();
        if (!par_ || avcodec_parameters_copy(par_, plan_.par) < 0) return OpenError::NoMemory;
        plan_.par = par_;
        try {
            thread_ = std::thread([this, path] { codec_ = NewDecoder(plan_, &why_, path); });
        } catch (const std::exception&) {  // no thread: here and now
            codec_ = NewDecoder(plan_, &why_, path);
        }
        return OpenError::None;
    }

    // Waits for the decoder and gives it to s, or the reason it did not open.
    OpenError Finish(Source* s) {
        if (thread_.joinable()) thread_.join();
        if (!codec_) {
            vel::ReplaceFailure(why_.errnum, "%s", why_.text);
            return why_.error;
        }
        s->codec = std::move(codec_);
        // A decoder that runs on no threads of its own has nothing to move.
        const int caps = AV_CODEC_CAP_FRAME_THREADS | AV_CODEC_CAP_SLICE_THREADS;
        if (!(s->codec->codec->capabilities & caps)) s->share.pinned = s->share.threads;
        return OpenError::None;
    }

private:
    DecoderPlan plan_;
    AVCodecParameters* par_ = nullptr;
    std::thread thread_;
    ffmpeg::CodecPtr codec_;
    DecoderFailure why_;
};

// The palette a packet carries, kept from packet d on.
void KeepPalette(Source* s, const AVPacket* pkt, int32_t d) {
    size_t size = 0;
    const uint8_t* data = av_packet_get_side_data(pkt, AV_PKT_DATA_PALETTE, &size);
    if (data && size > 0) s->palettes.push_back(Palette{d, std::vector<uint8_t>(data, data + size)});
}

// Whether the chunk header at pos names a chunk of `size` bytes ("##dc" and
// its length, as AVI writes it).
bool ChunkAt(const FileBytes& fd, int64_t pos, int32_t size) {
    uint8_t header[8];
    if (ReadBytes(fd, header, 8, pos) != 8) return false;
    const uint32_t length = uint32_t(header[4]) | uint32_t(header[5]) << 8 |
                            uint32_t(header[6]) << 16 | uint32_t(header[7]) << 24;
    return length == uint32_t(size);
}

// Of index entries that run past the data (a file cut short, an index
// whose size field is damaged), only those whose chunks are there count. The
// entries are in file order, so the last good one is found by bisection.
// Packet i is the stream's index entry i, which gives its chunk's place.
void TrimToData(PacketTable& packets, AVStream* st, const FileBytes& fd) {
    if (packets.empty()) return;
    size_t good = packets.size();
    auto ok = [&](size_t i) {
        const AVIndexEntry* e = avformat_index_get_entry(st, int(i));
        return packets[i].size == 0 || (e && ChunkAt(fd, e->pos, packets[i].size));
    };
    if (!ok(good - 1)) {
        size_t lo = 0, hi = good - 1;  // ok(lo - 1) holds, ok(hi) does not
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            if (ok(mid)) lo = mid + 1; else hi = mid;
        }
        good = lo;
    }
    packets.resize(good);
}

// Without a usable index, FFmpeg's AVI demuxer walks on past the movi list
// and takes what it finds there for frame chunks: an idx1 whose size field is
// broken reads as one 16-byte "00dc" chunk for every two of its entries. Only
// packets inside a movi list are frames; where no movi list is found (or a
// packet's place is unknown) every packet counts, as the demuxer read them.
void KeepMoviPackets(Source* s) {
    const std::vector<std::pair<int64_t, int64_t>> lists = AviMoviLists(s->input->Bytes(), s->input->size);
    if (lists.empty()) return;
    auto inMovi = [&lists](const Packet& p) {
        if (p.pos < 0) return true;
        for (const auto& list : lists)
            if (p.pos >= list.first && p.pos < list.second) return true;
        return false;
    };
    PacketTable& packets = s->index.packets;
    std::vector<int32_t> kept(packets.size() + 1);  // kept[d]: packets kept before packet d
    size_t next = 0;
    for (size_t d = 0; d < packets.size(); ++d) {
        kept[d] = int32_t(next);
        if (inMovi(packets[d])) packets[next++] = packets[d];
    }
    kept[packets.size()] = int32_t(next);
    packets.resize(next);
    // A palette from a dropped packet takes effect from the next packet kept.
    for (Palette& p : s->palettes)
        if (p.packet >= 0 && size_t(p.packet) < kept.size()) p.packet = kept[size_t(p.packet)];
}

// The stream's index entries, which FFmpeg keeps in one array: entry i is
// Entry(st, all, i), read from the array where its ends are the first and
// last entries FFmpeg gives (all), else asked of FFmpeg one by one.
const AVIndexEntry* EntryArray(AVStream* st, int count) {
    if (count <= 0) return nullptr;
    const AVIndexEntry* first = avformat_index_get_entry(st, 0);
    return first && avformat_index_get_entry(st, count - 1) == first + (count - 1) ? first : nullptr;
}

const AVIndexEntry* Entry(AVStream* st, const AVIndexEntry* all, int i) {
    return all ? all + i : avformat_index_get_entry(st, i);
}

// The packets from the AVI demuxer's own index, without reading the file:
// when the index reaches at least half way through the frames the header
// counts (its times count the empty chunks it leaves out; a file without an
// index has only the few entries the demuxer made while probing), with decode
// times increasing. False to scan instead.
bool PacketsFromAviIndex(Source* s, int64_t fileSize) {
    AVStream* st = s->format->streams[s->streamIndex];
    const int count = avformat_index_get_entries_count(st);
    if (!IsAvi(s->format.get()) || st->nb_frames <= 0 || count <= 0) return false;
    const AVIndexEntry* last = avformat_index_get_entry(st, count - 1);
    if (!last || last->timestamp + 1 < (st->nb_frames + 1) / 2) return false;
    PacketTable packets;
    packets.reserve(static_cast<size_t>(count));  // written once, as each entry is read
    std::vector<std::pair<int32_t, int64_t>> keyData;  // the chunk's data follows its 8-byte header
    const AVIndexEntry* all = EntryArray(st, count);
    for (int64_t before = INT64_MIN; packets.size() < size_t(count);) {
        const AVIndexEntry* e = Entry(st, all, int(packets.size()));
        if (!e || e->pos < 0 || e->size < 0) return false;
        if (e->pos + e->size > fileSize) break;  // the rest of the data is not in the file
        if (e->timestamp <= before) return false;
        before = e->timestamp;
        Packet& p = packets.emplace_back();  // pos stays -1: after a seek packets are known by decode time
        p.dts = e->timestamp;
        p.duration = 1;  // a slot
        p.size = e->size;
        p.keyframe = (e->flags & AVINDEX_KEYFRAME) != 0 && e->size > 0;
        if (p.keyframe) keyData.emplace_back(int32_t(packets.size() - 1), e->pos + 8);
    }
    TrimToData(packets, st, s->input->Bytes());
    while (!keyData.empty() && size_t(keyData.back().first) >= packets.size()) keyData.pop_back();
    s->keyData.swap(keyData);
    s->keyWhole.assign(s->keyData.size(), -1);
    s->keyLeadSeen.assign(s->keyData.size(), 0);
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

// What the index keeps of a packet read.
Packet PacketOf(const AVPacket* pkt) {
    Packet p;
    p.dts = pkt->dts;
    p.pts = pkt->pts;
    p.pos = pkt->pos;
    p.duration = pkt->duration;
    p.size = pkt->size;
    p.keyframe = (pkt->flags & AV_PKT_FLAG_KEY) != 0 && pkt->size > 0 &&
                 !(pkt->flags & AV_PKT_FLAG_CORRUPT);
    p.discard = (pkt->flags & AV_PKT_FLAG_DISCARD) != 0;
    return p;
}

// Reads every packet of the video stream once, keeping no payload.
OpenError ScanPackets(Source* s) {
    AVFormatContext* f = s->format.get();
    AVPacket* pkt = s->packet.get();
    PacketTable& packets = s->index.packets;
    packets.clear();
    for (;;) {
        const int r = av_read_frame(f, pkt);
        if (r == AVERROR(ENOMEM)) return OpenError::NoMemory;
        if (r < 0) break;  // end of file, or the rest is unreadable
        if (pkt->stream_index == s->streamIndex) {
            ++s->stats.indexReads;
            KeepPalette(s, pkt, int32_t(packets.size()));
            packets.push_back(PacketOf(pkt));
        }
        av_packet_unref(pkt);
        if (packets.size() >= size_t(INT32_MAX / 2)) break;
    }
    av_packet_unref(pkt);
    return OpenError::None;
}

// How packets read back after a seek are recognised: by byte position where
// every one has its own, else by decode time where those increase. Positions
// that increase in decode order (the common file) are searched in the packets
// themselves; only others get a table sorted by position.
void IndexLookups(Source* s) {
    const PacketTable& packets = s->index.packets;
    bool dts = !packets.empty() && packets[0].dts != kNoTime;
    bool increasing = !packets.empty() && packets[0].pos >= 0;
    bool placed = increasing;  // every packet has a position
    for (size_t i = 1; i < packets.size(); ++i) {
        const Packet& p = packets[i];
        if (p.dts == kNoTime || p.dts <= packets[i - 1].dts) dts = false;
        if (p.pos < 0) placed = increasing = false;
        else if (p.pos <= packets[i - 1].pos) increasing = false;
    }
    s->dtsIncreasing = dts;
    s->posIncreasing = increasing;
    if (increasing || !placed) return;
    s->byPos.reserve(packets.size());
    for (size_t i = 0; i < packets.size(); ++i) s->byPos.emplace_back(packets[i].pos, int32_t(i));
    std::sort(s->byPos.begin(), s->byPos.end());
    for (size_t i = 1; i < s->byPos.size(); ++i)
        if (s->byPos[i].first == s->byPos[i - 1].first) {
            s->byPos.clear();
            return;
        }
}

// The end of the video track as the container states it, in the stream's
// time base: for an MP4 or QuickTime movie its edit list, else its track
// header, else its media header (Mp4TrackLength). kNoTime where it states
// none: other containers give no track length of their own (FFmpeg's stream
// duration there is the file's, sound and all), so the stream ends with its
// last video packet. An end that does not fit the time base is none.
int64_t StreamEnd(const Source* s) {
    const AVStream* st = s->format->streams[s->streamIndex];
    TrackLength length;
    if (!IsMovie(s->format.get()) || st->id < 0 || st->time_base.num <= 0 || st->time_base.den <= 0 ||
        !Mp4TrackLength(s->input->Bytes(), s->input->size, uint32_t(st->id), &length))
        return kNoTime;
    // value / scale seconds in units of num / den seconds, to the nearest unit.
    const __int128 num = __int128(length.value) * st->time_base.den;
    const __int128 den = __int128(length.scale) * st->time_base.num;
    const __int128 end = (num + den / 2) / den;
    return end > INT64_MAX / 2 ? kNoTime : int64_t(end);
}

// FFmpeg's index entries of the stream as packets: every sample's decode time
// (after the edit list), place, size and flags; the rest comes from the tables.
PacketTable IndexEntries(AVStream* st) {
    const int count = avformat_index_get_entries_count(st);
    PacketTable packets;
    packets.reserve(size_t(std::max(count, 0)));  // written once, as each entry is read
    const AVIndexEntry* all = EntryArray(st, count);
    for (int i = 0; i < count; ++i) {
        const AVIndexEntry* e = Entry(st, all, i);
        if (!e) return {};
        Packet& p = packets.emplace_back();
        p.dts = e->timestamp;
        p.pos = e->pos;
        p.size = e->size;
        p.keyframe = (e->flags & AVINDEX_KEYFRAME) != 0 && e->size > 0;
        p.discard = (e->flags & AVINDEX_DISCARD_FRAME) != 0;
    }
    return packets;
}

// Reads up to `limit` packets of the video stream from where the demuxer
// stands, keeping no payload; fewer at the end of the file or on an error.
std::vector<Packet> ReadPackets(Source* s, size_t limit) {
    AVPacket* pkt = s->packet.get();
    std::vector<Packet> read;
    while (read.size() < limit && av_read_frame(s->format.get(), pkt) >= 0) {
        if (pkt->stream_index == s->streamIndex) {
            read.push_back(PacketOf(pkt));
            ++s->stats.indexReads;
        }
        av_packet_unref(pkt);
    }
    av_packet_unref(pkt);
    return read;
}

// Whether packets read from the demuxer are those of `table` from `from` on,
// in every field the index keeps (keyframe flags come from the table). Where
// the demuxer was not shown the composition offsets, the presentation times
// come from the table too, and so does the last packet's duration, which the
// demuxer then makes reach the track's end.
bool SameAsRead(const PacketTable& table, size_t from, const std::vector<Packet>& read, bool ownTimes) {
    if (from + read.size() > table.size()) return false;
    for (size_t i = 0; i < read.size(); ++i) {
        const Packet& a = table[from + i];
        const Packet& b = read[i];
        const bool last = from + i + 1 == table.size();
        if (a.dts != b.dts || (a.pts != b.pts && !ownTimes) || a.pos != b.pos || a.size != b.size ||
            (a.duration != b.duration && !(ownTimes && last)) || a.discard != b.discard)
            return false;
    }
    return true;
}

// Packets at each end of the stream that are read from the demuxer to check
// the ones the tables give.
constexpr size_t kCheckedPackets = 48;

// The packets of an MP4 or MOV stream without reading one per sample: from
// FFmpeg's index entries and the track's own sizes (stsz) and composition
// offsets (ctts). The demuxer makes a packet's presentation time as the
// entry's decode time plus the sample's offset plus a shift of its own for
// negative offsets, and fills in durations where it gives none: the shift
// and the duration are taken from the first packet read, and the first and
// last kCheckedPackets packets, read from the demuxer (their data passed
// over), must be the ones the tables give. False, with the index untouched,
// where anything differs; the demuxer then stands anywhere.
bool PacketsFromSampleTables(Source* s) {
    AVStream* st = s->format->streams[s->streamIndex];
    PacketTable packets = IndexEntries(st);
    std::vector<uint8_t> moov;
    moov.swap(s->moov);  // read before FFmpeg's open, else here
    if (packets.empty() || st->id < 0 ||
        (moov.empty() && !ReadMoov(s->input->Bytes(), s->input->size, kMaxMoovBytes, &moov)))
        return false;
    const TrackTables tables = ParseTrackTables(moov.data(), moov.size(), uint32_t(st->id), packets.size());
    if (!tables.found) return false;
    const std::vector<Packet> head = ReadPackets(s, kCheckedPackets);
    if (head.empty()) return false;
    // Offsets hidden from the demuxer (ReadMovieIndex) are not negative, so it
    // would shift none of them.
    const bool ownTimes = s->input->hiddenAt >= 0;
    int64_t shift = 0, duration = 0;
    if (tables.hasOffsets && !tables.offsets.empty()) {
        if (!ownTimes && (head[0].pts == AV_NOPTS_VALUE || head[0].dts == AV_NOPTS_VALUE ||
                          __builtin_sub_overflow(head[0].pts, head[0].dts, &shift) ||
                          __builtin_sub_overflow(shift, int64_t(tables.offsets[0]), &shift)))
            return false;
        duration = head[0].duration;
    }
    if (ownTimes && !tables.hasOffsets) return false;
    if (!ApplyTables(packets, tables, shift, duration, st->duration) || !SameAsRead(packets, 0, head, ownTimes))
        return false;
    const size_t n = packets.size();
    const size_t tailFrom = n > kCheckedPackets ? n - kCheckedPackets : 0;
    if (tailFrom > head.size()) {
        if (av_seek_frame(s->format.get(), s->streamIndex, packets[tailFrom].dts,
                          AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY) < 0)
            return false;
        const std::vector<Packet> tail = ReadPackets(s, n);
        if (tail.empty()) return false;
        size_t at = tailFrom + 1;  // where the seek landed: the packet at tail[0]'s place
        while (at-- > 0 && packets[at].pos != tail[0].pos) {}
        if (at > tailFrom || at + tail.size() != n || !SameAsRead(packets, at, tail, ownTimes)) return false;
    }
    s->index.packets.swap(packets);
    return true;
}

// MP4 and QuickTime files index every sample in their sample tables, and the
// demuxer makes each packet's times and flags from those alone: the index is
// made from the tables (PacketsFromSampleTables), else from a pass over the
// packets that passes over the sample data without reading it (what the
// demuxer reads while skipping is not the file: nothing that comes from the
// data, only the tables, is kept). It holds when the packets that come are
// the samples the tables list; otherwise (fragments, samples the demuxer
// joins) the scan is done again, reading.
bool SamplesFromTables(Source* s) {
    const AVStream* st = s->format->streams[s->streamIndex];
    if (!IsMovie(s->format.get()) || st->nb_frames <= 0 ||
        avformat_index_get_entries_count(st) != st->nb_frames)
        return false;
    // The stream's parser (made while the stream's facts were found) would
    // look into data that is not read: the pass takes the demuxer's packets
    // unparsed. FFmpeg's filling-in of times stays on: for a stream with
    // B-frames it is what ends the last frame where the edit list says.
    // A seek to the first sample drops the parser (FFmpeg makes it again once
    // the flag is off) and the packets read while the facts were found; the
    // first of those carries the palette the demuxer hands out once.
    FirstPalette(s);
    AVFormatContext* f = s->format.get();
    const int flags = f->flags;
    f->flags |= AVFMT_FLAG_NOPARSE;
    const AVIndexEntry* first = avformat_index_get_entry(const_cast<AVStream*>(st), 0);
    auto toFirst = [&] {
        return first && avformat_seek_file(f, s->streamIndex, INT64_MIN, first->timestamp,
                                           first->timestamp, 0) >= 0;
    };
    if (!toFirst()) {
        f->flags = flags;
        Rewind(s);
        return false;
    }
    // Direct: the demuxer's reads come to us whole instead of being copied
    // through FFmpeg's buffer, so passing over the data costs nothing.
    s->input->skip = true;
    s->input->io->direct = 1;
    bool whole = PacketsFromSampleTables(s);
    // A pass needs the demuxer's own times: with offsets hidden, the caller
    // opens the container again first.
    if (!whole && s->input->hiddenAt < 0 && toFirst()) {
        const OpenError e = ScanPackets(s);
        PacketTable& packets = s->index.packets;
        whole = e == OpenError::None && int64_t(packets.size()) == st->nb_frames;
        for (size_t i = 0; whole && i < packets.size(); ++i) {
            const AVIndexEntry* entry = avformat_index_get_entry(const_cast<AVStream*>(st), int(i));
            whole = entry && entry->timestamp == packets[i].dts && entry->size == packets[i].size;
            // Parsers set keyframe flags from the data, which was not read: the
            // table's own flags count.
            if (whole) packets[i].keyframe = (entry->flags & AVINDEX_KEYFRAME) && packets[i].size > 0;
        }
    }
    s->input->io->direct = 0;
    s->input->skip = false;
    f->flags = flags;
    DropReadBuffer(s->input->io.get());
    if (!whole) Rewind(s);  // the palettes stay: the demuxer hands them out once
    return whole;
}

// The packets of the video stream, from the container's index or a pass.
OpenError CollectPackets(Source* s, const char* path, int64_t fileSize) {
    OpenError e = OpenError::None;
    if (PacketsFromAviIndex(s, fileSize)) {
        FirstPalette(s);
    } else if (!SamplesFromTables(s)) {
        bool whole = false;
        if (s->input->hiddenAt >= 0) {  // the tables did not do: FFmpeg's own times after all
            e = OpenUnhidden(s, path);
            if (e == OpenError::None) e = TakeStream(s, path);
            whole = e == OpenError::None && SamplesFromTables(s);
        }
        if (e == OpenError::None && !whole) e = ScanPackets(s);
        if (e == OpenError::None && !whole && IsAvi(s->format.get())) KeepMoviPackets(s);
    }
    std::vector<uint8_t>().swap(s->moov);  // the index has what it needs of it
    return e;
}

// Whether the stream's pictures are reordered: the delay the container or
// FFmpeg's look states, else the decoder's (known once it is open).
bool StatesReorder(const Source* s) { return s->format->streams[s->streamIndex]->codecpar->video_delay > 0; }

bool Reorders(const Source* s) { return StatesReorder(s) || s->codec->has_b_frames > 0; }

// The frames from the packets, for a stream whose pictures are reordered or not.
void IndexFrames(Source* s, bool reorders) {
    IndexFacts facts;
    facts.slots = IsAvi(s->format.get());
    facts.reorders = reorders;
    facts.end = StreamEnd(s);
    BuildIndex(s->index, facts);
    IndexLookups(s);
}

// Frames per second over the stream's length: the frames that show at their
// times, over the time from the first to the stream's end; 0/0 where that is
// not known or not positive.
AVRational AverageRate(const Source* s) {
    const FrameIndex& x = s->index;
    const AVRational tb = s->format->streams[s->streamIndex]->time_base;
    AVRational r{0, 0};
    if (x.timeline.empty() || x.end == kNoTime || !Positive(tb)) return r;
    int64_t length, units;
    if (__builtin_sub_overflow(x.end, x.entries[size_t(x.timeline.front())].pts, &length) || length <= 0 ||
        __builtin_mul_overflow(length, int64_t(tb.num), &units))
        return r;
    av_reduce(&r.num, &r.den, int64_t(x.timeline.size()) * tb.den, units, INT32_MAX);
    return Positive(r) ? r : AVRational{0, 0};
}

// Whether the frames keep to `rate`: the typical frame (the median of the
// durations of the frames that show, the last aside; of at most kRateSamples
// of them, spread evenly) lasts 1 / rate seconds, within one unit of the time
// base (a rate of 24000/1001 in milliseconds gives frames of 41 and 42).
constexpr size_t kRateSamples = 4096;

bool FramesKeepTo(const Source* s, AVRational rate) {
    const FrameIndex& x = s->index;
    const AVRational tb = s->format->streams[s->streamIndex]->time_base;
    if (x.timeline.size() < 2 || !Positive(tb)) return true;
    const size_t gaps = x.timeline.size() - 1;
    const size_t count = std::min(gaps, kRateSamples);
    std::vector<int64_t> durations(count);
    for (size_t i = 0; i < count; ++i) {
        const size_t k = i * gaps / count;
        int64_t d;  // a gap beyond 64 bits (a damaged file's times) counts as the longest
        if (__builtin_sub_overflow(x.entries[size_t(x.timeline[k + 1])].pts,
                                   x.entries[size_t(x.timeline[k])].pts, &d))
            d = INT64_MAX;
        durations[i] = d;
    }
    auto middle = durations.begin() + ptrdiff_t(count / 2);
    std::nth_element(durations.begin(), middle, durations.end());
    const double frame = double(tb.den) * rate.den / (double(tb.num) * rate.num);
    return std::fabs(double(*middle) - frame) <= 1.0 + 1e-9 * frame;
}

// The rate the file states, as an exact fraction: an AVI's stream header
// (rate / scale); elsewhere the rate FFmpeg reads from the container (its
// frame rate field, an MP4's constant sample duration, Matroska's default
// duration, else the rate its timestamps keep: av_guess_frame_rate) where the
// frames keep to it. A stream whose frames keep to no one rate (variable
// rate) has its average; one with neither, 25 frames a second.
AVRational StatedRate(Source* s, AVRational average) {
    AVFormatContext* f = s->format.get();
    AVStream* st = f->streams[s->streamIndex];
    if (IsAvi(f) && Positive(st->time_base)) return AVRational{st->time_base.den, st->time_base.num};
    const AVRational guess = av_guess_frame_rate(f, st, nullptr);
    if (Positive(guess) && (FramesKeepTo(s, guess) || !Positive(average))) return guess;
    if (Positive(average)) return average;
    return AVRational{25, 1};
}

void FillInfo(Source* s) {
    AVFormatContext* f = s->format.get();
    AVStream* st = f->streams[s->streamIndex];
    StreamInfo& info = s->info;
    info.width = st->codecpar->width;
    info.height = st->codecpar->height;
    info.timeBaseNum = st->time_base.num;
    info.timeBaseDen = st->time_base.den;
    const AVRational average = AverageRate(s);
    const AVRational rate = StatedRate(s, average);
    info.rateNum = rate.num;
    info.rateDen = rate.den;
    info.averageRateNum = average.num;
    info.averageRateDen = average.den;
    const BulkTable<FrameEntry>& entries = s->index.entries;
    info.frameCount = int32_t(entries.size());
    if (!entries.empty()) {
        info.startPts = entries.front().pts;
        info.endPts = s->index.end;
    }
    info.codecTag = st->codecpar->codec_tag;
    info.codecName = s->codec->codec ? s->codec->codec->name : "";
    info.containerName = f->iformat->name;
}

// The bytes of one decoded picture: by the decoder's pixel format where it
// knows it; for H.264 whose header alone was read (the decoder finds the
// format with its first picture), by the parameter set's chroma format and
// bit depth; else as 4:4:4 at 8 bits.
int64_t PictureBytes(const Source* s) {
    const int64_t pixels = int64_t(s->info.width) * s->info.height;
    const AVPixelFormat format = s->codec->pix_fmt;
    if (format != AV_PIX_FMT_NONE) {
        const int bytes = av_image_get_buffer_size(format, s->info.width, s->info.height, 1);
        return bytes > 0 ? bytes : pixels * 4;
    }
    const AVCodecParameters* par = s->format->streams[s->streamIndex]->codecpar;
    H264Sps sps;
    if (par->codec_id != AV_CODEC_ID_H264 ||
        !ReadH264Sps(par->extradata, size_t(std::max(par->extradata_size, 0)), &sps))
        return pixels * 3;
    constexpr int64_t kQuarters[] = {4, 6, 8, 12};  // luma and chroma, in quarters of the luma plane
    return pixels * kQuarters[sps.chromaFormat] * (sps.bitDepth > 8 ? 2 : 1) / 4;
}

// The backward cache and the converter, sized by the decoder's picture.
OpenError MakeCache(Source* s) {
    const int64_t pictureBytes = PictureBytes(s);
    int64_t count = std::min<int64_t>(kCacheFrames, kCacheBytes / std::max<int64_t>(pictureBytes, 1));
    s->cache.resize(size_t(std::max<int64_t>(count, 2)));
    for (CachedFrame& c : s->cache) {
        c.frame.reset(av_frame_alloc());
        if (!c.frame) return OpenError::NoMemory;
    }
    s->last.frame.reset(av_frame_alloc());
    if (!s->last.frame) return OpenError::NoMemory;
    // Bands only help a decoder without frame threads of its own (MJPEG, ...),
    // and only while no other reader shares the cores.
    const bool banded = CoresIdle(s->share, s->codec->active_thread_type & FF_THREAD_FRAME);
    s->converter.reset(new (std::nothrow) Converter(s->info.width, s->info.height, banded));
    if (!s->converter || !s->converter->ok()) return OpenError::NoMemory;
    return OpenError::None;
}


// A file cut short (a copy or download stopped midway) opens with the frames
// that are there; the reason names where they stop. Only where the file's own
// top level says it is longer than it is and, where the container counts its
// frames (AVI's header, MP4's sample table), more than the index found.
void NoteTruncation(const Source* s, const char* path) {
    const FileInput& in = *s->input;
    const FileExtent extent = ReadFileExtent(in.Bytes(), in.size);
    if (!CutShort(extent, in.size)) return;
    const int64_t stated = s->format->streams[s->streamIndex]->nb_frames;
    const int32_t count = s->info.frameCount;
    if (stated > 0 && stated <= count) return;  // all frames there: only a trailer is cut
    vel::SetFailure(0, "%s is truncated: frames from %d on are missing", path, count);
}

// Why a file cut short does not open: its index is gone, or too little is left.
void ExplainUnopened(const Source* s, const char* path) {
    if (!s->input) return;
    const FileInput& in = *s->input;
    const FileExtent extent = ReadFileExtent(in.Bytes(), in.size);
    if (!CutShort(extent, in.size)) return;
    if (extent.mp4 && !extent.mp4Index)
        vel::ReplaceFailure(0, "%s is truncated: it stops before the index of its frames", path);
    else
        vel::ReplaceFailure(0, "%s is truncated: it stops at byte %lld of %lld", path,
                            static_cast<long long>(in.size), static_cast<long long>(extent.declared));
}

// Releases a byte reader that no source took.
void DropReader(ByteReader& bytes) {
    if (bytes.release) bytes.release(bytes.opaque);
    bytes = ByteReader{};
}

Source* OpenSource(const char* path, OpenOptions& options, OpenError& err) {
    struct stat sb{};
    if (options.bytes.readAt) {
        sb.st_size = options.bytes.size;
    } else if (stat(path, &sb) != 0) {
        err = ErrorFromErrno(errno, path);
        return nullptr;
    } else if (!S_ISREG(sb.st_mode)) {  // directories, devices, pipes
        err = Fail(OpenError::NotMedia, S_ISDIR(sb.st_mode) ? EISDIR : 0, "not a video file", path);
        return nullptr;
    }
    std::unique_ptr<Source> s(new (std::nothrow) Source);
    if (!s) {
        err = OpenError::NoMemory;
        return nullptr;
    }
    s->options = options;
    options.bytes.release = nullptr;  // the source's now
    s->packet.reset(av_packet_alloc());
    s->frame.reset(av_frame_alloc());
    if (!s->packet || !s->frame) err = OpenError::NoMemory;
    if (err == OpenError::None) err = OpenContainer(s.get(), path);
    if (err == OpenError::None) err = OpenFilter(s.get());
    DecoderOpening decoder;
    bool started = false;
    if (err == OpenError::None) {
        err = decoder.Start(s.get(), path);
        started = err == OpenError::None;
    }
    if (err == OpenError::None) err = CollectPackets(s.get(), path, int64_t(sb.st_size));
    // The index is built while the decoder's open goes on. Where the stream
    // states its delay, the index needs nothing of the decoder; where it
    // states none, the decoder is taken not to reorder either, and in the
    // rare stream whose decoder finds a delay the index is built again from
    // the packets' own discard flags (BuildIndex adds its own).
    const bool indexed = err == OpenError::None && started;
    const bool guessed = indexed && !StatesReorder(s.get());
    std::vector<int32_t> discarded;  // packets the container discards, for a second build
    if (guessed) {
        const PacketTable& packets = s->index.packets;
        for (size_t i = 0; i < packets.size(); ++i)
            if (packets[i].discard) discarded.push_back(int32_t(i));
    }
    if (indexed) IndexFrames(s.get(), !guessed);
    if (started) {  // the decoder's reason comes first, as its open came first
        const OpenError e = decoder.Finish(s.get());
        if (e != OpenError::None) err = e;
    }
    if (err == OpenError::None) {
        if (guessed && Reorders(s.get())) {
            PacketTable& packets = s->index.packets;
            for (Packet& p : packets) p.discard = false;
            for (const int32_t d : discarded) packets[size_t(d)].discard = true;
            s->byPos.clear();
            IndexFrames(s.get(), true);
        } else if (!indexed) {
            IndexFrames(s.get(), Reorders(s.get()));
        }
        FillInfo(s.get());
        err = MakeCache(s.get());
    }
    if (err == OpenError::None) NoteTruncation(s.get(), path);
    if (err == OpenError::NotMedia) ExplainUnopened(s.get(), path);
    if (err == OpenError::NoMemory) vel::SetFailure(ENOMEM, "%s: out of memory", path);
    return err == OpenError::None ? s.release() : nullptr;
}

// A new decoder takes the stream's first packet and gives up its picture, so
// that it knows what the decoder before it learned there; a flush keeps that.
void LearnFromFirstPacket(AVCodecContext* codec, const AVPacket* first) {
    ffmpeg::FramePtr picture(av_frame_alloc());
    if (!picture) return;
    if (avcodec_send_packet(codec, first) >= 0 && avcodec_send_packet(codec, nullptr) >= 0) {
        while (avcodec_receive_frame(codec, picture.get()) >= 0) av_frame_unref(picture.get());
    }
    avcodec_flush_buffers(codec);
}

}  // namespace

bool ReopenDecoder(Source* s, int threads) {
    // A reopen that fails (out of memory) says nothing about the frame asked:
    // the old decoder goes on, and the failure record stays as it was.
    DecoderFailure why;
    ffmpeg::CodecPtr codec = NewDecoder(PlanFor(s, threads), &why, s->format->url);
    if (!codec) return false;
    if (s->firstPacket) LearnFromFirstPacket(codec.get(), s->firstPacket.get());
    s->codec = std::move(codec);
    s->converter->SetCoresIdle(CoresIdle(s->share, s->codec->active_thread_type & FF_THREAD_FRAME));
    return true;
}

// The index's tables grow as the packets come: a failed allocation there
// throws, and ends here as any other (what was made so far is released).
Source* OpenWith(const char* path, OpenOptions options, OpenError* error) {
    OpenError dummy;
    OpenError& err = error ? *error : dummy;
    err = OpenError::None;
    ffmpeg::SetUpOnce();
    if (!path) {
        DropReader(options.bytes);
        err = OpenError::NotFound;
        return nullptr;
    }
    Source* s = nullptr;
    try {
        s = OpenSource(path, options, err);
    } catch (const std::bad_alloc&) {
        err = OpenError::NoMemory;
        vel::SetFailure(ENOMEM, "%s: out of memory", path);
    }
    DropReader(options.bytes);  // where no source took it
    return s;
}

namespace {
thread_local OpenOptions* tNextOpen = nullptr;
}  // namespace

NextOpen::NextOpen(const OpenOptions& options) {
    delete tNextOpen;
    tNextOpen = new (std::nothrow) OpenOptions(options);
    if (!tNextOpen && options.bytes.release) options.bytes.release(options.bytes.opaque);
}

NextOpen::~NextOpen() {
    if (tNextOpen) DropReader(tNextOpen->bytes);
    delete tNextOpen;
    tNextOpen = nullptr;
}

Source* Open(const char* path, OpenError* error) {
    OpenOptions options;
    if (tNextOpen) {
        options = *tNextOpen;
        tNextOpen->bytes = ByteReader{};  // taken
        delete tNextOpen;
        tNextOpen = nullptr;
    }
    return OpenWith(path, options, error);
}

int32_t DisplayRotation(const Source* source) {
    const AVStream* st = source->format->streams[source->streamIndex];
    const uint8_t* matrix = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
    if (!matrix) return 0;
    // The angle as FFmpeg reads the matrix (ffprobe's "rotation"), in whole
    // quarter turns: what FFmpeg's own players and filters turn by.
    const double ccw = av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix));
    if (std::isnan(ccw)) return 0;
    const long quarter = std::lround(ccw / 90.0);
    return int32_t(((quarter % 4) + 4) % 4 * 90);
}

}  // namespace media
