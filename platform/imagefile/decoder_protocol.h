// What the module and its image decoder process (pixelfile-decoder) say to
// each other over their socket: one request, one reply, each a fixed record
// sent in one message, with a file descriptor beside it (SCM_RIGHTS).
//
// Request: the file's bytes in a sealed memfd of exactly the file's size, and
// how to lay the picture out. Reply: the reason on failure, or the picture's
// geometry and a memfd whose first `size` bytes hold the image record's rows
// exactly as LoadVelImage lays them out (padding zero). The decoder keeps
// that memfd and grows it for larger pictures; it is sealed against
// shrinking, so the module's mapping can never lose its pages under it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace decoder {

constexpr uint32_t kRequestMagic = 0x56454c51;  // "VELQ"
constexpr uint32_t kReplyMagic = 0x56454c52;    // "VELR"

// The decoder's fd for its socket to the module.
constexpr int kSocketFd = 3;

// Faults a test build's decoder makes on request (VEL_TEST_HOOKS).
enum Fault : int32_t { kNoFault = 0, kCrash = 1, kHang = 2, kAbort = 3 };

struct Request {
    uint32_t magic;
    int32_t format, align, origin;
    int32_t fault;
    uint32_t reserved;
    uint64_t memoryLimit;  // address-space limit in bytes, 0 for none
    char name[256];        // the file's name for the reason's text, cut to fit
};

struct Reply {
    uint32_t magic;
    int32_t ok;             // 1: the rows are in the memfd sent beside the reply
    int32_t width, height, widthStep;
    int32_t errnum;         // the reason's OS error number on failure
    uint64_t size;          // bytes of rows
    char reason[256];       // on failure
};

// Sends one record with an fd beside it (fd < 0: none). False on any failure
// (errno set); never raises SIGPIPE.
bool SendRecord(int socket, const void* record, size_t size, int fd);

// Receives one record of exactly size bytes and at most one fd (*fd is -1
// when none came; received fds are close-on-exec). False on end of stream, a
// short or long record or an error; an fd that came with it is closed then.
bool ReceiveRecord(int socket, void* record, size_t size, int* fd);

}  // namespace decoder
