// The writer's Python functions; the module's method table places them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

PyObject* py_new_CAVIFileWriter(PyObject* self, PyObject* args);
PyObject* py_delete_CAVIFileWriter(PyObject* self, PyObject* args);
PyObject* py_CAVIFileWriter_AppendFrame(PyObject* self, PyObject* args);
// Test hook: the next stream write fails.
PyObject* py__FailNextWrite(PyObject* self, PyObject* args);
