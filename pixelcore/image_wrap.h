// pixelcore's image functions, placed by the module's method table.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "binding/binding.h"

// Each name here has its py_ function and docstring in image_wrap.cpp, and reaches scripts through
// a BINDING_METHOD row in the module's table.
BINDING_FUNCTION(VelImage_roi_set);
BINDING_FUNCTION(VelImage_roi_get);
BINDING_FUNCTION(VelImage_nSize_get);
BINDING_FUNCTION(VelImage_nChannels_get);
BINDING_FUNCTION(VelImage_alphaChannel_get);
BINDING_FUNCTION(VelImage_depth_get);
BINDING_FUNCTION(VelImage_colorModel_get);
BINDING_FUNCTION(VelImage_channelSeq_get);
BINDING_FUNCTION(VelImage_dataOrder_get);
BINDING_FUNCTION(VelImage_origin_get);
BINDING_FUNCTION(VelImage_align_get);
BINDING_FUNCTION(VelImage_width_get);
BINDING_FUNCTION(VelImage_height_get);
BINDING_FUNCTION(VelImage_imageSize_get);
BINDING_FUNCTION(VelImage_widthStep_get);
// The new_ functions make zeroed records; each has a delete_ partner that frees the record alone.
BINDING_FUNCTION(new_VelImage);
BINDING_FUNCTION(delete_VelImage);
BINDING_FUNCTION(VelImageROI_coi_get);
BINDING_FUNCTION(VelImageROI_xOffset_get);
BINDING_FUNCTION(VelImageROI_yOffset_get);
BINDING_FUNCTION(VelImageROI_width_get);
BINDING_FUNCTION(VelImageROI_height_get);
BINDING_FUNCTION(new_VelImageROI);
BINDING_FUNCTION(delete_VelImageROI);
// Records made from here on may carry pixels, which delete_VelImage leaves behind; DisposeVelImage
// takes them too.
BINDING_FUNCTION(CreateVelImageHeader);
BINDING_FUNCTION(AllocateVelImage);
BINDING_FUNCTION(CreateVelImage);
BINDING_FUNCTION(NewVelImageAs);
BINDING_FUNCTION(DisposeVelImage);
// Copies pixels out; pystring2VelImage copies them in and needs the same length, row padding
// included.
BINDING_FUNCTION(VelImage2pystring);
BINDING_FUNCTION(VelImage2IplImage);
BINDING_FUNCTION(long2HDC);
BINDING_FUNCTION(pystring2VelImage);
