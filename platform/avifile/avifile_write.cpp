// Writing half of the AVI service: new AVI files through FFmpeg's AVI muxer.
//
// A file (AVIFileOpenA) holds the muxer and is finished, header, index and
// frame count written, when its last reference goes: its own and one held by
// each of its streams. A file stream (AVIFileCreateStreamA) takes samples
// already in its format. A compressed stream (AVIMakeCompressedStream) takes
// 24-bit DIB frames, converts them with libswscale and encodes them into its
// file stream, on which it holds a reference until its encoder is flushed.
//
// A sample's position is its timestamp in units of dwScale / dwRate seconds.
// Positions skipped over, as after a failed write, are written as empty
// chunks, dropped frames, so that later frames keep their positions.
//
// An existing file is not touched until the new one has something in it: the
// file is written under a temporary name beside it and renamed over it when
// its first frame is on the disk. A file that ends without a frame does not
// replace an old one: the old file stays as it was (where there was none, the
// finished file of no frames is put in place). From then on it is written in
// place, so a process killed in the middle leaves the frames written so far, readable without the index. A
// file that fails before that (no compressor, a refused size, a full disk) is
// removed and the old one stays. Why a call failed goes to vel::SetFailure.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "core/failure.h"
#include "core/replace_file.h"
#include "platform/avifile/avifile_internal.h"
#include "platform/avifile/avifile_write_codecs.h"
#include "platform/dib.h"
#include "platform/media/ffmpeg_global.h"
#include "platform/media/ffmpeg_ptr.h"

using avifile_write::Compressor;
using avifile_write::QualityScale;

namespace {

using CodecContextPtr = ffmpeg::CodecPtr;
using ffmpeg::FramePtr;
using ffmpeg::PacketPtr;
using ffmpeg::SwsPtr;

std::atomic<bool> g_failNextWrite{false};  // set by a test on any thread

// The muxer refuses runs of skipped frames longer than this; so do we, before
// writing any of them.
constexpr int64_t kMaxSkippedFrames = 60000;

// The muxer's small writes gather in this buffer; frames go to the file
// straight from the packet, without a copy into it.
constexpr int kOutputBufferSize = 64 * 1024;

HRESULT OutOfMemory() {
    vel::SetFailure(ENOMEM, "out of memory");
    return AVIERR_MEMORY;
}

}  // namespace

struct AVIFileObject {
    uint32_t refs = 1;
    vel::FileReplacement disk;  // the descriptor the muxer writes, under a temporary name at first
    ffmpeg::IOPtr io;           // writes through disk.fd
    ffmpeg::OutputPtr output;   // the muxer, writing through io
    bool headerWritten = false;
    bool frameWritten = false;  // a sample, not only dropped frames, went to the muxer
    bool broken = false;        // no header, or the file could not be put in place: nothing more goes out
    int writeError = 0;         // errno of the first failed write

    AVIFileObject() = default;
    AVIFileObject(const AVIFileObject&) = delete;
    AVIFileObject& operator=(const AVIFileObject&) = delete;
    ~AVIFileObject() {
        output.reset();
        io.reset();
        vel::CloseReplacement(&disk);  // removes a temporary file never put in place
    }
};

namespace {

int WriteOut(void* opaque, uint8_t* data, int size) {
    auto* file = static_cast<AVIFileObject*>(opaque);
    if (!vel::WriteAll(file->disk.fd, data, size_t(size))) {
        const int error = errno;
        if (file->writeError == 0) file->writeError = error;
        vel::SetFailure(error, "cannot write %s: %s", file->disk.target.c_str(), std::strerror(error));
        return AVERROR(error);
    }
    return size;
}

int64_t SeekOut(void* opaque, int64_t offset, int whence) {
    const int fd = static_cast<AVIFileObject*>(opaque)->disk.fd;
    if (whence == AVSEEK_SIZE) {
        struct stat st;
        return fstat(fd, &st) == 0 ? int64_t(st.st_size) : AVERROR(errno);
    }
    const off_t at = lseek(fd, off_t(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : int64_t(at);
}

// The file has something to show: what the muxer holds goes to the disk and
// the file takes the old one's place. No-op once it is there.
HRESULT PutInPlace(AVIFileObject* file) {
    if (file->disk.temp.empty()) return AVIERR_OK;
    avio_flush(file->io.get());
    if (file->io->error < 0 || !vel::CommitReplacement(&file->disk)) {
        if (file->writeError == 0)
            file->writeError = file->io->error < 0 ? AVUNERROR(file->io->error) : errno;
        file->broken = true;
        return AVIERR_FILEWRITE;
    }
    return AVIERR_OK;
}

// Writes the header once every stream has its format; no-op when written.
HRESULT EnsureHeader(AVIFileObject* file) {
    if (file->headerWritten) return AVIERR_OK;
    if (file->broken) return AVIERR_FILEWRITE;
    AVFormatContext* out = file->output.get();
    if (out->nb_streams == 0) return AVIERR_NODATA;
    for (unsigned i = 0; i < out->nb_streams; ++i)
        if (out->streams[i]->codecpar->codec_id == AV_CODEC_ID_NONE) return AVIERR_BADFORMAT;
    AVDictionary* options = nullptr;
    // BI_RGB rows go out bottom-up, with a positive biHeight, as DIBs are.
    av_dict_set(&options, "flipped_raw_rgb", "1", 0);
    const int ret = avformat_write_header(out, &options);
    av_dict_free(&options);
    if (ret < 0) {
        vel::SetFailure(0, "cannot write the AVI header of %s", file->disk.target.c_str());
        file->broken = true;
        return AVIERR_FILEWRITE;
    }
    file->headerWritten = true;
    return AVIERR_OK;
}

// True when something is at the name: a file the new one would replace.
bool SomethingAt(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// The last reference is gone: finish the file (index, header, frame count)
// and release everything. A file whose streams never got a format has
// nothing to finish, and one that got no frame has nothing to put in an old
// file's place: it is removed and the old file stays. A finish that fails is
// recorded; frames already in place stay readable.
void FinishFile(AVIFileObject* file) {
    if (!file->frameWritten && !file->disk.temp.empty() && SomethingAt(file->disk.target)) {
        delete file;
        return;
    }
    if (!file->headerWritten && !file->broken) EnsureHeader(file);
    if (file->headerWritten) {
        const bool wasInPlace = file->disk.temp.empty();
        const bool finished = !file->broken && av_write_trailer(file->output.get()) >= 0 &&
                              PutInPlace(file) == AVIERR_OK;
        if (!finished) {
            const int error = file->writeError != 0 ? file->writeError : EIO;
            vel::ReplaceFailure(error, "cannot finish %s: %s; %s", file->disk.target.c_str(),
                                std::strerror(error),
                                wasInPlace ? "the frames written before stay readable"
                                           : "the old file is left as it was");
        }
    }
    delete file;
}

uint32_t FileUnref(AVIFileObject* file) {
    if (file == nullptr || file->refs == 0) return 0;
    if (--file->refs > 0) return file->refs;
    FinishFile(file);
    return 0;
}

// What every stream of this half offers to AVIStreamSetFormat and AVIStreamWrite.
struct WriteTarget : AVIStreamObject {
    virtual HRESULT SetFormat(LONG position, const void* format, LONG size) = 0;
    virtual HRESULT Write(LONG start, LONG samples, const void* buffer, LONG bytes,
                          DWORD flags) = 0;
};

// A 24-bit BI_RGB header as the writer passes it: the frame geometry, or
// AVIERR_BADFORMAT for anything else or a size the muxer could not hold.
HRESULT CheckDib24(const void* format, LONG size, BITMAPINFOHEADER* header) {
    if (format == nullptr || size < LONG(sizeof(BITMAPINFOHEADER))) return AVIERR_BADFORMAT;
    std::memcpy(header, format, sizeof *header);
    if (header->biSize < sizeof(BITMAPINFOHEADER) || header->biCompression != BI_RGB ||
        header->biBitCount != 24 || header->biWidth <= 0 || header->biHeight == 0 ||
        header->biHeight == INT32_MIN)
        return AVIERR_BADFORMAT;
    const int64_t rows = header->biHeight < 0 ? -int64_t(header->biHeight) : header->biHeight;
    if (av_image_check_size(unsigned(header->biWidth), unsigned(rows), 0, nullptr) < 0 ||
        DibStride(header->biWidth, 24) * rows > INT32_MAX) {
        vel::SetFailure(0, "frames of %d x %d are too large to write", int(header->biWidth),
                        int(header->biHeight));
        return AVIERR_BADFORMAT;
    }
    return AVIERR_OK;
}

struct FileStream final : WriteTarget {
    AVIFileObject* file;
    AVStream* stream;
    AVISTREAMINFOA info;
    int64_t next = 0;  // position after the last sample written, dropped ones included

    FileStream(AVIFileObject* f, AVStream* s, const AVISTREAMINFOA& i)
        : file(f), stream(s), info(i) {
        ++file->refs;
    }
    ~FileStream() override { FileUnref(file); }

    bool HasFormat() const { return stream->codecpar->codec_id != AV_CODEC_ID_NONE; }
    AVRational PositionUnit() const { return AVRational{int(info.dwScale), int(info.dwRate)}; }

    // Compressed samples in the codec a compressed stream set up.
    HRESULT SetFromEncoder(const AVCodecContext* encoder, FOURCC tag) {
        if (file->headerWritten) return AVIERR_UNSUPPORTED;
        if (avcodec_parameters_from_context(stream->codecpar, encoder) < 0) return OutOfMemory();
        stream->codecpar->codec_tag = tag;
        return AVIERR_OK;
    }

    // BI_RGB 24-bit rows, or compressed samples named by a tag FFmpeg knows.
    HRESULT SetFormat(LONG position, const void* format, LONG size) override {
        if (position != 0 || file->headerWritten) return AVIERR_UNSUPPORTED;
        if (format == nullptr || size < LONG(sizeof(BITMAPINFOHEADER))) return AVIERR_BADFORMAT;
        BITMAPINFOHEADER header;
        std::memcpy(&header, format, sizeof header);
        AVCodecParameters* par = stream->codecpar;
        if (header.biCompression == BI_RGB) {
            // Only positive heights: the muxer stores raw RGB bottom-up.
            if (CheckDib24(format, size, &header) != AVIERR_OK || header.biHeight < 0)
                return AVIERR_BADFORMAT;
            par->codec_id = AV_CODEC_ID_RAWVIDEO;
            par->format = AV_PIX_FMT_BGR24;
            par->bits_per_coded_sample = 24;
            par->codec_tag = 0;
        } else {
            const AVCodecTag* const tags[] = {avformat_get_riff_video_tags(), nullptr};
            const AVCodecID id = av_codec_get_id(tags, header.biCompression);
            if (id == AV_CODEC_ID_NONE || header.biWidth <= 0 || header.biHeight <= 0)
                return AVIERR_BADFORMAT;
            par->codec_id = id;
            par->codec_tag = header.biCompression;
            par->bits_per_coded_sample = header.biBitCount;
            const int extra = int(size - LONG(sizeof header));
            av_freep(&par->extradata);
            par->extradata_size = 0;
            if (extra > 0) {
                par->extradata = static_cast<uint8_t*>(
                    av_mallocz(size_t(extra) + AV_INPUT_BUFFER_PADDING_SIZE));
                if (par->extradata == nullptr) return OutOfMemory();
                std::memcpy(par->extradata, static_cast<const uint8_t*>(format) + sizeof header,
                            size_t(extra));
                par->extradata_size = extra;
            }
        }
        par->codec_type = AVMEDIA_TYPE_VIDEO;
        par->width = header.biWidth;
        par->height = header.biHeight;
        return AVIERR_OK;
    }

    // One sample at `position` (timestamps in position units); the positions
    // between the last sample and this one become dropped frames.
    HRESULT WritePacket(AVPacket* packet, int64_t position) {
        if (file->broken) return AVIERR_FILEWRITE;
        if (position < next) return AVIERR_BADPARAM;
        if (position - next > kMaxSkippedFrames) return AVIERR_BADPARAM;
        const HRESULT header = EnsureHeader(file);
        if (header != AVIERR_OK) return header;
        AVFormatContext* out = file->output.get();
        const AVRational unit = PositionUnit();
        while (next < position) {
            PacketPtr empty(av_packet_alloc());
            if (!empty) return OutOfMemory();
            empty->stream_index = stream->index;
            empty->pts = empty->dts = av_rescale_q(next, unit, stream->time_base);
            empty->duration = av_rescale_q(1, unit, stream->time_base);
            if (av_write_frame(out, empty.get()) < 0) return AVIERR_FILEWRITE;
            ++next;
        }
        packet->stream_index = stream->index;
        packet->pts = packet->dts = av_rescale_q(position, unit, stream->time_base);
        packet->duration = av_rescale_q(1, unit, stream->time_base);
        if (av_write_frame(out, packet) < 0) return AVIERR_FILEWRITE;
        file->frameWritten = true;
        next = position + 1;
        return PutInPlace(file);
    }

    HRESULT Write(LONG start, LONG samples, const void* buffer, LONG bytes,
                  DWORD flags) override {
        if (!HasFormat()) return AVIERR_BADFORMAT;
        if (start < 0 || samples != 1 || buffer == nullptr || bytes <= 0) return AVIERR_BADPARAM;
        PacketPtr packet(av_packet_alloc());
        if (!packet) return OutOfMemory();
        // The muxer copies the bytes out before returning; no copy is made here.
        packet->data = static_cast<uint8_t*>(const_cast<void*>(buffer));
        packet->size = bytes;
        if (flags & AVIIF_KEYFRAME) packet->flags |= AV_PKT_FLAG_KEY;
        return WritePacket(packet.get(), start);
    }
};

// Maps dwQuality (0 to 10000) onto the encoder's own scale; values above
// 10000 (such as the platform's "default quality", all bits set) leave the
// encoder's default.
void ApplyQuality(AVCodecContext* encoder, QualityScale scale, DWORD quality) {
    if (quality > 10000) return;
    switch (scale) {
    case QualityScale::None:
        break;
    case QualityScale::QScale: {
        const int q = 31 - int((int64_t(quality) * 30 + 5000) / 10000);
        encoder->flags |= AV_CODEC_FLAG_QSCALE;
        encoder->global_quality = FF_QP2LAMBDA * q;
        break;
    }
    case QualityScale::Crf:
        av_opt_set_double(encoder->priv_data, "crf", 51.0 * (10000 - quality) / 10000.0, 0);
        break;
    }
}

// The encoder's input format: the row's choice when the encoder takes it,
// else the encoder's best match for 24-bit BGR.
AVPixelFormat EncoderPixelFormat(const AVCodec* codec, AVPixelFormat wanted) {
    const AVPixelFormat* list = codec->pix_fmts;
    if (list == nullptr) return wanted != AV_PIX_FMT_NONE ? wanted : AV_PIX_FMT_BGR24;
    for (const AVPixelFormat* p = list; *p != AV_PIX_FMT_NONE; ++p)
        if (*p == wanted) return wanted;
    return avcodec_find_best_pix_fmt_of_list(list, AV_PIX_FMT_BGR24, 0, nullptr);
}

struct CompressedStream final : WriteTarget {
    FileStream* target;       // a reference held until the encoder is flushed
    const Compressor* row;
    const AVCodec* codec;     // null: frames are stored as they come
    FOURCC code;              // the code asked for, written into the file
    DWORD keyFrameEvery;
    DWORD quality;

    bool formatSet = false;
    int width = 0;
    int height = 0;            // rows; the input is bottom-up when biHeight > 0
    bool bottomUp = true;
    int64_t frameBytes = 0;    // one input frame, 4-byte padded rows
    int64_t next = 0;          // position after the last write, failed ones included

    CodecContextPtr encoder;
    SwsPtr scaler;
    PacketPtr packet;
    // Input frames, reused: one is free again once the encoder lets go of it.
    std::vector<FramePtr> frames;
    std::vector<uint8_t> padded;  // the caller's rows, with room after them for swscale's readers

    CompressedStream(FileStream* t, const Compressor* r, const AVCodec* c,
                     const AVICOMPRESSOPTIONS& options)
        : target(t), row(r), codec(c), code(options.fccHandler),
          keyFrameEvery(options.dwKeyFrameEvery), quality(options.dwQuality) {
        ++target->refs;
    }

    ~CompressedStream() override {
        if (encoder && avcodec_send_frame(encoder.get(), nullptr) >= 0) Drain();
        encoder.reset();
        AVIStreamRelease(target);
    }

    HRESULT OpenEncoder() {
        encoder.reset(avcodec_alloc_context3(codec));
        packet.reset(av_packet_alloc());
        if (!encoder || !packet) return OutOfMemory();
        AVCodecContext* c = encoder.get();
        c->width = width;
        c->height = height;
        c->pix_fmt = EncoderPixelFormat(codec, row->pixelFormat);
        AVRational unit = target->PositionUnit();
        // MPEG-4 Part 2 codes its time base in 16 bits: its encoder gets the
        // nearest unit that fits, while the file keeps the exact rate and each
        // packet's time (both come from the stream's own unit, not the encoder's).
        av_reduce(&unit.num, &unit.den, unit.num, unit.den,
                  codec->id == AV_CODEC_ID_MPEG4 ? 65535 : INT32_MAX);
        c->time_base = unit;
        c->framerate = AVRational{unit.den, unit.num};
        c->sample_aspect_ratio = AVRational{1, 1};
        if (keyFrameEvery > 0) {
            // Cinepak and Video 1 place key frames by keyint_min, the others by
            // gop_size; Video 1 puts keyint_min frames between two key frames.
            c->gop_size = int(keyFrameEvery > 600 ? 600 : keyFrameEvery);
            c->keyint_min = codec->id == AV_CODEC_ID_MSVIDEO1 ? c->gop_size - 1 : c->gop_size;
        }
        // Frames leave the encoder in the order they came, so a position is a
        // timestamp and a dropped frame stays where it was.
        c->max_b_frames = 0;
        c->thread_count = 0;
        c->thread_type = FF_THREAD_SLICE;
        avifile_write::TagColour(c);
        ApplyQuality(c, row->quality, quality);
        if (avcodec_open2(c, codec, nullptr) < 0) {
            vel::SetFailure(0, "the %s encoder refused %d x %d frames", codec->name, width, height);
            return AVIERR_BADFORMAT;
        }
        scaler.reset(sws_getContext(width, height, AV_PIX_FMT_BGR24, width, height, c->pix_fmt,
                                    SWS_BICUBIC, nullptr, nullptr, nullptr));
        if (!scaler) return AVIERR_BADFORMAT;
        avifile_write::ConvertAsTagged(scaler.get(), c);
        return target->SetFromEncoder(c, code);
    }

    HRESULT SetFormat(LONG position, const void* format, LONG size) override {
        if (position != 0 || formatSet) return AVIERR_UNSUPPORTED;
        BITMAPINFOHEADER header;
        const HRESULT check = CheckDib24(format, size, &header);
        if (check != AVIERR_OK) return check;
        width = header.biWidth;
        bottomUp = header.biHeight > 0;
        height = bottomUp ? header.biHeight : -header.biHeight;
        frameBytes = DibStride(width, 24) * height;
        HRESULT result;
        if (codec == nullptr) {
            // Stored as they come: the file stream takes bottom-up BI_RGB rows.
            if (!bottomUp) return AVIERR_BADFORMAT;
            BITMAPINFOHEADER stored = header;
            stored.biSize = sizeof stored;
            result = target->SetFormat(0, &stored, sizeof stored);
        } else {
            result = OpenEncoder();
        }
        if (result != AVIERR_OK) {
            encoder.reset();
            scaler.reset();
            return result;
        }
        formatSet = true;
        return AVIERR_OK;
    }

    // A frame buffer the encoder does not hold; null when out of memory.
    AVFrame* FreeFrame() {
        for (FramePtr& f : frames)
            if (av_frame_is_writable(f.get())) return f.get();
        FramePtr frame(av_frame_alloc());
        if (!frame) return nullptr;
        frame->format = encoder->pix_fmt;
        frame->width = width;
        frame->height = height;
        if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
        try {
            frames.push_back(std::move(frame));
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        return frames.back().get();
    }

    // The frame's rows converted into the encoder's frame. swscale's vector
    // readers load up to 16 bytes past a row's last pixel: inside the buffer
    // that is the next row, but past the rows that end it lies memory that
    // is not the caller's. So the rows are converted from a copy with room
    // behind it, in one call (swscale's output for a frame given in slices
    // differs in its chroma). False when out of memory.
    bool Convert(const uint8_t* first, AVFrame* frame) {
        constexpr size_t kReadSlack = 64;
        const size_t bytes = size_t(frameBytes);
        try {
            if (padded.size() < bytes + kReadSlack) padded.resize(bytes + kReadSlack);
        } catch (const std::bad_alloc&) {
            return false;
        }
        std::memcpy(padded.data(), first, bytes);
        const int stride = int(DibStride(width, 24));
        // Bottom-up rows: the picture's top row is the buffer's last.
        const uint8_t* source[1] = {bottomUp ? padded.data() + int64_t(height - 1) * stride : padded.data()};
        const int pitch[1] = {bottomUp ? -stride : stride};
        sws_scale(scaler.get(), source, pitch, 0, height, frame->data, frame->linesize);
        return true;
    }

    // Moves every packet the encoder has ready into the file.
    HRESULT Drain() {
        HRESULT result = AVIERR_OK;
        for (;;) {
            const int ret = avcodec_receive_packet(encoder.get(), packet.get());
            if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) break;
            if (ret < 0) return AVIERR_CANTCOMPRESS;
            const int64_t position = packet->pts;
            const HRESULT written = target->WritePacket(packet.get(), position);
            av_packet_unref(packet.get());
            if (written != AVIERR_OK) result = written;
        }
        return result;
    }

    HRESULT Write(LONG start, LONG samples, const void* buffer, LONG bytes,
                  DWORD flags) override {
        if (!formatSet) return AVIERR_BADFORMAT;
        if (start < next || samples != 1 || buffer == nullptr || bytes < frameBytes)
            return AVIERR_BADPARAM;
        next = int64_t(start) + 1;
        if (codec == nullptr)
            return target->Write(start, 1, buffer, LONG(frameBytes), flags | AVIIF_KEYFRAME);

        AVFrame* frame = FreeFrame();
        if (frame == nullptr) return OutOfMemory();
        if (!Convert(static_cast<const uint8_t*>(buffer), frame)) return OutOfMemory();
        frame->pts = start;
        // Quantiser encoders take a fixed quality from each frame, not the context.
        frame->quality = encoder->global_quality;
        if (avcodec_send_frame(encoder.get(), frame) < 0) return AVIERR_CANTCOMPRESS;
        return Drain();
    }
};

template <class T>
T* WriteStreamOf(PAVISTREAM stream) {
    return dynamic_cast<T*>(stream);
}

}  // namespace

HRESULT AVIFileOpenA(PAVIFILE* file, const char* path, UINT mode, void*) {
    if (file == nullptr) return AVIERR_BADPARAM;
    *file = nullptr;
    if (path == nullptr || path[0] == '\0') return AVIERR_FILEOPEN;
    // Only new files: reading goes through AVIStreamOpenFromFileA.
    if (!(mode & OF_CREATE)) return AVIERR_UNSUPPORTED;
    // The service prints nothing; encoders would otherwise chat on stderr.
    ffmpeg::SetUpOnce();
    std::unique_ptr<AVIFileObject> object(new (std::nothrow) AVIFileObject);
    if (!object) return OutOfMemory();
    // Our own descriptor: the name is a plain path, never a protocol such as "pipe:".
    if (!vel::OpenReplacement(path, &object->disk)) return AVIERR_FILEOPEN;
    AVFormatContext* output = nullptr;
    if (avformat_alloc_output_context2(&output, nullptr, "avi", nullptr) < 0 || output == nullptr)
        return OutOfMemory();
    object->output.reset(output);
    auto* buffer = static_cast<uint8_t*>(av_malloc(kOutputBufferSize));
    if (buffer == nullptr) return OutOfMemory();
    object->io.reset(
        avio_alloc_context(buffer, kOutputBufferSize, 1, object.get(), nullptr, WriteOut, SeekOut));
    if (!object->io) {
        av_free(buffer);
        return OutOfMemory();
    }
    object->io->direct = 1;
    object->output->pb = object->io.get();
    *file = object.release();
    return AVIERR_OK;
}

HRESULT AVIFileCreateStreamA(PAVIFILE file, PAVISTREAM* stream, const AVISTREAMINFOA* info) {
    if (stream == nullptr) return AVIERR_BADPARAM;
    *stream = nullptr;
    if (file == nullptr || info == nullptr) return AVIERR_BADPARAM;
    if (info->fccType != streamtypeVIDEO) return AVIERR_UNSUPPORTED;
    if (info->dwRate == 0 || info->dwScale == 0 || info->dwRate > INT32_MAX ||
        info->dwScale > INT32_MAX)
        return AVIERR_BADPARAM;
    if (file->headerWritten || file->broken) return AVIERR_UNSUPPORTED;
    AVStream* st = avformat_new_stream(file->output.get(), nullptr);
    if (st == nullptr) return OutOfMemory();
    st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    st->time_base = AVRational{int(info->dwScale), int(info->dwRate)};
    st->avg_frame_rate = AVRational{int(info->dwRate), int(info->dwScale)};
    auto* object = new (std::nothrow) FileStream(file, st, *info);
    if (object == nullptr) return OutOfMemory();
    *stream = object;
    return AVIERR_OK;
}

HRESULT AVIMakeCompressedStream(PAVISTREAM* compressed, PAVISTREAM source,
                                const AVICOMPRESSOPTIONS* options, void*) {
    if (compressed == nullptr) return AVIERR_BADPARAM;
    *compressed = nullptr;
    auto* target = WriteStreamOf<FileStream>(source);
    if (target == nullptr || options == nullptr) return AVIERR_BADPARAM;
    char code[5];
    avifile_write::CodeText(options->fccHandler, code);
    const Compressor* row = avifile_write::FindCompressor(options->fccHandler);
    if (row == nullptr) {
        vel::SetFailure(0, "no compressor for the code \"%s\"", code);
        return AVIERR_UNSUPPORTED;
    }
    const AVCodec* codec = nullptr;
    if (row->encoders[0] != nullptr) {
        codec = avifile_write::FindEncoder(*row);
        if (codec == nullptr) {
            vel::SetFailure(0, "no %s encoder on this machine for \"%s\"", row->encoders[0], code);
            return AVIERR_UNSUPPORTED;
        }
    }
    auto* object = new (std::nothrow) CompressedStream(target, row, codec, *options);
    if (object == nullptr) return OutOfMemory();
    *compressed = object;
    return AVIERR_OK;
}

HRESULT AVIStreamSetFormat(PAVISTREAM stream, LONG position, const void* format, LONG size) {
    auto* target = WriteStreamOf<WriteTarget>(stream);
    if (target == nullptr) return AVIERR_UNSUPPORTED;
    return target->SetFormat(position, format, size);
}

HRESULT AVIStreamWrite(PAVISTREAM stream, LONG start, LONG samples, const void* buffer,
                       LONG bytes, DWORD flags, LONG* samplesWritten, LONG* bytesWritten) {
    if (samplesWritten != nullptr) *samplesWritten = 0;
    if (bytesWritten != nullptr) *bytesWritten = 0;
    auto* target = WriteStreamOf<WriteTarget>(stream);
    if (target == nullptr) return AVIERR_UNSUPPORTED;
    if (g_failNextWrite.exchange(false)) return AVIERR_FILEWRITE;
    const HRESULT result = target->Write(start, samples, buffer, bytes, flags);
    if (result == AVIERR_OK) {
        if (samplesWritten != nullptr) *samplesWritten = samples;
        if (bytesWritten != nullptr) *bytesWritten = bytes;
    }
    return result;
}

uint32_t AVIFileRelease(PAVIFILE file) { return FileUnref(file); }

void AVIStreamFailNextWriteForTesting() { g_failNextWrite = true; }

bool avifile_write::StreamFrameSize(PAVISTREAM stream, LONG* width, LONG* height) {
    const auto* s = WriteStreamOf<FileStream>(stream);
    if (s == nullptr) return false;
    *width = s->info.rcFrame.right - s->info.rcFrame.left;
    *height = s->info.rcFrame.bottom - s->info.rcFrame.top;
    return true;
}
