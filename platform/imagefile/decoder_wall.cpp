// The module's side of the decoder process: the cheap checks in process, a
// pool of decoders, one request and reply per load, and the reasons of a
// decoder that died or ran out of time.
#include "platform/imagefile/decoder_wall.h"

#include <FreeImage.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/failure.h"
#include "platform/imagefile/decoder_protocol.h"
#include "platform/imagefile/file_io.h"
#include "platform/imagefile/format_headers.h"
#include "platform/imagefile/image_formats.h"
#include "platform/imagefile/imagefile.h"

extern char** environ;

namespace {

// ---- settings ----

double TimeoutSeconds() {
    const char* text = std::getenv("VEL_IMAGE_DECODER_TIMEOUT");
    if (!text || !*text) return 10.0;
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    return end && *end == '\0' && seconds >= 0 && std::isfinite(seconds) ? seconds : 10.0;
}

uint64_t MemoryLimitBytes() {
    const char* text = std::getenv("VEL_IMAGE_DECODER_MEMORY");
    uint64_t mib = 4096;
    if (text && *text) {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(text, &end, 10);
        if (end && *end == '\0' && value < (uint64_t(1) << 40)) mib = value;
    }
    return mib << 20;
}

// ---- the cheap checks ----

// The format by its signature (FreeImage's plug-ins' Validate, which read a
// few bytes), FIF_UNKNOWN with the reason when it is none FreeImage reads.
FREE_IMAGE_FORMAT Recognise(const std::vector<uint8_t>& bytes, const char* fileName) {
    if (IsCursorFile(bytes.data(), bytes.size())) return FIF_ICO;  // the decoder reads it as an icon
    // The session count is imagefile.cpp's too (saves run beside loads): one lock.
    {
        std::lock_guard<std::mutex> hold(FreeImageSessionLock());
        FreeImage_Initialise(FALSE);
    }
    FREE_IMAGE_FORMAT fif = FIF_UNKNOWN;
    if (FIMEMORY* memory = FreeImage_OpenMemory(const_cast<BYTE*>(bytes.data()), DWORD(bytes.size()))) {
        fif = FreeImage_GetFileTypeFromMemory(memory, 16);
        if (fif != FIF_UNKNOWN && !FreeImage_FIFSupportsReading(fif)) fif = FIF_UNKNOWN;
        FreeImage_CloseMemory(memory);
    }
    {
        std::lock_guard<std::mutex> hold(FreeImageSessionLock());
        FreeImage_DeInitialise();
    }
    if (fif == FIF_UNKNOWN) vel::SetFailure(0, "not an image FreeImage reads: %s", fileName);
    return fif;
}

// False, with the reason, for a header our own readers refuse or whose
// picture cannot fit the record or the file.
bool CheapChecks(FREE_IMAGE_FORMAT fif, const std::vector<uint8_t>& bytes, int32_t align) {
    // Our own readers and checks only, which read just the bytes given: the
    // formats whose size FreeImage finds itself are sized by the decoder.
    const ImageFormatRow* row = FindImageFormat(fif);
    if (row && row->check && !row->check(bytes.data(), bytes.size())) return false;
    PictureHeader header;
    bool known = false;
    if (row && row->read) {
        if (!row->read(bytes.data(), bytes.size(), &header)) return false;
        known = true;
    }
    if (!known || header.width == 0 || header.height == 0) return true;
    return PictureFits(header, FreeImage_GetFormatFromFIF(fif), bytes.size(), align);
}

// ---- decoder processes ----

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

struct Decoder {
    pid_t pid = -1;
    int socket = -1;
    int pidfd = -1;  // signals reach this process, never one that took its pid since
};

// SIGKILL to the decoder, through its pidfd where the kernel has them.
void Kill(const Decoder& decoder) {
    if (decoder.pidfd >= 0 && syscall(SYS_pidfd_send_signal, decoder.pidfd, SIGKILL, nullptr, 0) == 0)
        return;
    if (decoder.pid > 0) kill(decoder.pid, SIGKILL);
}

// The decoder executable: beside the shared object this code is in.
std::string DecoderPath() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&LoadVelImageWalled), &info) || !info.dli_fname) return "";
    std::string path = info.dli_fname;
    const size_t slash = path.rfind('/');
    return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/pixelfile-decoder";
}

// Waits for the decoder to end and says how it ended ("" when it ended well).
std::string Reap(pid_t pid) {
    int status = 0;
    pid_t got;
    do {
        got = waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    char text[96] = "";
    if (got < 0) return "";  // reaped by someone else (SIGCHLD ignored, os.wait())
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* name = sigdescr_np(sig);  // strsignal's text, without its static buffer
        std::snprintf(text, sizeof text, "signal %d (%s)", sig, name ? name : "unknown");
        for (char* p = std::strchr(text, '('); p && *p; ++p) *p = char(std::tolower(*p));
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        std::snprintf(text, sizeof text, "exit status %d", WEXITSTATUS(status));
    }
    return text;
}

// Closes the decoder's socket (an idle decoder ends on it) and reaps it: how it ended.
std::string Retire(Decoder* decoder) {
    if (decoder->socket >= 0) close(decoder->socket);
    decoder->socket = -1;
    if (decoder->pidfd >= 0) close(decoder->pidfd);
    decoder->pidfd = -1;
    std::string how = decoder->pid > 0 ? Reap(decoder->pid) : "";
    decoder->pid = -1;
    return how;
}

// A new decoder on its socket; false with the reason recorded.
bool Spawn(Decoder* decoder) {
    const std::string path = DecoderPath();
    if (path.empty() || access(path.c_str(), X_OK) != 0) {
        vel::SetFailure(errno, "the image decoder is missing: %s", path.c_str());
        return false;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        vel::SetFailure(errno, "cannot make a socket for the image decoder");
        return false;
    }
    Fd mine(pair[0]), theirs(pair[1]);
    if (theirs.fd == decoder::kSocketFd) {  // dup2 onto itself would keep close-on-exec
        const int moved = fcntl(theirs.fd, F_DUPFD_CLOEXEC, 10);
        if (moved < 0) {
            vel::SetFailure(errno, "cannot make a socket for the image decoder");
            return false;
        }
        close(theirs.fd);
        theirs.fd = moved;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        vel::SetFailure(ENOMEM, "cannot start the image decoder");
        return false;
    }
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        vel::SetFailure(ENOMEM, "cannot start the image decoder");
        return false;
    }
    // The decoder's own process group keeps the terminal's ^C for the
    // interpreter; its signals start at their defaults, none blocked.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGXCPU, SIGXFSZ}) sigaddset(&defaults, sig);
    int failed = posix_spawn_file_actions_adddup2(&actions, theirs.fd, decoder::kSocketFd);
    failed = failed ? failed : posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    failed = failed ? failed : posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    failed = failed ? failed : posix_spawnattr_setsigmask(&attributes, &none);
    failed = failed ? failed : posix_spawnattr_setsigdefault(&attributes, &defaults);
    failed = failed ? failed : posix_spawnattr_setpgroup(&attributes, 0);
    failed = failed ? failed : posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    if (!failed) failed = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed) {
        vel::SetFailure(failed, "cannot start the image decoder %s", path.c_str());
        return false;
    }
    decoder->pid = pid;
    decoder->pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    if (decoder->pidfd >= 0) fcntl(decoder->pidfd, F_SETFD, FD_CLOEXEC);
    decoder->socket = mine.fd;
    mine.fd = -1;
    return true;
}

// Idle decoders, kept for the next load. A fork()ed child forgets them: the
// processes are its parent's.
struct Pool {
    std::mutex lock;
    std::vector<Decoder> idle;
    size_t most = std::max(2u, std::min(16u, std::thread::hardware_concurrency()));
};

Pool& ThePool() {
    static Pool* pool = [] {
        auto* made = new Pool;  // never destroyed: decoders end when their socket closes at exit
        made->idle.reserve(made->most);
        pthread_atfork([] { ThePool().lock.lock(); }, [] { ThePool().lock.unlock(); },
                       [] {
                           Pool& p = ThePool();
                           for (Decoder& d : p.idle) {
                               close(d.socket);
                               if (d.pidfd >= 0) close(d.pidfd);
                           }
                           p.idle.clear();
                           p.lock.unlock();
                       });
        return made;
    }();
    return *pool;
}

// An idle decoder still alive, or a new one; false with the reason recorded.
bool Acquire(Decoder* decoder) {
    Pool& pool = ThePool();
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(pool.lock);
            if (pool.idle.empty()) break;
            *decoder = pool.idle.back();
            pool.idle.pop_back();
        }
        // One that ended while idle (killed from outside) is replaced.
        pollfd probe{decoder->socket, POLLIN, 0};
        if (poll(&probe, 1, 0) == 0) return true;
        Retire(decoder);
    }
    return Spawn(decoder);
}

void Release(Decoder* decoder) {
    Pool& pool = ThePool();
    {
        std::lock_guard<std::mutex> hold(pool.lock);
        if (pool.idle.size() < pool.most) {
            pool.idle.push_back(*decoder);
            return;
        }
    }
    Retire(decoder);
}

std::atomic<int> gFaultKind{0};
std::atomic<int> gFaultCountdown{0};

int32_t TakeFault() {
    if (gFaultKind.load() == 0) return decoder::kNoFault;
    if (gFaultCountdown.fetch_sub(1) != 1) return decoder::kNoFault;
    return gFaultKind.exchange(0);
}

double Now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + t.tv_nsec * 1e-9;
}

// The file's bytes in a sealed memfd of their size; -1 with the reason.
int BytesInMemfd(const std::vector<uint8_t>& bytes) {
    Fd memfd(memfd_create("pixelfile-file", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (memfd.fd < 0) {
        vel::SetFailure(errno, "cannot make shared memory for the image decoder");
        return -1;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(memfd.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            vel::SetFailure(n < 0 ? errno : ENOSPC, "out of shared memory for the image decoder");
            return -1;
        }
        done += size_t(n);
    }
    fcntl(memfd.fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    const int fd = memfd.fd;
    memfd.fd = -1;
    return fd;
}

// The image the reply describes, its rows copied from the decoder's memfd;
// null with the reason when the reply does not hold a record's rows.
VelImage* TakeRows(const decoder::Reply& reply, int rowsFd, int32_t format, int32_t align,
                   int32_t origin) {
    if (reply.width <= 0 || reply.height <= 0 ||
        !VelImageGeometryValid(3, 8, VELIMAGE_DATA_ORDER_PIXEL, align, reply.width, reply.height)) {
        vel::SetFailure(0, "the image decoder answered a picture of %d x %d", reply.width, reply.height);
        return nullptr;
    }
    VelImage* image = CreateVelImage(reply.width, reply.height, format, 8, origin, align, false);
    if (!image || !AllocateVelImage(image, false, 0)) {
        DisposeVelImage(image, VELIMAGE_ALL);
        vel::SetFailure(ENOMEM, "out of memory for a %d x %d image", reply.width, reply.height);
        return nullptr;
    }
    // The memfd must be sealed against shrinking and hold the rows, or the
    // mapping could fault (SIGBUS) under the copy.
    struct stat info;
    const int seals = fcntl(rowsFd, F_GET_SEALS);
    const size_t size = size_t(image->imageSize);
    if (reply.widthStep != image->widthStep || reply.size != size || seals < 0 ||
        !(seals & F_SEAL_SHRINK) || fstat(rowsFd, &info) != 0 || size_t(info.st_size) < size) {
        DisposeVelImage(image, VELIMAGE_ALL);
        vel::SetFailure(0, "the image decoder answered rows that do not fit a %d x %d image",
                        reply.width, reply.height);
        return nullptr;
    }
    void* rows = mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, rowsFd, 0);
    if (rows == MAP_FAILED) {
        DisposeVelImage(image, VELIMAGE_ALL);
        vel::SetFailure(errno, "cannot map the image decoder's rows");
        return nullptr;
    }
    std::memcpy(image->imageData, rows, size);
    munmap(rows, size);
    return image;
}

// One load through one decoder. *dead tells the decoder must be retired.
VelImage* Exchange(Decoder* decoder, int fileFd, const char* fileName, int32_t format,
                   int32_t align, int32_t origin, bool* dead) {
    decoder::Request request{};
    request.magic = decoder::kRequestMagic;
    request.format = format;
    request.align = align;
    request.origin = origin;
    request.fault = TakeFault();
    request.memoryLimit = MemoryLimitBytes();
    std::snprintf(request.name, sizeof request.name, "%s", fileName);
    *dead = true;
    if (!decoder::SendRecord(decoder->socket, &request, sizeof request, fileFd)) {
        const int err = errno;
        const std::string how = Retire(decoder);
        vel::SetFailure(err, "the image decoder stopped before this file%s%s",
                        how.empty() ? "" : ": ", how.c_str());
        return nullptr;
    }
    const double timeout = TimeoutSeconds();
    const double deadline = Now() + timeout;
    for (;;) {
        int wait = -1;
        if (timeout > 0) {
            const double left = deadline - Now();
            wait = left <= 0 ? 0 : int(std::min(left * 1000.0 + 1, 2e9));
        }
        pollfd ready{decoder->socket, POLLIN, 0};
        const int n = poll(&ready, 1, wait);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) break;
        if (n == 0 && timeout > 0 && Now() < deadline) continue;
        Kill(*decoder);
        Retire(decoder);
        if (n < 0)
            vel::SetFailure(errno, "cannot wait for the image decoder");
        else
            vel::SetFailure(0, "the image decoder took longer than %g s on this file", timeout);
        return nullptr;
    }
    decoder::Reply reply{};
    int rowsFd = -1;
    if (!decoder::ReceiveRecord(decoder->socket, &reply, sizeof reply, &rowsFd) ||
        reply.magic != decoder::kReplyMagic) {
        if (rowsFd >= 0) close(rowsFd);
        // A decoder that broke the exchange without dying is ended too.
        Kill(*decoder);
        const std::string how = Retire(decoder);
        vel::SetFailure(0, "the image decoder stopped on this file%s%s", how.empty() ? "" : ": ",
                        how.c_str());
        return nullptr;
    }
    *dead = false;
    Fd rows(rowsFd);
    if (!reply.ok) {
        reply.reason[sizeof reply.reason - 1] = '\0';
        vel::SetFailure(reply.errnum, "%s", reply.reason[0] ? reply.reason : "the image decoder refused the file");
        return nullptr;
    }
    if (rows.fd < 0) {
        vel::SetFailure(0, "the image decoder answered without its rows");
        return nullptr;
    }
    return TakeRows(reply, rows.fd, format, align, origin);
}

VelImage* Load(const char* fileName, int32_t format, int32_t align, int32_t origin) {
    if (!LoadArgumentsValid(format, align)) return nullptr;
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(fileName, &bytes)) return nullptr;
    if (bytes.size() > 0xFFFFFFFFu) {
        vel::SetFailure(0, "%s is too large for FreeImage (%zu bytes)", fileName, bytes.size());
        return nullptr;
    }
    const FREE_IMAGE_FORMAT fif = Recognise(bytes, fileName);
    if (fif == FIF_UNKNOWN || !CheapChecks(fif, bytes, align)) return nullptr;
    Fd file(BytesInMemfd(bytes));
    if (file.fd < 0) return nullptr;
    std::vector<uint8_t>().swap(bytes);

    Decoder decoder;
    if (!Acquire(&decoder)) return nullptr;
    bool dead = false;
    VelImage* image = Exchange(&decoder, file.fd, fileName, format, align, origin, &dead);
    if (dead)
        Retire(&decoder);
    else
        Release(&decoder);
    return image;
}

}  // namespace

VelImage* LoadVelImageWalled(const char* fileName, int32_t format, int32_t align, int32_t origin) {
    vel::ClearFailure();
    try {
        return Load(fileName, format, align, origin);
    } catch (...) {  // std::bad_alloc from the vectors and strings
        vel::SetFailure(ENOMEM, "out of memory loading %s", fileName);
        return nullptr;
    }
}

void ArmDecoderFault(int kind, int count) {
    gFaultKind.store(0);
    gFaultCountdown.store(count);
    gFaultKind.store(count > 0 ? kind : 0);
}
