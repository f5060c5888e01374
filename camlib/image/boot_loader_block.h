// The boot loader this system carries for cameras of the boot-loader family
// ('l'): copied over an image's first 0x2000 bytes when the image's own boot
// loader is older than version 0x2017 / 0x0816.
#pragma once

#include <array>
#include <cstdint>

namespace image {

inline constexpr std::uint16_t kBuiltInBootLoaderVersion1 = 0x2017;
inline constexpr std::uint16_t kBuiltInBootLoaderVersion2 = 0x0816;
// Device release number in the block's USB device descriptor.
inline constexpr std::uint16_t kBuiltInBootLoaderRelease = 0xBEF8;
// Offset of that descriptor in the block.
inline constexpr std::size_t kBuiltInBootLoaderDescriptorOffset = 0x40;

}  // namespace image

// 8,192 bytes: the family mark 0x89 0x19 at 0, the boot loader's USB device
// descriptor (vendor 0x1BCF, product 0x2089, release 0xBEF8) at 0x40, erased
// flash (0xFF) elsewhere, and the version words 0x2017, 0x0816 big-endian in
// the last four bytes.
extern const std::array<std::uint8_t, 0x2000> BootLoaderBlock;
