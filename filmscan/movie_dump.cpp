// The frame-step table of a movie, printed for diagnosis.
#include <cstdio>

#include "filmscan/qt_movie_reader.h"

// Prints a movie's duration and time scale and then one row per frame step, walking forward from
// the current movie time by asking for the next step after each one found.
void DumpMovieInterestingTimes(Movie movie) {
    std::printf("Movie duration in time units: %d\n", int(GetMovieDuration(movie)));
    std::printf("Movie time scale: %d\n", int(GetMovieTimeScale(movie)));
    const OSType types[] = {VisualMediaCharacteristic};
    TimeValue t = GetMovieTime(movie, nullptr);
    TimeValue next;
    int i = 0;
    do {
        TimeValue duration = 0;
        // Preset to -1 so that the loop ends when the call stores no later step; that last round
        // still prints a row, with -1 as its time.
        next = -1;
        GetMovieNextInterestingTime(movie, nextTimeStep, 1, types, t, +1, &next, &duration);
        std::printf("%d->%d (%d)\t\t%d\n", i, int(next), int(duration), int(next - t));
        t = next;
        ++i;
    } while (next >= 0);
    std::fflush(stdout);
}
