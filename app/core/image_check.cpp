#include "app/core/image_check.h"

#include <cstdio>

#include "app/core/image_identity.h"
#include "app/core/updater.h"

namespace app {

bool ImageNamesModel(std::span<const std::uint8_t> image, std::string* why) {
    const auto descriptor = ImageCameraIdentity(image);
    if (!descriptor) {
        *why = "the image carries no USB device descriptor; it is not a firmware of this camera";
        return false;
    }
    if (descriptor->vendorId != kVendorId || descriptor->productId != kProductId) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "the image's USB device descriptor (at 0x%zX) names %04X:%04X, not this camera (%04X:%04X)",
                      descriptor->offset, descriptor->vendorId, descriptor->productId, kVendorId, kProductId);
        *why = text;
        return false;
    }
    return true;
}

}  // namespace app
