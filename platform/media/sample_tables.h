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

#include "platform/media/file_bytes.h"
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
// small reads), and where given, where the payload starts in the file. False
// when there is none, or it is larger than maxBytes.
bool ReadMoov(const FileBytes& fd, int64_t fileSize, int64_t maxBytes, std::vector<uint8_t>* moov,
              int64_t* payloadAt = nullptr);

// Where the composition offsets (ctts) of a moov payload's one video track
// are, when that track holds H.264 (its first sample description avc1 or
// avc3): the place of the box's type in the payload. False where there is
// another video track, no such box, or the track is something else.
bool H264OffsetsBox(const uint8_t* moov, size_t size, size_t* typeAt);

// The tables of track `trackId` in a moov payload, which must count `samples`
// samples (the demuxer's count); found false when the track or its stsz is
// missing, damaged or counts otherwise. A ctts is read no further than that
// count, so a damaged one makes no table larger than the track.
TrackTables ParseTrackTables(const uint8_t* moov, size_t size, uint32_t trackId, size_t samples);

// Whether FFmpeg's rebuilding of the sample index by the edit lists would
// only move the times of every video track of a moov payload, so that the
// demuxer may apply the edit as a plain shift instead (its option
// advanced_editlist=0, which gives the same packets and costs a fraction of
// the rebuild for a long track with composition offsets): a track with no
// edit list, or with one segment at normal rate that starts at the track's
// first presentation time, holds every sample's presentation time, and ends
// where no keyframe before the last sample would stop the rebuild early;
// composition offsets none or not negative. False where anything is
// otherwise or cannot be read.
bool EditsOnlyShift(const uint8_t* moov, size_t size);

// Completes packets made from FFmpeg's index entries (decode time after the
// edit list, place, size, flags; packet i is sample i) as reading the samples
// would: the presentation time is the decode time plus `shift` plus the
// sample's composition offset (none: the decode time); the duration is
// `duration` where it is above 0, else the distance to the next decode time
// (the last: to `end`, 0 when end comes before it). False, with the packets
// partly filled in, when the counts of packets and tables differ or a
// packet's size is not its sample's.
bool ApplyTables(PacketTable& packets, const TrackTables& tables, int64_t shift, int64_t duration,
                 int64_t end);

}  // namespace media
