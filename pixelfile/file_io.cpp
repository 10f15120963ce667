// Whole-file reads and crash-safe writes for the image files. The write is
// the usual replace: temporary file beside the target, write, fsync, rename.
#include "pixelfile/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "core/failure.h"

namespace {

struct FileDescriptor {
    int fd = -1;
    explicit FileDescriptor(int f) : fd(f) {}
    ~FileDescriptor() {
        if (fd >= 0) close(fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    // Closes now, so that a failing close is seen; errno is kept on failure.
    bool Close() {
        const int f = fd;
        fd = -1;
        return close(f) == 0;
    }
};

void RecordOpenFailure(const char* what, const char* fileName, int errnum) {
    switch (errnum) {
    case ENOENT: vel::SetFailure(errnum, "file not found: %s", fileName); break;
    case EISDIR: vel::SetFailure(errnum, "is a directory: %s", fileName); break;
    case EACCES:
    case EPERM: vel::SetFailure(errnum, "permission denied: %s", fileName); break;
    case ENOSPC: vel::SetFailure(errnum, "no space left on the device: %s", fileName); break;
    default: vel::SetFailure(errnum, "cannot %s %s: %s", what, fileName, std::strerror(errnum));
    }
}

bool WriteAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

// The name's folder ("." for a bare name) and last component.
void SplitName(const std::string& name, std::string* folder, std::string* base) {
    const size_t slash = name.rfind('/');
    if (slash == std::string::npos) {
        *folder = ".";
        *base = name;
    } else {
        *folder = slash == 0 ? "/" : name.substr(0, slash);
        *base = name.substr(slash + 1);
    }
}

// Opens a new file beside the target, named ".<base>.<pid>-<n>.tmp", created
// with 0666 so that the umask applies as for any new file.
int CreateTemporary(const std::string& fileName, std::string* tempName) {
    std::string folder, base;
    SplitName(fileName, &folder, &base);
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        char suffix[64];
        std::snprintf(suffix, sizeof suffix, ".%d-%lx%u.tmp", int(getpid()),
                      static_cast<unsigned long>(now.tv_nsec), attempt);
        *tempName = folder + "/." + base + suffix;
        const int fd = open(tempName->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Writes through whatever the name leads to (a device, a pipe, a link).
bool WriteThrough(const char* fileName, const uint8_t* data, size_t size) {
    FileDescriptor file(open(fileName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.fd < 0) {
        RecordOpenFailure("open", fileName, errno);
        return false;
    }
    if (!WriteAll(file.fd, data, size) || !file.Close()) {
        RecordOpenFailure("write", fileName, errno);
        return false;
    }
    return true;
}

void FlushFolder(const std::string& fileName) {
    std::string folder, base;
    SplitName(fileName, &folder, &base);
    FileDescriptor dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) fsync(dir.fd);  // best effort: the rename is already done
}

}  // namespace

bool ReadWholeFile(const char* fileName, std::vector<uint8_t>* bytes) {
    FileDescriptor file(open(fileName, O_RDONLY | O_CLOEXEC));
    struct stat info;
    if (file.fd < 0 || fstat(file.fd, &info) != 0) {
        RecordOpenFailure("open", fileName, errno);
        return false;
    }
    if (S_ISDIR(info.st_mode)) {
        RecordOpenFailure("read", fileName, EISDIR);
        return false;
    }
    // A regular file is read to the size it has now; a device or pipe until
    // its end, within the limit.
    const bool regular = S_ISREG(info.st_mode);
    const size_t limit = regular ? size_t(info.st_size) : kMaxStreamBytes;
    size_t got = 0;
    try {
        bytes->resize(regular ? limit : std::min(limit + 1, size_t(1) << 16));
        for (;;) {
            if (got == bytes->size()) {
                if (regular) break;
                if (got > limit) {
                    vel::SetFailure(EFBIG, "more than %zu bytes in %s", limit, fileName);
                    return false;
                }
                bytes->resize(std::min(limit + 1, got * 2));
            }
            const ssize_t n = read(file.fd, bytes->data() + got, bytes->size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                RecordOpenFailure("read", fileName, errno);
                return false;
            }
            if (n == 0) break;
            got += size_t(n);
        }
    } catch (const std::bad_alloc&) {
        vel::SetFailure(ENOMEM, "out of memory reading %s", fileName);
        return false;
    }
    bytes->resize(got);
    return true;
}

bool WriteFileSafely(const char* fileName, const uint8_t* data, size_t size) {
    struct stat target;
    const bool exists = lstat(fileName, &target) == 0;
    if (exists && !S_ISREG(target.st_mode) && !S_ISDIR(target.st_mode))
        return WriteThrough(fileName, data, size);
    if (exists && S_ISDIR(target.st_mode)) {
        RecordOpenFailure("write", fileName, EISDIR);
        return false;
    }
    // A file the caller may not write stays as it is, though its folder
    // would let a rename replace it.
    if (exists && access(fileName, W_OK) != 0) {
        RecordOpenFailure("write", fileName, errno);
        return false;
    }

    std::string tempName;
    FileDescriptor file(CreateTemporary(fileName, &tempName));
    if (file.fd < 0) {
        // A folder the caller may not add to, holding a file the caller may
        // write: the file is written in place, as a plain open would.
        if (exists && (errno == EACCES || errno == EPERM)) return WriteThrough(fileName, data, size);
        if (errno == ENOENT || errno == ENOTDIR)
            vel::SetFailure(errno, "no such folder for %s", fileName);
        else
            RecordOpenFailure("create a file beside", fileName, errno);
        return false;
    }
    if (exists) {
        fchmod(file.fd, target.st_mode & 07777);
        if (fchown(file.fd, target.st_uid, target.st_gid) != 0) {
            // Only a privileged process may give a file away; ours is fine.
        }
    }
    const bool ok = WriteAll(file.fd, data, size) && fsync(file.fd) == 0 && file.Close() &&
                    rename(tempName.c_str(), fileName) == 0;
    if (!ok) {
        const int errnum = errno;
        unlink(tempName.c_str());
        RecordOpenFailure("write", fileName, errnum);
        return false;
    }
    FlushFolder(fileName);
    return true;
}
