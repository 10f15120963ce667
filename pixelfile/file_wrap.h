// pixelfile's Python functions, placed by the module's method table.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "binding/binding.h"

BINDING_FUNCTION(LoadVelImage);
BINDING_FUNCTION(SaveVelImage);
// Test hooks (test builds only): decoder faults and the in-process load.
BINDING_FUNCTION(_DecoderFault);
BINDING_FUNCTION(_LoadVelImageInProcess);
