// The boot loader this system carries for cameras of the boot-loader family
// ('l'): copied over an image's first 0x2000 bytes when the image's own boot
// loader is older than version 0x2017 / 0x0816.
#pragma once

#include <array>
#include <cstdint>

namespace image {

inline constexpr std::uint16_t kBuiltInBootLoaderVersion1 = 0x2017;
inline constexpr std::uint16_t kBuiltInBootLoaderVersion2 = 0x0816;

}  // namespace image

// 8,192 bytes of boot-loader code, generated at build time by tools/: the
// boot loader's USB device descriptor (vendor 0x1BCF, product 0x2089, release
// 0xBEEF or more) and the version words 0x2017, 0x0816 big-endian in the last
// four bytes.
extern const std::array<std::uint8_t, 0x2000> BootLoaderBlock;
