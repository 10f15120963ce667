// The blitter's Python functions and the RECT helpers that the stretch form
// takes; the module's method table places them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

PyObject* py_CVelImageBlitter_Blit(PyObject* self, PyObject* args);
PyObject* py_CVelImageBlitter_SetImage(PyObject* self, PyObject* args);
PyObject* py_new_CVelImageBlitter(PyObject* self, PyObject* args);
PyObject* py_delete_CVelImageBlitter(PyObject* self, PyObject* args);
PyObject* py_new_RECT(PyObject* self, PyObject* args);
PyObject* py_delete_RECT(PyObject* self, PyObject* args);
