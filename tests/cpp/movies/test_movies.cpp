// The movie toolbox on clips made by the ffmpeg command: files, interesting
// times, GWorlds and drawing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/failure.h"
#include "platform/movies/movies.h"
#include "tests/cpp/clip_fixtures.h"

namespace {

using clip_fixtures::Folder;

// A clip of `frames` frames of 64 x 48 at 25 fps in time scale 600, 24 units a
// frame, moving in every frame so that no two frames are alike; "" when ffmpeg
// cannot make it.
std::string MakeClip(const std::string& name, int frames) {
    // The time scale is set by hand because the times expected in the tests, such as 24 and 120,
    // hold only in these units; a scale chosen by the muxer would shift them all.
    return clip_fixtures::MakeClip(name, "-c:v mjpeg -video_track_timescale 600", frames);
}

// The clip is made once and shared by the whole suite, so tests must leave it as it is. The
// toolbox is opened and closed again around each test that is not skipped.
class Movies : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // When the clip cannot be made, clip_ stays empty and SetUp turns that into a skip.
        if (clip_fixtures::HaveFfmpeg()) clip_ = MakeClip("five.mov", 5);
    }

    void SetUp() override {
        // A skip returns from SetUp at once, so the toolbox has not been initialised when TearDown
        // runs.
        if (!clip_fixtures::HaveFfmpeg()) GTEST_SKIP() << "ffmpeg command not installed";
        if (clip_.empty()) GTEST_SKIP() << "ffmpeg cannot make the MJPEG clip five.mov";
        ASSERT_EQ(InitializeQTML(0), noErr);
        ASSERT_EQ(EnterMovies(), noErr);
        // A reason left by an earlier test could otherwise satisfy a check on the failure record.
        vel::ClearFailure();
    }
    void TearDown() override {
        // GoogleTest calls TearDown after a skipped SetUp too, and then there is nothing to undo.
        // Otherwise the two calls below undo SetUp in reverse order.
        if (IsSkipped()) return;
        ExitMovies();
        TerminateQTML();
    }

    static OSErr Open(const std::string& path, int8_t permission, int16_t* ref) {
        FSSpec spec;
        // The result is not checked here: a path that is too long leaves an empty one in the spec,
        // and OpenMovieFile then returns paramErr, as PathsAreNeverCut shows.
        NativePathNameToFSSpec(path.c_str(), &spec, 0);
        return OpenMovieFile(&spec, ref, permission);
    }

    // On success the caller must both dispose of the movie and close *ref. On failure the result
    // is null and no file is left open.
    static Movie OpenMovie(const std::string& path, int16_t* ref) {
        Movie movie = nullptr;
        if (Open(path, fsRdPerm, ref) != noErr) return nullptr;
        int16_t resId = -1;
        if (NewMovieFromFile(&movie, *ref, &resId, nullptr, newMovieActive, nullptr) != noErr) {
            CloseMovieFile(*ref);
            return nullptr;
        }
        return movie;
    }

    static std::string clip_;
};
std::string Movies::clip_;

TEST_F(Movies, TimeScaleDurationAndBox) {
    int16_t ref;
    Movie movie = OpenMovie(clip_, &ref);
    ASSERT_NE(movie, nullptr);
    EXPECT_EQ(GetMovieTimeScale(movie), 600);
    // Five frames of 24 units each: 5 * 24 = 120.
    EXPECT_EQ(GetMovieDuration(movie), 120);
    Rect box;
    GetMovieBox(movie, &box);
    EXPECT_EQ(box.top, 0);
    EXPECT_EQ(box.left, 0);
    EXPECT_EQ(box.bottom, 48);
    EXPECT_EQ(box.right, 64);
    EXPECT_EQ(GetMovieTime(movie, nullptr), 0);
    DisposeMovie(movie);
    EXPECT_EQ(CloseMovieFile(ref), noErr);
}

TEST_F(Movies, InterestingTimesBothWays) {
    int16_t ref;
    Movie movie = OpenMovie(clip_, &ref);
    ASSERT_NE(movie, nullptr);
    const OSType video[] = {VideoMediaType};
    const OSType visual[] = {VisualMediaCharacteristic};
    const OSType sound[] = {FourCharCode('s', 'o', 'u', 'n')};
    // The sign of the rate gives the direction, so 1 and fixed1 both search forward. From 30 the
    // next start is 48 going forward and 24 going back. With nextTimeEdgeOK the sample at the
    // given time counts as well, so 96 finds itself, while without the flag nothing follows it. A
    // search that finds nothing gives -1 with duration 0.
    struct Case {
        int16_t flags;
        const OSType* types;
        TimeValue time;
        Fixed rate;
        TimeValue next;
        TimeValue duration;
    } cases[] = {
        // Samples start at 0, 24, 48, 72, 96; the movie ends at 120.
        {nextTimeMediaSample | nextTimeEdgeOK, video, 0, fixed1, 0, 24},
        {nextTimeMediaSample, video, 0, fixed1, 24, 24},
        {nextTimeStep, visual, 0, 1, 24, 24},
        {nextTimeStep, visual, 30, 1, 48, 24},
        {nextTimeStep, visual, 72, 1, 96, 24},
        {nextTimeStep, visual, 96, 1, -1, 0},
        {nextTimeStep | nextTimeEdgeOK, visual, 96, 1, 96, 24},
        {nextTimeStep, visual, 96, -1, 72, 24},
        {nextTimeStep, visual, 30, -1, 24, 24},
        {nextTimeStep, visual, 120, -1, 96, 24},
        {nextTimeStep, visual, 0, -1, -1, 0},
        {nextTimeStep | nextTimeEdgeOK, visual, 0, -1, 0, 24},
        {nextTimeStep | nextTimeEdgeOK, visual, 50, -fixed1, 48, 24},
        {nextTimeStep, sound, 0, 1, -1, 0},  // no such track
    };
    for (const Case& c : cases) {
        // No case expects 12345, so a result the call fails to write shows up as a mismatch.
        TimeValue next = 12345, duration = 12345;
        GetMovieNextInterestingTime(movie, c.flags, 1, c.types, c.time, c.rate, &next, &duration);
        // This holds for the cases that give -1 as well: finding no time is not an error.
        EXPECT_EQ(GetMoviesError(), noErr);
        EXPECT_EQ(next, c.next) << "flags " << c.flags << " time " << c.time << " rate " << c.rate;
        EXPECT_EQ(duration, c.duration) << "time " << c.time << " rate " << c.rate;
    }
    DisposeMovie(movie);
    CloseMovieFile(ref);
}

TEST_F(Movies, FileErrors) {
    // A failed open must leave the caller's reference alone, so 77 has to survive each failure up
    // to the clip opens below. It also serves as a reference to no open file.
    int16_t ref = 77;
    EXPECT_EQ(Open(Folder() + "/missing.mov", fsRdPerm, &ref), fnfErr);
    EXPECT_EQ(GetMoviesError(), fnfErr);
    EXPECT_EQ(ref, 77);
    EXPECT_EQ(CloseMovieFile(77), fnOpnErr);

    // A directory is no file; a FIFO without a writer must not hold the open.
    EXPECT_EQ(Open(Folder(), fsRdWrPerm, &ref), fnfErr);
    EXPECT_EQ(Open(Folder(), fsRdPerm, &ref), fnfErr);
    const std::string fifo = Folder() + "/pipe.mov";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(Open(fifo, fsRdPerm, &ref), permErr);
    EXPECT_EQ(ref, 77);

    Movie movie = nullptr;

    // Text: FFmpeg would read it as text art, which is no movie.
    const std::string text = Folder() + "/notes.txt";
    FILE* f = std::fopen(text.c_str(), "w");
    for (int i = 0; i < 40; ++i) std::fputs("Some words on a line of text.\n", f);
    std::fclose(f);
    // Opening does not judge the content, so the text file opens even for writing;
    // NewMovieFromFile is the call that turns it down.
    ASSERT_EQ(Open(text, fsRdWrPerm, &ref), noErr);
    EXPECT_EQ(NewMovieFromFile(&movie, ref, nullptr, nullptr, newMovieActive, nullptr),
              invalidMovie);
    CloseMovieFile(ref);

    // This test takes write permission away, so it uses a clip of its own and not the shared one.
    const std::string locked = MakeClip("locked.mov", 2);
    ASSERT_EQ(chmod(locked.c_str(), 0444), 0);
    // Root passes over the mode bits, so the refusal can be expected only for other users.
    if (geteuid() != 0) {
        EXPECT_EQ(Open(locked, fsRdWrPerm, &ref), permErr);
    }
    ASSERT_EQ(Open(locked, fsRdPerm, &ref), noErr);
    EXPECT_EQ(NewMovieFromFile(&movie, ref, nullptr, nullptr, newMovieActive, nullptr), noErr);
    DisposeMovie(movie);
    CloseMovieFile(ref);
}

// Why an open failed is recorded in words, with the OS error where there is one.
TEST_F(Movies, FailureReasons) {
    int16_t ref = 0;
    EXPECT_EQ(Open(Folder() + "/missing.mov", fsRdPerm, &ref), fnfErr);
    EXPECT_EQ(vel::LastFailure().errnum, ENOENT);
    EXPECT_NE(std::string(vel::LastFailure().text).find("missing.mov: No such file"),
              std::string::npos) << vel::LastFailure().text;

    vel::ClearFailure();
    EXPECT_EQ(Open(Folder(), fsRdPerm, &ref), fnfErr);
    // The toolbox gives fnfErr for a missing file and for a folder alike; only the failure record
    // tells them apart.
    EXPECT_EQ(vel::LastFailure().errnum, EISDIR);
    EXPECT_NE(std::string(vel::LastFailure().text).find("a folder"), std::string::npos);

    const std::string sound = Folder() + "/sound.m4a";
    // An audio-only file is a sound container that FFmpeg can read, so the movie fails for want of
    // a picture track and not because the format is unknown.
    ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                           "sine=duration=0.2 -c:a aac " + sound).c_str()), 0);
    const std::string words = Folder() + "/words.mov";
    FILE* f = std::fopen(words.c_str(), "w");
    for (int i = 0; i < 40; ++i) std::fputs("Not a movie, only words.\n", f);
    std::fclose(f);
    struct Case {
        std::string path;
        const char* reason;
    } cases[] = {{sound, "no video stream"}, {words, "not a video file"}};
    for (const Case& c : cases) {
        vel::ClearFailure();
        // Both files open without error, so the reason checked below comes from NewMovieFromFile.
        ASSERT_EQ(Open(c.path, fsRdPerm, &ref), noErr);
        Movie movie = nullptr;
        EXPECT_EQ(NewMovieFromFile(&movie, ref, nullptr, nullptr, newMovieActive, nullptr),
                  invalidMovie);
        EXPECT_NE(std::string(vel::LastFailure().text).find(c.reason), std::string::npos)
            << c.path << ": " << vel::LastFailure().text;
        CloseMovieFile(ref);
    }

    // A movie that opens leaves no reason behind.
    vel::ClearFailure();
    Movie movie = OpenMovie(clip_, &ref);
    ASSERT_NE(movie, nullptr);
    EXPECT_STREQ(vel::LastFailure().text, "");
    DisposeMovie(movie);
    CloseMovieFile(ref);
}

TEST_F(Movies, PathsAreNeverCut) {
    char buffer[16];
    EXPECT_EQ(QTMLGetCanonicalPathName("/tmp/a.mov", buffer, sizeof buffer), noErr);
    EXPECT_STREQ(buffer, "/tmp/a.mov");
    // The path has 16 characters and needs 17 bytes with its terminator, one more than the buffer
    // holds. The result is an empty string, not a shortened path that might name another file.
    EXPECT_EQ(QTMLGetCanonicalPathName("/tmp/abcdefghijk", buffer, sizeof buffer), paramErr);
    EXPECT_STREQ(buffer, "");

    // kMaxPathName counts the terminator, so the longest path that fits has one character less.
    const std::string longest(kMaxPathName - 1, 'x');
    FSSpec spec;
    EXPECT_EQ(NativePathNameToFSSpec(longest.c_str(), &spec, 0), noErr);
    EXPECT_EQ(std::string(spec.path), longest);
    const std::string tooLong(kMaxPathName, 'x');
    EXPECT_EQ(NativePathNameToFSSpec(tooLong.c_str(), &spec, 0), paramErr);
    EXPECT_STREQ(spec.path, "");
    int16_t ref;
    // The spec emptied by the failed conversion is refused as a bad argument, not looked up as a
    // file.
    EXPECT_EQ(OpenMovieFile(&spec, &ref, fsRdPerm), paramErr);
}

TEST_F(Movies, GWorldArguments) {
    // 16 rows of 128 bytes, enough for 32 pixels of 4 bytes in each row.
    std::vector<char> memory(16 * 128);
    GWorldPtr world = nullptr;
    const Rect bounds{0, 0, 16, 32};
    const Rect empty{0, 0, 0, 32};
    EXPECT_EQ(NewGWorldFromPtr(&world, 32, &bounds, nullptr, nullptr, 0, memory.data(), 128),
              paramErr);  // no such pixel format
    // A row needs 32 * 3 = 96 bytes, so 95 is one too few.
    EXPECT_EQ(NewGWorldFromPtr(&world, k24RGBPixelFormat, &bounds, nullptr, nullptr, 0,
                               memory.data(), 95), paramErr);  // rows shorter than 32 pixels
    // The row length of 96 is valid here and in the next call, which leaves the zero height and
    // then the null memory as the only cause of the error.
    EXPECT_EQ(NewGWorldFromPtr(&world, k24RGBPixelFormat, &empty, nullptr, nullptr, 0,
                               memory.data(), 96), paramErr);
    EXPECT_EQ(NewGWorldFromPtr(&world, k24RGBPixelFormat, &bounds, nullptr, nullptr, 0, nullptr,
                               96), paramErr);
    // None of the refused calls may have written to the caller's pointer.
    EXPECT_EQ(world, nullptr);
    ASSERT_EQ(NewGWorldFromPtr(&world, k32BGRAPixelFormat, &bounds, nullptr, nullptr, 0,
                               memory.data(), 128), noErr);
    EXPECT_NE(GetGWorldDevice(world), nullptr);
    DisposeGWorld(world);
    DisposeGWorld(nullptr);
}

// Draws only what changed, at the world's row pitch, with opaque alpha.
TEST_F(Movies, MoviesTaskDrawsIntoTheWorld) {
    int16_t ref;
    Movie movie = OpenMovie(clip_, &ref);
    ASSERT_NE(movie, nullptr);
    // 256 bytes of pixels and 8 bytes of padding in each row, so drawing that took the rows as
    // packed would land in the wrong place.
    const int pitch = 64 * 4 + 8;
    std::vector<char> memory(size_t(48 * pitch), char(0x11));
    GWorldPtr world = nullptr;
    const Rect bounds{0, 0, 48, 64};
    ASSERT_EQ(NewGWorldFromPtr(&world, k32RGBAPixelFormat, &bounds, nullptr, nullptr, 0,
                               memory.data(), pitch), noErr);
    SetMovieGWorld(movie, world, GetGWorldDevice(world));

    // Time 30 lies inside the sample that runs from 24 to 48.
    SetMovieTimeValue(movie, 30);
    MoviesTask(movie, 0);
    ASSERT_EQ(GetMoviesError(), noErr);
    for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 64; ++x) EXPECT_EQ(uint8_t(memory[size_t(y * pitch + 4 * x + 3)]), 255);
        // The padding, bytes 256 to 263 of each row, must keep its fill value.
        for (int b = 256; b < pitch; ++b) EXPECT_EQ(memory[size_t(y * pitch + b)], 0x11);
    }
    const std::vector<char> frame1 = memory;

    memory[0] = 0x22;  // the same sample again: nothing is drawn
    // 47 is the last unit of the sample already drawn, so the mark in the first byte must survive.
    SetMovieTimeValue(movie, 47);
    MoviesTask(movie, 0);
    EXPECT_EQ(memory[0], 0x22);
    UpdateMovie(movie);  // asked to draw again
    MoviesTask(movie, 0);
    // The comparison covers the whole buffer, so the redraw must also have replaced the mark.
    EXPECT_EQ(memory, frame1);

    SetMovieTimeValue(movie, 48);
    MoviesTask(movie, 0);
    EXPECT_NE(memory, frame1);
    SetMovieTimeValue(movie, 500);  // pinned to the end
    EXPECT_EQ(GetMovieTime(movie, nullptr), 120);

    // The world goes before the movie on purpose: the movie must drop its link to it and not draw
    // through a stale pointer.
    DisposeGWorld(world);  // the movie no longer draws there
    memory[0] = 0x33;
    // Time 0 shows a different frame, which would overwrite the mark if the movie were still
    // attached.
    SetMovieTimeValue(movie, 0);
    MoviesTask(movie, 0);
    EXPECT_EQ(GetMoviesError(), noErr);
    EXPECT_EQ(memory[0], 0x33);
    DisposeMovie(movie);
    CloseMovieFile(ref);
}

// A stale handle must be recognised and answered with invalidMovie by each call, with neutral
// results: duration 0 and next time -1.
TEST_F(Movies, DisposedMovieIsNoLongerLive) {
    int16_t ref;
    Movie movie = OpenMovie(clip_, &ref);
    ASSERT_NE(movie, nullptr);
    DisposeMovie(movie);
    EXPECT_EQ(GetMovieDuration(movie), 0);
    EXPECT_EQ(GetMoviesError(), invalidMovie);
    TimeValue next = 5;
    GetMovieNextInterestingTime(movie, nextTimeStep, 0, nullptr, 0, 1, &next, nullptr);
    EXPECT_EQ(next, -1);
    EXPECT_EQ(GetMoviesError(), invalidMovie);
    MoviesTask(movie, 0);
    EXPECT_EQ(GetMoviesError(), invalidMovie);
    // Disposing of the same movie a second time must do no harm.
    DisposeMovie(movie);
    // The file reference has a life of its own: it stays open after the movie is gone and still
    // closes without error.
    EXPECT_EQ(CloseMovieFile(ref), noErr);
}

}  // namespace
