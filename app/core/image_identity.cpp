/*
 * Finds the camera identity in an image by testing every byte offset for the descriptor head. At
 * each match it reads vendor, product and revision as little-endian words behind the head. A match
 * that carries the boot loader's IDs is skipped and the scan goes on.
 */
#include "app/core/image_identity.h"

#include <algorithm>
#include <array>

namespace app {

std::optional<ImageIdentity> ImageCameraIdentity(std::span<const std::uint8_t> image) {
    static constexpr std::array<std::uint8_t, 8> kHead = {0x12, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40};
    constexpr std::size_t kLength = 14;  // the head and the three words read here
    for (std::size_t i = 0; i + kLength <= image.size(); ++i) {
        if (!std::equal(kHead.begin(), kHead.end(), image.begin() + static_cast<std::ptrdiff_t>(i))) continue;
        const auto word = [&](std::size_t at) {
            // The words are little-endian: the bytes 0x34 0x12 give 0x1234.
            return static_cast<std::uint16_t>(image[at] | (image[at + 1] << 8));
        };
        ImageIdentity id{word(i + 8), word(i + 10), word(i + 12), i};
        if (id.vendorId == kBootLoaderVendorId && id.productId == kBootLoaderProductId) continue;
        return id;
    }
    return std::nullopt;
}

}  // namespace app
