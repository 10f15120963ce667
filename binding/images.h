// Images in the live-object table: a script's own images (released through
// DisposeVelImage or delete_VelImage) and readers' frame images (owned by their
// reader, released with it, never on their own).
#pragma once

#include "binding/binding.h"
#include "core/velimage.h"

namespace binding {

// The release of a script's image: the parts flags name, as DisposeVelImage.
// An ROI record goes through the table (it may have its own handle), and one
// the table does not hold is left alone, so no record is freed twice.
void ReleaseImage(void* image, int flags);

// The parts flags name of a live image, now (the caller holds its lock). Pixels
// a view still shows are kept with the entry until the last view goes.
void DisposeImageParts(registry::Entry& entry, int flags);

// Pixel work of this many bytes or more runs with the interpreter lock released.
constexpr int64_t kLongPixelBytes = 256 * 1024;
inline Gil PixelGil(int64_t bytes) { return bytes >= kLongPixelBytes ? Gil::Long : Gil::Quick; }

// A handle for a new image that belongs to the script.
inline PyObject* NewImageHandle(VelImage* image, const HandleType& type = kVelImageType) {
    return NewHandle(image, type, ReleaseImage);
}

// Enters a reader's frame image, owned by the reader's entry; false when memory
// runs out (nothing entered).
bool AddFrameImage(VelImage* image, const registry::Ref& reader);

}  // namespace binding
