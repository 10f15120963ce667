#include "pixelcore/handle_types.h"

namespace {
const char* const kBlitterTags[] = {"_p_CVelImageBlitter", nullptr};
const char* const kHdcTags[] = {"_p_HDC", nullptr};
const char* const kImageTags[] = {"_p_VelImage", "_p_IplImage", nullptr};
const char* const kRoiTags[] = {"_p_VelImageROI", nullptr};
const char* const kRectTags[] = {"_p_RECT", nullptr};
const char* const kIplImageTags[] = {"_p_IplImage", "_p_VelImage", nullptr};
}  // namespace

const binding::HandleType kBlitterType = {"_p_CVelImageBlitter", "CVelImageBlitter *", kBlitterTags};
const binding::HandleType kHdcType = {"_p_HDC", "HDC *", kHdcTags};
const binding::HandleType kImageType = {"_p_VelImage", "VelImage *", kImageTags};
const binding::HandleType kRoiType = {"_p_VelImageROI", "VelImageROI *", kRoiTags};
const binding::HandleType kRectType = {"_p_RECT", "RECT *", kRectTags};
const binding::HandleType kIplImageType = {"_p_IplImage", "IplImage *", kIplImageTags};
