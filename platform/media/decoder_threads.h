// How many threads a reader's decoder runs on. The readers open in the process
// share the cores (decoder_budget.h counts them): one alone decodes on
// FFmpeg's own choice, a thread per core and one more; N at once get the
// cores divided among them, so that four readers on four cores decode each on its own
// thread instead of running twenty decoder threads. FFmpeg fixes a decoder's
// thread count when it opens, so a reader whose share moved (another opened
// or closed) opens its decoder again with the new count where its decoding
// road starts anew or passes a clean keyframe (media.cpp says when). A count
// chosen for the reader, or VEL_DECODER_THREADS, is kept as it is.
#pragma once

#include <cstdint>

struct AVCodecContext;
struct AVPacket;

namespace media {

struct DecoderShare {
    bool counted = false;  // the reader holds a seat in the process's budget
    int pinned = -1;       // a count chosen for this reader, set before its decoder
                           //   opens (or VEL_DECODER_THREADS, or the count of a
                           //   decoder without threads; -1: none): never moved
    int threads = 1;       // the count its decoder was opened with (0: FFmpeg's own)
    uint32_t seen = 0;     // the budget's generation when that count was chosen
    uint32_t asked = 0;    // the generation ThreadsNow last chose a new count at

    DecoderShare() = default;
    DecoderShare(const DecoderShare&) = delete;
    DecoderShare& operator=(const DecoderShare&) = delete;
    ~DecoderShare();
};

// Threads for each of `readers` readers decoding at once: 0 (FFmpeg's own
// choice, a thread per core and one more) for one; for fewer readers than
// cores the cores divided among them and one more (at most 16); else 1.
int ShareOfCores(int readers);

// The count for a decoder about to open on pictures of `pixels` pixels. One
// of threaded size takes a seat in the budget (and gives it up when `share`
// goes).
int ThreadsAtOpen(DecoderShare& share, int64_t pixels);

// Whether the budget moved since the count was chosen (one atomic read).
bool BudgetMoved(const DecoderShare& share);

// The count the decoder should have now when its share moved to another
// count; -1 when it keeps the one it has (the budget's move is then taken).
int ThreadsNow(DecoderShare& share);

// The decoder now runs on `threads` (or, opened again or not, keeps its
// count): the budget's move that ThreadsNow saw is taken; a later one is
// still to come.
void Settle(DecoderShare& share, int threads);

// Whether a decoder may stop before keyframe packet `pkt` and a new one start
// at it with the same pictures out (see decoder_threads.cpp).
bool CleanCut(const AVCodecContext* codec, const AVPacket* pkt);

// Whether cores stand idle for the converter's bands: the decoder has no
// frame threads and no other reader shares the machine.
bool CoresIdle(const DecoderShare& share, bool frameThreads);

}  // namespace media
