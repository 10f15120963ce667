// Where the engine reads a file's own bytes beside FFmpeg (its top-level
// chunks and boxes, sample tables, chunk headers): the file's descriptor, or
// the caller's byte reader for a stream opened from memory or a file object.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>

#include "platform/media/media.h"

namespace media {

struct FileBytes {
    int fd = -1;
    const ByteReader* reader = nullptr;  // set: read through it, fd unused

    bool Readable() const { return fd >= 0 || (reader && reader->readAt); }
};

// Up to n bytes at offset into out, as pread answers: fewer only at the end
// of the file, -1 when a read fails or nothing can be read.
inline ssize_t ReadBytes(const FileBytes& f, void* out, size_t n, int64_t offset) {
    if (offset < 0) return -1;
    if (f.fd >= 0) return pread(f.fd, out, n, off_t(offset));
    if (!f.reader || !f.reader->readAt) return -1;
    size_t done = 0;
    while (done < n) {
        const int want = int(std::min<size_t>(n - done, INT_MAX));
        const int got = f.reader->readAt(f.reader->opaque, static_cast<uint8_t*>(out) + done, want,
                                         offset + int64_t(done));
        if (got < 0 || got > want) return -1;
        if (got == 0) break;
        done += size_t(got);
    }
    return ssize_t(done);
}

}  // namespace media
