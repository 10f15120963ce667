// The writer's Python functions; the module's method table places them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "binding/binding.h"

BINDING_FUNCTION(new_CAVIFileWriter);
BINDING_FUNCTION(delete_CAVIFileWriter);
BINDING_FUNCTION(CAVIFileWriter_AppendFrame);
// Test hook: the next stream write fails.
BINDING_FUNCTION(_FailNextWrite);
