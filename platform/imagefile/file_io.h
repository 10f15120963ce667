// Reading a whole image file into memory, and writing one so that a failure
// or a kill in the middle never loses the file that was there.
// Both record why they failed (core/failure.h), with the OS errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The file's bytes. False, with the reason recorded, when it cannot be opened
// or read (missing, a directory, no permission, an I/O error) or, for a
// device or pipe, when it holds more than kMaxStreamBytes.
bool ReadWholeFile(const char* fileName, std::vector<uint8_t>* bytes);
constexpr size_t kMaxStreamBytes = size_t(256) << 20;

// Puts size bytes in the named file. A regular file, or a name that does not
// exist yet, is written under a temporary name in the same folder, flushed to
// the disk and renamed over the target: on failure the temporary file is
// removed and the target is left as it was. An existing target keeps its
// permission bits and, where the process may set them, its owner; a new one
// gets 0666 less the umask. A name that is a symbolic link or leads to a
// device or pipe is opened and written through, as a plain open would; so
// is a writable file in a folder where no new file may be made. The same
// rules as the AVI writer's: both are core/replace_file.
bool WriteFileSafely(const char* fileName, const uint8_t* data, size_t size);
