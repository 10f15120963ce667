// The AVI service and the AVI writer and reader when an allocation fails: for
// n = 1, 2, 3, ... the n-th allocation of a call fails (alloc_fail.c), until
// the call makes fewer than n. Each run goes in a child process of its own and
// must end in the call's failure value or its success, give back all it took
// (the glibc build counts the bytes, the sanitizer build asks LeakSanitizer)
// and neither crash nor throw. Where the allocation that failed was FFmpeg's
// own (deep in avformat_open_input, say), a fault is FFmpeg's: it is printed
// with its n, and the sweep goes on.
#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/avifile/avifile.h"
#include "tests/alloc_fail/alloc_fail.h"
#include "tests/cpp/clip_fixtures.h"
#include "platform/avi/avi_reader.h"
#include "platform/avi/avi_writer.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
extern "C" int __lsan_do_recoverable_leak_check();
// The loader keeps what it allocates for a library loaded on the way (the
// unwinder that reads a stack); that is no leak of the call's.
extern "C" const char* __lsan_default_suppressions() { return "leak:dl_open_worker\n"; }
bool Leaked(long long) { return __lsan_do_recoverable_leak_check() != 0; }
#else
bool Leaked(long long before) { return vel_alloc_live_bytes() != before; }
#endif

// What one run, in a child of its own, came to.
enum Outcome {
    kFailedCleanly = 0,  // the armed allocation failed; all given back
    kSucceeded = 1,      // fewer allocations than n: the call ran whole and succeeded
    kBrokeUnarmed = 2,   // the call failed with no allocation failing
    kLeaked = 3,         // something was not given back
    kThrew = 5,          // an exception left the call: no C caller can take one
    kCrashInLibrary = 97,  // a crash after an allocation of FFmpeg's own failed
    kCrashInOurs = 98,
    kLibraryFault = 99,  // a leak or an exception after FFmpeg's own allocation failed
};

int RunOnce(const std::function<bool()>& call, long n) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        vel_alloc_fail_catch_crashes();
        const long long before = vel_alloc_live_bytes();
        vel_alloc_fail_arm(n);
        bool ok = false;
        try {
            ok = call();
        } catch (const std::exception& e) {
            vel_alloc_fail_disarm();
            std::fprintf(stderr, "exception: %s\n", e.what());
            _exit(vel_alloc_fail_in_library() ? kLibraryFault : kThrew);
        }
        vel_alloc_fail_disarm();
        const bool failed = vel_alloc_fail_failed();
        if (Leaked(before)) _exit(vel_alloc_fail_in_library() ? kLibraryFault : kLeaked);
        _exit(failed ? kFailedCleanly : ok ? kSucceeded : kBrokeUnarmed);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs `call` (true: it succeeded) with the n-th allocation failing, for
// every n of the sweep, until it runs whole. Faults of ours fail the test;
// those inside FFmpeg are printed, with the n that shows them.
void Sweep(const char* what, const std::function<bool()>& call) {
    call();  // once unarmed: FFmpeg's one-time set-up is done before the counting
    long runs = 0;
    for (long n = 1;; n = alloc_fail::NextN(n)) {
        const int outcome = RunOnce(call, n);
        ++runs;
        if (outcome == kSucceeded) break;
        if (outcome == kCrashInLibrary || outcome == kLibraryFault) {
            std::printf("%s: FFmpeg's own fault with allocation %ld failing: %s\n", what, n,
                        outcome == kLibraryFault ? "a leak or exception" : "a crash");
            continue;
        }
        ASSERT_EQ(outcome, kFailedCleanly) << what << " with allocation " << n << " failing";
        ASSERT_LT(n, 1000000) << what;
    }
    std::printf("%s: %ld runs\n", what, runs);
}

TEST(AllocFailure, ReadingAFrame) {
    const std::string clip = clip_fixtures::MakeClip("alloc.avi", "-c:v mpeg4 -g 4", 8, "32x24");
    if (clip.empty()) GTEST_SKIP() << "ffmpeg cannot make the clip";
    Sweep("AVIReader open and frame 5", [&] {
        AVIReaderState* reader = OpenAVIReader(clip.c_str(), VELIMAGE_BGR24, 0);
        if (reader == nullptr) return false;
        const VelImage* frame = AVIReaderGetFrameN(reader, 5);
        const bool ok = frame != nullptr && reader->current == 5;
        CloseAVIReader(reader);
        return ok;
    });
}

TEST(AllocFailure, WritingAFile) {
    const std::string path = clip_fixtures::Folder() + "/alloc_out.avi";
    VelImage* image = CreateVelImage(32, 24, VELIMAGE_BGR24, 8, VELIMAGE_ORIGIN_TL, 4, true);
    ASSERT_NE(image, nullptr);
    const struct {
        FOURCC code;
        const char* what;
    } writers[] = {{0, "AVIWriter uncompressed"},
                   {MakeFourCC('M', 'J', 'P', 'G'), "AVIWriter MJPG"},
                   {MakeFourCC('F', 'F', 'V', '1'), "AVIWriter FFV1"}};
    for (const auto& w : writers) {
        const FOURCC code = w.code;
        Sweep(w.what, [&] {
            AVIWriterState* writer = OpenAVIWriter(path.c_str(), 32, 24, 25.0, int32_t(code));
            if (writer == nullptr) return false;
            int written = 0;
            for (int i = 0; i < 3; ++i) written += AVIWriterAppendFrame(writer, image);
            CloseAVIWriter(writer);
            return written == 3;
        });
    }
    DisposeVelImage(image, VELIMAGE_ALL);
}

}  // namespace
