// Why the last call on this thread failed, in words a user understands.
//
// The modules report failure by their results (null, 0, -1); this records the
// reason beside them. Code that fails sets it where the cause is known (the
// deepest place that knows it wins: a later, vaguer SetFailure does not
// replace it until ClearFailure). The binding clears it when a call starts and
// hands it to Python as the module's last_error(). One record per thread and
// per module (each module links its own copy of the core).
#pragma once

namespace vel {

struct Failure {
    int errnum;        // the OS error number (errno), 0 when there is none
    char text[256];    // "" when the last call did not fail
};

// Records the reason unless one is already recorded since the last ClearFailure.
// errnum may be 0; the text is cut at 255 bytes.
void SetFailure(int errnum, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Replaces whatever is recorded (for a caller that knows better than the callee).
void ReplaceFailure(int errnum, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Records (as SetFailure) why path could not be used for `what` ("open",
// "write", ...): the common causes in plain words ("file not found: P",
// "is a directory: P", "permission denied: P", "no space left on the device:
// P"), any other as "cannot <what> P: <the OS's text>".
void SetFileFailure(int errnum, const char* what, const char* path);

void ClearFailure();

// The calling thread's record; text is "" when nothing failed.
const Failure& LastFailure();

}  // namespace vel
