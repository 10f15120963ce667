// How long a file says it is. The top level of an AVI (RIFF chunks), an MP4 or
// MOV (atoms) and a Matroska or WebM file (the EBML header, then the Segment)
// gives the size of each part, so a file cut short (a copy or download stopped
// midway) ends inside one of them. A few small reads at the file's top level;
// no sample data is read.
#pragma once

#include <cstdint>

namespace media {

struct FileExtent {
    int64_t declared = -1;  // where the file's top-level parts say it ends; -1 when
                            //   it is none of these files or gives no size (a writer
                            //   stopped before it wrote its sizes)
    bool mp4 = false;       // an MP4 or MOV file (atoms)
    bool mp4Index = false;  // its "moov" (the index of its samples) starts in the file
};

// The extent of the file open on fd, whose real size is fileSize.
FileExtent ReadFileExtent(int fd, int64_t fileSize);

// Whether the file is shorter than its own top level says.
inline bool CutShort(const FileExtent& e, int64_t fileSize) { return e.declared > fileSize; }

}  // namespace media
