// The movie reader: a movie shown at any millisecond, or stepped frame by frame
// both ways, straight into a VelImage that the reader owns.
//
// The image's pixel block is the memory of a GWorld that the movie draws into:
// rows top first, widthStep bytes apart, in the image's channel order. No frame
// is copied; every move redraws the same image.
//
// Times at this interface are whole milliseconds, converted from and to the
// movie's time values in double precision and truncated toward zero.
#pragma once

#include <cstdint>

#include "core/velimage.h"
#include "platform/movies/movies.h"

struct QTMovieReader {
    Movie qtMovie;       // owned: disposed at release
    int16_t resRefNum;   // owned: the movie file, closed at release
    int16_t resId;       // as the movie was made; not used again
    GWorldPtr gWorld;    // owned: its pixels are vimg's
    int32_t width;       // movie box
    int32_t height;
    int32_t duration;    // milliseconds, truncated
    int32_t frames;      // frame steps counted at setup, -1 when not counted
    VelImage* vimg;      // owned: the frame image
    double ticksPerMs;   // time scale * 0.001
};

// Starts the movie services; false when they will not start.
bool DoQTInit();
void QTCleanUp();

// Opens path and shows its first video frame in a new image of `format` (a
// format code, or else a channel count). False on failure, after printing
// "Cannot open %s\n" or "Invalid Number of channels\n" where that is the cause;
// the record is then freed and must not be used again.
bool SetupQTMovieReader(QTMovieReader* reader, const char* path, int32_t format,
                        bool countFrames);

// Releases the image, the GWorld, the movie, the file, then the record.
// Null does nothing.
void DisposeQTMovieReader(QTMovieReader* reader);

// Shows time ms, wrapped into 0 .. duration. True when the movie shows it.
bool QTMR_goto(QTMovieReader* reader, int32_t ms);

// One frame forward or backward; false at the end (start), without moving.
bool QTMR_next(QTMovieReader* reader);
bool QTMR_prev(QTMovieReader* reader);

// The current movie time in milliseconds.
int32_t QTMR_GetTime(const QTMovieReader* reader);

// Frame steps from the movie's current time to its last frame.
int32_t GetMovieFrameCount(Movie movie);

// One forward frame step of a walk through the movie.
struct FrameStep {
    int32_t index;       // 0 for the first step
    TimeValue from;      // the time stepped from
    TimeValue next;      // the next frame's start, -1 when there is none
    TimeValue duration;  // that frame's duration, 0 when there is none
};

// Steps forward frame by frame from the movie's current time, without moving
// the movie, and calls visit(step) for every step, the last being the one that
// finds no frame. Returns the number of steps that found one.
template <typename Visit>
int32_t WalkFrameSteps(Movie movie, Visit&& visit) {
    const OSType types[] = {VisualMediaCharacteristic};
    FrameStep step{0, GetMovieTime(movie, nullptr), -1, 0};
    for (;; ++step.index) {
        step.next = -1;
        step.duration = 0;
        GetMovieNextInterestingTime(movie, nextTimeStep, 1, types, step.from, +1, &step.next,
                                    &step.duration);
        visit(static_cast<const FrameStep&>(step));
        if (step.next < 0) return step.index;
        step.from = step.next;
    }
}

// Time value -> milliseconds and back, truncated toward zero; values outside
// the 32-bit range are pinned to it (NaN gives 0).
int32_t TimeValueToMs(TimeValue value, double ticksPerMs);
TimeValue MsToTimeValue(int32_t ms, double ticksPerMs);

// Prints the movie's duration, time scale and every frame step from its current
// time (the last line is the step that finds none) on standard output.
void DumpMovieInterestingTimes(Movie movie);
