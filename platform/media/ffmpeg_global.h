// FFmpeg's process-wide set-up, done once for every module that calls FFmpeg.
#pragma once

namespace ffmpeg {

// Silences FFmpeg's log and caps its largest single allocation; runs once per
// process (later calls return at once), from any thread.
void SetUpOnce();

// Threads each reader's decoder runs on whatever else is open:
// VEL_DECODER_THREADS when it names a count from 1 to kMaxDecoderThreads,
// else 0 (the open readers share the cores, decoder_threads.h). Read by
// SetUpOnce, so it is set before the first video is opened.
constexpr int kMaxDecoderThreads = 64;
int DecoderThreads();

}  // namespace ffmpeg
