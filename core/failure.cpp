#include "core/failure.h"

#include <cstdarg>
#include <cstdio>

namespace vel {
namespace {

thread_local Failure tFailure{0, {0}};

void Record(int errnum, const char* format, va_list args) {
    tFailure.errnum = errnum;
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

void ClearFailure() {
    tFailure.errnum = 0;
    tFailure.text[0] = 0;
}

const Failure& LastFailure() { return tFailure; }

}  // namespace vel
