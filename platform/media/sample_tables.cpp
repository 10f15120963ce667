// Reading an MP4/MOV track's stsz and ctts; see sample_tables.h.
#include "platform/media/sample_tables.h"

#include "platform/media/h264_sps.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

namespace media {
namespace {

uint32_t Be32(const uint8_t* b) {
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

uint64_t Be64(const uint8_t* b) { return uint64_t(Be32(b)) << 32 | Be32(b + 4); }

// A box inside [data, data + size): its type and payload.
struct Box {
    const uint8_t* type = nullptr;
    const uint8_t* body = nullptr;
    size_t size = 0;
};

// The boxes one after another in a payload; the walk stops at the first
// header that does not fit.
class Boxes {
public:
    Boxes(const uint8_t* data, size_t size) : at_(data), end_(data + size) {}

    bool Next(Box* box) {
        const size_t left = size_t(end_ - at_);
        if (left < 8) return false;
        uint64_t length = Be32(at_);
        size_t header = 8;
        if (length == 1) {
            if (left < 16) return false;
            length = Be64(at_ + 8);
            header = 16;
        } else if (length == 0) {
            length = left;  // to the end of the box that holds it
        }
        if (length < header || length > left) return false;
        box->type = at_ + 4;
        box->body = at_ + header;
        box->size = size_t(length) - header;
        at_ += length;
        return true;
    }

private:
    const uint8_t* at_;
    const uint8_t* end_;
};

// a + b, held at the ends of the range instead of wrapping.
int64_t AddHeld(int64_t a, int64_t b) {
    int64_t sum;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? INT64_MAX : INT64_MIN + 1;  // INT64_MIN is "no time"
}

bool Is(const Box& b, const char* type) { return std::memcmp(b.type, type, 4) == 0; }

// The first child of `type` in a payload; false when there is none.
bool Child(const uint8_t* data, size_t size, const char* type, Box* out) {
    Boxes boxes(data, size);
    Box b;
    while (boxes.Next(&b))
        if (Is(b, type)) {
            *out = b;
            return true;
        }
    return false;
}

// tkhd: version and flags, two times (32 or 64 bits by version), the track ID.
bool TrackId(const Box& tkhd, uint32_t* id) {
    if (tkhd.size < 4) return false;
    const size_t at = tkhd.body[0] == 1 ? 4 + 16 : 4 + 8;
    if (tkhd.size < at + 4) return false;
    *id = Be32(tkhd.body + at);
    return true;
}

// stsz: version and flags, one size for all (0: a table follows), the count.
bool ReadSizes(const Box& stsz, size_t samples, std::vector<int32_t>* sizes) {
    if (stsz.size < 12) return false;
    const uint32_t common = Be32(stsz.body + 4);
    const uint32_t count = Be32(stsz.body + 8);
    if (count != samples || count > kMaxSamples || common > uint32_t(INT32_MAX)) return false;
    if (common != 0) {
        sizes->assign(count, int32_t(common));
        return true;
    }
    if ((stsz.size - 12) / 4 < count) return false;
    sizes->resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t s = Be32(stsz.body + 12 + 4 * size_t(i));
        if (s > uint32_t(INT32_MAX)) return false;
        (*sizes)[i] = int32_t(s);
    }
    return true;
}

// ctts: version and flags, the entry count, then (sample count, offset) pairs.
// FFmpeg passes over entries whose count is not above 0 as a signed number,
// and reads every offset as signed whatever the version.
bool ReadOffsets(const Box& ctts, size_t samples, std::vector<int32_t>* offsets) {
    if (ctts.size < 8) return false;
    const uint32_t entries = Be32(ctts.body + 4);
    if ((ctts.size - 8) / 8 < entries) return false;
    // Sized once for the track, and cut to what the entries count: with
    // B-frames nearly every entry holds one sample.
    offsets->resize(samples);
    size_t filled = 0;
    for (uint32_t i = 0; i < entries; ++i) {
        const uint8_t* e = ctts.body + 8 + 8 * size_t(i);
        const int32_t count = int32_t(Be32(e));
        const int32_t offset = int32_t(Be32(e + 4));
        if (count <= 0) continue;
        if (size_t(count) > samples - filled) return false;  // more than the track has
        std::fill_n(offsets->data() + filled, size_t(count), offset);
        filled += size_t(count);
    }
    offsets->resize(filled);
    return true;
}

// mvhd and mdhd: version and flags, two times (32 or 64 bits by version),
// the time scale.
bool TimeScale(const Box& header, uint32_t* scale) {
    if (header.size < 4) return false;
    const size_t at = header.body[0] == 1 ? 4 + 16 : 4 + 8;
    if (header.size < at + 4) return false;
    *scale = Be32(header.body + at);
    return *scale > 0;
}

// One (count, value) run of a run-length table (stts, ctts) after another,
// read one sample at a time.
class Runs {
public:
    // A table of version and flags, the entry count, then 8-byte entries;
    // not ok() where the entries do not fit the box (or there is no box).
    explicit Runs(const Box& table) {
        if (table.size < 8) return;
        const uint32_t entries = Be32(table.body + 4);
        if ((table.size - 8) / 8 < entries) return;
        at_ = table.body + 8;
        end_ = at_ + 8 * size_t(entries);
        ok_ = true;
    }
    bool ok() const { return ok_; }
    // The next sample's value; false at the end of the table.
    bool Next(int64_t* value) {
        if (left_ == 0 && !NextRun()) return false;
        --left_;
        *value = value_;
        return true;
    }

private:
    bool NextRun() {
        do {
            if (at_ >= end_) return false;
            left_ = Be32(at_);
            value_ = int32_t(Be32(at_ + 4));
            at_ += 8;
        } while (left_ == 0);
        return true;
    }

    const uint8_t* at_ = nullptr;
    const uint8_t* end_ = nullptr;
    uint32_t left_ = 0;
    int64_t value_ = 0;
    bool ok_ = false;
};

// One video track's edit list as EditsOnlyShift describes it; movieScale is
// the movie header's time scale.
bool TrackEditOnlyShifts(const Box& trak, uint32_t movieScale) {
    Box mdia, hdlr, mdhd, minf, stbl, stts, ctts, stss, stsz, edts, elst;
    if (!Child(trak.body, trak.size, "mdia", &mdia) || !Child(mdia.body, mdia.size, "hdlr", &hdlr) ||
        hdlr.size < 12)
        return false;
    if (std::memcmp(hdlr.body + 8, "vide", 4) != 0) return true;  // not video: not the engine's
    if (!Child(trak.body, trak.size, "edts", &edts) || !Child(edts.body, edts.size, "elst", &elst))
        return true;  // no edit list: nothing to rebuild
    // elst: version and flags, the count, then (duration, media time, rate)
    // of 12 bytes (version 0) or 20 (version 1).
    if (elst.size < 8 || Be32(elst.body + 4) != 1) return false;
    const bool wide = elst.body[0] == 1;
    if (elst.size < 8 + size_t(wide ? 20 : 12)) return false;
    const uint8_t* e = elst.body + 8;
    const uint64_t duration = wide ? Be64(e) : Be32(e);
    const int64_t mediaTime = wide ? int64_t(Be64(e + 8)) : int32_t(Be32(e + 4));
    const uint8_t* rate = e + (wide ? 16 : 8);
    uint32_t mediaScale = 0;
    if (mediaTime < 0 || duration == 0 || duration > uint64_t(INT32_MAX) * 1024 || Be32(rate) != 0x10000 ||
        !Child(mdia.body, mdia.size, "mdhd", &mdhd) || !TimeScale(mdhd, &mediaScale) ||
        !Child(mdia.body, mdia.size, "minf", &minf) || !Child(minf.body, minf.size, "stbl", &stbl) ||
        !Child(stbl.body, stbl.size, "stts", &stts) || !Child(stbl.body, stbl.size, "stsz", &stsz) ||
        stsz.size < 12)
        return false;
    const uint32_t samples = Be32(stsz.body + 8);
    if (samples == 0 || samples > kMaxSamples) return false;
    const bool hasOffsets = Child(stbl.body, stbl.size, "ctts", &ctts);
    Runs deltas(stts), offsets(ctts);
    if (!deltas.ok() || (hasOffsets && !offsets.ok())) return false;
    // Keyframes (stss: version and flags, the count, then sample numbers from
    // 1, increasing); none listed: every sample is one.
    const bool hasKeys = Child(stbl.body, stbl.size, "stss", &stss);
    const uint8_t* key = nullptr;
    const uint8_t* keysEnd = nullptr;
    if (hasKeys) {
        if (stss.size < 8 || (stss.size - 8) / 4 < Be32(stss.body + 4)) return false;
        key = stss.body + 8;
        keysEnd = key + 4 * size_t(Be32(stss.body + 4));
    }
    // The latest time inside the segment, in the media's time scale: FFmpeg
    // rounds the segment's end to the nearest unit, so a time counts only a
    // half unit clear of it, (2t + 1) / 2 < mediaTime + duration * mediaScale / movieScale.
    const __int128 end2 = __int128(2) * mediaTime * movieScale + __int128(2) * duration * mediaScale;
    const __int128 c = (end2 + movieScale - 1) / movieScale;  // 2t + 1 < c
    const int64_t latest = c < 2 ? -1 : int64_t(std::min<__int128>((c - 2) / 2, INT64_MAX / 2));
    if (!hasOffsets) {
        // The times are the decode times, from 0 and never decreasing: the
        // first is 0 and the last the latest, and no keyframe before the last
        // sample reaches past it; run by run, no sample at a time.
        const uint8_t* run = stts.body + 8;
        const uint8_t* runsEnd = run + 8 * size_t(Be32(stts.body + 4));
        int64_t dts = 0, last = 0;
        for (uint32_t left = samples; left > 0; run += 8) {
            if (run >= runsEnd) return false;
            const uint32_t take = std::min(Be32(run), left);
            const int64_t delta = int32_t(Be32(run + 4));
            if (delta < 0) return false;
            if (take > 0) last = dts + int64_t(take - 1) * delta;  // below 2^58: 2^27 samples of 2^31
            dts += int64_t(take) * delta;
            left -= take;
        }
        return mediaTime == 0 && last <= latest;
    }
    int64_t dts = 0, first = INT64_MAX, last = INT64_MIN;
    int stops = 0;  // keyframes before the last sample that reach the segment's end
    uint32_t nextKey = key < keysEnd ? Be32(key) : 0;  // the next keyframe's number
    for (uint32_t i = 0; i < samples; ++i) {
        int64_t delta = 0, offset = 0;
        if (!deltas.Next(&delta) || delta < 0 || !offsets.Next(&offset) || offset < 0) return false;
        const int64_t pts = dts + offset;  // both far below 2^62: 2^27 samples of 2^31 at most
        first = std::min(first, pts);
        last = std::max(last, pts);
        bool keyframe = !hasKeys;
        if (nextKey != 0 && nextKey <= i + 1) {
            while (key < keysEnd && Be32(key) < i + 1) key += 4;
            keyframe = key < keysEnd && Be32(key) == i + 1;
            if (keyframe) key += 4;
            nextKey = key < keysEnd ? Be32(key) : 0;
        }
        if (keyframe && i + 1 < samples && pts + delta > latest) ++stops;
        dts += delta;
    }
    if (last > latest) return false;
    // With composition offsets the rebuild passes over the first such
    // keyframe (B-frames after it may still show inside), and stops after
    // the next.
    return first == mediaTime && stops <= 1;
}

}  // namespace

bool EditsOnlyShift(const uint8_t* moov, size_t size) {
    Box mvhd, trak;
    uint32_t movieScale = 0;
    if (!Child(moov, size, "mvhd", &mvhd) || !TimeScale(mvhd, &movieScale)) return false;
    Boxes traks(moov, size);
    bool any = false;
    while (traks.Next(&trak)) {
        if (!Is(trak, "trak")) continue;
        if (!TrackEditOnlyShifts(trak, movieScale)) return false;
        any = true;
    }
    return any;
}

namespace {

// Whether an H.264 track states what the engine's open needs without
// FFmpeg's look at its first packets (HeaderSaysAll in media_open.cpp): the
// first sample description's parameter set (avcC, after the description's
// 78 bytes of fields) states the reorder delay and the description's picture
// size, and one frame duration (stts: one run, or a second of one sample)
// gives the rate.
bool StatesAll(const Box& stsd, const Box& stbl) {
    const uint8_t* entry = stsd.body + 8;
    const size_t entrySize = Be32(entry);
    Box avcC, stts;
    H264Sps sps;
    if (entrySize < 8 + 78 || entrySize > stsd.size - 8 ||
        !Child(entry + 8 + 78, entrySize - 8 - 78, "avcC", &avcC) ||
        !ReadH264Sps(avcC.body, avcC.size, &sps) || !sps.reorderStated ||
        sps.width != (uint32_t(entry[8 + 24]) << 8 | entry[8 + 25]) ||
        sps.height != (uint32_t(entry[8 + 26]) << 8 | entry[8 + 27]) ||
        !Child(stbl.body, stbl.size, "stts", &stts) || stts.size < 8)
        return false;
    const uint32_t runs = Be32(stts.body + 4);
    return (runs == 1 && stts.size >= 16) || (runs == 2 && stts.size >= 24 && Be32(stts.body + 16) == 1);
}

}  // namespace

bool H264OffsetsBox(const uint8_t* moov, size_t size, size_t* typeAt) {
    Boxes traks(moov, size);
    Box trak;
    bool found = false;
    while (traks.Next(&trak)) {
        Box mdia, hdlr, minf, stbl, stsd, ctts;
        if (!Is(trak, "trak") || !Child(trak.body, trak.size, "mdia", &mdia) ||
            !Child(mdia.body, mdia.size, "hdlr", &hdlr) || hdlr.size < 12 || std::memcmp(hdlr.body + 8, "vide", 4) != 0)
            continue;
        if (found) return false;  // a second video track
        // stsd: version and flags, the count, then entries of a size and a type.
        if (!Child(mdia.body, mdia.size, "minf", &minf) || !Child(minf.body, minf.size, "stbl", &stbl) ||
            !Child(stbl.body, stbl.size, "stsd", &stsd) || stsd.size < 16 ||
            (std::memcmp(stsd.body + 12, "avc1", 4) != 0 && std::memcmp(stsd.body + 12, "avc3", 4) != 0) ||
            !Child(stbl.body, stbl.size, "ctts", &ctts) || !StatesAll(stsd, stbl))
            return false;
        *typeAt = size_t(ctts.type - moov);
        found = true;
    }
    return found;
}

bool ReadMoov(const FileBytes& fd, int64_t fileSize, int64_t maxBytes, std::vector<uint8_t>* moov,
              int64_t* payloadAt) {
    int64_t at = 0;
    for (int part = 0; part < (1 << 16) && at + 8 <= fileSize; ++part) {
        uint8_t h[16];
        if (ReadBytes(fd, h, 8, at) != 8) return false;
        int64_t length = Be32(h);
        int64_t header = 8;
        if (length == 1) {
            if (ReadBytes(fd, h + 8, 8, at + 8) != 8) return false;
            length = int64_t(Be64(h + 8));
            header = 16;
        } else if (length == 0) {
            length = fileSize - at;
        }
        if (length < header || length > fileSize - at) return false;
        if (std::memcmp(h + 4, "moov", 4) == 0) {
            const int64_t body = length - header;
            if (body > maxBytes) return false;
            moov->resize(size_t(body));
            if (payloadAt) *payloadAt = at + header;
            return ReadBytes(fd, moov->data(), size_t(body), at + header) == ssize_t(body);
        }
        at += length;
    }
    return false;
}

TrackTables ParseTrackTables(const uint8_t* moov, size_t size, uint32_t trackId, size_t samples) {
    TrackTables out;
    Boxes traks(moov, size);
    Box trak;
    const Box* chosen = nullptr;
    Box match;
    while (traks.Next(&trak)) {
        Box tkhd;
        uint32_t id = 0;
        if (!Is(trak, "trak") || !Child(trak.body, trak.size, "tkhd", &tkhd) || !TrackId(tkhd, &id) ||
            id != trackId)
            continue;
        if (chosen) return out;  // two tracks of one ID: which one FFmpeg took is not known
        match = trak;
        chosen = &match;
    }
    Box mdia, minf, stbl, stsz, ctts;
    if (!chosen || !Child(chosen->body, chosen->size, "mdia", &mdia) ||
        !Child(mdia.body, mdia.size, "minf", &minf) || !Child(minf.body, minf.size, "stbl", &stbl) ||
        !Child(stbl.body, stbl.size, "stsz", &stsz) || !ReadSizes(stsz, samples, &out.sizes))
        return out;
    if (Child(stbl.body, stbl.size, "ctts", &ctts)) {
        if (!ReadOffsets(ctts, samples, &out.offsets)) return TrackTables{};
        out.hasOffsets = true;
    }
    out.found = true;
    return out;
}

bool ApplyTables(PacketTable& packets, const TrackTables& tables, int64_t shift, int64_t duration,
                 int64_t end) {
    const size_t n = packets.size();
    if (!tables.found || tables.sizes.size() != n || (tables.hasOffsets && tables.offsets.size() != n))
        return false;
    for (size_t i = 0; i < n; ++i) {
        Packet& p = packets[i];
        if (p.size != tables.sizes[i]) return false;
        p.pts = tables.hasOffsets ? AddHeld(AddHeld(p.dts, shift), tables.offsets[i]) : p.dts;
        if (duration > 0) {
            p.duration = duration;
        } else {
            const int64_t next = i + 1 < n ? packets[i + 1].dts : end;
            p.duration = next >= p.dts ? next - p.dts : 0;
        }
    }
    return true;
}

}  // namespace media
