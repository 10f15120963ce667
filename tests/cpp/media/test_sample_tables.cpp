// An MP4 track's sizes and composition offsets from moov payloads built here
// box by box, and packets made from FFmpeg-like index entries completed by them.
#include "platform/media/sample_tables.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace {

using media::ApplyTables;
using media::EditsOnlyShift;
using media::Packet;
using media::ParseTrackTables;
using media::TrackTables;

using Bytes = std::string;

Bytes Be32(uint32_t v) {
    return Bytes{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

Bytes Box(const char* type, const Bytes& body) { return Be32(uint32_t(8 + body.size())) + type + body; }

// tkhd of version 0 (32-bit times) or 1 (64-bit times) naming track `id`.
Bytes Tkhd(uint32_t id, int version = 0) {
    const Bytes times(version == 1 ? 16 : 8, '\0');
    return Box("tkhd", Bytes{char(version), 0, 0, 0} + times + Be32(id) + Bytes(60, '\0'));
}

Bytes Stsz(const std::vector<uint32_t>& sizes) {
    Bytes body = Be32(0) + Be32(0) + Be32(uint32_t(sizes.size()));
    for (uint32_t s : sizes) body += Be32(s);
    return Box("stsz", body);
}

Bytes Ctts(const std::vector<std::pair<uint32_t, int32_t>>& runs) {
    Bytes body = Be32(0) + Be32(uint32_t(runs.size()));
    for (const auto& r : runs) body += Be32(r.first) + Be32(uint32_t(r.second));
    return Box("ctts", body);
}

Bytes Trak(const Bytes& tkhd, const Bytes& stbl) {
    return Box("trak", tkhd + Box("mdia", Box("mdhd", Bytes(24, '\0')) + Box("minf", Box("stbl", stbl))));
}

TrackTables Parse(const Bytes& moov, uint32_t id, size_t samples) {
    return ParseTrackTables(reinterpret_cast<const uint8_t*>(moov.data()), moov.size(), id, samples);
}

TEST(SampleTables, TheNamedTracksSizesAndOffsets) {
    const Bytes moov = Box("mvhd", Bytes(100, '\0')) +
                       Trak(Tkhd(1), Stsz({10, 20})) +
                       Trak(Tkhd(2, 1), Stsz({5, 6, 7, 8}) + Ctts({{1, 2}, {0, 9}, {2, -1}, {0x80000000u, 4}, {1, 0}}));
    const TrackTables audio = Parse(moov, 1, 2);
    ASSERT_TRUE(audio.found);
    EXPECT_EQ(audio.sizes, (std::vector<int32_t>{10, 20}));
    EXPECT_FALSE(audio.hasOffsets);
    // Runs of count 0 or "negative" counts are passed over; offsets are signed.
    const TrackTables video = Parse(moov, 2, 4);
    ASSERT_TRUE(video.found);
    EXPECT_EQ(video.sizes, (std::vector<int32_t>{5, 6, 7, 8}));
    EXPECT_TRUE(video.hasOffsets);
    EXPECT_EQ(video.offsets, (std::vector<int32_t>{2, -1, -1, 0}));
}

TEST(SampleTables, OneSizeForAllSamples) {
    const Bytes moov = Trak(Tkhd(3), Box("stsz", Be32(0) + Be32(77) + Be32(3)));
    EXPECT_EQ(Parse(moov, 3, 3).sizes, (std::vector<int32_t>{77, 77, 77}));
}

TEST(SampleTables, MissingOrDamagedTablesReadAsAbsent) {
    const Bytes good = Trak(Tkhd(1), Stsz({1, 2, 3}) + Ctts({{3, 0}}));
    struct Case {
        const char* what;
        Bytes moov;
        uint32_t id;
        size_t samples;
    };
    const Case cases[] = {
        {"no such track", good, 2, 3},
        {"two tracks of one ID", good + good, 1, 3},
        {"stsz counts past its box", Trak(Tkhd(1), Box("stsz", Be32(0) + Be32(0) + Be32(1000) + Be32(1))), 1, 1000},
        {"ctts counts past its box", Trak(Tkhd(1), Stsz({1}) + Box("ctts", Be32(0) + Be32(50) + Be32(1))), 1, 1},
        {"ctts counts more samples than the track", Trak(Tkhd(1), Stsz({1, 2}) + Ctts({{1, 0}, {0x7fffffff, 3}})), 1, 2},
        {"stsz counts other than the demuxer", good, 1, 4},
        {"one size for more samples than the demuxer", Trak(Tkhd(1), Box("stsz", Be32(0) + Be32(9) + Be32(0x7ffffff))), 1, 2},
        {"no stsz", Trak(Tkhd(1), Ctts({{3, 0}})), 1, 3},
        {"a box longer than the moov", good.substr(0, good.size() - 5), 1, 3},
        {"a size below its header", Be32(4) + "trak" + good, 1, 3},
        {"tkhd cut short", Trak(Box("tkhd", Bytes(6, '\0')), Stsz({1})), 1, 1},
    };
    for (const Case& c : cases) EXPECT_FALSE(Parse(c.moov, c.id, c.samples).found) << c.what;
}

// Packets as FFmpeg's index entries give them: decode time, place, size, flags.
media::PacketTable Entries(const std::vector<int64_t>& dts, const std::vector<int32_t>& sizes) {
    media::PacketTable out;
    for (size_t i = 0; i < dts.size(); ++i) {
        Packet p;
        p.dts = dts[i];
        p.pos = int64_t(1000 + 100 * i);
        p.size = sizes[i];
        out.push_back(p);
    }
    return out;
}

TEST(SampleTables, PacketsTakeTheOffsetsAndTheShift) {
    TrackTables t;
    t.found = true;
    t.sizes = {10, 11, 12};
    t.hasOffsets = true;
    t.offsets = {2, 5, -1};
    auto packets = Entries({-2, -1, 0}, {10, 11, 12});
    ASSERT_TRUE(ApplyTables(packets, t, 1, 512, 9));
    EXPECT_EQ(packets[0].pts, 1);
    EXPECT_EQ(packets[1].pts, 5);
    EXPECT_EQ(packets[2].pts, 0);
    for (const auto& p : packets) EXPECT_EQ(p.duration, 512);
}

TEST(SampleTables, WithoutOffsetsTimesAreDecodeTimesAndLastUntilTheNext) {
    TrackTables t;
    t.found = true;
    t.sizes = {10, 0, 12};
    auto packets = Entries({0, 3, 7}, {10, 0, 12});
    ASSERT_TRUE(ApplyTables(packets, t, 0, 0, 10));
    EXPECT_EQ(packets[1].pts, 3);
    EXPECT_EQ(packets[0].duration, 3);
    EXPECT_EQ(packets[1].duration, 4);
    EXPECT_EQ(packets[2].duration, 3);  // to the stream's end
    ASSERT_TRUE(ApplyTables(packets, t, 0, 0, 5));
    EXPECT_EQ(packets[2].duration, 0);
}

TEST(SampleTables, EntriesThatAreNotTheSamplesAreRefused) {
    TrackTables t;
    t.found = true;
    t.sizes = {10, 11};
    auto sizeDiffers = Entries({0, 1}, {10, 12});
    EXPECT_FALSE(ApplyTables(sizeDiffers, t, 0, 0, 2));
    auto countDiffers = Entries({0}, {10});
    EXPECT_FALSE(ApplyTables(countDiffers, t, 0, 0, 2));
    t.hasOffsets = true;
    t.offsets = {0};
    auto offsetsShort = Entries({0, 1}, {10, 11});
    EXPECT_FALSE(ApplyTables(offsetsShort, t, 0, 0, 2));
}

TEST(SampleTables, TimesHoldAtTheEndsOfTheRange) {
    TrackTables t;
    t.found = true;
    t.sizes = {1};
    t.hasOffsets = true;
    t.offsets = {100};
    auto packets = Entries({INT64_MAX - 5}, {1});
    ASSERT_TRUE(ApplyTables(packets, t, 0, 1, 0));
    EXPECT_EQ(packets[0].pts, INT64_MAX);
}

// ---- Edit lists that only move a track's times ----

Bytes Full(const Bytes& rest) { return Be32(0) + rest; }  // version 0, no flags

// A movie header of time scale `scale` (version 0).
Bytes Mvhd(uint32_t scale) { return Box("mvhd", Full(Be32(0) + Be32(0) + Be32(scale) + Be32(0) + Bytes(80, '\0'))); }

// A track as EditsOnlyShift reads it: handler, media time scale, one decode
// step per sample (stts), composition offsets (ctts, none when empty),
// keyframes by number from 1 (stss, none listed: all), and edit segments of
// (duration in the movie's scale, media time, rate as 16.16).
struct Track {
    const char* handler = "vide";
    uint32_t scale = 1000;
    std::vector<uint32_t> steps;
    std::vector<int32_t> offsets;
    std::vector<uint32_t> keys;
    std::vector<std::tuple<uint32_t, int32_t, uint32_t>> edits;
    bool noEdits = false;

    Bytes Make() const {
        Bytes stts = Be32(uint32_t(steps.size()));
        for (uint32_t d : steps) stts += Be32(1) + Be32(d);
        Bytes stbl = Box("stts", Full(stts)) + Stsz(std::vector<uint32_t>(steps.size(), 100));
        if (!offsets.empty()) {
            std::vector<std::pair<uint32_t, int32_t>> runs;
            for (int32_t o : offsets) runs.emplace_back(1, o);
            stbl += Ctts(runs);
        }
        if (!keys.empty()) {
            Bytes stss = Be32(uint32_t(keys.size()));
            for (uint32_t k : keys) stss += Be32(k);
            stbl += Box("stss", Full(stss));
        }
        const Bytes hdlr = Box("hdlr", Full(Be32(0) + handler + Bytes(12, '\0')));
        const Bytes mdhd = Box("mdhd", Full(Be32(0) + Be32(0) + Be32(scale) + Be32(0) + Be32(0)));
        Bytes trak = Tkhd(1) + Box("mdia", hdlr + mdhd + Box("minf", Box("stbl", stbl)));
        if (!noEdits) {
            Bytes elst = Be32(uint32_t(edits.size()));
            for (const auto& e : edits)
                elst += Be32(std::get<0>(e)) + Be32(uint32_t(std::get<1>(e))) + Be32(std::get<2>(e));
            trak += Box("edts", Box("elst", Full(elst)));
        }
        return Box("trak", trak);
    }
};

bool OnlyShift(const Bytes& moov) {
    return EditsOnlyShift(reinterpret_cast<const uint8_t*>(moov.data()), moov.size());
}

constexpr uint32_t kOne = 0x10000;  // a rate of 1

TEST(SampleTables, EditListsThatOnlyMoveTheTimes) {
    // I P B B P B B as an encoder with B-frames writes them: steps of 10 in
    // a media scale of 1000, the movie's 100 (a step is one movie unit); the
    // presentation times 20, 50, 30, 40, 80, 60, 70 ending at 90, so the
    // edit starts at 20 and lasts 7 units.
    Track bframes;
    bframes.steps = std::vector<uint32_t>(7, 10);
    bframes.offsets = {20, 40, 10, 10, 40, 10, 10};
    bframes.keys = {1};
    bframes.edits = {{7, 20, kOne}};
    Track noOffsets;
    noOffsets.steps = std::vector<uint32_t>(4, 10);
    noOffsets.edits = {{4, 0, kOne}};
    Track sound = bframes;  // a sound track's edits are not the engine's
    sound.handler = "soun";
    sound.edits = {{3, 50, kOne}, {2, 0, kOne}};
    Track none = bframes;
    none.noEdits = true;
    // Two samples before the last whose pictures, 45 and 46, reach the end
    // (50) a step later.
    Track late;
    late.steps = std::vector<uint32_t>(5, 10);
    late.offsets = {0, 0, 25, 16, 0};
    late.edits = {{5, 0, kOne}};
    struct Case {
        const char* what;
        std::vector<Track> tracks;
        bool shift;
    };
    auto with = [](Track t, auto change) {
        change(t);
        return t;
    };
    const Case cases[] = {
        {"B-frames' delay", {bframes}, true},
        {"no offsets, from 0", {noOffsets}, true},
        {"no offsets, starting later", {with(noOffsets, [](Track& t) { t.edits = {{4, 10, kOne}}; })}, false},
        {"no offsets, ending before the last picture", {with(noOffsets, [](Track& t) { t.edits = {{3, 0, kOne}}; })},
         false},
        {"beside a sound track that cuts", {sound, bframes}, true},
        {"no edit list", {none}, true},
        {"a segment past the last picture", {with(bframes, [](Track& t) { t.edits = {{9, 20, kOne}}; })}, true},
        {"starts after the first picture", {with(bframes, [](Track& t) { t.edits = {{7, 30, kOne}}; })}, false},
        {"starts before the first picture", {with(bframes, [](Track& t) { t.edits = {{7, 0, kOne}}; })}, false},
        {"ends before the last picture", {with(bframes, [](Track& t) { t.edits = {{6, 20, kOne}}; })}, false},
        {"two segments", {with(bframes, [](Track& t) { t.edits = {{3, 20, kOne}, {4, 50, kOne}}; })}, false},
        {"an empty segment first", {with(bframes, [](Track& t) { t.edits = {{1, -1, kOne}, {7, 20, kOne}}; })},
         false},
        {"at twice the rate", {with(bframes, [](Track& t) { t.edits = {{7, 20, 2 * kOne}}; })}, false},
        {"a negative offset", {with(bframes, [](Track& t) { t.offsets[2] = -10; })}, false},
        {"offsets for fewer samples", {with(bframes, [](Track& t) { t.offsets.resize(5); })}, false},
        // A keyframe whose picture reaches the segment's end before the last
        // sample: the demuxer passes over one and stops after a second.
        {"one keyframe at the end", {with(late, [](Track& t) { t.keys = {1, 3}; })}, true},
        {"two keyframes at the end", {with(late, [](Track& t) { t.keys = {1, 3, 4}; })}, false},
        {"a second video track that cuts",
         {bframes, with(bframes, [](Track& t) { t.edits = {{7, 30, kOne}}; })}, false},
    };
    for (const Case& c : cases) {
        Bytes moov = Mvhd(100);
        for (const Track& t : c.tracks) moov += t.Make();
        EXPECT_EQ(OnlyShift(moov), c.shift) << c.what;
    }
    EXPECT_FALSE(OnlyShift(bframes.Make())) << "no movie header";
    EXPECT_FALSE(OnlyShift(Mvhd(100))) << "no track";
    const Bytes whole = Mvhd(100) + bframes.Make();
    for (size_t cut : {size_t(20), whole.size() / 2, whole.size() - 3})
        EXPECT_FALSE(OnlyShift(whole.substr(0, cut))) << "cut to " << cut;
}

}  // namespace
