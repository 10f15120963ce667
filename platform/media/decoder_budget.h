// The readers open in the process that decode on threads of their own, counted
// in one place so that their decoders share the machine's cores: one reader
// alone gets every core, N readers a share each. It lives in a shared library
// of its own (libveldecoders.so, beside the modules, found through their RPATH
// $ORIGIN), so that vidreel and filmscan, each with the frame engine linked
// in, count the same readers.
#pragma once

#include <cstdint>

namespace budget {

// The readers counted in and a count that changes with every join and leave,
// read together.
struct Seats {
    int32_t readers;
    uint32_t generation;
};

// A reader counts itself in once its decoder is open, and out when it closes.
void Join();
void Leave();

// One atomic read: cheap enough to call before every frame.
Seats Now();

}  // namespace budget
