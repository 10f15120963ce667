// The allocation-failure hook of alloc_fail.c, for the C++ tests.
#pragma once

extern "C" {
void vel_alloc_fail_arm(long n);    // the n-th allocation from now fails, once
long vel_alloc_fail_disarm(void);   // stops; the allocations made since the arm
int vel_alloc_fail_failed(void);    // the armed allocation came and failed
long long vel_alloc_live_bytes(void);  // -1 under the sanitizer, which checks leaks itself
int vel_alloc_fail_in_library(void);   // the failed allocation was a library's (FFmpeg, ...)
void vel_alloc_fail_catch_crashes(void);  // a crash exits 97 (in a library) or 98 (ours)
}

namespace alloc_fail {

// The n of a sweep: every one up to 64, then about 12 % apart, so a call of
// thousands of allocations takes a few dozen runs.
inline long NextN(long n) { return n < 64 ? n + 1 : n + n / 8; }

}  // namespace alloc_fail
