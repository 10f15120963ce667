// The reading half of the AVI service: stream information, the packed DIB of
// each frame in one buffer at a fixed address, and stream references.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/avifile/avifile.h"
#include "platform/dib.h"
#include "platform/media/media.h"
#include "tests/cpp/clip_fixtures.h"

namespace {

using clip_fixtures::MakeClip;

// Makes a new clip for each test: 12 frames of 30 x 20 at 30000/1001 a second. With B-frames
// allowed and a key frame at least every 5 frames, most pictures are coded from others and may be
// stored out of display order, so a frame asked for by number has to be decoded by way of its
// neighbours.
class AviRead : public ::testing::Test {
protected:
    void SetUp() override {
        // Width 30 gives rows of 90 bytes, which a DIB pads to 92, so a mistake in the stride
        // shows. The last frame number is 11.
        path_ = MakeClip("clip.avi", "-c:v libx264 -bf 2 -g 5 -pix_fmt yuv420p", 12, "30x20", "30000/1001");
        // A skip in SetUp leaves out the test body, but TearDown still runs, then with an empty
        // path_.
        if (path_.empty()) GTEST_SKIP() << "ffmpeg cannot make the clip";
    }
    void TearDown() override {
        if (!path_.empty()) std::remove(path_.c_str());
    }
    std::string path_;
};

TEST_F(AviRead, StreamInformation) {
    PAVISTREAM stream = nullptr;
    ASSERT_EQ(AVIStreamOpenFromFileA(&stream, path_.c_str(), streamtypeVIDEO, 0,
                                     OF_SHARE_DENY_WRITE, nullptr),
              AVIERR_OK);
    AVISTREAMINFOA info;
    // The pattern makes a field that the call leaves out show as a wrong value; after a zero fill,
    // left and top would pass without being set.
    std::memset(&info, 0xAB, sizeof(info));
    ASSERT_EQ(AVIStreamInfoA(stream, &info, sizeof(info)), AVIERR_OK);
    EXPECT_EQ(info.fccType, streamtypeVIDEO);
    EXPECT_EQ(info.dwRate, 30000u);
    EXPECT_EQ(info.dwScale, 1001u);
    EXPECT_EQ(info.dwLength, 12u);
    EXPECT_EQ(info.rcFrame.left, 0);
    EXPECT_EQ(info.rcFrame.top, 0);
    EXPECT_EQ(info.rcFrame.right, 30);
    EXPECT_EQ(info.rcFrame.bottom, 20);
    // A shorter record gets only its own bytes.
    char small[12];
    // With a stated size of 8, bytes 0 to 7 are the call's to fill and byte 8 is the first that
    // must keep the pattern.
    std::memset(small, 0x5A, sizeof(small));
    ASSERT_EQ(AVIStreamInfoA(stream, reinterpret_cast<AVISTREAMINFOA*>(small), 8), AVIERR_OK);
    EXPECT_EQ(small[8], 0x5A);
    EXPECT_EQ(AVIStreamRelease(stream), 0u);
}

TEST_F(AviRead, FramesArePackedBottomUpDibsInOneBuffer) {
    PAVISTREAM stream = nullptr;
    ASSERT_EQ(AVIStreamOpenFromFileA(&stream, path_.c_str(), streamtypeVIDEO, 0, 0, nullptr), 0);
    BITMAPINFOHEADER wanted = DibHeader(30, 20, 24);
    PGETFRAME frames = AVIStreamGetFrameOpen(stream, &wanted);
    ASSERT_NE(frames, nullptr);
    // The frame source keeps the stream alive after the caller lets it go.
    EXPECT_EQ(AVIStreamRelease(stream), 1u);

    // The same clip, opened directly in the media layer, is the measure for the DIBs: it renders
    // top-down BGR rows of 90 bytes with no padding.
    media::Source* reference = media::Open(path_.c_str(), nullptr);
    ASSERT_NE(reference, nullptr);
    std::vector<uint8_t> top(30 * 20 * 3);
    const void* first = nullptr;
    // The order jumps both ways; 7 to 3 and 11 to 4 go back past frames already decoded.
    for (LONG n : {0, 7, 3, 11, 4}) {
        auto* dib = static_cast<const BITMAPINFOHEADER*>(AVIStreamGetFrame(frames, n));
        ASSERT_NE(dib, nullptr) << n;
        if (!first) first = dib;
        // A caller may hold on to this pointer, but the pixels behind it are those of the latest
        // frame.
        EXPECT_EQ(dib, first) << "one buffer at one address";
        EXPECT_EQ(dib->biSize, 40u);
        EXPECT_EQ(dib->biWidth, 30);
        EXPECT_EQ(dib->biHeight, 20);
        EXPECT_EQ(dib->biBitCount, 24);
        EXPECT_EQ(dib->biCompression, BI_RGB);
        EXPECT_EQ(dib->biClrUsed, 0u);
        ASSERT_TRUE(media::Render(reference, n, media::PixelFormat::BGR24, top.data(), 90, 30, 20));
        // A 24-bit BI_RGB DIB without colours has no table, so its pixels follow the 40 bytes of
        // the header.
        const uint8_t* rows = reinterpret_cast<const uint8_t*>(dib) + 40;
        for (int r = 0; r < 20; ++r) {
            // The bottom row comes first: picture row 0 lies at 19 x 92 = 1748, row 19 at 0.
            const uint8_t* row = rows + (19 - r) * 92;  // 90 bytes padded to 92
            EXPECT_EQ(std::memcmp(row, top.data() + r * 90, 90), 0) << "frame " << n << " row " << r;
            EXPECT_EQ(row[90], 0);
            EXPECT_EQ(row[91], 0);
        }
    }
    EXPECT_EQ(AVIStreamGetFrame(frames, 12), nullptr);
    EXPECT_EQ(AVIStreamGetFrame(frames, -1), nullptr);
    media::Close(reference);
    EXPECT_EQ(AVIStreamGetFrameClose(frames), AVIERR_OK);
}

// The road into the caller's rows: top-down or bottom-up, blue or red first,
// the frame's own pixels, and the frame source's buffer left alone.
TEST_F(AviRead, FramesGoStraightIntoTheCallersRows) {
    PAVISTREAM stream = nullptr;
    ASSERT_EQ(AVIStreamOpenFromFileA(&stream, path_.c_str(), streamtypeVIDEO, 0, 0, nullptr), 0);
    PGETFRAME frames = AVIStreamGetFrameOpen(stream, nullptr);
    ASSERT_NE(frames, nullptr);
    AVIStreamRelease(stream);
    const auto* dib = static_cast<const uint8_t*>(AVIStreamGetFrame(frames, 5));
    ASSERT_NE(dib, nullptr);
    // A copy, because the check at the end compares the frame source's buffer with its state
    // before the direct reads.
    const std::vector<uint8_t> bottomUp(dib + 40, dib + 40 + 92 * 20);
    for (BOOL redFirst : {FALSE, TRUE}) {
        for (bool topDown : {true, false}) {
            std::vector<uint8_t> rows(92 * 20, 0x5A);
            // The pointer names the top picture row whatever the direction. Bottom-up, that row is
            // the last in memory, at 1748, and the stride of -92 leads down to offset 0.
            uint8_t* first = topDown ? rows.data() : rows.data() + 19 * 92;
            ASSERT_EQ(AVIStreamGetFrameInto(frames, 5, redFirst, first, topDown ? 92 : -92), TRUE);
            for (int r = 0; r < 20; ++r) {
                const uint8_t* want = bottomUp.data() + (19 - r) * 92;  // picture row r
                const uint8_t* got = first + (topDown ? r : -r) * 92;
                for (int x = 0; x < 30; ++x) {
                    const uint8_t* p = got + 3 * x;
                    const uint8_t* q = want + 3 * x;
                    ASSERT_EQ(p[1], q[1]);
                    ASSERT_EQ(p[0], redFirst ? q[2] : q[0]) << "row " << r << " x " << x;
                    ASSERT_EQ(p[2], redFirst ? q[0] : q[2]);
                }
                EXPECT_EQ(got[90], 0x5A) << "padding untouched";
            }
        }
    }
    EXPECT_EQ(std::memcmp(dib + 40, bottomUp.data(), bottomUp.size()), 0);
    // Fresh rows for the refused calls: frame 12 is one past the end, and a null source has no
    // frames. Neither may write a byte.
    std::vector<uint8_t> rows(92 * 20, 0x5A);
    EXPECT_EQ(AVIStreamGetFrameInto(frames, 12, FALSE, rows.data(), 92), FALSE);
    EXPECT_EQ(AVIStreamGetFrameInto(nullptr, 0, FALSE, rows.data(), 92), FALSE);
    EXPECT_EQ(rows, std::vector<uint8_t>(92 * 20, 0x5A));
    EXPECT_EQ(AVIStreamGetFrameClose(frames), AVIERR_OK);
}

TEST_F(AviRead, RefusedRequests) {
    // Starts from a value that is not null, so that the check below proves the failed open cleared
    // it.
    PAVISTREAM stream = reinterpret_cast<PAVISTREAM>(1);
    EXPECT_NE(AVIStreamOpenFromFileA(&stream, "/nonexistent.avi", streamtypeVIDEO, 0, 0, nullptr), 0);
    EXPECT_EQ(stream, nullptr);
    EXPECT_NE(AVIStreamOpenFromFileA(&stream, path_.c_str(), MakeFourCC('a', 'u', 'd', 's'), 0, 0,
                                     nullptr),
              0);
    // Stream numbers count from 0 and the clip has one video stream, so number 1 does not exist.
    EXPECT_NE(AVIStreamOpenFromFileA(&stream, path_.c_str(), streamtypeVIDEO, 1, 0, nullptr), 0);
    ASSERT_EQ(AVIStreamOpenFromFileA(&stream, path_.c_str(), streamtypeVIDEO, 0, 0, nullptr), 0);
    // Two formats are refused in turn: 8 bits a pixel, then 24 bits with 31 columns where the clip
    // has 30.
    BITMAPINFOHEADER wanted = DibHeader(0, 0, 8);
    EXPECT_EQ(AVIStreamGetFrameOpen(stream, &wanted), nullptr);
    wanted.biBitCount = 24;
    wanted.biWidth = 31;
    EXPECT_EQ(AVIStreamGetFrameOpen(stream, &wanted), nullptr);
    EXPECT_EQ(AVIStreamGetFrame(nullptr, 0), nullptr);
    // A count of 0 here also shows that the refused frame sources kept no reference to the stream.
    EXPECT_EQ(AVIStreamRelease(stream), 0u);
    EXPECT_EQ(AVIStreamRelease(nullptr), 0u);
    // Library calls nest, and an exit without an init does nothing.
    AVIFileExit();
    AVIFileInit();
    AVIFileInit();
    AVIFileExit();
    AVIFileExit();
}

}  // namespace
