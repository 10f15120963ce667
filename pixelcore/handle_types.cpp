/*
 * Defines the handle types that the wrappers pass when they turn handle strings into pointers and
 * back, each joining its own tag, a C type name, a null-ended list of accepted tags and a registry
 * kind.
 */
#include "pixelcore/handle_types.h"

namespace {
const char* const kBlitterTags[] = {"_p_CVelImageBlitter", nullptr};
const char* const kHdcTags[] = {"_p_HDC", nullptr};
// Image and IplImage handles name the same record, so both lists hold both tags, each with its own
// first.
const char* const kImageTags[] = {"_p_VelImage", "_p_IplImage", nullptr};
const char* const kRoiTags[] = {"_p_VelImageROI", nullptr};
const char* const kRectTags[] = {"_p_RECT", nullptr};
const char* const kIplImageTags[] = {"_p_IplImage", "_p_VelImage", nullptr};
}  // namespace

// The extern declarations in the header give these constants external linkage; const alone would
// keep them local to this file.
const binding::HandleType kBlitterType = {"_p_CVelImageBlitter", "CVelImageBlitter *", kBlitterTags,
                                   registry::Kind::Blitter};
const binding::HandleType kHdcType = {"_p_HDC", "HDC *", kHdcTags,
                                   registry::Kind::Hdc};
const binding::HandleType kImageType = {"_p_VelImage", "VelImage *", kImageTags,
                                   registry::Kind::Image};
const binding::HandleType kRoiType = {"_p_VelImageROI", "VelImageROI *", kRoiTags,
                                   registry::Kind::Roi};
const binding::HandleType kRectType = {"_p_RECT", "RECT *", kRectTags,
                                   registry::Kind::Rect};
const binding::HandleType kIplImageType = {"_p_IplImage", "IplImage *", kIplImageTags,
                                   registry::Kind::Image};
