// Placeholder until the blitter lands: every blitter function answers None.
#include "pixelcore/blitter_wrap.h"

PyObject* py_CVelImageBlitter_Blit(PyObject*, PyObject*) { Py_RETURN_NONE; }
PyObject* py_CVelImageBlitter_SetImage(PyObject*, PyObject*) { Py_RETURN_NONE; }
PyObject* py_new_CVelImageBlitter(PyObject*, PyObject*) { Py_RETURN_NONE; }
PyObject* py_delete_CVelImageBlitter(PyObject*, PyObject*) { Py_RETURN_NONE; }
PyObject* py_new_RECT(PyObject*, PyObject*) { Py_RETURN_NONE; }
PyObject* py_delete_RECT(PyObject*, PyObject*) { Py_RETURN_NONE; }
