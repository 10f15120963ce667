/*
 * Keeps one failure record per thread, made of an error number and a formatted text. After a clear
 * the first SetFailure wins, so a later, more general message does not hide the first cause;
 * ReplaceFailure overwrites it regardless. SetFileFailure words common error numbers and goes
 * through SetFailure, so it too leaves an earlier reason in place. An empty text is the mark of no
 * failure.
 */
#include "core/failure.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace vel {
namespace {

thread_local Failure tFailure{0, {0}};

void Record(int errnum, const char* format, va_list args) {
    tFailure.errnum = errnum;
    // Text too long for the buffer is cut off and still ends in a NUL.
    std::vsnprintf(tFailure.text, sizeof tFailure.text, format, args);
}

}  // namespace

void SetFailure(int errnum, const char* format, ...) {
    if (tFailure.text[0]) return;
    va_list args;
    va_start(args, format);
    Record(errnum, format, args);
    va_end(args);
}

void ReplaceFailure(int errnum, const char* format, ...) {
    va_list args;
    va_start(args, format);
    Record(errnum, format, args);
    va_end(args);
}

void SetFileFailure(int errnum, const char* what, const char* path) {
    switch (errnum) {
    case ENOENT: SetFailure(errnum, "file not found: %s", path); break;
    case EISDIR: SetFailure(errnum, "is a directory: %s", path); break;
    case EACCES:
    case EPERM: SetFailure(errnum, "permission denied: %s", path); break;
    case ENOSPC: SetFailure(errnum, "no space left on the device: %s", path); break;
    default: SetFailure(errnum, "cannot %s %s: %s", what, path, std::strerror(errnum));
    }
}

void ClearFailure() {
    tFailure.errnum = 0;
    tFailure.text[0] = 0;
}

const Failure& LastFailure() { return tFailure; }

}  // namespace vel
