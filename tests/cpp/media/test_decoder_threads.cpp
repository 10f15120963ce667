// Where a decoder may give way to one on another thread count: the keyframe
// packets after which nothing refers back, told from synthetic packets.
#include "platform/media/decoder_threads.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// One row of the table: a synthetic packet, the codec parameters it arrives with, and the answer
// expected from media::CleanCut.
struct Case {
    const char* what;
    AVCodecID codec;
    std::vector<uint8_t> extradata;  // empty: none
    std::vector<uint8_t> packet;
    bool clean;
};

// avcC and hvcC records as far as the NAL length size (4 bytes).
const std::vector<uint8_t> kAvcC = {1, 0x64, 0, 0x1f, 0xff};
// Built in a lambda so that all but two of the 23 bytes stay zero. The low two bits of byte 21
// hold the NAL length size minus one, so 3 means 4-byte lengths.
const std::vector<uint8_t> kHvcC = [] {
    std::vector<uint8_t> r(23, 0);
    r[0] = 1;
    r[21] = 3;
    return r;
}();

// The NAL type is the low five bits of an H.264 header byte (0x65 & 0x1f = 5, an IDR slice; 0x41
// gives 1, a non-IDR one). HEVC keeps it one bit up, hence 19 << 1. A CRA is expected to fail
// because its leading pictures may refer to earlier ones.
const Case kCases[] = {
    {"H.264 SPS, PPS, IDR", AV_CODEC_ID_H264, {},
     {0, 0, 0, 1, 0x67, 0x64, 0, 0, 1, 0x68, 0xee, 0, 0, 1, 0x65, 0x88, 0x84}, true},
    {"H.264 access unit delimiter, I slice that is no IDR", AV_CODEC_ID_H264, {},
     {0, 0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x41, 0x9a}, false},
    {"H.264 length-prefixed SEI, IDR", AV_CODEC_ID_H264, kAvcC,
     {0, 0, 0, 2, 0x06, 0x05, 0, 0, 0, 2, 0x65, 0x88}, true},
    {"H.264 length-prefixed, length past the packet", AV_CODEC_ID_H264, kAvcC,
     {0, 0, 0, 9, 0x65, 0x88}, false},
    {"H.264 start code at the very end", AV_CODEC_ID_H264, {}, {0, 0, 1}, false},
    {"H.264 empty", AV_CODEC_ID_H264, {}, {}, false},
    {"HEVC IDR_W_RADL", AV_CODEC_ID_HEVC, {}, {0, 0, 1, 19 << 1, 1, 0xaf}, true},
    {"HEVC IDR_N_LP after a VPS", AV_CODEC_ID_HEVC, {},
     {0, 0, 1, 32 << 1, 1, 0x0c, 0, 0, 1, 20 << 1, 1, 0xaf}, true},
    {"HEVC CRA", AV_CODEC_ID_HEVC, {}, {0, 0, 1, 21 << 1, 1, 0xaf}, false},
    {"HEVC length-prefixed IDR", AV_CODEC_ID_HEVC, kHvcC, {0, 0, 0, 3, 19 << 1, 1, 0xaf}, true},
    {"MJPEG, intra-only", AV_CODEC_ID_MJPEG, {}, {0xff, 0xd8, 0xff}, true},
    {"MPEG-4 Part 2 I-VOP", AV_CODEC_ID_MPEG4, {}, {0, 0, 1, 0xb6, 0x10}, false},
};

TEST(DecoderThreads, CleanCutOnlyWhereNothingRefersBack) {
    for (const Case& c : kCases) {
        AVCodecContext* codec = avcodec_alloc_context3(nullptr);
        ASSERT_NE(codec, nullptr);
        // The context is never opened: codec id and extradata are all that is set on it.
        codec->codec_id = c.codec;
        if (!c.extradata.empty()) {
            // Allocated with FFmpeg's allocator because avcodec_free_context frees extradata
            // itself; the zeroed padding is not counted in extradata_size.
            codec->extradata = static_cast<uint8_t*>(
                av_mallocz(c.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            std::memcpy(codec->extradata, c.extradata.data(), c.extradata.size());
            codec->extradata_size = int(c.extradata.size());
        }
        // The packet's own copy, exactly its size: reading past it shows under ASan.
        std::vector<uint8_t> bytes(c.packet);
        AVPacket* pkt = av_packet_alloc();
        ASSERT_NE(pkt, nullptr);
        // The packet only borrows these bytes: buf stays null, so av_packet_free leaves them to
        // the vector.
        pkt->data = bytes.empty() ? nullptr : bytes.data();
        pkt->size = int(bytes.size());
        EXPECT_EQ(media::CleanCut(codec, pkt), c.clean) << c.what;
        av_packet_free(&pkt);
        avcodec_free_context(&codec);
    }
}

}  // namespace
