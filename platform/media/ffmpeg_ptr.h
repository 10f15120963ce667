// Owning pointers for FFmpeg's objects: each deleter calls the matching free
// function, which accepts null, so a half-built object releases cleanly.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <memory>

namespace ffmpeg {

struct FormatCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFreer {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct BsfFreer {
    void operator()(AVBSFContext* b) const { av_bsf_free(&b); }
};
struct SwsFreer {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
// A muxer's context; its I/O context, when the caller made one, is its own.
struct OutputFreer {
    void operator()(AVFormatContext* c) const { avformat_free_context(c); }
};
// An I/O context made with avio_alloc_context, and the buffer it holds.
struct IOFreer {
    void operator()(AVIOContext* io) const {
        if (io != nullptr) av_freep(&io->buffer);
        avio_context_free(&io);
    }
};

using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using BsfPtr = std::unique_ptr<AVBSFContext, BsfFreer>;
using SwsPtr = std::unique_ptr<SwsContext, SwsFreer>;
using OutputPtr = std::unique_ptr<AVFormatContext, OutputFreer>;
using IOPtr = std::unique_ptr<AVIOContext, IOFreer>;

}  // namespace ffmpeg
