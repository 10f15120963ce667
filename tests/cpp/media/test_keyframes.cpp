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

}  // namespace
