// How long a file says it is, how long an MP4's track says it is, and where an
// AVI keeps its frames. The top level of an AVI (RIFF chunks), an MP4 or
// MOV (atoms) and a Matroska or WebM file (the EBML header, then the Segment)
// gives the size of each part, so a file cut short (a copy or download stopped
// midway) ends inside one of them. A few small reads at the file's top level;
// no sample data is read.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/media/file_bytes.h"

namespace media {

struct FileExtent {
    int64_t declared = -1;  // where the file's top-level parts say it ends; -1 when
                            //   it is none of these files or gives no size (a writer
                            //   stopped before it wrote its sizes)
    bool mp4 = false;       // an MP4 or MOV file (atoms)
    bool mp4Index = false;  // its "moov" (the index of its samples) starts in the file
};

// The extent of the file read through fd, whose real size is fileSize.
FileExtent ReadFileExtent(const FileBytes& fd, int64_t fileSize);

// The byte ranges [begin, end) of an AVI's movi lists, where its frame chunks
// lie: in the RIFF AVI chunk and each RIFF AVIX after it (files past 1 GB), as
// the file's own RIFF and LIST sizes lay them out; a movi size never written
// ends at the first chunk that is no stream's. Empty when the layout cannot be
// followed to a movi list.
std::vector<std::pair<int64_t, int64_t>> AviMoviLists(const FileBytes& fd, int64_t fileSize);

// A length in seconds: value / scale.
struct TrackLength {
    int64_t value = 0;
    uint32_t scale = 0;
};

// The length an MP4 or QuickTime movie states for its track trackId (the
// track header's number): the sum of its edit list's segments, else its track
// header's duration, both in the movie header's time scale, else its media
// header's duration in the media's. False where it states none (a fragmented
// movie leaves them 0, a duration of all ones means "not known") or its boxes
// cannot be followed to the track. A few small reads of the movie's headers;
// the sample tables are not read.
bool Mp4TrackLength(const FileBytes& fd, int64_t fileSize, uint32_t trackId, TrackLength* length);

// Whether the file is shorter than its own top level says.
inline bool CutShort(const FileExtent& e, int64_t fileSize) { return e.declared > fileSize; }

}  // namespace media
