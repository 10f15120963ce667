// The handle types of pixelcore, shared by its wrapper files.
#pragma once

#include "binding/binding.h"

extern const binding::HandleType kBlitterType;   // _p_CVelImageBlitter
extern const binding::HandleType kHdcType;       // _p_HDC
extern const binding::HandleType kImageType;     // _p_VelImage, also takes _p_IplImage
extern const binding::HandleType kRoiType;       // _p_VelImageROI
extern const binding::HandleType kRectType;      // _p_RECT
extern const binding::HandleType kIplImageType;  // _p_IplImage, also takes _p_VelImage
