// The decoder thread count of each reader, from the process's budget.
#include "platform/media/decoder_threads.h"

extern "C" {
#include <libavutil/cpu.h>
}

#include <algorithm>

#include "platform/media/decoder_budget.h"
#include "platform/media/ffmpeg_global.h"

namespace media {
namespace {

// Decoder threads pay off from about the size of a small video; below it their
// hand-over costs more than the decoding, and such a reader takes no share.
constexpr int64_t kThreadedPixels = 320 * 240;

// The cores this process may run on, as FFmpeg counts them for its own choice.
int Cores() {
    static const int cores = std::max(1, av_cpu_count());
    return cores;
}

}  // namespace

DecoderShare::~DecoderShare() {
    if (counted) budget::Leave();
}

// A reader with frame threads keeps them busy and its calling thread too (the
// conversion), and FFmpeg's own choice for one reader is a thread per core
// and one more. Fewer readers than cores get the cores divided among them and
// one more each; as many readers as cores or more decode each on its calling
// thread, with no frame threads to hand pictures over. Measured on 4 cores,
// each reader its own 720p H.264 file: 4 readers 2167 frames/s on one thread
// each, 2033 on two; 3 readers 1655 on one, 1734 on two; 2 readers 1500 on
// two, 1595 on three.
int ShareOfCores(int readers) {
    if (readers <= 1) return 0;
    if (readers >= Cores()) return 1;
    return Cores() / readers + 1;
}

int ThreadsAtOpen(DecoderShare& share, int64_t pixels) {
    if (pixels < kThreadedPixels) return share.threads = 1;
    if (share.pinned < 0 && ffmpeg::DecoderThreads() > 0) share.pinned = ffmpeg::DecoderThreads();
    if (!share.counted) {
        budget::Join();
        share.counted = true;
    }
    const budget::Seats now = budget::Now();
    share.seen = now.generation;
    share.threads = share.pinned >= 0 ? share.pinned : ShareOfCores(now.readers);
    return share.threads;
}

bool BudgetMoved(const DecoderShare& share) {
    return share.counted && budget::Now().generation != share.seen;
}

int ThreadsNow(DecoderShare& share) {
    const budget::Seats now = budget::Now();
    const int wanted = share.pinned >= 0 ? share.pinned : ShareOfCores(now.readers);
    if (wanted != share.threads) {
        share.asked = now.generation;
        return wanted;
    }
    share.seen = now.generation;
    return -1;
}

void Settle(DecoderShare& share, int threads) {
    share.threads = threads;
    share.seen = share.asked;
}

bool CoresIdle(const DecoderShare& share, bool frameThreads) {
    return !frameThreads && (!share.counted || budget::Now().readers <= 1);
}

}  // namespace media
