#include "core/replace_file.h"

#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/failure.h"

namespace vel {
namespace {

// Folder part (with its "/", or "" for the current folder) and name part.
void SplitPath(const std::string& path, std::string* folder, std::string* name) {
    const size_t slash = path.rfind('/');
    *folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// A new, private file ".<name>.<six letters>" beside target; -1 with errno.
int CreateTemp(const std::string& target, mode_t mode, std::string* temp) {
    std::string folder, name;
    SplitPath(target, &folder, &name);
    // Room for the dot and the suffix within a file name's 255 bytes.
    if (name.size() > 240) name.resize(240);
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char noise[6];
        if (getrandom(noise, sizeof noise, 0) != ssize_t(sizeof noise)) {
            for (size_t i = 0; i < sizeof noise; ++i)
                noise[i] = static_cast<unsigned char>((getpid() + attempt * 7919 + i * 31) & 0xFF);
        }
        std::string suffix(sizeof noise, 'x');
        for (size_t i = 0; i < sizeof noise; ++i) suffix[i] = kLetters[noise[i] % 62];
        *temp = folder + "." + name + "." + suffix;
        const int fd = open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

bool Refuse(const char* what, const std::string& path) {
    const int saved = errno;
    SetFileFailure(saved, what, path.c_str());
    errno = saved;
    return false;
}

// Opens target itself, as a plain open would, for writing through.
bool OpenThrough(FileReplacement* r) {
    r->fd = open(r->target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return r->fd >= 0 || Refuse("write", r->target);
}

// The old file's owner and permissions for the new one; the owner only where
// we may give it (chown first: it clears set-id bits).
void TakeOwnerAndMode(int fd, const struct stat& old) {
    struct stat now;
    if (fstat(fd, &now) == 0 && (now.st_uid != old.st_uid || now.st_gid != old.st_gid))
        (void)!fchown(fd, old.st_uid, old.st_gid);
    (void)!fchmod(fd, old.st_mode & 07777);
}

bool Open(const char* target, FileReplacement* r) {
    r->target = target != nullptr ? target : "";
    if (r->target.empty()) {
        errno = ENOENT;
        return Refuse("write", r->target);
    }
    struct stat st;
    const bool exists = lstat(target, &st) == 0;
    // ENOTDIR as ENOENT: the temporary file's creation tells of the folder.
    if (!exists && errno != ENOENT && errno != ENOTDIR) return Refuse("write", r->target);
    const bool endsInSlash = r->target.back() == '/';
    if ((exists && !S_ISREG(st.st_mode)) || endsInSlash) return OpenThrough(r);
    if (exists) {
        // The old file must be writable, as writing it in place needed.
        const int probe = open(target, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (probe < 0) return Refuse("write", r->target);
        close(probe);
    }
    r->fd = CreateTemp(r->target, exists ? 0600 : 0666, &r->temp);
    if (r->fd < 0) {
        const int error = errno;
        r->temp.clear();
        // A writable file in a folder that takes no new file: written in
        // place, as a plain open would, rather than not at all.
        if (exists && (error == EACCES || error == EPERM)) return OpenThrough(r);
        errno = error;
        if (error == ENOENT || error == ENOTDIR) {
            SetFailure(error, "no such folder for %s", target);
            return false;
        }
        return Refuse("create a temporary file beside", r->target);
    }
    if (exists) TakeOwnerAndMode(r->fd, st);
    return true;
}

bool Commit(FileReplacement* r) {
    if (r->fd < 0) {
        errno = EBADF;
        return Refuse("write", r->target);
    }
    if (r->temp.empty()) return true;
    if (fsync(r->fd) != 0 && errno != EINVAL) return Refuse("write", r->target);
    if (rename(r->temp.c_str(), r->target.c_str()) != 0) {
        const int error = errno;
        SetFailure(error, "cannot replace %s: %s", r->target.c_str(), std::strerror(error));
        errno = error;
        return false;
    }
    r->temp.clear();
    // The rename itself reaches the disk with the folder.
    std::string folder, name;
    SplitPath(r->target, &folder, &name);
    const int dir = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

// The names are std::strings: running out of memory for one is a failure
// like any other, never an exception for a C caller.
bool OutOfMemory() {
    SetFailure(ENOMEM, "out of memory");
    errno = ENOMEM;
    return false;
}

}  // namespace

bool OpenReplacement(const char* target, FileReplacement* r) {
    CloseReplacement(r);
    try {
        return Open(target, r);
    } catch (const std::bad_alloc&) {
        CloseReplacement(r);
        return OutOfMemory();
    }
}

bool CommitReplacement(FileReplacement* r) {
    try {
        return Commit(r);
    } catch (const std::bad_alloc&) {
        return OutOfMemory();
    }
}

bool CloseReplacement(FileReplacement* r) {
    const bool closed = r->fd < 0 || close(r->fd) == 0;
    const int error = errno;
    r->fd = -1;
    if (!r->temp.empty()) unlink(r->temp.c_str());
    r->temp.clear();
    errno = error;
    return closed;
}

bool WriteAll(int fd, const void* data, size_t size) {
    const char* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, at, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        at += n;
        size -= size_t(n);
    }
    return true;
}

}  // namespace vel
