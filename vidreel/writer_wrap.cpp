// Placeholder until the writer lands: every writer function answers None.
#include "vidreel/writer_wrap.h"

PyObject* py_new_CAVIFileWriter(PyObject*, PyObject*) { Py_RETURN_NONE; }
PyObject* py_delete_CAVIFileWriter(PyObject*, PyObject*) { Py_RETURN_NONE; }
PyObject* py_CAVIFileWriter_AppendFrame(PyObject*, PyObject*) { Py_RETURN_NONE; }
PyObject* py__FailNextWrite(PyObject*, PyObject*) { Py_RETURN_NONE; }
