// Telling IDR keyframes from the first bytes of their data, and MPEG-4 Part 2
// pictures' coding types.
#include "platform/media/keyframes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using media::NalSyntax;

bool Idr(NalSyntax syntax, const std::string& bytes) {
    return media::StartsWithIdr(syntax, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

const std::string kStart4("\0\0\0\1", 4);
const std::string kStart3("\0\0\1", 3);

TEST(Keyframes, TheFirstSliceDecides) {
    struct Case {
        const char* what;
        NalSyntax syntax;
        std::string bytes;
        bool idr;
    };
    const Case cases[] = {
        // H.264: delimiter, SPS, PPS, SEI before the slice.
        {"H.264 IDR", NalSyntax::H264, kStart4 + "\x09\xf0" + kStart4 + "\x67\x64" + kStart3 + "\x68\xee" + kStart3 + "\x06\x05" + kStart3 + "\x65\x88", true},
        {"H.264 I with recovery point", NalSyntax::H264, kStart4 + "\x06\x06\x01" + kStart3 + "\x41\x9a", false},
        {"H.264 IDR after a non-IDR slice", NalSyntax::H264, kStart4 + "\x01\x00" + kStart3 + "\x65", false},
        {"H.264 no slice in the bytes", NalSyntax::H264, kStart4 + "\x67\x64\x00" + kStart3 + "\x68", false},
        // HEVC: VPS, SPS, PPS, then IDR_W_RADL (19), IDR_N_LP (20) or CRA (21).
        {"HEVC IDR_W_RADL", NalSyntax::Hevc, kStart4 + "\x40\x01" + kStart4 + "\x42\x01" + kStart4 + "\x44\x01" + kStart4 + "\x26\x01", true},
        {"HEVC IDR_N_LP", NalSyntax::Hevc, kStart4 + "\x28\x01", true},
        {"HEVC CRA", NalSyntax::Hevc, kStart4 + "\x40\x01" + kStart4 + "\x2a\x01", false},
        // Length fields, as MP4 holds NAL units, are not a byte stream.
        {"length-prefixed", NalSyntax::H264, std::string("\0\0\0\x0a\x65\x88", 6), false},
        {"too short", NalSyntax::H264, kStart3, false},
    };
    for (const Case& c : cases) EXPECT_EQ(Idr(c.syntax, c.bytes), c.idr) << c.what;
    EXPECT_FALSE(media::StartsWithIdr(NalSyntax::H264, nullptr, 8));
}

TEST(Keyframes, VopCodingTypes) {
    const std::string vol = kStart3 + "\x20\x08\xc8";  // a VOL header, which no VOP is
    struct Case {
        const char* what;
        std::string bytes;
        int type;
    };
    const Case cases[] = {
        {"I after a VOL", vol + kStart3 + "\xb6\x10\x00", 0},
        {"P", kStart3 + "\xb6\x50\x01", 1},
        {"B", kStart3 + "\xb6\x90\x01", 2},
        {"S", kStart3 + "\xb6\xd0\x01", 3},
        {"a packed P and B", kStart3 + "\xb6\x50\x01" + kStart3 + "\xb6\x90\x01", -1},
        {"no VOP", vol, -1},
        {"a start code cut short", kStart3 + "\xb6", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(media::VopType(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.type)
            << c.what;
}

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Whether a packet's picture is one nothing refers to, from its NAL headers:
// in both framings, with the sub-layers the extradata gives.
TEST(Keyframes, UnreferencedPictures) {
    // An avcC record with 4-byte lengths; an hvcC record of one temporal
    // layer with 4-byte lengths (byte 21: numTemporalLayers 1, lengthSizeMinusOne 3).
    const std::string avcc("\x01\x64\x00\x1f\xff\xe1\x00", 7);
    std::string hvcc(23, '\0');
    hvcc[0] = 1;
    hvcc[21] = char(1 << 3 | 3);
    std::string hvccLayers = hvcc;
    hvccLayers[21] = char(2 << 3 | 3);  // two temporal layers: the top one is 1
    const auto h264Mp4 = media::ReadNalFraming(NalSyntax::H264, Bytes(avcc), avcc.size());
    const auto h264Avi = media::ReadNalFraming(NalSyntax::H264, nullptr, 0);
    const auto hevcMp4 = media::ReadNalFraming(NalSyntax::Hevc, Bytes(hvcc), hvcc.size());
    const auto hevcLayers = media::ReadNalFraming(NalSyntax::Hevc, Bytes(hvccLayers), hvccLayers.size());
    // An Annex B SPS (type 33) of sps_max_sub_layers_minus1 0; and none at all.
    const std::string sps = kStart4 + std::string("\x42\x01\x01\x01", 4);
    const auto hevcAvi = media::ReadNalFraming(NalSyntax::Hevc, Bytes(sps), sps.size());
    const auto hevcUnknown = media::ReadNalFraming(NalSyntax::Hevc, nullptr, 0);
    EXPECT_EQ(h264Mp4.lengthBytes, 4);
    EXPECT_EQ(hevcMp4.topTemporalId, 0);
    EXPECT_EQ(hevcLayers.topTemporalId, 1);
    EXPECT_EQ(hevcAvi.topTemporalId, 0);

    auto length = [](const std::string& unit) {
        const size_t n = unit.size();
        return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + unit;
    };
    struct Case {
        const char* what;
        const media::NalFraming& framing;
        std::string bytes;
        bool unreferenced;
    };
    const Case cases[] = {
        {"H.264 b, nal_ref_idc 0, after SEI", h264Mp4, length("\x06\x05") + length("\x01\x9e"), true},
        {"H.264 B that others refer to", h264Mp4, length("\x21\x9e"), false},
        {"H.264 IDR", h264Mp4, length("\x65\x88"), false},
        {"H.264 two slices, one referenced", h264Mp4, length("\x01\x9e") + length("\x41\x9a"), false},
        {"H.264 no slice", h264Mp4, length("\x06\x05"), false},
        {"H.264 b with a new PPS", h264Mp4, length("\x68\xee") + length("\x01\x9e"), false},
        {"H.264 a length past the end", h264Mp4, std::string("\0\0\0\x09\x01\x9e", 6), false},
        {"H.264 start codes, b", h264Avi, kStart4 + "\x09\xf0" + kStart3 + "\x01\x9e", true},
        {"H.264 start codes, P", h264Avi, kStart4 + "\x41\x9a", false},
        // HEVC: TRAIL_N (0) and RASL_N (8) at TemporalId 0; TRAIL_R (1); CRA (21).
        {"HEVC TRAIL_N", hevcMp4, length(std::string("\x00\x01\xaf", 3)), true},
        {"HEVC RASL_N", hevcMp4, length(std::string("\x10\x01\xaf", 3)), true},
        {"HEVC TRAIL_R", hevcMp4, length(std::string("\x02\x01\xaf", 3)), false},
        {"HEVC CRA", hevcMp4, length(std::string("\x2a\x01\xaf", 3)), false},
        // Below the top sub-layer a higher one may refer to it.
        {"HEVC TRAIL_N below the top layer", hevcLayers, length(std::string("\x00\x01\xaf", 3)), false},
        {"HEVC TRAIL_N on the top layer", hevcLayers, length(std::string("\x00\x02\xaf", 3)), true},
        {"HEVC TRAIL_N with a PPS", hevcMp4, length(std::string("\x44\x01\xc1", 3)) + length(std::string("\x00\x01\xaf", 3)), false},
        {"HEVC start codes, TRAIL_N", hevcAvi, kStart4 + std::string("\x00\x01\xaf", 3), true},
        {"HEVC sub-layers not known", hevcUnknown, kStart4 + std::string("\x00\x01\xaf", 3), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(media::NalPictureUnreferenced(c.framing, Bytes(c.bytes), c.bytes.size()), c.unreferenced)
            << c.what;
    EXPECT_FALSE(media::NalPictureUnreferenced(h264Mp4, nullptr, 4));
}

}  // namespace
