// The converter on pictures that real decoders make: straight into the
// caller's rows or through the scratch rows, the bytes are the same, and
// nothing outside the pixels is written, for either pitch sign and any
// alignment of the rows.
#include "platform/media/convert.h"
#include "platform/media/ffmpeg_ptr.h"
#include "platform/media/media.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include <gtest/gtest.h>

#include "tests/cpp/clip_fixtures.h"

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

using clip_fixtures::HaveFfmpeg;
using clip_fixtures::MakeClip;

using ffmpeg::FramePtr;

// Every picture of the file's first video stream, decoded independently of
// the frame engine.
std::vector<FramePtr> DecodeAll(const std::string& path) {
    std::vector<FramePtr> out;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return out;
    avformat_find_stream_info(fmt, nullptr);
    const int index = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index >= 0) {
        const AVCodecParameters* par = fmt->streams[index]->codecpar;
        AVCodecContext* dec = avcodec_alloc_context3(avcodec_find_decoder(par->codec_id));
        avcodec_parameters_to_context(dec, par);
        if (avcodec_open2(dec, nullptr, nullptr) == 0) {
            AVPacket* pkt = av_packet_alloc();
            auto drain = [&] {
                for (;;) {
                    FramePtr f(av_frame_alloc());
                    if (avcodec_receive_frame(dec, f.get()) < 0) break;
                    out.push_back(std::move(f));
                }
            };
            while (av_read_frame(fmt, pkt) >= 0) {
                if (pkt->stream_index == index) {
                    avcodec_send_packet(dec, pkt);
                    drain();
                }
                av_packet_unref(pkt);
            }
            avcodec_send_packet(dec, nullptr);
            drain();
            av_packet_free(&pkt);
        }
        avcodec_free_context(&dec);
    }
    avformat_close_input(&fmt);
    return out;
}

struct Destination {
    AVPixelFormat format;
    int bytes;
};
// Every one of our pixel formats.
#define VEL_DESTINATION(code, channels, model, seq, ofCount, avFormat, movieFormat, engineFormat) \
    {avFormat, channels},
const Destination kDestinations[] = {VEL_PIXEL_FORMATS(VEL_DESTINATION)};
#undef VEL_DESTINATION

// A block of rows with guard bytes around it: row 0 at first(), row r at
// first() + r * pitch, the lowest row `shift` bytes past a 64-byte boundary.
class Block {
public:
    static constexpr uint8_t kCanary = 0xA7;
    static constexpr size_t kGuard = 256;

    Block(int32_t height, int rowBytes, ptrdiff_t pitch, int shift)
        : height_(height), rowBytes_(rowBytes), pitch_(pitch),
          span_(pitch < 0 ? -pitch : pitch),
          storage_(kGuard * 2 + 64 + size_t(span_) * size_t(height), kCanary) {
        uint8_t* base = storage_.data() + kGuard;
        base += (64 - reinterpret_cast<uintptr_t>(base) % 64) % 64 + size_t(shift);
        lowest_ = base;
    }

    uint8_t* first() { return pitch_ < 0 ? lowest_ + (height_ - 1) * span_ : lowest_; }

    // The pixels, top row first, tightly packed.
    Bytes Pixels() {
        Bytes out;
        for (int32_t r = 0; r < height_; ++r) {
            const uint8_t* row = first() + r * pitch_;
            out.insert(out.end(), row, row + rowBytes_);
        }
        return out;
    }

    // Offset of the first byte outside the pixels that changed, -1 if none.
    ptrdiff_t FirstStray() const {
        for (size_t i = 0; i < storage_.size(); ++i) {
            const ptrdiff_t at = storage_.data() + i - lowest_;
            const bool inside = at >= 0 && at < span_ * height_ && at % span_ < rowBytes_;
            if (!inside && storage_[i] != kCanary) return at;
        }
        return -1;
    }

private:
    int32_t height_;
    int rowBytes_;
    ptrdiff_t pitch_;
    ptrdiff_t span_;
    Bytes storage_;
    uint8_t* lowest_;
};

struct Clip {
    const char* name;
    const char* args;
    const char* size;
    bool direct;  // widths and formats that go straight into the rows
};

// One row per decoder output: yuv420p, yuvj422p, yuv444p, rgb24 and bgr0 from
// several codecs, at widths that take the direct path and at widths that
// do not; 640x368 is large enough to be converted in bands.
const Clip kClips[] = {
    {"h264_64.avi", "-c:v libx264 -pix_fmt yuv420p -g 8", "64x48", true},
    {"h264_72.avi", "-c:v libx264 -pix_fmt yuv420p -g 8", "72x40", false},
    {"h264_640.avi", "-c:v libx264 -pix_fmt yuv420p -g 8", "640x368", true},
    {"mjpeg_160.avi", "-c:v mjpeg -pix_fmt yuvj422p", "160x120", true},
    {"h264_444.mkv", "-c:v libx264 -pix_fmt yuv444p", "96x64", true},
    {"ffv1_rgb.avi", "-c:v ffv1 -pix_fmt bgr0", "80x60", true},
    {"raw_rgb24.avi", "-c:v rawvideo -pix_fmt rgb24", "96x20", true},
    {"raw_rgb24_80.avi", "-c:v rawvideo -pix_fmt rgb24", "80x20", false},
    // Tagged matrices and ranges change swscale's tables, not its roads.
    {"h264_709.mkv", "-c:v libx264 -pix_fmt yuv420p -colorspace bt709", "640x368", true},
    {"h264_709_72.mkv", "-c:v libx264 -pix_fmt yuv420p -colorspace bt709", "72x40", false},
    {"h264_full.mkv", "-c:v libx264 -pix_fmt yuv420p -color_range pc", "64x48", true},
    // 10-bit 4:2:0: a vertical chroma filter that bands must not cut.
    {"h264_10bit.mkv", "-c:v libx264 -pix_fmt yuv420p10le", "640x368", false},
    {"h264_422.mkv", "-c:v libx264 -pix_fmt yuv422p", "640x368", true},
};

class EveryClip : public ::testing::TestWithParam<Clip> {};

TEST_P(EveryClip, DirectRowsEqualScratchRowsAndStayInside) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg command not installed";
    const Clip& clip = GetParam();
    const std::string path = MakeClip(clip.name, clip.args, 6, clip.size);
    ASSERT_FALSE(path.empty());
    const std::vector<FramePtr> frames = DecodeAll(path);
    ASSERT_EQ(frames.size(), 6u);
    const int32_t w = frames[0]->width, h = frames[0]->height;
    std::vector<Bytes> whole;  // per destination and frame, without bands
    size_t checked = 0;
    for (bool banded : {false, true}) {
        media::Converter direct(w, h, true), scratch(w, h, true);
        ASSERT_TRUE(direct.ok());
        ASSERT_TRUE(scratch.ok());
        scratch.AllowDirect(false);
        direct.AllowBands(banded);
        scratch.AllowBands(banded);
        for (const Destination& d : kDestinations) {
            EXPECT_EQ(direct.Direct(frames[0]->format, w, h, d.format), clip.direct)
                << av_get_pix_fmt_name(AVPixelFormat(frames[0]->format));
            const int rowBytes = w * d.bytes;
            for (const FramePtr& f : frames) {
                Block reference(h, rowBytes, rowBytes, 0);
                ASSERT_TRUE(scratch.Convert(f.get(), d.format, d.bytes, reference.first(), rowBytes));
                const Bytes want = reference.Pixels();
                // Bands or none, the same bytes.
                if (!banded) whole.push_back(want);
                else ASSERT_TRUE(want == whole[checked++]) << av_get_pix_fmt_name(d.format);
                // Tight, padded to four bytes and odd pitches, both signs, at
                // aligned and unaligned row starts.
                const int padded = (rowBytes + 3) / 4 * 4;
                for (ptrdiff_t pitch : {ptrdiff_t(rowBytes), ptrdiff_t(padded), ptrdiff_t(rowBytes + 5),
                                        -ptrdiff_t(rowBytes), -ptrdiff_t(padded)}) {
                    for (int shift : {0, 8, 3}) {
                        Block block(h, rowBytes, pitch, shift);
                        ASSERT_TRUE(direct.Convert(f.get(), d.format, d.bytes, block.first(), pitch));
                        ASSERT_EQ(block.FirstStray(), -1)
                            << av_get_pix_fmt_name(d.format) << " pitch " << pitch << " shift " << shift;
                        ASSERT_TRUE(block.Pixels() == want)
                            << av_get_pix_fmt_name(d.format) << " pitch " << pitch << " shift " << shift;
                    }
                }
                // Converted on the converter's own thread while the caller goes on: the same.
                Block later(h, rowBytes, -ptrdiff_t(rowBytes), 3);
                ASSERT_TRUE(direct.Begin(f.get(), d.format, d.bytes, later.first(), -ptrdiff_t(rowBytes)));
                ASSERT_TRUE(direct.Finish());
                ASSERT_EQ(later.FirstStray(), -1) << av_get_pix_fmt_name(d.format);
                ASSERT_TRUE(later.Pixels() == want) << av_get_pix_fmt_name(d.format);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Clips, EveryClip, ::testing::ValuesIn(kClips),
                         [](const ::testing::TestParamInfo<Clip>& info) {
                             std::string n = info.param.name;
                             for (char& c : n)
                                 if (c == '.') c = '_';
                             return n;
                         });

// A converter follows the tags of each frame it is given: a frame tagged
// BT.709 after untagged ones (and back) converts as a fresh converter does,
// band by band, and the tag changes the pixels.
TEST(Convert, FollowsEachFramesColourTags) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg command not installed";
    const std::string path =
        MakeClip("tags.mkv", "-c:v libx264 -pix_fmt yuv420p -colorspace bt709", 2, "640x368");
    ASSERT_FALSE(path.empty());
    std::vector<FramePtr> frames = DecodeAll(path);
    ASSERT_EQ(frames.size(), 2u);
    ASSERT_EQ(frames[0]->colorspace, AVCOL_SPC_BT709);
    const int32_t w = frames[0]->width, h = frames[0]->height;
    const int rowBytes = w * 3;
    auto convert = [&](media::Converter& c, const AVFrame* f) {
        Block block(h, rowBytes, rowBytes, 0);
        EXPECT_TRUE(c.Convert(f, AV_PIX_FMT_BGR24, 3, block.first(), rowBytes));
        return block.Pixels();
    };
    FramePtr untagged(av_frame_clone(frames[0].get()));
    untagged->colorspace = AVCOL_SPC_UNSPECIFIED;
    FramePtr full(av_frame_clone(frames[0].get()));
    full->color_range = AVCOL_RANGE_JPEG;
    for (bool banded : {false, true}) {
        media::Converter fresh709(w, h, true), freshUntagged(w, h, true), freshFull(w, h, true);
        for (media::Converter* c : {&fresh709, &freshUntagged, &freshFull}) c->AllowBands(banded);
        const Bytes as709 = convert(fresh709, frames[0].get());
        const Bytes as601 = convert(freshUntagged, untagged.get());
        const Bytes asFull = convert(freshFull, full.get());
        EXPECT_FALSE(as709 == as601);
        EXPECT_FALSE(asFull == as709);
        media::Converter one(w, h, true);
        one.AllowBands(banded);
        EXPECT_TRUE(convert(one, untagged.get()) == as601);
        EXPECT_TRUE(convert(one, frames[0].get()) == as709);
        EXPECT_TRUE(convert(one, full.get()) == asFull);
        EXPECT_TRUE(convert(one, untagged.get()) == as601);
    }
}

// Beside a decoder's frame threads the converter switches between bands and
// one piece as its timing says: every frame still has the one-piece bytes.
TEST(Convert, TimedChoiceOfBandsKeepsTheBytes) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg command not installed";
    const std::string path = MakeClip("timed.mkv", "-c:v libx264 -pix_fmt yuv420p", 3, "640x368");
    ASSERT_FALSE(path.empty());
    const std::vector<FramePtr> frames = DecodeAll(path);
    ASSERT_EQ(frames.size(), 3u);
    const int32_t w = frames[0]->width, h = frames[0]->height;
    const int rowBytes = w * 3;
    media::Converter onePiece(w, h, true), timed(w, h, false);
    onePiece.AllowBands(false);
    for (int i = 0; i < 400; ++i) {
        const AVFrame* f = frames[size_t(i % 3)].get();
        Block want(h, rowBytes, rowBytes, 0), got(h, rowBytes, -rowBytes, 0);
        ASSERT_TRUE(onePiece.Convert(f, AV_PIX_FMT_BGR24, 3, want.first(), rowBytes));
        ASSERT_TRUE(timed.Convert(f, AV_PIX_FMT_BGR24, 3, got.first(), -rowBytes));
        ASSERT_TRUE(got.Pixels() == want.Pixels()) << "call " << i;
    }
}

// Through the frame engine, as the AVI service (bottom-up, rows after a
// 40-byte header) and the movie toolbox (top-down) call it: the direct path
// writes only the pixels, and the same ones either way.
TEST(Convert, RenderWritesOnlyThePixelsAtBothPitches) {
    if (!HaveFfmpeg()) GTEST_SKIP();
    const std::string path = MakeClip("render.avi", "-c:v libx264 -pix_fmt yuv420p -g 5", 8, "128x96");
    ASSERT_FALSE(path.empty());
    media::Source* s = media::Open(path.c_str(), nullptr);
    ASSERT_NE(s, nullptr);
    for (auto [format, bytes] : {std::pair{media::PixelFormat::BGR24, 3},
                                 std::pair{media::PixelFormat::BGRA32, 4},
                                 std::pair{media::PixelFormat::Gray8, 1}}) {
        const int rowBytes = 128 * bytes;
        Bytes top;
        for (ptrdiff_t pitch : {ptrdiff_t(rowBytes), -ptrdiff_t(rowBytes), ptrdiff_t(rowBytes + 4)}) {
            for (int shift : {0, 40}) {
                for (int32_t n : {0, 3, 7}) {
                    Block block(96, rowBytes, pitch, shift);
                    ASSERT_TRUE(media::Render(s, n, format, block.first(), pitch, 128, 96));
                    ASSERT_EQ(block.FirstStray(), -1) << "pitch " << pitch << " frame " << n;
                    if (n == 3) {
                        if (top.empty()) top = block.Pixels();
                        ASSERT_TRUE(block.Pixels() == top) << "pitch " << pitch << " shift " << shift;
                    }
                }
            }
        }
    }
    media::Close(s);
}

}  // namespace
