// The blitter's Python functions and the RECT helpers that the stretch form
// takes; the module's method table places them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "binding/binding.h"

BINDING_FUNCTION(CVelImageBlitter_Blit);
BINDING_FUNCTION(CVelImageBlitter_SetImage);
BINDING_FUNCTION(new_CVelImageBlitter);
BINDING_FUNCTION(delete_CVelImageBlitter);
BINDING_FUNCTION(new_RECT);
BINDING_FUNCTION(delete_RECT);
