// Whole-file reads and crash-safe writes for the image files; the write is
// core/replace_file's, as the AVI writer's.
#include "platform/imagefile/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "core/failure.h"
#include "core/replace_file.h"

namespace {

// Reads a file into a byte vector through a descriptor that closes itself on every return, and
// writes one through a replacement that is opened, written, committed and closed in that order.
// Both functions return false on failure, and the read may then leave partial bytes in the vector.
struct FileDescriptor {
    int fd = -1;
    explicit FileDescriptor(int f) : fd(f) {}
    ~FileDescriptor() {
        if (fd >= 0) close(fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
};

}  // namespace

bool ReadWholeFile(const char* fileName, std::vector<uint8_t>* bytes) {
    FileDescriptor file(open(fileName, O_RDONLY | O_CLOEXEC));
    struct stat info;
    // The short circuit skips fstat after a failed open, so errno still tells why the open failed.
    if (file.fd < 0 || fstat(file.fd, &info) != 0) {
        vel::SetFileFailure(errno, "open", fileName);
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        vel::SetFileFailure(EISDIR, "read", fileName);
        return false;
    }
    // A regular file is read to the size it has now; a device or pipe until
    // its end, within the limit.
    const bool regular = S_ISREG(info.st_mode);
    const size_t limit = regular ? size_t(info.st_size) : kMaxStreamBytes;
    size_t got = 0;
    try {
        // The one byte beyond the limit tells a stream of exactly 256 MiB, which is accepted, from
        // a longer one. An empty regular file gives an empty buffer and ends the loop without a
        // read.
        bytes->resize(regular ? limit : std::min(limit + 1, size_t(1) << 16));
        for (;;) {
            if (got == bytes->size()) {
                if (regular) break;
                if (got > limit) {
                    vel::SetFailure(EFBIG, "more than %zu bytes in %s", limit, fileName);
                    return false;
                }
                // Doubles from 64 KiB up to 256 MiB, then grows by the single extra byte.
                bytes->resize(std::min(limit + 1, got * 2));
            }
            const ssize_t n = read(file.fd, bytes->data() + got, bytes->size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                vel::SetFileFailure(errno, "read", fileName);
                return false;
            }
            if (n == 0) break;
            got += size_t(n);
        }
    } catch (const std::bad_alloc&) {
        vel::SetFailure(ENOMEM, "out of memory reading %s", fileName);
        return false;
    }
    // Drops the unread tail, as when a regular file shrank after fstat.
    bytes->resize(got);
    return true;
}

bool WriteFileSafely(const char* fileName, const uint8_t* data, size_t size) {
    vel::FileReplacement file;
    if (!vel::OpenReplacement(fileName, &file)) return false;
    bool ok = vel::WriteAll(file.fd, data, size);
    if (!ok) vel::SetFileFailure(errno, "write", fileName);
    ok = ok && vel::CommitReplacement(&file);
    // Runs after a failed write or commit too; its own error is recorded only if nothing failed
    // earlier.
    if (!vel::CloseReplacement(&file) && ok) {
        vel::SetFileFailure(errno, "write", fileName);
        ok = false;
    }
    return ok;
}
