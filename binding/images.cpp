// Releasing images through the live-object table.
#include "binding/images.h"

namespace binding {

void ReleaseImage(void* object, int flags) {
    auto* image = static_cast<VelImage*>(object);
    if ((flags & VELIMAGE_ROI) && image->roi) {
        registry::Ref roi = registry::Find(image->roi);
        if (roi && roi->kind == registry::Kind::Roi) registry::Remove(roi, 0);
        // With the pointer nulled and the ROI flag masked out below, DisposeVelImage is not asked
        // to free a record that the table releases.
        image->roi = nullptr;
    }
    DisposeVelImage(image, flags & ~VELIMAGE_ROI);
}

void DisposeImageParts(registry::Entry& entry, int flags) {
    auto* image = static_cast<VelImage*>(entry.address);
    if ((flags & VELIMAGE_DATA) && image->imageData && entry.views.load() > 0) {
        // The entry takes over the block; nulling both pointers keeps DisposeVelImage from
        // reaching pixels a view still shows.
        entry.retired.push_back(image->imageData);
        image->imageData = nullptr;
        image->imageDataOrigin = nullptr;
    }
    ReleaseImage(image, flags);
}

bool AddFrameImage(VelImage* image, const registry::Ref& reader) {
    // The null release leaves freeing to the reader, and a null image counts as success.
    return image == nullptr || registry::Add(image, registry::Kind::Image, nullptr, reader);
}

}  // namespace binding
