// What both halves of the AVI service share: the library's start and stop
// calls, and the release of a stream of either half.
#include "platform/avifile/avifile_internal.h"

namespace {
// Calls nest. Nothing needs setting up (FFmpeg registers its formats itself),
// so reading and writing work without them, and an unmatched exit is ignored.
int gInitCount = 0;
}  // namespace

void AVIFileInit() { ++gInitCount; }

void AVIFileExit() {
    if (gInitCount > 0) --gInitCount;
}

uint32_t AVIStreamRelease(PAVISTREAM stream) {
    if (!stream) return 0;
    if (--stream->refs > 0) return stream->refs;
    delete stream;
    return 0;
}
