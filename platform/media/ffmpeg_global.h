// FFmpeg's process-wide set-up, done once for every module that calls FFmpeg.
#pragma once

namespace ffmpeg {

// Silences FFmpeg's log and caps its largest single allocation; runs once per
// process (later calls return at once), from any thread.
void SetUpOnce();

}  // namespace ffmpeg
