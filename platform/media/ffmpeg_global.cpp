// FFmpeg's process-wide settings: its log, its allocation cap and the
// decoders' thread count.
#include "platform/media/ffmpeg_global.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace ffmpeg {
namespace {

// The largest block FFmpeg may allocate at once. A damaged header can make a
// demuxer ask for gigabytes (and zero them) before it fails; no real frame or
// index comes near this: an 8K picture of 16-bit RGBA is 265 MB, and the index
// of a day of 60 fps video about 125 MB.
constexpr size_t kMaxAllocation = size_t(512) << 20;

void SilentLog(void*, int, const char*, va_list) {}

std::atomic<int> decoderThreads{0};

// The count a VEL_DECODER_THREADS value names; 0 (FFmpeg's own choice) for
// none, or for anything but a whole number in range.
int ThreadsNamed(const char* text) {
    if (text == nullptr || *text == '\0') return 0;
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || n < 1 || n > kMaxDecoderThreads) return 0;
    return int(n);
}

// FFmpeg's level for a name; quiet for none or one it does not know.
int LevelNamed(const char* name) {
    struct Level {
        const char* name;
        int level;
    };
    static const Level kLevels[] = {
        {"error", AV_LOG_ERROR}, {"warning", AV_LOG_WARNING}, {"info", AV_LOG_INFO},
        {"verbose", AV_LOG_VERBOSE}, {"debug", AV_LOG_DEBUG}, {"trace", AV_LOG_TRACE},
    };
    for (const Level& l : kLevels)
        if (name != nullptr && std::strcmp(name, l.name) == 0) return l.level;
    return AV_LOG_QUIET;
}

}  // namespace

void SetUpOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The readers and writers report by their results, so FFmpeg's log is
        // off. VEL_FFMPEG_LOGLEVEL (one of FFmpeg's level names: error,
        // warning, info, verbose, debug) turns it on at that level, through
        // whatever callback is installed: FFmpeg's own to stderr, or another
        // library's (PyAV's hands messages to Python's logging). That is safe
        // because no module calls FFmpeg while holding the interpreter lock,
        // which such a callback takes from the decoder's threads.
        const int level = LevelNamed(std::getenv("VEL_FFMPEG_LOGLEVEL"));
        if (level == AV_LOG_QUIET) {
            av_log_set_level(AV_LOG_QUIET);
            av_log_set_callback(SilentLog);
        } else {
            av_log_set_level(level);
        }
        av_max_alloc(kMaxAllocation);
        // Many readers at once (one per worker process of a batch, or a
        // thread each) decode faster in all with fewer threads each than with
        // one per core each.
        decoderThreads = ThreadsNamed(std::getenv("VEL_DECODER_THREADS"));
    });
}

int DecoderThreads() {
    SetUpOnce();
    return decoderThreads;
}

}  // namespace ffmpeg
