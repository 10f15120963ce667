// FFmpeg's process-wide settings: its log and its allocation cap.
#include "platform/media/ffmpeg_global.h"

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <cstdarg>
#include <mutex>

namespace ffmpeg {
namespace {

// The largest block FFmpeg may allocate at once. A damaged header can make a
// demuxer ask for gigabytes (and zero them) before it fails; no real frame or
// index comes near this: an 8K picture of 16-bit RGBA is 265 MB, and the index
// of a day of 60 fps video about 125 MB.
constexpr size_t kMaxAllocation = size_t(512) << 20;

void SilentLog(void*, int, const char*, va_list) {}

}  // namespace

void SetUpOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The readers and writers report by their results. The callback is
        // process-wide, and one that another library installed (PyAV's takes
        // the interpreter lock) would deadlock when a decoder thread logs while
        // the calling thread, holding that lock, waits for the decoder.
        av_log_set_level(AV_LOG_QUIET);
        av_log_set_callback(SilentLog);
        av_max_alloc(kMaxAllocation);
    });
}

}  // namespace ffmpeg
