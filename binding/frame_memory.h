// Memory for the package's big frame arrays (a batch of frames made for the
// caller): a writable buffer object over a mapping of its own, which numpy
// wraps without copying (numpy.frombuffer). When the last array or view over
// it goes, the object dies and its mapping goes to a small cache, from which
// the next batch of that size takes it with its pages already in memory:
// a fresh array of a few hundred megabytes costs a page fault for every page
// it covers, about as long as decoding the frames that fill it.
//
// The cache keeps at most kFrameMemoryKept mappings, kFrameMemoryKeptBytes in
// all, the latest released (a new one puts the oldest out); their pages are
// lazily freed (MADV_FREE), so the kernel may take them back whenever it
// needs memory (the next batch then faults those in again). A buffer that is
// alive is never in the cache: only a dead one is kept.
#pragma once

#include <cstddef>

#include "binding/binding.h"

namespace binding {

constexpr size_t kFrameMemoryKept = 2;
constexpr size_t kFrameMemoryKeptBytes = size_t(640) << 20;

// A new buffer object of `bytes` (1 or more) writable bytes, from the cache
// where it holds a mapping of that length; their contents are undefined.
// Null with MemoryError set when the system has no room.
PyObject* NewFrameMemory(size_t bytes);

}  // namespace binding
