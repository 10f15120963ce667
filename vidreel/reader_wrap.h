// The reader's Python functions and the library's start and stop; the
// module's method table places them.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

PyObject* py_new_CAVIFileReader(PyObject* self, PyObject* args);
PyObject* py_delete_CAVIFileReader(PyObject* self, PyObject* args);
PyObject* py_CAVIFileReader_GetFrameN(PyObject* self, PyObject* args);
PyObject* py_CAVIFileReader_GetFrameAt(PyObject* self, PyObject* args);
PyObject* py_CAVIFileReader_IsOpen(PyObject* self, PyObject* args);
PyObject* py_CAVIFileReader_Width(PyObject* self, PyObject* args);
PyObject* py_CAVIFileReader_Height(PyObject* self, PyObject* args);
PyObject* py_CAVIFileReader_Frames(PyObject* self, PyObject* args);
PyObject* py_CAVIFileReader_FPS(PyObject* self, PyObject* args);
PyObject* py_CAVIFileReader_Duration(PyObject* self, PyObject* args);
PyObject* py_CAVIFileReader_Current(PyObject* self, PyObject* args);
PyObject* py_AVIFileInit(PyObject* self, PyObject* args);
PyObject* py_AVIFileExit(PyObject* self, PyObject* args);

// The Python package's private entry points (names with a leading underscore).
PyObject* py__new_reader(PyObject* self, PyObject* args);
PyObject* py__frame_times(PyObject* self, PyObject* args);
PyObject* py__stream_facts(PyObject* self, PyObject* args);
PyObject* py__read_frames(PyObject* self, PyObject* args);
