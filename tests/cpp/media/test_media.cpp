// The frame engine on clips that Debian's ffmpeg command makes at test time:
// every frame read in any order equals the same frame read in sequence, for
// every codec the AVI and movie readers meet; bad files fail cleanly.
#include "platform/media/media.h"

#include "core/failure.h"

#include <gtest/gtest.h>

#include "tests/cpp/clip_fixtures.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using Picture = std::vector<uint8_t>;

using clip_fixtures::HaveFfmpeg;
using clip_fixtures::MakeClip;

Picture Render(media::Source* s, int32_t n, media::PixelFormat format = media::PixelFormat::BGR24) {
    const auto& info = media::Info(s);
    const int bpp = format == media::PixelFormat::Gray8 ? 1
                    : (format == media::PixelFormat::RGBA32 || format == media::PixelFormat::BGRA32)
                        ? 4
                        : 3;
    Picture p(size_t(info.width) * info.height * bpp, 0xCD);
    if (!media::Render(s, n, format, p.data(), ptrdiff_t(info.width) * bpp, info.width,
                       info.height))
        p.clear();
    return p;
}

struct Codec {
    const char* name;
    const char* args;
};

// One row per codec: file name and the ffmpeg arguments that make it.
const Codec kCodecs[] = {
    {"raw.avi", "-c:v rawvideo -pix_fmt bgr24"},
    {"mjpeg.avi", "-c:v mjpeg -q:v 3"},
    {"xvid.avi", "-c:v mpeg4 -vtag xvid -bf 2 -g 12"},
    {"h264.avi", "-c:v libx264 -bf 3 -g 15 -pix_fmt yuv420p"},
    {"h264_opengop.avi", "-c:v libx264 -bf 3 -g 10 -x264-params open-gop=1 -pix_fmt yuv420p"},
    {"h264.mp4", "-c:v libx264 -bf 3 -g 15 -pix_fmt yuv420p"},
    {"xvid.mkv", "-c:v mpeg4 -bf 2 -g 12"},
    {"huffyuv.avi", "-c:v huffyuv -pix_fmt rgb24"},
    {"ffv1.avi", "-c:v ffv1 -pix_fmt bgr0"},
    {"msvideo1.avi", "-c:v msvideo1"},
    {"cinepak.avi", "-c:v cinepak"},
};

class EveryCodec : public ::testing::TestWithParam<Codec> {
protected:
    void SetUp() override {
        if (!HaveFfmpeg()) GTEST_SKIP() << "ffmpeg command not installed";
        path_ = MakeClip(GetParam().name, GetParam().args);
        if (path_.empty()) GTEST_SKIP() << "ffmpeg cannot make " << GetParam().name;
    }
    std::string path_;
};

TEST_P(EveryCodec, AnyOrderGivesTheSequentialBytes) {
    media::OpenError err;
    media::Source* seq = media::Open(path_.c_str(), &err);
    ASSERT_NE(seq, nullptr) << int(err);
    const int32_t count = media::Info(seq).frameCount;
    ASSERT_EQ(count, 40);
    std::vector<Picture> frames;
    for (int32_t n = 0; n < count; ++n) {
        frames.push_back(Render(seq, n));
        ASSERT_FALSE(frames.back().empty()) << "frame " << n;
    }
    // Reading on never seeks after the first frame.
    EXPECT_EQ(media::GetStats(seq).seeks, 1);
    // Neighbouring frames of the test source differ, so a frame off by one shows.
    for (int32_t n = 1; n < count; ++n) EXPECT_NE(frames[n], frames[n - 1]) << n;
    media::Close(seq);

    media::Source* rnd = media::Open(path_.c_str(), nullptr);
    ASSERT_NE(rnd, nullptr);
    std::vector<int32_t> order(size_t(count) * 2);
    for (size_t i = 0; i < order.size(); ++i) order[i] = int32_t(i % size_t(count));
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (int32_t n : order) ASSERT_EQ(Render(rnd, n), frames[size_t(n)]) << "frame " << n;
    // Backward, frame by frame: each keyframe interval is decoded once (its
    // frames are then in the cache), not once for every step.
    const auto before = media::GetStats(rnd);
    for (int32_t n = count - 1; n >= 0; --n)
        ASSERT_EQ(Render(rnd, n), frames[size_t(n)]) << "backward " << n;
    EXPECT_LE(media::GetStats(rnd).packetsSent - before.packetsSent, 2 * count);
    media::Close(rnd);
}

// A batch gives every codec's frames as single requests do; for H.264 in MP4
// it decodes fewer pictures than there are frames up to its last, the
// pictures between its frames that nothing refers to never reaching the decoder.
TEST_P(EveryCodec, ABatchGivesTheFramesOfSingleRequests) {
    media::Source* one = media::Open(path_.c_str(), nullptr);
    media::Source* batch = media::Open(path_.c_str(), nullptr);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(batch, nullptr);
    const auto& info = media::Info(batch);
    const std::vector<int32_t> frames = {37, 3, 9, 10, 22, 9, 31, 38};
    const size_t bytes = size_t(info.width) * info.height * 3;
    std::vector<uint8_t> out(bytes * frames.size());
    int32_t failed = 0;
    ASSERT_TRUE(media::RenderFrames(batch, frames.data(), int32_t(frames.size()), media::PixelFormat::BGR24,
                                    out.data(), ptrdiff_t(bytes), ptrdiff_t(info.width) * 3, &failed));
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(Picture(out.begin() + ptrdiff_t(i * bytes), out.begin() + ptrdiff_t((i + 1) * bytes)),
                  Render(one, frames[i])) << "frame " << frames[i];
    const media::Stats& stats = media::GetStats(batch);
    // (In AVI files the order is still to be learned here, and a picture's
    // frame not learned yet is never taken for one the batch does not ask for.)
    // B-VOPs of MPEG-4 Part 2 are dropped by their coding type alone.
    if (std::string(GetParam().name) == "h264.mp4") {
        EXPECT_GT(stats.packetsDropped, 0);
        EXPECT_LT(stats.packetsSent, 39);
    } else if (std::string(info.codecName) == "mpeg4") {
        EXPECT_GT(stats.packetsDropped, 0);
    } else if (std::string(info.codecName) != "h264") {
        EXPECT_EQ(stats.packetsDropped, 0);
    }
    // After the batch, the frames on along its road are right too.
    for (int32_t n : {11, 12, 39}) EXPECT_EQ(Render(batch, n), Render(one, n)) << "after the batch: " << n;
    media::Close(one);
    media::Close(batch);
}

INSTANTIATE_TEST_SUITE_P(Clips, EveryCodec, ::testing::ValuesIn(kCodecs),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             std::replace(n.begin(), n.end(), '.', '_');
                             return n;
                         });

TEST(Media, StreamInfoAndTimes) {
    if (!HaveFfmpeg()) GTEST_SKIP();
    const std::string path = MakeClip("ntsc.avi", "-c:v mjpeg", 30, "64x48", "30000/1001");
    ASSERT_FALSE(path.empty());
    media::Source* s = media::Open(path.c_str(), nullptr);
    ASSERT_NE(s, nullptr);
    const auto& info = media::Info(s);
    EXPECT_EQ(info.width, 64);
    EXPECT_EQ(info.height, 48);
    EXPECT_EQ(info.rateNum, 30000);
    EXPECT_EQ(info.rateDen, 1001);
    EXPECT_EQ(info.frameCount, 30);
    EXPECT_STREQ(info.containerName, "avi");
    const media::FrameEntry* f = media::Frames(s);
    for (int i = 1; i < info.frameCount; ++i) EXPECT_LT(f[i - 1].pts, f[i].pts);
    EXPECT_EQ(media::FrameAt(s, f[0].pts - 1), -1);
    EXPECT_EQ(media::FrameAt(s, f[5].pts), 5);
    EXPECT_EQ(media::FrameAt(s, f[5].pts + f[5].duration - 1), 5);
    EXPECT_EQ(media::FrameAt(s, INT64_MAX), info.frameCount - 1);
    EXPECT_FALSE(media::Render(s, -1, media::PixelFormat::BGR24, nullptr, 0, 64, 48));
    Picture p(64 * 48 * 3);
    EXPECT_FALSE(media::Render(s, info.frameCount, media::PixelFormat::BGR24, p.data(), 192, 64, 48));
    EXPECT_FALSE(media::Render(s, 0, media::PixelFormat::BGR24, p.data(), 192, 32, 48));
    media::Close(s);
}

// The five pixel formats and a negative pitch agree with one another.
TEST(Media, PixelFormatsAndBottomUpRows) {
    if (!HaveFfmpeg()) GTEST_SKIP();
    const std::string path = MakeClip("formats.avi", "-c:v rawvideo -pix_fmt bgr24", 3, "6x4");
    ASSERT_FALSE(path.empty());
    media::Source* s = media::Open(path.c_str(), nullptr);
    ASSERT_NE(s, nullptr);
    const Picture bgr = Render(s, 1, media::PixelFormat::BGR24);
    const Picture rgb = Render(s, 1, media::PixelFormat::RGB24);
    const Picture bgra = Render(s, 1, media::PixelFormat::BGRA32);
    const Picture rgba = Render(s, 1, media::PixelFormat::RGBA32);
    const Picture gray = Render(s, 1, media::PixelFormat::Gray8);
    ASSERT_EQ(bgr.size(), 6u * 4 * 3);
    ASSERT_EQ(gray.size(), 6u * 4);
    for (size_t i = 0; i < 24; ++i) {
        EXPECT_EQ(rgb[3 * i], bgr[3 * i + 2]);
        EXPECT_EQ(rgb[3 * i + 1], bgr[3 * i + 1]);
        EXPECT_EQ(rgb[3 * i + 2], bgr[3 * i]);
        for (int c = 0; c < 3; ++c) EXPECT_EQ(bgra[4 * i + c], bgr[3 * i + c]);
        for (int c = 0; c < 3; ++c) EXPECT_EQ(rgba[4 * i + c], rgb[3 * i + c]);
        EXPECT_EQ(bgra[4 * i + 3], 255);
        EXPECT_EQ(rgba[4 * i + 3], 255);
    }
    // Bottom-up with a padded pitch: row r of the picture lands at the end minus r.
    const ptrdiff_t pitch = 20;  // 18 bytes padded to 4
    Picture block(size_t(pitch) * 4, 0xEE);
    ASSERT_TRUE(media::Render(s, 1, media::PixelFormat::BGR24, block.data() + 3 * pitch, -pitch, 6, 4));
    for (int r = 0; r < 4; ++r) {
        EXPECT_TRUE(std::equal(bgr.begin() + r * 18, bgr.begin() + (r + 1) * 18,
                               block.begin() + (3 - r) * pitch))
            << "row " << r;
        EXPECT_EQ(block[size_t((3 - r) * pitch + 18)], 0xEE) << "padding of row " << r;
    }
    media::Close(s);
}

// Narrow yuv pictures tempt the converter to write past the end of each row:
// nothing outside the caller's pixels changes, and the pixels do not depend on
// the pitch.
TEST(Media, WritesOnlyTheCallersPixels) {
    if (!HaveFfmpeg()) GTEST_SKIP();
    const std::string path = MakeClip("narrow.avi", "-c:v libx264 -pix_fmt yuv420p", 4, "30x20");
    ASSERT_FALSE(path.empty());
    media::Source* s = media::Open(path.c_str(), nullptr);
    ASSERT_NE(s, nullptr);
    for (auto format : {media::PixelFormat::Gray8, media::PixelFormat::RGB24,
                        media::PixelFormat::BGR24, media::PixelFormat::RGBA32,
                        media::PixelFormat::BGRA32}) {
        const Picture tight = Render(s, 2, format);
        ASSERT_FALSE(tight.empty());
        const ptrdiff_t row = ptrdiff_t(tight.size() / 20);
        for (ptrdiff_t pitch : {row, -row, row + 3, -(row + 3)}) {
            const ptrdiff_t span = pitch < 0 ? -pitch : pitch;
            const size_t guard = 256;
            Picture block(guard + size_t(span) * 20 + guard, 0x5C);
            uint8_t* first = block.data() + guard + (pitch < 0 ? 19 * span : 0);
            ASSERT_TRUE(media::Render(s, 2, format, first, pitch, 30, 20));
            for (size_t i = 0; i < block.size(); ++i) {
                const ptrdiff_t at = ptrdiff_t(i) - ptrdiff_t(guard) - (pitch < 0 ? 19 * span : 0);
                bool inside = false;
                for (int r = 0; r < 20 && !inside; ++r) {
                    const ptrdiff_t start = r * pitch;
                    inside = at >= start && at < start + row;
                    if (inside) {
                        ASSERT_EQ(block[i], tight[size_t(r * row + (at - start))]);
                    }
                }
                if (!inside) {
                    ASSERT_EQ(block[i], 0x5C) << "byte " << i << " pitch " << pitch;
                }
            }
        }
    }
    media::Close(s);
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whatever a damaged file gives, every frame request returns without a crash.
void ReadAll(const std::string& path) {
    media::Source* s = media::Open(path.c_str(), nullptr);
    if (!s) return;
    const int32_t count = media::Info(s).frameCount;
    for (int32_t n = 0; n < count; ++n) Render(s, n);
    for (int32_t n = count - 1; n >= 0; n -= 3) Render(s, n);
    media::Close(s);
}

TEST(Media, FilesThatAreNotVideo) {
    media::OpenError err = media::OpenError::None;
    EXPECT_EQ(media::Open("/nonexistent/clip.avi", &err), nullptr);
    EXPECT_EQ(err, media::OpenError::NotFound);
    EXPECT_EQ(media::Open(clip_fixtures::Folder().c_str(), &err), nullptr);
    EXPECT_EQ(err, media::OpenError::NotMedia);
    const std::string text = clip_fixtures::Folder() + "/notes.txt";
    WriteFile(text, "Just some text,\nnothing to see here.\n");
    EXPECT_EQ(media::Open(text.c_str(), &err), nullptr);
    EXPECT_EQ(err, media::OpenError::NotMedia);
    const std::string empty = clip_fixtures::Folder() + "/empty.avi";
    WriteFile(empty, "");
    EXPECT_EQ(media::Open(empty.c_str(), &err), nullptr);
    if (!HaveFfmpeg()) return;
    const std::string audio = clip_fixtures::Folder() + "/tone.wav";
    ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=duration=0.2 " +
                           audio).c_str()),
              0);
    EXPECT_EQ(media::Open(audio.c_str(), &err), nullptr);
    EXPECT_EQ(err, media::OpenError::NotMedia);
}

TEST(Media, DamagedFilesNeverCrash) {
    if (!HaveFfmpeg()) GTEST_SKIP();
    for (const char* name : {"h264.avi", "xvid.avi", "mjpeg.avi"}) {
        std::string args;
        for (const Codec& c : kCodecs)
            if (std::string(c.name) == name) args = c.args;
        const std::string path = MakeClip(std::string("bad_") + name, args);
        ASSERT_FALSE(path.empty());
        const std::string bytes = ReadFile(path);
        // Truncated at several points.
        for (size_t cut : {bytes.size() / 2, bytes.size() - 100, size_t(600)}) {
            const std::string p = clip_fixtures::Folder() + "/cut_" + name;
            WriteFile(p, bytes.substr(0, cut));
            ReadAll(p);
        }
        // Garbage after the header, and in the middle of the frames.
        std::mt19937 rng(3);
        std::string garbled = bytes;
        for (size_t i = 1024; i < garbled.size() - 200; i += 7) garbled[i] = char(rng());
        WriteFile(clip_fixtures::Folder() + "/garbage_" + std::string(name), garbled);
        ReadAll(clip_fixtures::Folder() + "/garbage_" + std::string(name));
        std::string middle = bytes;
        for (size_t i = middle.size() / 2; i < middle.size() / 2 + 300; ++i) middle[i] = char(rng());
        const std::string mp = clip_fixtures::Folder() + "/middle_" + std::string(name);
        WriteFile(mp, middle);
        media::Source* s = media::Open(mp.c_str(), nullptr);
        ASSERT_NE(s, nullptr) << "a corrupt frame in the middle still opens";
        ReadAll(mp);
        media::Close(s);
    }
}

}  // namespace

namespace {

// The data chunks of an AVI's movi list, in file order: (offset of the data, size).
std::vector<std::pair<size_t, uint32_t>> MoviChunks(const std::string& avi) {
    std::vector<std::pair<size_t, uint32_t>> chunks;
    const size_t movi = avi.find("movi");
    if (movi == std::string::npos) return chunks;
    uint32_t listSize;
    std::memcpy(&listSize, avi.data() + movi - 4, 4);
    const size_t end = std::min(avi.size(), movi + listSize);
    for (size_t at = movi + 4; at + 8 <= end;) {
        uint32_t size;
        std::memcpy(&size, avi.data() + at + 4, 4);
        if (avi.compare(at + 2, 2, "dc") == 0) chunks.emplace_back(at + 8, size);
        at += 8 + size + (size & 1);
    }
    return chunks;
}

// Every frame of a clip rendered in order by a fresh source.
std::vector<Picture> ReadInOrder(const std::string& path) {
    std::vector<Picture> frames;
    media::Source* s = media::Open(path.c_str(), nullptr);
    if (!s) return frames;
    for (int32_t n = 0; n < media::Info(s).frameCount; ++n) frames.push_back(Render(s, n));
    media::Close(s);
    return frames;
}

}  // namespace

// A frame the decoder cannot make costs one decode: every later request shows
// the nearest earlier frame without decoding again.
TEST(Media, DamagedFramesCostOnce) {
    if (!HaveFfmpeg()) GTEST_SKIP();
    const std::string path = MakeClip("junk_tail.avi", "-c:v libx264 -bf 2 -g 12 -pix_fmt yuv420p", 60);
    ASSERT_FALSE(path.empty());
    const std::vector<Picture> intact = ReadInOrder(path);
    ASSERT_EQ(intact.size(), 60u);
    std::string bytes = ReadFile(path);
    const auto chunks = MoviChunks(bytes);
    ASSERT_EQ(chunks.size(), 60u);
    std::mt19937 rng(5);
    for (size_t c = 40; c < 60; ++c)  // the last 20 pictures are junk, their chunks intact
        for (uint32_t i = 0; i < chunks[c].second; ++i) bytes[chunks[c].first + i] = char(rng());
    const std::string junk = clip_fixtures::Folder() + "/junk_tail_damaged.avi";
    WriteFile(junk, bytes);

    media::Source* s = media::Open(junk.c_str(), nullptr);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(media::Info(s).frameCount, 60);
    std::vector<Picture> frames;
    for (int32_t n = 0; n < 60; ++n) {
        frames.push_back(Render(s, n));
        ASSERT_FALSE(frames.back().empty()) << "frame " << n;
    }
    for (int32_t n = 0; n < 40; ++n) EXPECT_EQ(frames[size_t(n)], intact[size_t(n)]) << n;
    // One pass over the packets, no decode again from a keyframe.
    const media::Stats first = media::GetStats(s);
    EXPECT_LE(first.packetsSent, 60 + 12);
    EXPECT_LE(first.seeks, 2);
    // Asked again, a damaged frame shows the same stand-in without decoding.
    for (int32_t n = 59; n >= 40; --n) EXPECT_EQ(Render(s, n), frames[size_t(n)]) << n;
    EXPECT_EQ(media::GetStats(s).packetsSent, first.packetsSent);
    media::Close(s);
}

// An AVI whose index names chunks the file no longer holds (written to a full
// disk, cut short): the frames are those whose data is there.
TEST(Media, AviFramesAreWhatIndexAndDataAgreeOn) {
    if (!HaveFfmpeg()) GTEST_SKIP();
    const std::string path = MakeClip("short_data.avi", "-c:v mjpeg -q:v 3", 40);
    ASSERT_FALSE(path.empty());
    const std::vector<Picture> intact = ReadInOrder(path);
    const std::string bytes = ReadFile(path);
    const auto chunks = MoviChunks(bytes);
    ASSERT_EQ(chunks.size(), 40u);
    const size_t idx1 = bytes.rfind("idx1");
    ASSERT_NE(idx1, std::string::npos);
    // The data of the last 6 chunks is gone; the index after it says 40.
    const size_t cut = chunks[34].first - 8;
    const std::string damaged = bytes.substr(0, cut) + bytes.substr(idx1);
    const std::string p = clip_fixtures::Folder() + "/short_data_damaged.avi";
    WriteFile(p, damaged);
    vel::ClearFailure();
    media::Source* s = media::Open(p.c_str(), nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(media::Info(s).frameCount, 34);
    EXPECT_EQ(std::string(vel::LastFailure().text), p + " is truncated: frames from 34 on are missing");
    for (int32_t n = 0; n < media::Info(s).frameCount; ++n) EXPECT_EQ(Render(s, n), intact[size_t(n)]) << n;
    media::Close(s);
}

// Far from a keyframe, a jump decodes only the pictures others refer to until
// the frame's neighbourhood, and still gives the frame exactly; a reader
// stepping back from it finds the frames before it in the cache.
TEST(Media, JumpsSkipPicturesNothingRefersTo) {
    if (!HaveFfmpeg()) GTEST_SKIP();
    for (const char* args : {"-c:v libx264 -bf 3 -g 300 -pix_fmt yuv420p",
                             "-c:v mpeg2video -bf 2 -g 300"}) {
        const std::string path = MakeClip("long_gop.mkv", args, 300);
        ASSERT_FALSE(path.empty());
        const std::vector<Picture> frames = ReadInOrder(path);
        ASSERT_EQ(frames.size(), 300u);
        for (int32_t n : {299, 290, 231, 180}) {
            media::Source* s = media::Open(path.c_str(), nullptr);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(Render(s, n), frames[size_t(n)]) << args << ": frame " << n;
            // Stepping back finds the frames just before it decoded, and the
            // step past those opens one road that keeps as many as the cache holds.
            EXPECT_EQ(Render(s, n - 1), frames[size_t(n) - 1]) << args << ": frame " << n - 1;
            EXPECT_EQ(media::GetStats(s).seeks, 1) << args;
            for (int32_t k = n - 2; k >= n - 100; --k)
                ASSERT_EQ(Render(s, k), frames[size_t(k)]) << args << ": frame " << k;
            EXPECT_LE(media::GetStats(s).seeks, 2) << args;
            media::Close(s);
        }
    }
}

// A reader that jumps gets each frame for the packets up to it: the decoder
// is drained there instead of being fed the packets that its threads and its
// reordering would wait for. Reading on from a jump gives the frames in order.
TEST(Media, JumpsStopAtTheirFrame) {
    if (!HaveFfmpeg()) GTEST_SKIP();
    const std::string path =
        MakeClip("jumps.mp4", "-c:v libx264 -bf 3 -g 12 -pix_fmt yuv420p", 60, "320x240");
    ASSERT_FALSE(path.empty());
    const std::vector<Picture> frames = ReadInOrder(path);
    ASSERT_EQ(frames.size(), 60u);
    media::Source* s = media::Open(path.c_str(), nullptr);
    ASSERT_NE(s, nullptr);
    std::vector<int32_t> keys;  // frames that decoding from their keyframe gives first
    for (int32_t n = 0; n < 60; ++n)
        if (media::Frames(s)[n].keyframe) keys.push_back(n);
    ASSERT_EQ(keys.size(), 5u);
    EXPECT_EQ(Render(s, 59), frames[59]);
    for (size_t k : {1, 3, 0, 2}) {
        const int64_t before = media::GetStats(s).packetsSent;
        EXPECT_EQ(Render(s, keys[k]), frames[size_t(keys[k])]) << "frame " << keys[k];
        EXPECT_EQ(media::GetStats(s).packetsSent - before, 1) << "frame " << keys[k];
    }
    const int64_t seeks = media::GetStats(s).seeks;
    for (int32_t n = keys[2] + 1; n < 60; ++n) ASSERT_EQ(Render(s, n), frames[size_t(n)]) << n;
    EXPECT_LE(media::GetStats(s).seeks - seeks, 1);
    media::Close(s);
}

// Opened from its sample tables, an MP4's keyframes are its sync samples, so a
// jump decodes from the nearest one.
TEST(Media, Mp4KeyframesAreItsSyncSamples) {
    if (!HaveFfmpeg()) GTEST_SKIP();
    const std::string path = MakeClip("sync.mp4", "-c:v libx264 -bf 3 -g 12 -pix_fmt yuv420p", 40);
    ASSERT_FALSE(path.empty());
    media::Source* s = media::Open(path.c_str(), nullptr);
    ASSERT_NE(s, nullptr);
    std::string keys;
    for (int32_t n = 0; n < media::Info(s).frameCount; ++n) keys += media::Frames(s)[n].keyframe ? 'K' : '_';
    EXPECT_EQ(keys, std::string("K___________K___________K___________K___"));
    Render(s, 38);
    EXPECT_LE(media::GetStats(s).packetsSent, 4 + 4);  // from frame 36, not from the start
    media::Close(s);
}

namespace {

// ffprobe's presentation times of the stream's packets that make pictures
// (not those an edit list cuts), sorted: the frames' times.
std::vector<int64_t> ProbedTimes(const std::string& path) {
    const std::string cmd = "ffprobe -v error -select_streams v:0 -show_entries packet=pts,flags -of csv=p=0 " + path;
    std::vector<int64_t> times;
    FILE* out = popen(cmd.c_str(), "r");
    if (!out) return times;
    char line[256];
    while (std::fgets(line, sizeof line, out)) {
        long long pts = 0;
        char flags[16] = "";
        if (std::sscanf(line, "%lld,%15s", &pts, flags) == 2 && !std::strchr(flags, 'D')) times.push_back(pts);
    }
    pclose(out);
    std::sort(times.begin(), times.end());
    return times;
}

// One row per way of writing the composition offsets and edit lists.
const Codec kTableClips[] = {
    {"tables_b.mp4", "-c:v libx264 -bf 3 -g 25 -pix_fmt yuv420p"},
    {"tables_negative.mp4", "-c:v libx264 -bf 3 -g 25 -pix_fmt yuv420p -movflags +negative_cts_offsets"},
    {"tables_noedit.mp4", "-c:v libx264 -bf 3 -g 25 -pix_fmt yuv420p -use_editlist 0"},
    {"tables_nob.mov", "-c:v libx264 -bf 0 -g 25 -pix_fmt yuv420p"},
    {"tables_mpeg4.mp4", "-c:v mpeg4 -bf 2 -g 12"},
};

}  // namespace

// An MP4 or MOV is indexed from its sample tables, reading only a few packets,
// with every frame at the time ffprobe gives its packet; the frames decode
// as in order.
TEST(Media, Mp4IndexComesFromItsTables) {
    if (!HaveFfmpeg()) GTEST_SKIP();
    for (const Codec& c : kTableClips) {
        const std::string path = MakeClip(c.name, c.args, 400);
        ASSERT_FALSE(path.empty()) << c.name;
        media::Source* s = media::Open(path.c_str(), nullptr);
        ASSERT_NE(s, nullptr) << c.name;
        const int32_t count = media::Info(s).frameCount;
        EXPECT_LT(media::GetStats(s).indexReads, count / 3) << c.name;
        const std::vector<int64_t> probed = ProbedTimes(path);
        ASSERT_EQ(size_t(count), probed.size()) << c.name;
        for (int32_t n = 0; n < count; ++n) ASSERT_EQ(media::Frames(s)[n].pts, probed[size_t(n)]) << c.name << " frame " << n;
        media::Close(s);
    }
}

// Where the decoder's output tells the order (AVI), a jump into a block
// still to be learned decodes from the keyframe before, unless its own is an
// IDR picture or its packets tell the order (MPEG-4 Part 2), and what it
// learns lasts: a later jump into that block starts at its own keyframe,
// before or past the frames already learned, and skips what nothing refers
// to. Every frame is the one a decode in order gives.
TEST(Media, LearnedBlocksAreDecodedOnce) {
    if (!HaveFfmpeg()) GTEST_SKIP();
    struct Case {
        const char* args;
        const char* size;
        int64_t first;  // most packets the first jump (to 400) may send
    };
    const Case cases[] = {
        {"-c:v libx264 -bf 3 -g 150 -pix_fmt yuv420p", "64x48", 110},  // IDR keyframes: from 300
        // The order from the VOP types (pictures large enough to be told): from 300.
        // Just under the size that decodes on frame threads, whose pipeline
        // would add a packet a thread to every count.
        {"-c:v mpeg4 -vtag xvid -bf 2 -g 150", "320x224", 110},
        {"-c:v mpeg4 -vtag xvid -bf 2 -g 150", "64x48", 260},           // counted: from 150
        {"-c:v libx264 -bf 3 -g 150 -x264-params open-gop=1 -pix_fmt yuv420p", "64x48", 260},
        {"-c:v libx265 -x265-params log-level=error:keyint=150:min-keyint=150:scenecut=0:open-gop=0 "
         "-pix_fmt yuv420p", "64x48", 110},
    };
    for (const Case& c : cases) {
        const char* args = c.args;
        const std::string path = MakeClip("learned.avi", args, 450, c.size);
        ASSERT_FALSE(path.empty());
        const std::vector<Picture> frames = ReadInOrder(path);
        ASSERT_EQ(frames.size(), 450u);
        media::Source* s = media::Open(path.c_str(), nullptr);
        ASSERT_NE(s, nullptr);
        // (frame, most packets its decode may send): 400 first; then from the
        // keyframe at 300, whether learned (380) or not (440); 200 from the
        // start, through a first block learned whole (by 149), whose frames
        // it keeps on the way (140).
        const std::pair<int32_t, int64_t> jumps[] = {{400, c.first}, {380, 90},  {440, 150}, {20, 30},
                                                     {149, 160},     {380, 90},  {200, 210}, {140, 150}};
        for (const auto& [n, most] : jumps) {
            const int64_t before = media::GetStats(s).packetsSent;
            EXPECT_EQ(Render(s, n), frames[size_t(n)]) << args << ": frame " << n;
            EXPECT_LE(media::GetStats(s).packetsSent - before, most) << args << ": frame " << n;
        }
        std::mt19937 rng(3);
        for (int i = 0; i < 40; ++i) {
            const int32_t n = int32_t(rng() % 450);
            ASSERT_EQ(Render(s, n), frames[size_t(n)]) << args << ": frame " << n;
        }
        media::Close(s);
    }
}
