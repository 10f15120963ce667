// The reorder count an H.264 sequence parameter set states, read from clips
// that x264 makes, against the delay FFmpeg's own decoder takes from it; the
// picture's size and format; and
// parameter sets cut short or damaged, which must read as stating nothing or
// the same, never past their end.
#include "platform/media/h264_sps.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <random>
#include <string>
#include <vector>

#include "tests/cpp/clip_fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Stated {
    Bytes extradata;       // the MP4's avcC record
    int decoderDelay = -1; // has_b_frames of FFmpeg's decoder opened on it
    int width = 0;         // the picture as FFmpeg's look at the stream finds it
    int height = 0;
};

Stated FromClip(const std::string& path) {
    Stated out;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return out;
    const AVCodecParameters* par = fmt->streams[0]->codecpar;
    out.extradata.assign(par->extradata, par->extradata + par->extradata_size);
    AVCodecContext* dec = avcodec_alloc_context3(avcodec_find_decoder(par->codec_id));
    if (avcodec_parameters_to_context(dec, par) == 0 && avcodec_open2(dec, nullptr, nullptr) == 0)
        out.decoderDelay = dec->has_b_frames;
    avcodec_free_context(&dec);
    if (avformat_find_stream_info(fmt, nullptr) >= 0) {
        out.width = fmt->streams[0]->codecpar->width;
        out.height = fmt->streams[0]->codecpar->height;
    }
    avformat_close_input(&fmt);
    return out;
}

// The avcC's first parameter set with a start code before it, as FFmpeg takes
// it out of an AVI's first packet.
Bytes AnnexB(const Bytes& avcc) {
    const size_t n = size_t(avcc[6]) << 8 | avcc[7];
    Bytes out(4 + n, 0);
    out[3] = 1;
    for (size_t i = 0; i < n; ++i) out[4 + i] = avcc[8 + i];
    return out;
}

TEST(H264StatedReorder, TheCountFFmpegsDecoderTakes) {
    if (!clip_fixtures::HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg";
    for (int bframes : {0, 1, 3}) {
        const std::string path = clip_fixtures::MakeClip(
            "reorder_bf" + std::to_string(bframes) + ".mp4",
            "-c:v libx264 -preset veryfast -bf " + std::to_string(bframes), 12);
        ASSERT_FALSE(path.empty());
        const Stated clip = FromClip(path);
        ASSERT_GE(clip.decoderDelay, 0);
        for (const Bytes& form : {clip.extradata, AnnexB(clip.extradata)}) {
            uint32_t reorder = 99;
            ASSERT_TRUE(media::H264StatedReorder(form.data(), form.size(), &reorder)) << bframes;
            EXPECT_EQ(int(reorder), clip.decoderDelay) << bframes;
            EXPECT_EQ(reorder > 0, bframes > 0);
        }
    }
}

// The picture's size and format as the parameter set gives them, for sizes
// that x264 pads to whole macroblocks and crops in each chroma format.
TEST(ReadH264Sps, SizeAndFormatAreTheStreams) {
    if (!clip_fixtures::HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg";
    struct Case {
        const char* pixFmt;
        const char* size;
        uint32_t chroma, depth;
    };
    const Case cases[] = {
        {"yuv420p", "70x46", 1, 8},
        {"yuv422p10le", "66x50", 2, 10},
        {"yuv444p", "65x47", 3, 8},
        {"gray", "64x40", 0, 8},
    };
    for (const Case& c : cases) {
        const std::string path = clip_fixtures::MakeClip(
            std::string("sps_") + c.pixFmt + ".mp4", std::string("-c:v libx264 -pix_fmt ") + c.pixFmt, 4, c.size);
        ASSERT_FALSE(path.empty()) << c.pixFmt;
        const Stated clip = FromClip(path);
        media::H264Sps sps;
        ASSERT_TRUE(media::ReadH264Sps(clip.extradata.data(), clip.extradata.size(), &sps)) << c.pixFmt;
        EXPECT_EQ(int(sps.width), clip.width) << c.pixFmt;
        EXPECT_EQ(int(sps.height), clip.height) << c.pixFmt;
        EXPECT_EQ(sps.chromaFormat, c.chroma) << c.pixFmt;
        EXPECT_EQ(sps.bitDepth, c.depth) << c.pixFmt;
    }
}

TEST(H264StatedReorder, ShortOrDamagedSetsStateNothingElse) {
    if (!clip_fixtures::HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg";
    const std::string path = clip_fixtures::MakeClip("reorder_damage.mp4", "-c:v libx264 -bf 2", 6);
    ASSERT_FALSE(path.empty());
    const Bytes whole = AnnexB(FromClip(path).extradata);
    uint32_t full = 0;
    ASSERT_TRUE(media::H264StatedReorder(whole.data(), whole.size(), &full));
    // Every cut: nothing stated, or (cut after the count) the same count.
    for (size_t n = 0; n < whole.size(); ++n) {
        const Bytes cut(whole.begin(), whole.begin() + ptrdiff_t(n));
        uint32_t got = 99;
        if (media::H264StatedReorder(cut.data(), cut.size(), &got)) {
            EXPECT_EQ(got, full) << n;
        }
    }
    // Flipped bits: any answer, read within the bytes (the sanitizer pass checks).
    std::mt19937 random(21);
    for (int i = 0; i < 2000; ++i) {
        Bytes damaged = whole;
        for (int k = 0; k < 3; ++k) damaged[4 + random() % (damaged.size() - 4)] ^= uint8_t(1 << (random() % 8));
        uint32_t got = 0;
        if (media::H264StatedReorder(damaged.data(), damaged.size(), &got)) {
            EXPECT_LE(got, 16u);
        }
    }
    uint32_t got = 0;
    EXPECT_FALSE(media::H264StatedReorder(nullptr, 0, &got));
    const Bytes noVui{0, 0, 1, 0x67, 66, 0xc0, 30, 0xf4, 0x0a, 0x0f, 0xc8};  // baseline, VUI flag 0
    EXPECT_FALSE(media::H264StatedReorder(noVui.data(), noVui.size(), &got));
}

}  // namespace
