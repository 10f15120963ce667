// The movie toolbox over the shared frame engine: the file table behind
// OpenMovieFile, movies as indexed video streams with their sample times in
// time values, interesting times by binary search over those times, and
// MoviesTask drawing through media::Render straight into a GWorld's rows.
#include "platform/movies/movies.h"
#include "core/pixel_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <numeric>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/failure.h"
#include "platform/media/media.h"

namespace {

// Owns an open stream of the frame engine, as the deleters of ffmpeg_ptr.h own
// FFmpeg's objects.
struct SourceCloser {
    void operator()(media::Source* source) const { media::Close(source); }
};
using SourcePtr = std::unique_ptr<media::Source, SourceCloser>;

}  // namespace

struct GDevice {
    int32_t unused;
};

struct GWorldRecord {
    OSType pixelFormat;
    media::PixelFormat format;
    int32_t bytesPerPixel;
    Rect bounds;
    char* memory;      // the caller's; never freed here
    int32_t rowBytes;
    GDevice device;
};

struct MovieRecord {
    SourcePtr source;
    TimeScale scale;
    TimeValue duration;
    int16_t width;
    int16_t height;
    std::vector<TimeValue> starts;     // sample start times, increasing
    std::vector<TimeValue> durations;  // time until the next start (last: until the end)
    std::vector<int32_t> frames;       // the engine's frame of each sample
    TimeValue time;
    GWorldPtr gworld;
    int32_t shown;   // sample drawn in gworld, kBlank when cleared, kNothing when unknown
    bool redraw;     // UpdateMovie asked for the picture to be drawn again
};

namespace {

constexpr int32_t kNothing = -2;
constexpr int32_t kBlank = -1;

// The toolbox's tables (open files, live movies, start levels) are shared by
// every thread; one lock guards them. The last error is the calling thread's.
std::mutex gToolboxLock;
thread_local OSErr gError = noErr;
int gQTMLLevel = 0;
int gMoviesLevel = 0;

OSErr SetError(OSErr error) {
    gError = error;
    return error;
}

// Open movie files; reference number n is slot n - 1.
struct OpenFile {
    bool used;
    int fd;
    std::string path;
};
std::vector<OpenFile> gFiles;

OpenFile* FileByRef(int16_t refNum) {
    if (refNum < 1 || size_t(refNum) > gFiles.size()) return nullptr;
    OpenFile& file = gFiles[size_t(refNum) - 1];
    return file.used ? &file : nullptr;
}

// Movies handed out and not yet disposed of: every call checks its movie here,
// so a reference that is no longer live fails instead of reading freed memory.
std::unordered_set<MovieRecord*>& LiveMovies() {
    static std::unordered_set<MovieRecord*> live;
    return live;
}

bool IsLive(Movie movie) {
    std::lock_guard<std::mutex> hold(gToolboxLock);
    return movie != nullptr && LiveMovies().count(movie) != 0;
}

struct PixelFormatRow {
    OSType code;
    media::PixelFormat format;
    int32_t bytesPerPixel;
};
#define VEL_GWORLD_ROW(code, channels, model, seq, ofCount, avFormat, movieFormat, engineFormat) \
    {movieFormat, media::PixelFormat::engineFormat, channels},
const PixelFormatRow kPixelFormats[] = {VEL_PIXEL_FORMATS(VEL_GWORLD_ROW)};
#undef VEL_GWORLD_ROW

OSErr ErrorFromErrno(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
        case EISDIR:
        case ENAMETOOLONG:
        case ELOOP:
            return fnfErr;
        default:
            return permErr;
    }
}

OSErr ErrorFromOpen(media::OpenError error) {
    switch (error) {
        case media::OpenError::NotFound: return fnfErr;
        case media::OpenError::NotPermitted: return permErr;
        case media::OpenError::NoMemory: return memFullErr;
        default: return invalidMovie;
    }
}

// Fills the movie's sample table from the engine's index: one sample per
// presentation time (of frames that share a time, or whose time an earlier
// frame passed, the first in the index is kept), each lasting until the next
// sample, the last until the stream's end as the file gives it. False, with the reason
// recorded, when the stream cannot be a movie here.
bool IndexSamples(MovieRecord* movie, const char* path) {
    const media::StreamInfo& info = media::Info(movie->source.get());
    if (info.frameCount <= 0 || info.timeBaseNum <= 0 || info.timeBaseDen <= 0) {
        vel::SetFailure(0, "%s: no video samples", path);
        return false;
    }
    if (info.width <= 0 || info.height <= 0 || info.width > INT16_MAX || info.height > INT16_MAX) {
        vel::SetFailure(0, "%s: a picture of %d x %d does not fit a movie box (at most %d)", path,
                        int(info.width), int(info.height), int(INT16_MAX));
        return false;
    }
    const int64_t g = std::gcd(int64_t(info.timeBaseNum), int64_t(info.timeBaseDen));
    const int64_t num = info.timeBaseNum / g;
    movie->scale = TimeScale(info.timeBaseDen / g);
    movie->width = int16_t(info.width);
    movie->height = int16_t(info.height);

    // Time 0 is pts 0; a stream that starts before it is moved to start at 0.
    const media::FrameEntry* frames = media::Frames(movie->source.get());
    const int64_t origin = std::min<int64_t>(frames[0].pts, 0);
    int64_t end = info.endPts;
    for (int32_t i = 0; i < info.frameCount; ++i) end = std::max(end, frames[i].pts);
    int64_t length;
    if (__builtin_sub_overflow(end, origin, &length) || length > INT32_MAX / num) {
        vel::SetFailure(0, "%s: longer than the 32-bit time values of a movie", path);
        return false;
    }
    movie->duration = TimeValue(length * num);

    // Only frames later than every one before them start a sample: those
    // inside its range (of times that start again part-way, the first frame
    // in the file at a time).
    int64_t latest = 0;
    for (int32_t i = 0; i < info.frameCount; ++i) {
        if (!movie->starts.empty() && frames[i].pts <= latest) continue;
        latest = frames[i].pts;
        movie->starts.push_back(TimeValue((frames[i].pts - origin) * num));
        movie->frames.push_back(i);
    }
    const size_t count = movie->starts.size();
    movie->durations.resize(count);
    for (size_t k = 0; k + 1 < count; ++k)
        movie->durations[k] = movie->starts[k + 1] - movie->starts[k];
    movie->durations.back() = movie->duration - movie->starts.back();
    return true;
}

// The sample showing at time: the last one that starts at or before it, or -1.
int32_t SampleAt(const MovieRecord* movie, TimeValue time) {
    auto it = std::upper_bound(movie->starts.begin(), movie->starts.end(), time);
    return int32_t(it - movie->starts.begin()) - 1;
}

bool SelectsVideo(int16_t count, const OSType* types) {
    if (count <= 0) return true;
    if (types == nullptr) return false;
    for (int16_t i = 0; i < count; ++i)
        if (types[i] == VideoMediaType || types[i] == VisualMediaCharacteristic) return true;
    return false;
}

void ClearToBlack(GWorldPtr world) {
    const int32_t width = world->bounds.right - world->bounds.left;
    const int32_t height = world->bounds.bottom - world->bounds.top;
    for (int32_t y = 0; y < height; ++y) {
        char* row = world->memory + ptrdiff_t(y) * world->rowBytes;
        std::memset(row, 0, size_t(width) * size_t(world->bytesPerPixel));
        if (world->bytesPerPixel == 4)
            for (int32_t x = 0; x < width; ++x) row[4 * x + 3] = char(0xFF);
    }
}

}  // namespace

OSErr InitializeQTML(int32_t) {
    std::lock_guard<std::mutex> hold(gToolboxLock);
    ++gQTMLLevel;
    return noErr;
}

void TerminateQTML() {
    std::lock_guard<std::mutex> hold(gToolboxLock);
    if (gQTMLLevel > 0) --gQTMLLevel;
}

OSErr EnterMovies() {
    std::lock_guard<std::mutex> hold(gToolboxLock);
    ++gMoviesLevel;
    return SetError(noErr);
}

void ExitMovies() {
    std::lock_guard<std::mutex> hold(gToolboxLock);
    if (gMoviesLevel > 0) --gMoviesLevel;
    SetError(noErr);
}

OSErr GetMoviesError() { return gError; }

OSErr QTMLGetCanonicalPathName(const char* inName, char* outName, uint32_t outLength) {
    if (outName == nullptr || outLength == 0) return paramErr;
    outName[0] = '\0';
    if (inName == nullptr) return paramErr;
    const size_t length = std::strlen(inName);
    if (length + 1 > outLength) return paramErr;
    std::memcpy(outName, inName, length + 1);
    return noErr;
}

OSErr NativePathNameToFSSpec(const char* path, FSSpec* spec, int32_t) {
    if (spec == nullptr) return paramErr;
    spec->path[0] = '\0';
    if (path == nullptr) return paramErr;
    const void* end = std::memchr(path, '\0', kMaxPathName);
    if (end == nullptr || end == path) return paramErr;
    std::memcpy(spec->path, path, size_t(static_cast<const char*>(end) - path) + 1);
    return noErr;
}

OSErr OpenMovieFile(const FSSpec* spec, int16_t* resRefNum, int8_t permission) {
    if (spec == nullptr || resRefNum == nullptr || spec->path[0] == '\0' ||
        std::memchr(spec->path, '\0', kMaxPathName) == nullptr)
        return SetError(paramErr);
    int mode;
    if (permission == fsRdPerm)
        mode = O_RDONLY;
    else if (permission == fsRdWrPerm)
        mode = O_RDWR;
    else
        return SetError(paramErr);

    std::lock_guard<std::mutex> hold(gToolboxLock);
    size_t slot = 0;
    while (slot < gFiles.size() && gFiles[slot].used) ++slot;
    if (slot >= size_t(INT16_MAX)) return SetError(permErr);

    // Without O_NONBLOCK a FIFO would hold the open until a writer came; and
    // only a regular file can hold a movie (reading a device or a pipe could
    // wait forever).
    const int fd = open(spec->path, mode | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        vel::SetFailure(error, "%s: %s", spec->path, std::strerror(error));
        return SetError(ErrorFromErrno(error));
    }
    struct stat status;
    const bool statted = fstat(fd, &status) == 0;
    if (!statted || !S_ISREG(status.st_mode)) {
        const bool folder = statted && S_ISDIR(status.st_mode);
        if (folder)
            vel::SetFailure(EISDIR, "%s: a folder, not a movie file", spec->path);
        else
            vel::SetFailure(0, "%s: not a regular file", spec->path);
        close(fd);
        return SetError(folder ? fnfErr : permErr);
    }
    try {  // the table and the path's copy may fail to grow: the file stays closed
        if (slot == gFiles.size()) gFiles.push_back(OpenFile{false, -1, {}});
        gFiles[slot] = OpenFile{true, fd, spec->path};
    } catch (const std::bad_alloc&) {
        close(fd);
        return SetError(memFullErr);
    }
    *resRefNum = int16_t(slot + 1);
    return SetError(noErr);
}

OSErr CloseMovieFile(int16_t resRefNum) {
    std::lock_guard<std::mutex> hold(gToolboxLock);
    OpenFile* file = FileByRef(resRefNum);
    if (file == nullptr) return SetError(fnOpnErr);
    close(file->fd);
    *file = OpenFile{false, -1, {}};
    return SetError(noErr);
}

OSErr NewMovieFromFile(Movie* theMovie, int16_t resRefNum, int16_t* resId, const char*, int16_t,
                       Boolean* dataRefWasChanged) {
    if (theMovie == nullptr) return SetError(paramErr);
    std::string path;
    try {
        std::lock_guard<std::mutex> hold(gToolboxLock);
        OpenFile* file = FileByRef(resRefNum);
        if (file == nullptr) return SetError(fnOpnErr);
        path = file->path;  // a copy: the table may change once the lock is let go
    } catch (const std::bad_alloc&) {
        return SetError(memFullErr);
    }
    if (resId != nullptr) *resId = 0;
    if (dataRefWasChanged != nullptr) *dataRefWasChanged = 0;

    // The engine records why a file is no video (no such file, not a video
    // file, no video stream, codec not supported).
    media::OpenError openError = media::OpenError::None;
    SourcePtr source(media::Open(path.c_str(), &openError));
    if (source == nullptr) return SetError(ErrorFromOpen(openError));

    std::unique_ptr<MovieRecord> movie(new (std::nothrow) MovieRecord{});
    if (movie == nullptr) return SetError(memFullErr);
    movie->source = std::move(source);
    movie->shown = kNothing;
    try {
        if (!IndexSamples(movie.get(), path.c_str())) return SetError(invalidMovie);
        std::lock_guard<std::mutex> hold(gToolboxLock);
        LiveMovies().insert(movie.get());
    } catch (const std::bad_alloc&) {
        vel::SetFailure(ENOMEM, "%s: out of memory", path.c_str());
        return SetError(memFullErr);
    }
    *theMovie = movie.release();
    return SetError(noErr);
}

void DisposeMovie(Movie movie) {
    {
        std::lock_guard<std::mutex> hold(gToolboxLock);
        if (movie == nullptr || LiveMovies().erase(movie) == 0) {
            SetError(movie == nullptr ? noErr : invalidMovie);
            return;
        }
    }
    delete movie;  // closes its stream
    SetError(noErr);
}

TimeScale GetMovieTimeScale(Movie movie) {
    if (!IsLive(movie)) {
        SetError(invalidMovie);
        return 0;
    }
    SetError(noErr);
    return movie->scale;
}

TimeValue GetMovieDuration(Movie movie) {
    if (!IsLive(movie)) {
        SetError(invalidMovie);
        return 0;
    }
    SetError(noErr);
    return movie->duration;
}

void GetMovieBox(Movie movie, Rect* box) {
    if (box == nullptr) {
        SetError(paramErr);
        return;
    }
    *box = Rect{0, 0, 0, 0};
    if (!IsLive(movie)) {
        SetError(invalidMovie);
        return;
    }
    box->bottom = movie->height;
    box->right = movie->width;
    SetError(noErr);
}

void GetMovieNextInterestingTime(Movie movie, int16_t interestingTimeFlags,
                                 int16_t numMediaTypes, const OSType* whichMediaTypes,
                                 TimeValue time, Fixed rate, TimeValue* interestingTime,
                                 TimeValue* interestingDuration) {
    if (interestingTime != nullptr) *interestingTime = -1;
    if (interestingDuration != nullptr) *interestingDuration = 0;
    if (!IsLive(movie)) {
        SetError(invalidMovie);
        return;
    }
    if (interestingTime == nullptr || rate == 0 ||
        (interestingTimeFlags & (nextTimeMediaSample | nextTimeStep)) == 0) {
        SetError(paramErr);
        return;
    }
    SetError(noErr);
    if (!SelectsVideo(numMediaTypes, whichMediaTypes)) return;

    const bool edgeOK = (interestingTimeFlags & nextTimeEdgeOK) != 0;
    const std::vector<TimeValue>& starts = movie->starts;
    int64_t found;
    if (rate > 0) {
        auto it = edgeOK ? std::lower_bound(starts.begin(), starts.end(), time)
                         : std::upper_bound(starts.begin(), starts.end(), time);
        found = it - starts.begin();
        if (found == int64_t(starts.size())) return;
    } else {
        auto it = edgeOK ? std::upper_bound(starts.begin(), starts.end(), time)
                         : std::lower_bound(starts.begin(), starts.end(), time);
        found = (it - starts.begin()) - 1;
        if (found < 0) return;
    }
    *interestingTime = starts[size_t(found)];
    if (interestingDuration != nullptr) *interestingDuration = movie->durations[size_t(found)];
}

TimeValue GetMovieTime(Movie movie, TimeRecord* currentTime) {
    if (!IsLive(movie)) {
        if (currentTime != nullptr) *currentTime = TimeRecord{0, 0, nullptr};
        SetError(invalidMovie);
        return 0;
    }
    if (currentTime != nullptr) *currentTime = TimeRecord{movie->time, movie->scale, nullptr};
    SetError(noErr);
    return movie->time;
}

void SetMovieTimeValue(Movie movie, TimeValue newTime) {
    if (!IsLive(movie)) {
        SetError(invalidMovie);
        return;
    }
    movie->time = std::clamp(newTime, TimeValue(0), movie->duration);
    SetError(noErr);
}

void UpdateMovie(Movie movie) {
    if (!IsLive(movie)) {
        SetError(invalidMovie);
        return;
    }
    movie->redraw = true;
    SetError(noErr);
}

void MoviesTask(Movie movie, int32_t) {
    if (!IsLive(movie)) {
        SetError(invalidMovie);
        return;
    }
    GWorldPtr world = movie->gworld;
    if (world == nullptr) {
        SetError(noErr);
        return;
    }
    if (world->bounds.right - world->bounds.left != movie->width ||
        world->bounds.bottom - world->bounds.top != movie->height) {
        SetError(paramErr);
        return;
    }
    const int32_t sample = SampleAt(movie, movie->time);
    if (sample == movie->shown && !movie->redraw) {
        SetError(noErr);
        return;
    }
    if (sample < 0) {
        ClearToBlack(world);
        movie->shown = kBlank;
    } else if (media::Render(movie->source.get(), movie->frames[size_t(sample)], world->format,
                             reinterpret_cast<uint8_t*>(world->memory), world->rowBytes,
                             movie->width, movie->height)) {
        movie->shown = sample;
    } else {
        SetError(codecErr);
        return;
    }
    movie->redraw = false;
    SetError(noErr);
}

OSErr NewGWorldFromPtr(GWorldPtr* offscreenGWorld, OSType pixelFormat, const Rect* boundsRect,
                       CTabHandle, GDHandle, GWorldFlags, char* newBuffer, int32_t rowBytes) {
    if (offscreenGWorld == nullptr || boundsRect == nullptr || newBuffer == nullptr)
        return paramErr;
    const PixelFormatRow* row = nullptr;
    for (const PixelFormatRow& candidate : kPixelFormats)
        if (candidate.code == pixelFormat) row = &candidate;
    if (row == nullptr) return paramErr;
    const int32_t width = boundsRect->right - boundsRect->left;
    const int32_t height = boundsRect->bottom - boundsRect->top;
    if (width <= 0 || height <= 0 || int64_t(rowBytes) < int64_t(width) * row->bytesPerPixel)
        return paramErr;
    GWorldRecord* world = new (std::nothrow) GWorldRecord{};
    if (world == nullptr) return memFullErr;
    world->pixelFormat = pixelFormat;
    world->format = row->format;
    world->bytesPerPixel = row->bytesPerPixel;
    world->bounds = *boundsRect;
    world->memory = newBuffer;
    world->rowBytes = rowBytes;
    *offscreenGWorld = world;
    return noErr;
}

GDHandle GetGWorldDevice(GWorldPtr offscreenGWorld) {
    return offscreenGWorld != nullptr ? &offscreenGWorld->device : nullptr;
}

void DisposeGWorld(GWorldPtr offscreenGWorld) {
    if (offscreenGWorld == nullptr) return;
    // A movie still set to this world draws nowhere from now on.
    std::lock_guard<std::mutex> hold(gToolboxLock);
    for (MovieRecord* movie : LiveMovies())
        if (movie->gworld == offscreenGWorld) movie->gworld = nullptr;
    delete offscreenGWorld;
}

void SetMovieGWorld(Movie movie, CGrafPtr port, GDHandle) {
    if (!IsLive(movie)) {
        SetError(invalidMovie);
        return;
    }
    {
        std::lock_guard<std::mutex> hold(gToolboxLock);  // DisposeGWorld reads every movie's
        movie->gworld = port;
    }
    movie->shown = kNothing;
    SetError(noErr);
}

media::Source* GetMovieMediaSource(Movie movie) {
    return IsLive(movie) ? movie->source.get() : nullptr;
}

int32_t GetMovieSamples(Movie movie, const TimeValue** starts, const TimeValue** durations,
                        const int32_t** frames) {
    const bool live = IsLive(movie);
    if (starts) *starts = live ? movie->starts.data() : nullptr;
    if (durations) *durations = live ? movie->durations.data() : nullptr;
    if (frames) *frames = live ? movie->frames.data() : nullptr;
    return live ? int32_t(movie->starts.size()) : 0;
}
