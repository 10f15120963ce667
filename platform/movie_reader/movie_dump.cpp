// The frame-step table of a movie, printed for diagnosis.
#include <cstdio>

#include "platform/movie_reader/qt_movie_reader.h"

// Prints duration and time scale, then one line per step as WalkFrameSteps visits it.
void DumpMovieInterestingTimes(Movie movie) {
    std::printf("Movie duration in time units: %d\n", int(GetMovieDuration(movie)));
    std::printf("Movie time scale: %d\n", int(GetMovieTimeScale(movie)));
    WalkFrameSteps(movie, [](const FrameStep& step) {
        // The closing step has next -1, so from time 300 its last column is -301.
        std::printf("%d->%d (%d)\t\t%d\n", int(step.index), int(step.next), int(step.duration),
                    int(step.next - step.from));
    });
    std::fflush(stdout);
}
