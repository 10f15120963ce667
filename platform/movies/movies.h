// The movie toolbox: movies opened from files, shown at any time into an
// offscreen graphics world (GWorld) over the caller's own memory, over the
// shared FFmpeg frame engine (platform/media).
//
// A movie is any file FFmpeg opens with a video stream (.mov, .mp4, .m4v, ...).
// Its one track is that stream. Times are 32-bit TimeValues in the movie's time
// scale, which is the video track's: a stream time base of num/den gives the
// scale den and the time value pts * num, so every sample start is exact.
// Sample times are presentation times as the demuxer gives them (edit lists
// applied); a movie whose first sample lies after time 0 keeps that offset.
// One sample per time: of frames that share a time, the engine keeps the one
// that decodes; where the times start again part-way (joined recordings), a
// frame whose time an earlier frame passed starts no sample, so the picture
// at a time is the first in the file at that time. Each sample lasts until
// the next; the last one, and so the duration, ends where the file ends the
// stream: an MP4 or QuickTime movie's video track as its edit list, else its
// track header, else its media header states it; other files with the last
// video sample.
//
// A GWorld never owns its memory: rows of `rowBytes` bytes, top row first, in
// one of five pixel formats. MoviesTask draws the frame showing at the movie
// time straight into it.
//
// Where a file cannot be opened or holds no movie, the reason is recorded in
// words as well (core/failure.h).
//
// Every routine on movies and movie files sets the error that GetMoviesError
// returns (noErr on success); the path, GWorld and start-up routines return
// theirs. Not thread-safe: the callers hold the Python interpreter lock.
#pragma once

#include <cstdint>

using OSErr = int16_t;
using OSType = uint32_t;
using TimeValue = int32_t;
using TimeScale = int32_t;
using Fixed = int32_t;
using Boolean = uint8_t;
using GWorldFlags = uint32_t;

// Four-character codes here are big-endian, first character in the high byte.
constexpr OSType FourCharCode(char a, char b, char c, char d) {
    return OSType(uint8_t(a)) << 24 | OSType(uint8_t(b)) << 16 | OSType(uint8_t(c)) << 8 |
           OSType(uint8_t(d));
}

enum : OSErr {
    noErr = 0,
    fnOpnErr = -38,       // the movie file reference names no open file
    fnfErr = -43,         // no such file
    permErr = -54,        // the file cannot be opened with that permission
    paramErr = -50,       // a bad argument
    memFullErr = -108,    // out of memory
    invalidMovie = -2010, // not a movie, or a movie reference that is not live
    codecErr = -8960,     // the frame could not be decoded
};

// Permissions of OpenMovieFile.
enum : int8_t { fsRdPerm = 1, fsRdWrPerm = 3 };

// Flags of NewMovieFromFile.
enum : int16_t { newMovieActive = 1 };

// Flags of GetMovieNextInterestingTime.
enum : int16_t {
    nextTimeMediaSample = 1,
    nextTimeStep = 16,
    nextTimeEdgeOK = 0x4000,
};

// Media types and characteristics that select the video track.
enum : OSType {
    VideoMediaType = FourCharCode('v', 'i', 'd', 'e'),
    VisualMediaCharacteristic = FourCharCode('e', 'y', 'e', 's'),
};

// Pixel formats of NewGWorldFromPtr.
enum : OSType {
    k8IndexedGrayPixelFormat = 40,                       // one byte, luma
    k24RGBPixelFormat = 24,                              // red, green, blue
    k24BGRPixelFormat = FourCharCode('2', '4', 'B', 'G'),  // blue, green, red
    k32RGBAPixelFormat = FourCharCode('R', 'G', 'B', 'A'), // alpha 255
    k32BGRAPixelFormat = FourCharCode('B', 'G', 'R', 'A'), // alpha 255
};

constexpr Fixed fixed1 = 0x10000;

struct Rect {
    int16_t top;
    int16_t left;
    int16_t bottom;
    int16_t right;
};

// A file specification: the path that NativePathNameToFSSpec was given.
constexpr int kMaxPathName = 512;
struct FSSpec {
    char path[kMaxPathName];  // NUL-terminated; empty when the file specification is not valid
};

struct TimeRecord {
    int64_t value;
    TimeScale scale;
    void* base;
};

struct MovieRecord;
using Movie = MovieRecord*;
struct GWorldRecord;
using GWorldPtr = GWorldRecord*;
using CGrafPtr = GWorldRecord*;
struct GDevice;
using GDHandle = GDevice*;
struct ColorTable;
using CTabHandle = ColorTable*;

// Starting and stopping; calls nest, the last stop ends the service.
OSErr InitializeQTML(int32_t flags);
void TerminateQTML();
OSErr EnterMovies();
void ExitMovies();

// The error of the last Movie Toolbox call, noErr when it succeeded.
OSErr GetMoviesError();

// Leaves in outName the path that NativePathNameToFSSpec takes for inName.
// A path that does not fit in outLength bytes with its terminator is not cut:
// outName becomes empty and paramErr comes back.
OSErr QTMLGetCanonicalPathName(const char* inName, char* outName, uint32_t outLength);

// The FSSpec for a path (handed on unchanged). paramErr, and an empty spec, for an
// empty or unterminated path.
OSErr NativePathNameToFSSpec(const char* path, FSSpec* spec, int32_t flags);

// Opens the file for reading (fsRdPerm) or reading and writing (fsRdWrPerm), the
// latter failing for a file that cannot be written. fnfErr for a missing file or
// a directory, permErr when the permission is refused or the path names no
// regular file (a device, a pipe); *resRefNum is set only on success.
OSErr OpenMovieFile(const FSSpec* spec, int16_t* resRefNum, int8_t permission);

// Closes a file that OpenMovieFile opened; fnOpnErr for any other number.
OSErr CloseMovieFile(int16_t resRefNum);

// A movie from an open movie file: its first video stream, indexed once.
// invalidMovie when the file is not a movie (text, no video stream, no
// samples, corrupt) or one this toolbox cannot hold (a picture wider or taller
// than a 16-bit box, an end past the 32-bit time values); *theMovie is set only
// on success, *resId to 0.
OSErr NewMovieFromFile(Movie* theMovie, int16_t resRefNum, int16_t* resId, const char* resName,
                       int16_t newMovieFlags, Boolean* dataRefWasChanged);

// Releases the movie; null or a reference that is not live does nothing.
void DisposeMovie(Movie movie);

// Units per second; 0 for a reference that is not live.
TimeScale GetMovieTimeScale(Movie movie);

// The end of the last sample, in time units; 0 for a reference that is not live.
TimeValue GetMovieDuration(Movie movie);

// The movie's box, (0, 0) to (width, height).
void GetMovieBox(Movie movie, Rect* box);

// The next sample start from `time` in the direction of rate's sign among the
// tracks of the given media types or characteristics (the video track; none
// listed means every track). Forward: the first start after `time` (at or after
// it with nextTimeEdgeOK); backward: the last start before it (at or before it
// with nextTimeEdgeOK). -1 when there is none. *interestingDuration, when not
// null, gets the found sample's duration (0 with none).
void GetMovieNextInterestingTime(Movie movie, int16_t interestingTimeFlags,
                                 int16_t numMediaTypes, const OSType* whichMediaTypes,
                                 TimeValue time, Fixed rate, TimeValue* interestingTime,
                                 TimeValue* interestingDuration);

// The current movie time; also written into *currentTime when it is not null.
TimeValue GetMovieTime(Movie movie, TimeRecord* currentTime);

// Sets the movie time, pinned to 0 .. duration.
void SetMovieTimeValue(Movie movie, TimeValue newTime);

// Marks the movie's picture to be drawn again by the next MoviesTask.
void UpdateMovie(Movie movie);

// Draws the frame showing at the movie time into the movie's GWorld when it is
// not drawn there yet (or UpdateMovie asked for it). Before the first sample
// the GWorld is cleared to opaque black. codecErr when the frame could not be
// decoded (the GWorld is left as it was), paramErr when the GWorld's bounds are
// not the movie box.
void MoviesTask(Movie movie, int32_t maxMilliSecToUse);

// A GWorld over newBuffer: bounds from (0, 0), rows rowBytes apart, top row
// first. paramErr for an unknown pixel format, empty bounds, a null buffer or
// rows too short for the width; memFullErr when the record cannot be made.
OSErr NewGWorldFromPtr(GWorldPtr* offscreenGWorld, OSType pixelFormat, const Rect* boundsRect,
                       CTabHandle cTable, GDHandle aGDevice, GWorldFlags flags, char* newBuffer,
                       int32_t rowBytes);

// The device to pass along with the world to SetMovieGWorld.
GDHandle GetGWorldDevice(GWorldPtr offscreenGWorld);

// Frees the world, never the memory under it; null does nothing.
void DisposeGWorld(GWorldPtr offscreenGWorld);

// From now on the movie draws into port (null: nowhere).
void SetMovieGWorld(Movie movie, CGrafPtr port, GDHandle gdh);

// Ours, beside the toolbox calls: what the Python package reads of a movie
// directly. The frame engine's stream behind a live movie (null otherwise),
// and its sample table: count samples, sample k starting at starts[k] and
// lasting durations[k] (movie time), drawn from the engine's frame frames[k].
// The pointers stay valid while the movie lives; 0 and nulls for a movie
// that is not live.
namespace media {
struct Source;
}
media::Source* GetMovieMediaSource(Movie movie);
int32_t GetMovieSamples(Movie movie, const TimeValue** starts, const TimeValue** durations,
                        const int32_t** frames);
