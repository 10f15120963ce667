// The movie reader over the movie toolbox: open the file and make the movie,
// make the frame image and a GWorld over its pixels, then move the movie time
// and let the movie draw itself into that memory.
#include "platform/movie_reader/qt_movie_reader.h"
#include "core/pixel_format.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/failure.h"

namespace {

// The messages go to the process's standard output, at once.
void Say(const char* format, const char* text = nullptr) {
    std::printf(format, text);
    std::fflush(stdout);
}

int32_t PinToInt32(double value) {
    if (std::isnan(value)) return 0;
    const double t = std::trunc(value);
    if (t <= double(INT32_MIN)) return INT32_MIN;
    if (t >= double(INT32_MAX)) return INT32_MAX;
    return int32_t(t);
}

// Opens the movie file (read-write first, then read-only) and makes the movie.
bool OpenQTMovie(const char* path, QTMovieReader* reader) {
    reader->qtMovie = nullptr;
    reader->resRefNum = 0;
    reader->resId = 0;

    char canonical[kMaxPathName];
    FSSpec spec;
    QTMLGetCanonicalPathName(path, canonical, sizeof canonical);
    NativePathNameToFSSpec(canonical, &spec, 0);

    // Why a read-write open failed does not matter once reading alone is tried.
    bool opened = OpenMovieFile(&spec, &reader->resRefNum, fsRdWrPerm) == noErr;
    if (!opened) {
        vel::ClearFailure();
        opened = OpenMovieFile(&spec, &reader->resRefNum, fsRdPerm) == noErr;
    }
    if (opened && NewMovieFromFile(&reader->qtMovie, reader->resRefNum, &reader->resId, nullptr,
                                   newMovieActive, nullptr) == noErr)
        return true;

    if (reader->qtMovie != nullptr) DisposeMovie(reader->qtMovie);
    if (opened) CloseMovieFile(reader->resRefNum);
    reader->qtMovie = nullptr;
    return false;
}

// The movie toolbox's code for one of our formats.
OSType MovieFormatOf(int32_t code) {
#define VEL_MOVIE_CASE(code, channels, model, seq, ofCount, avFormat, movieFormat, engineFormat) \
    case code: return movieFormat;
    switch (code) { VEL_PIXEL_FORMATS(VEL_MOVIE_CASE) }
#undef VEL_MOVIE_CASE
    return 0;
}

// The GWorld over the image's pixels, in the pixel format of its channels.
GWorldPtr NewGWorldFromVelImage(VelImage* image) {
    const vel::PixelFormatInfo* layout =
        vel::PixelFormatOfLayout(image->nChannels, image->channelSeq[0] == 'R');
    if (!layout) {
        Say("Invalid Number of channels\n");
        return nullptr;
    }
    const OSType format = MovieFormatOf(layout->code);
    const Rect bounds{0, 0, int16_t(image->height), int16_t(image->width)};
    GWorldPtr world = nullptr;
    if (NewGWorldFromPtr(&world, format, &bounds, nullptr, nullptr, 0, image->imageData,
                         image->widthStep) != noErr)
        return nullptr;
    return world;
}

// The time of the first video sample, -1 when there is none.
TimeValue GetFirstVideoTime(Movie movie, bool* ok) {
    TimeValue t = -1;
    const OSType types[] = {VideoMediaType};
    GetMovieNextInterestingTime(movie, nextTimeMediaSample | nextTimeEdgeOK, 1, types, 0, fixed1,
                                &t, nullptr);
    *ok = GetMoviesError() == noErr;
    return t;
}

OSErr GotoMovieTime(Movie movie, TimeValue value) {
    if (movie == nullptr) return invalidMovie;
    if (value < 0 || value > GetMovieDuration(movie)) return paramErr;
    SetMovieTimeValue(movie, value);
    if (OSErr error = GetMoviesError()) return error;
    UpdateMovie(movie);
    if (OSErr error = GetMoviesError()) return error;
    MoviesTask(movie, 0);
    return GetMoviesError();
}

OSErr QTMR_step(Movie movie, int direction, bool* atEnd) {
    if (movie == nullptr) return invalidMovie;
    const TimeValue now = GetMovieTime(movie, nullptr);
    const OSType types[] = {VisualMediaCharacteristic};
    TimeValue next = -1;
    GetMovieNextInterestingTime(movie, nextTimeStep, 1, types, now, direction, &next, nullptr);
    if (OSErr error = GetMoviesError()) return error;
    *atEnd = next == -1;
    return GotoMovieTime(movie, next);
}

// The format codes with their channel counts; any other value is a channel count.
int32_t ChannelsOfFormat(int32_t format) {
    const vel::PixelFormatInfo* row = vel::FindPixelFormat(format);
    return row ? row->channels : format;
}

}  // namespace

int32_t TimeValueToMs(TimeValue value, double ticksPerMs) {
    return PinToInt32(value * (1.0 / ticksPerMs));
}

TimeValue MsToTimeValue(int32_t ms, double ticksPerMs) { return PinToInt32(ms * ticksPerMs); }

bool DoQTInit() {
    if (InitializeQTML(0) != noErr) return false;
    return EnterMovies() == noErr;
}

void QTCleanUp() {
    ExitMovies();
    TerminateQTML();
}

bool SetupQTMovieReader(QTMovieReader* reader, const char* path, int32_t format,
                        bool countFrames) {
    reader->vimg = nullptr;
    reader->qtMovie = nullptr;
    reader->gWorld = nullptr;
    if (!OpenQTMovie(path, reader)) {
        Say("Cannot open %s\n", path);
        std::free(reader);
        return false;
    }
    reader->ticksPerMs = GetMovieTimeScale(reader->qtMovie) * 0.001;
    reader->duration = TimeValueToMs(GetMovieDuration(reader->qtMovie), reader->ticksPerMs);
    Rect box;
    GetMovieBox(reader->qtMovie, &box);
    reader->width = int32_t(box.right) - int32_t(box.left);
    reader->height = int32_t(box.bottom) - int32_t(box.top);

    // A format value the core cannot hold as a channel count makes no image.
    if (VelImageGeometryValid(ChannelsOfFormat(format), VELIMAGE_DEPTH_8U,
                              VELIMAGE_DATA_ORDER_PIXEL, VELIMAGE_ALIGN_4BYTES, reader->width,
                              reader->height))
        reader->vimg = CreateVelImage(reader->width, reader->height, format, VELIMAGE_DEPTH_8U,
                                      VELIMAGE_ORIGIN_TL, VELIMAGE_ALIGN_4BYTES, true);
    if (reader->vimg == nullptr)
        vel::SetFailure(0, "no %d x %d image can be made in format %d", int(reader->width),
                        int(reader->height), int(format));
    if (reader->vimg == nullptr || (reader->gWorld = NewGWorldFromVelImage(reader->vimg)) == nullptr) {
        DisposeQTMovieReader(reader);
        return false;
    }
    SetMovieGWorld(reader->qtMovie, reader->gWorld, GetGWorldDevice(reader->gWorld));

    // The first picture's own time value: its time in whole milliseconds may lie
    // before it (32 ms is 409.6 units of 1/12800 s where the picture starts at
    // 422), where nothing shows yet and the count would take one step too many.
    bool ok;
    const TimeValue first = GetFirstVideoTime(reader->qtMovie, &ok);
    const bool shown = first >= 0 ? GotoMovieTime(reader->qtMovie, first) == noErr
                                  : QTMR_goto(reader, 0);
    if (!shown) {
        DisposeQTMovieReader(reader);
        return false;
    }
    reader->frames = countFrames ? GetMovieFrameCount(reader->qtMovie) : -1;
    return true;
}

void DisposeQTMovieReader(QTMovieReader* reader) {
    if (reader == nullptr) return;
    if (reader->vimg != nullptr) DisposeVelImage(reader->vimg, VELIMAGE_ALL);
    if (reader->qtMovie != nullptr) {
        if (reader->gWorld != nullptr) DisposeGWorld(reader->gWorld);
        DisposeMovie(reader->qtMovie);
        CloseMovieFile(reader->resRefNum);
    }
    std::free(reader);
}

bool QTMR_goto(QTMovieReader* reader, int32_t ms) {
    // A movie shorter than a millisecond has no range to wrap into: time 0.
    const int64_t d = reader->duration;
    int64_t t = ms;
    if (d <= 0) {
        t = 0;
    } else if (t < 0) {
        t %= d;  // the same as adding the duration until the time is not negative
        if (t < 0) t += d;
    } else if (t > d) {
        t %= d;
    }
    const TimeValue value = MsToTimeValue(int32_t(t), reader->ticksPerMs);
    return GotoMovieTime(reader->qtMovie, value) == noErr;
}

bool QTMR_next(QTMovieReader* reader) {
    bool atEnd = true;
    QTMR_step(reader->qtMovie, +1, &atEnd);
    return !atEnd;
}

bool QTMR_prev(QTMovieReader* reader) {
    bool atEnd = true;
    QTMR_step(reader->qtMovie, -1, &atEnd);
    return !atEnd;
}

int32_t QTMR_GetTime(const QTMovieReader* reader) {
    return TimeValueToMs(GetMovieTime(reader->qtMovie, nullptr), reader->ticksPerMs);
}

int32_t GetMovieFrameCount(Movie movie) {
    return WalkFrameSteps(movie, [](const FrameStep&) {});
}
