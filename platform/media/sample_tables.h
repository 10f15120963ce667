// An MP4 or MOV track's sample tables, as far as the packet index needs them
// beside FFmpeg's own index entries: each sample's size (stsz) and its
// composition offset (ctts), the presentation time's distance from the decode
// time. With them the index is built without reading a packet per sample.
//
// The reader walks the moov box's payload (read whole by ReadMoov) to the
// track whose tkhd names the track ID, then its mdia/minf/stbl. Every length
// is checked against the box that holds it; a table that does not fit, or
// that counts more samples than kMaxSamples, reads as absent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/media/frame_index.h"

namespace media {

struct TrackTables {
    bool found = false;             // the track is there, with an stsz
    std::vector<int32_t> sizes;     // per sample, stsz
    bool hasOffsets = false;        // a ctts box is there
    std::vector<int32_t> offsets;   // per sample, ctts expanded (signed, as FFmpeg reads them)
};

// The most samples a table may count; past it the table reads as absent.
constexpr uint32_t kMaxSamples = uint32_t(1) << 27;

// The moov payload of the MP4/MOV file on fd (top-level boxes walked with
// small reads). False when there is none, or it is larger than maxBytes.
bool ReadMoov(int fd, int64_t fileSize, int64_t maxBytes, std::vector<uint8_t>* moov);

// The tables of track `trackId` in a moov payload; found false when the track
// or its stsz is missing or damaged.
TrackTables ParseTrackTables(const uint8_t* moov, size_t size, uint32_t trackId);

// One of FFmpeg's index entries for a sample: its decode time after the edit
// list, place, size and flags.
struct TableEntry {
    int64_t dts = 0;
    int64_t pos = -1;
    int32_t size = 0;
    bool keyframe = false;
    bool discard = false;
};

// The packets that reading the samples would give, in decode order: sample i
// is entries[i]; its presentation time is its decode time plus `shift` plus
// its composition offset (none: the decode time). Durations: `duration` for
// every packet where it is above 0, else the distance to the next decode time
// (the last: to `end`, 0 when end comes before it). Empty when the counts of
// entries and tables differ or an entry's size is not its sample's.
std::vector<Packet> PacketsFromTables(const std::vector<TableEntry>& entries, const TrackTables& tables,
                                      int64_t shift, int64_t duration, int64_t end);

}  // namespace media
