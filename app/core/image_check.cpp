/*
 * Checks one image against the model before any camera is involved. It takes the image's camera
 * identity, compares its vendor and product with kVendorId and kProductId, and on a mismatch sets
 * *why to a phrase.
 */
#include "app/core/image_check.h"

#include <cstdio>

#include "app/core/image_identity.h"
#include "app/core/updater.h"

namespace app {

bool ImageNamesModel(std::span<const std::uint8_t> image, Text* why) {
    const auto descriptor = ImageCameraIdentity(image);
    if (!descriptor) {
        *why = Phrase::NoDeviceDescriptor;
        return false;
    }
    if (descriptor->vendorId != kVendorId || descriptor->productId != kProductId) {
        char at[24], names[16], model[16];
        // The offset and both ID pairs are printed in hex, so the phrase shows where the
        // descriptor was found, which IDs it named and which the model wants.
        std::snprintf(at, sizeof at, "0x%zX", descriptor->offset);
        std::snprintf(names, sizeof names, "%04X:%04X", descriptor->vendorId, descriptor->productId);
        std::snprintf(model, sizeof model, "%04X:%04X", kVendorId, kProductId);
        *why = Text(Phrase::DescriptorNamesOther, {at, names, model});
        return false;
    }
    return true;
}

}  // namespace app
