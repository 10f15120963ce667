// What both halves of the AVI service share: the library's start and stop
// calls, and the release of a stream of either half.
#include "platform/avifile/avifile_internal.h"

#include <atomic>

namespace {
// Calls nest. Nothing needs setting up (FFmpeg registers its formats itself),
// so reading and writing work without them, and an unmatched exit is ignored.
// Atomic: any thread may start or stop.
std::atomic<int> gInitCount{0};
}  // namespace

void AVIFileInit() { ++gInitCount; }

void AVIFileExit() {
    int count = gInitCount.load();
    while (count > 0 && !gInitCount.compare_exchange_weak(count, count - 1)) {
    }
}

uint32_t AVIStreamRelease(PAVISTREAM stream) {
    if (!stream) return 0;
    if (--stream->refs > 0) return stream->refs;
    delete stream;
    return 0;
}
