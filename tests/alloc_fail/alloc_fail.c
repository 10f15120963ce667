/* Allocation-failure injection for the tests, in the way of SQLite's fault
 * simulation: after vel_alloc_fail_arm(n), the n-th allocation from then on
 * (malloc, calloc, realloc, posix_memalign, aligned_alloc, memalign; FFmpeg's
 * av_malloc and FreeImage's allocations come here too) returns NULL with
 * errno ENOMEM, once; every other one goes to the real allocator. A test runs
 * a call for n = 1, 2, 3, ... until the call makes fewer than n allocations,
 * and checks that each failure came back as the call's failure value.
 *
 * Whose fault: FFmpeg and FreeImage have faults of their own on these paths
 * (a crash or a leak after one of their own allocations failed). The hook
 * tells them apart from ours by the stack of the failed allocation:
 * vel_alloc_fail_in_library() says whether library code (not ours, not the C
 * or C++ runtime) asked for it. After vel_alloc_fail_catch_crashes() a crash
 * prints its stack on stderr and exits 97 when that allocation was a
 * library's, 98 when it was ours.
 *
 * Built only for the tests: as a preloaded library for the Python tests
 * (LD_PRELOAD), and linked into the C++ test that sweeps the AVI service,
 * where the sanitizer build hands on to AddressSanitizer's allocator (and its
 * leak checker) instead of glibc's. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

/* Every function of the hook lies in this section, so that stack frames of
 * the hook itself can be told from the caller's. */
#define HOOK __attribute__((section("vel_alloc_fail_text"), noinline))
extern char __start_vel_alloc_fail_text[];
extern char __stop_vel_alloc_fail_text[];

#ifdef VEL_ALLOC_FAIL_ASAN
#define REAL(name) __interceptor_##name
#else
#define REAL(name) __libc_##name
#endif

void* REAL(malloc)(size_t size);
void* REAL(calloc)(size_t count, size_t size);
void* REAL(realloc)(void* block, size_t size);
void REAL(free)(void* block);
void* REAL(memalign)(size_t alignment, size_t size);
#ifdef VEL_ALLOC_FAIL_ASAN
int __interceptor_posix_memalign(void** out, size_t alignment, size_t size);
void* __interceptor_aligned_alloc(size_t alignment, size_t size);
#else
size_t malloc_usable_size(void* block);
#endif

static long g_countdown;      /* allocations left before the failing one; 0: disarmed */
static long g_counted;        /* allocations since the last arm */
static int g_failed;          /* the armed allocation has failed */
#ifndef VEL_ALLOC_FAIL_ASAN
static long long g_liveBytes; /* bytes handed out and not given back */
#endif
static int g_inLibrary;       /* the failed allocation was asked for by a library */
static int g_inHook;          /* the stack of a failed allocation is being read */

/* Objects whose frames say nothing about whose code asked: the C and C++
 * runtimes, the loader, the sanitizers. */
static int IsRuntime(const char* path) {
    const char* name = strrchr(path, '/');
    name = name ? name + 1 : path;
    static const char* const kRuntimes[] = {"libc.so", "libc-", "libm.so", "libstdc++", "libgcc_s",
                                            "ld-linux", "libasan", "libubsan", "libpthread"};
    for (size_t i = 0; i < sizeof kRuntimes / sizeof kRuntimes[0]; ++i)
        if (strncmp(name, kRuntimes[i], strlen(kRuntimes[i])) == 0) return 1;
    return 0;
}

/* A shared library of someone else's (FFmpeg, FreeImage, glib, ...), not our
 * modules, our tests or the interpreter. */
static int IsLibrary(const char* path) {
    const char* name = strrchr(path, '/');
    name = name ? name + 1 : path;
    return strncmp(name, "lib", 3) == 0 && strncmp(name, "libpython", 9) != 0;
}

/* 1 when the first frame from `first` on that is neither the hook's nor a
 * runtime's lies in a library, 0 when it is ours, -1 when none says. */
HOOK static int FirstOwner(void* const* frames, int count, int first) {
    for (int i = first; i < count; ++i) {
        const char* at = (const char*)frames[i];
        if (at >= __start_vel_alloc_fail_text && at < __stop_vel_alloc_fail_text) continue;
        Dl_info info;
        if (!dladdr(frames[i], &info) || info.dli_fname == NULL) continue;
        if (IsRuntime(info.dli_fname)) continue;
        return IsLibrary(info.dli_fname);
    }
    return -1;
}

int vel_alloc_fail_in_library(void) { return __atomic_load_n(&g_inLibrary, __ATOMIC_SEQ_CST); }

HOOK static void CrashReport(int signal) {
    void* frames[64];
    const int count = backtrace(frames, 64);
    static const char kHead[] = "alloc_fail: crash; its stack:\n";
    (void)!write(2, kHead, sizeof kHead - 1);
    backtrace_symbols_fd(frames, count, 2);
    _exit(__atomic_load_n(&g_inLibrary, __ATOMIC_SEQ_CST) ? 97 : 98);
    (void)signal;
}

void vel_alloc_fail_catch_crashes(void) {
    void* prime[4];
    backtrace(prime, 4); /* loads the unwinder now, not in a crash */
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = CrashReport;
    const int signals[] = {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL};
    for (size_t i = 0; i < sizeof signals / sizeof signals[0]; ++i)
        sigaction(signals[i], &action, NULL);
}

void vel_alloc_fail_arm(long n) {
    void* prime[4];
    backtrace(prime, 4);
    __atomic_store_n(&g_counted, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_failed, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_inLibrary, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_countdown, n, __ATOMIC_SEQ_CST);
}

/* Stops failing; how many allocations were made since the arm. */
long vel_alloc_fail_disarm(void) {
    __atomic_store_n(&g_countdown, 0, __ATOMIC_SEQ_CST);
    return __atomic_load_n(&g_counted, __ATOMIC_SEQ_CST);
}

int vel_alloc_fail_failed(void) { return __atomic_load_n(&g_failed, __ATOMIC_SEQ_CST); }

/* -1 where the sanitizer's allocator keeps the books. */
long long vel_alloc_live_bytes(void) {
#ifdef VEL_ALLOC_FAIL_ASAN
    return -1;
#else
    return __atomic_load_n(&g_liveBytes, __ATOMIC_SEQ_CST);
#endif
}

/* True when this allocation is the one to fail. */
HOOK static int ShouldFail(void) {
    if (__atomic_load_n(&g_inHook, __ATOMIC_RELAXED)) return 0;
    __atomic_add_fetch(&g_counted, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&g_countdown, __ATOMIC_RELAXED) <= 0) return 0;
    if (__atomic_sub_fetch(&g_countdown, 1, __ATOMIC_SEQ_CST) != 0) return 0;
    /* Whose code asked (backtrace and dladdr may allocate: those pass). */
    __atomic_store_n(&g_inHook, 1, __ATOMIC_SEQ_CST);
    void* frames[48];
    const int count = backtrace(frames, 48);
    __atomic_store_n(&g_inLibrary, FirstOwner(frames, count, 0) == 1, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_inHook, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&g_failed, 1, __ATOMIC_SEQ_CST);
    errno = ENOMEM;
    return 1;
}

HOOK static void* Counted(void* block) {
#ifndef VEL_ALLOC_FAIL_ASAN
    if (block != NULL)
        __atomic_add_fetch(&g_liveBytes, (long long)malloc_usable_size(block), __ATOMIC_RELAXED);
#endif
    return block;
}

HOOK static void Uncount(void* block) {
#ifndef VEL_ALLOC_FAIL_ASAN
    if (block != NULL)
        __atomic_sub_fetch(&g_liveBytes, (long long)malloc_usable_size(block), __ATOMIC_RELAXED);
#else
    (void)block;
#endif
}

HOOK void* malloc(size_t size) { return ShouldFail() ? NULL : Counted(REAL(malloc)(size)); }

HOOK void* calloc(size_t count, size_t size) {
    return ShouldFail() ? NULL : Counted(REAL(calloc)(count, size));
}

HOOK void* realloc(void* block, size_t size) {
    if (block != NULL && size == 0) {
        Uncount(block);
        return REAL(realloc)(block, size);
    }
    if (ShouldFail()) return NULL; /* the old block stays the caller's */
    Uncount(block);
    return Counted(REAL(realloc)(block, size));
}

HOOK void free(void* block) {
    Uncount(block);
    REAL(free)(block);
}

HOOK void* memalign(size_t alignment, size_t size) {
    return ShouldFail() ? NULL : Counted(REAL(memalign)(alignment, size));
}

HOOK void* aligned_alloc(size_t alignment, size_t size) {
    if (ShouldFail()) return NULL;
#ifdef VEL_ALLOC_FAIL_ASAN
    return __interceptor_aligned_alloc(alignment, size);
#else
    return Counted(REAL(memalign)(alignment, size));
#endif
}

HOOK int posix_memalign(void** out, size_t alignment, size_t size) {
    if (ShouldFail()) return ENOMEM;
#ifdef VEL_ALLOC_FAIL_ASAN
    return __interceptor_posix_memalign(out, alignment, size);
#else
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* block = REAL(memalign)(alignment, size);
    if (block == NULL) return ENOMEM;
    *out = Counted(block);
    return 0;
#endif
}
