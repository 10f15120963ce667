// pixelfile-decoder: the process in which the pixelfile module decodes image
// files (decoder_wall.h). It answers requests on fd 3 one at a time until the
// socket closes, and keeps nothing of a file after its reply but the rows'
// shared memory, which it reuses for the next picture.
//
// Each request runs under the address-space limit it carries; whatever the
// decoding libraries do to this process, the module sees only a reply, or a
// socket that closed and an exit status.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/failure.h"
#include "platform/imagefile/decoder_protocol.h"
#include "platform/imagefile/fast_decode.h"
#include "platform/imagefile/imagefile.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' shadow memory needs terabytes of address space.
constexpr bool kLimitAddressSpace = false;
#else
constexpr bool kLimitAddressSpace = true;
#endif

namespace {

// Shared memory for the rows, grown for larger pictures and sealed against
// shrinking; dropped after a reply when it passes kKeptBytes.
constexpr size_t kKeptBytes = size_t(64) << 20;

struct RowsMemory {
    int fd = -1;
    uint8_t* map = nullptr;
    size_t size = 0;

    void Drop() {
        if (map) munmap(map, size);
        if (fd >= 0) close(fd);
        fd = -1;
        map = nullptr;
        size = 0;
    }
    // At least `bytes` of mapped rows; null when memory runs out.
    uint8_t* Room(size_t bytes) {
        if (bytes <= size) return map;
        Drop();
        const size_t page = size_t(sysconf(_SC_PAGESIZE));
        const size_t rounded = (bytes + page - 1) / page * page;
        fd = memfd_create("pixelfile-rows", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (fd < 0 || ftruncate(fd, off_t(rounded)) != 0 ||
            fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
            Drop();
            return nullptr;
        }
        void* m = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (m == MAP_FAILED) {
            Drop();
            return nullptr;
        }
        map = static_cast<uint8_t*>(m);
        size = rounded;
        return map;
    }
};

RowsMemory gRows;

uint8_t* RowsFor(void*, size_t bytes) { return gRows.Room(bytes); }

void LimitAddressSpace(uint64_t bytes) {
    if (!kLimitAddressSpace) return;
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = bytes ? rlim_t(bytes) : limit.rlim_max;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_cur > limit.rlim_max) limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_AS, &limit);
}

#ifdef VEL_TEST_HOOKS
void MakeFault(int32_t fault) {
    switch (fault) {
    case decoder::kCrash:  // as a fault in a library would end it, sanitizer or not
        signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
        break;
    case decoder::kHang:
        for (;;) pause();
    case decoder::kAbort:
        std::abort();
    default:
        break;
    }
}
#else
void MakeFault(int32_t) {}
#endif

uint64_t gMemoryLimit = 0;  // the request's, for the reason's text

// The reason with the file's name in place of the descriptor's path, and the
// limit named when memory ran out under it.
void SetReason(decoder::Reply* reply, const std::string& path, const char* name) {
    const vel::Failure& failure = vel::LastFailure();
    std::string text = failure.text[0] ? failure.text : "the file could not be decoded";
    for (size_t at = 0; !path.empty() && (at = text.find(path, at)) != std::string::npos;
         at += std::strlen(name))
        text.replace(at, path.size(), name);
    if (failure.errnum == ENOMEM && gMemoryLimit && kLimitAddressSpace)
        text += " under the image decoder's limit of " + std::to_string(gMemoryLimit >> 20) +
                " MiB (VEL_IMAGE_DECODER_MEMORY)";
    std::snprintf(reply->reason, sizeof reply->reason, "%s", text.c_str());
    reply->errnum = failure.errnum;
}

// One request: the rows in gRows, or the reason.
void Decode(const decoder::Request& request, int fileFd, decoder::Reply* reply) {
    vel::ClearFailure();
    const char* name = request.name;
    const std::string path = "/proc/self/fd/" + std::to_string(fileFd);

    struct stat info;
    if (fstat(fileFd, &info) != 0) {
        vel::SetFailure(errno, "the image decoder cannot read %s", name);
        return SetReason(reply, path, name);
    }
    const size_t size = size_t(info.st_size);
    void* file = size ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fileFd, 0) : nullptr;
    if (file == MAP_FAILED) file = nullptr;
    const auto* bytes = static_cast<const uint8_t*>(file);
    FastRows rows;
    FastResult fast = FastResult::kNotMine;
    if (bytes && size > 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF)
        fast = DecodeJpegFast(bytes, size, request.format, request.align, request.origin, RowsFor,
                              nullptr, &rows);
    else if (bytes && size > 8 && bytes[0] == 0x89 && bytes[1] == 'P')
        fast = DecodePngFast(bytes, size, request.format, request.align, request.origin, RowsFor,
                             nullptr, &rows);
    if (file) munmap(file, size);
    if (fast == FastResult::kFailed) return SetReason(reply, path, name);
    if (fast == FastResult::kDone) {
        reply->ok = 1;
        reply->width = rows.width;
        reply->height = rows.height;
        reply->widthStep = rows.widthStep;
        reply->size = uint64_t(rows.widthStep) * uint64_t(rows.height);
        return;
    }

    VelImage* image = LoadVelImage(path.c_str(), request.format, request.align, request.origin);
    if (!image) return SetReason(reply, path, name);
    const size_t bytesOfRows = size_t(image->imageSize);
    uint8_t* out = gRows.Room(bytesOfRows);
    if (!out) {
        DisposeVelImage(image, VELIMAGE_ALL);
        vel::SetFailure(ENOMEM, "out of memory for a %d x %d image", image->width, image->height);
        return SetReason(reply, path, name);
    }
    std::memcpy(out, image->imageData, bytesOfRows);
    reply->ok = 1;
    reply->width = image->width;
    reply->height = image->height;
    reply->widthStep = image->widthStep;
    reply->size = bytesOfRows;
    DisposeVelImage(image, VELIMAGE_ALL);
}

}  // namespace

int main() {
    // Nothing but the socket and the standard streams belongs here.
    close_range(decoder::kSocketFd + 1, ~0U, 0);
    for (;;) {
        decoder::Request request{};
        int fileFd = -1;
        if (!decoder::ReceiveRecord(decoder::kSocketFd, &request, sizeof request, &fileFd)) return 0;
        request.name[sizeof request.name - 1] = '\0';
        decoder::Reply reply{};
        reply.magic = decoder::kReplyMagic;
        if (request.magic != decoder::kRequestMagic || fileFd < 0) {
            if (fileFd >= 0) close(fileFd);
            return 2;
        }
        gMemoryLimit = request.memoryLimit;
        LimitAddressSpace(request.memoryLimit);
        MakeFault(request.fault);
        try {
            Decode(request, fileFd, &reply);
        } catch (...) {  // std::bad_alloc from the direct decoders' buffers
            gRows.Drop();
            vel::SetFailure(ENOMEM, "out of memory decoding %s", request.name);
            reply = decoder::Reply{};
            reply.magic = decoder::kReplyMagic;
            SetReason(&reply, "", request.name);
        }
        close(fileFd);
        LimitAddressSpace(0);
        if (!decoder::SendRecord(decoder::kSocketFd, &reply, sizeof reply, reply.ok ? gRows.fd : -1))
            return 0;
        if (gRows.size > kKeptBytes) gRows.Drop();
    }
}
