// Writing a new version of a file without losing the old one first.
//
// A regular file, or a name that does not exist yet, is written under a
// temporary name in the same folder (".<name>.<six letters>"), which takes the
// old file's permissions and, where the process may give it, its owner (a new
// file gets 0666 less the umask, as open() gives). CommitReplacement flushes it
// and puts it in place with one rename(), so the name holds either the old
// file or the new one, never a torn mix; until then the old file is left as it
// was. Written straight through instead, truncated at the open as
// open(O_TRUNC) always did: a symlink, a device or any other kind of file
// (renaming over those would replace the link or the device node), and a
// writable file in a folder where no new file may be made (the only way to
// write it at all; a failure there can leave a partial file).
#pragma once

#include <cstddef>
#include <string>

namespace vel {

struct FileReplacement {
    int fd = -1;         // where the new content goes; -1 when closed
    std::string target;  // the name asked for
    std::string temp;    // the temporary name; empty when the content is at target
};

// Opens the way to target's new content. False, with errno set and the reason
// recorded (SetFailure), when target cannot be written: a read-only file, a
// missing folder, a new name in a folder that takes no new file.
bool OpenReplacement(const char* target, FileReplacement* r);

// Flushes the content to the disk and renames it over target; from then on fd
// writes the file at target. True at once when it is there already. False,
// errno set and the reason recorded, when it could not be put in place (the
// temporary file and the old file are left as they were).
bool CommitReplacement(FileReplacement* r);

// Closes fd and removes a temporary file that was never put in place, so the
// old file stays. False, errno set, when close() reports a failed write (the
// caller records it); closing a closed record does nothing and gives true.
bool CloseReplacement(FileReplacement* r);

// Writes all size bytes to fd, through short writes and interruptions. False,
// errno set, on the first failure.
bool WriteAll(int fd, const void* data, size_t size);

}  // namespace vel
