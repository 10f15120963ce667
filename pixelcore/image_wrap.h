// pixelcore's image functions, placed by the module's method table.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// Declares the Python-callable functions that read an image's fields, make and release images and
// roi objects, and convert images to and from other forms. They share the two-argument shape
// CPython requires for METH_VARARGS: args is one tuple, and the result is a new reference, or null
// with an exception set. module.cpp passes each name as a template argument to binding::Cleared
// and stores the result in its method table, so a function added here can be called from Python
// only once it has an entry there.
PyObject* py_VelImage_roi_set(PyObject* self, PyObject* args);
// Of the image fields here only roi has a setter beside its getter; the others can be read but not
// assigned through these functions.
PyObject* py_VelImage_roi_get(PyObject* self, PyObject* args);
PyObject* py_VelImage_nSize_get(PyObject* self, PyObject* args);
PyObject* py_VelImage_nChannels_get(PyObject* self, PyObject* args);
PyObject* py_VelImage_alphaChannel_get(PyObject* self, PyObject* args);
PyObject* py_VelImage_depth_get(PyObject* self, PyObject* args);
PyObject* py_VelImage_colorModel_get(PyObject* self, PyObject* args);
PyObject* py_VelImage_channelSeq_get(PyObject* self, PyObject* args);
PyObject* py_VelImage_dataOrder_get(PyObject* self, PyObject* args);
PyObject* py_VelImage_origin_get(PyObject* self, PyObject* args);
PyObject* py_VelImage_align_get(PyObject* self, PyObject* args);
PyObject* py_VelImage_width_get(PyObject* self, PyObject* args);
PyObject* py_VelImage_height_get(PyObject* self, PyObject* args);
PyObject* py_VelImage_imageSize_get(PyObject* self, PyObject* args);
PyObject* py_VelImage_widthStep_get(PyObject* self, PyObject* args);
PyObject* py_new_VelImage(PyObject* self, PyObject* args);
PyObject* py_delete_VelImage(PyObject* self, PyObject* args);
PyObject* py_VelImageROI_coi_get(PyObject* self, PyObject* args);
PyObject* py_VelImageROI_xOffset_get(PyObject* self, PyObject* args);
PyObject* py_VelImageROI_yOffset_get(PyObject* self, PyObject* args);
PyObject* py_VelImageROI_width_get(PyObject* self, PyObject* args);
PyObject* py_VelImageROI_height_get(PyObject* self, PyObject* args);
PyObject* py_new_VelImageROI(PyObject* self, PyObject* args);
PyObject* py_delete_VelImageROI(PyObject* self, PyObject* args);
PyObject* py_CreateVelImageHeader(PyObject* self, PyObject* args);
PyObject* py_AllocateVelImage(PyObject* self, PyObject* args);
PyObject* py_CreateVelImage(PyObject* self, PyObject* args);
PyObject* py_NewVelImageAs(PyObject* self, PyObject* args);
PyObject* py_DisposeVelImage(PyObject* self, PyObject* args);
PyObject* py_VelImage2pystring(PyObject* self, PyObject* args);
PyObject* py_VelImage2IplImage(PyObject* self, PyObject* args);
PyObject* py_long2HDC(PyObject* self, PyObject* args);
PyObject* py_pystring2VelImage(PyObject* self, PyObject* args);
