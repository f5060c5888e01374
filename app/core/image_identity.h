// The USB identity a firmware image gives its camera: the vendor, product and
// revision of the camera firmware's USB device descriptor. A camera counts as
// updated only when it enumerates with this identity after its restart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace app {

struct ImageIdentity {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t revision = 0;
    std::size_t offset = 0;  // of the descriptor in the image
};

// The boot loader's own identity, carried in the images of the chips with a
// separate boot-loader firmware before the camera's descriptor.
inline constexpr std::uint16_t kBootLoaderVendorId = 0x1BCF;
inline constexpr std::uint16_t kBootLoaderProductId = 0x2089;

// The first USB device descriptor in the image (the eight bytes 12 01 00 02
// EF 02 01 40, then vendor, product and revision, little-endian) that is not
// the boot loader's. Empty when the image carries none.
[[nodiscard]] std::optional<ImageIdentity> ImageCameraIdentity(std::span<const std::uint8_t> image);

}  // namespace app
