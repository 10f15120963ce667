// What the reading and writing halves of the AVI service share: the stream
// object that AVIStreamRelease releases, whichever half made it.
#pragma once

#include "platform/avifile/avifile.h"

struct AVIStreamObject {
    uint32_t refs = 1;
    virtual ~AVIStreamObject() = default;
};
