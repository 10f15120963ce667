// VelImage2memoryview: a writable memoryview over an image's pixel rows.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "binding/binding.h"

// Registers the view's exporter type; false with the error set on failure.
bool AddPixelViewType(PyObject* module);

BINDING_FUNCTION(VelImage2memoryview);
