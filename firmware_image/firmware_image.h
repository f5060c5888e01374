// Deterministic 058-family firmware images: the one the program carries and
// the older one a default simulated camera starts with.
//
// Layout (offsets in bytes):
//   0x000  2  boot signature A5 58: the chip's boot code starts the firmware
//             only when these two bytes are present (spoiling them makes the
//             chip start from its ROM)
//   0x002  1  flash class code (the host stamps it before writing)
//   0x003  1  image format 0x01
//   0x004  4  image length, big-endian
//   0x008 ..  header filler
//   0x100  2  "CY": the 058-family code mark
//   0x110 18  USB device descriptor: 12 01 00 02 EF 02 01 40, vendor,
//             product, release (little-endian), strings 1 2 0, 1 configuration
//   0x200 ..  code bytes from a seeded generator, up to the length
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace klm::firmware {

inline constexpr std::uint32_t kImageSize = 102'851;
inline constexpr std::uint16_t kVendor = 0x2588;
inline constexpr std::uint16_t kProduct = 0xF401;
inline constexpr std::uint16_t kNewRelease = 0x0708;
inline constexpr std::uint16_t kOldRelease = 0x0428;
inline constexpr std::uint32_t kDescriptorOffset = 0x110;

struct ImageSpec {
    std::uint32_t size = kImageSize;
    std::uint16_t vendor = kVendor;
    std::uint16_t product = kProduct;
    std::uint16_t release = kNewRelease;
    std::uint64_t seed = 0x4B4C4D0708ull;
};

// The same spec always gives the same bytes.
std::vector<std::uint8_t> Generate058Image(const ImageSpec& spec);
// The image the program embeds (release 0x0708).
std::vector<std::uint8_t> NewImage();
// The image a default simulated camera carries (release 0x0428, other code).
std::vector<std::uint8_t> OldImage();

}  // namespace klm::firmware
