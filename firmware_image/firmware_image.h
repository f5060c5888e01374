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
//   0x0C0 32  check value (firmware_image/boot_check.h): SHA-256 over the
//             length, marks and flash class left out; the simulated boot code
//             runs only an image whose check value holds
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
// The same firmware at another length, for a camera whose flash is too
// small for OldImage().
std::vector<std::uint8_t> OldImageOfSize(std::uint32_t size);

// --- boot-loader family ('l') ------------------------------------------------
//
// The flash holds an 8 KiB boot loader at 0 and the camera firmware behind it.
//
// Boot loader (0x2000 bytes):
//   0x0000  2  family mark 89 19
//   0x0040 18  USB device descriptor of the boot loader's update mode:
//              vendor 0x1BCF, product 0x2089, release (>= 0xBEEF)
//   0x0080 32  check value (firmware_image/boot_check.h, format BootLoader):
//              SHA-256 over the 0x2000 bytes, the balance left out; the
//              simulated boot ROM starts only a boot loader whose check
//              value holds
//   0x0100 ..  code bytes from a seeded generator
//   0x1FFB  1  balance: the XOR of all 0x2000 bytes is 0
//   0x1FFC  4  version words, big-endian
// Firmware (from 0x2000):
//   0x2000  3  "KUN": the firmware is complete (written last from the ROM)
//   0x2003  1  format 0x01
//   0x2004  4  length of the firmware from 0x2000, big-endian
//   0x2008  1  balance: the XOR of the firmware's bytes is 0
//   0x2010 18  USB device descriptor of the camera
//   0x20C0 32  check value (format BootLoaderFirmware): SHA-256 over the
//              length, tag and balance left out; the simulated boot loader
//              runs only a firmware whose check value holds
//   0x2100 ..  code bytes from a seeded generator
inline constexpr std::uint32_t kBootLoaderSize = 0x2000;
inline constexpr std::uint16_t kBootLoaderVendor = 0x1BCF;
inline constexpr std::uint16_t kBootLoaderProduct = 0x2089;
inline constexpr std::uint32_t kBootLoaderDescriptorOffset = 0x40;
inline constexpr std::uint32_t kBootLoaderBalanceOffset = 0x1FFB;
inline constexpr std::uint32_t kFirmwareLengthOffset = 0x2004;
inline constexpr std::uint32_t kFirmwareBalanceOffset = 0x2008;
inline constexpr std::uint32_t kFirmwareDescriptorOffset = 0x2010;

struct BootLoaderSpec {
    std::uint16_t version1 = 0x2017;
    std::uint16_t version2 = 0x0816;
    std::uint16_t release = 0xBEF8;
    std::uint64_t seed = 0x4B4C4D2017ull;
};

struct BootLoaderFamilySpec {
    std::uint32_t size = 0x8000;  // whole image, boot loader included
    BootLoaderSpec bootLoader{};
    std::uint16_t vendor = kVendor;
    std::uint16_t product = kProduct;
    std::uint16_t release = kNewRelease;
    std::uint64_t seed = 0x4B4C4D2089ull;
};

// The 0x2000-byte boot loader of a spec.
std::vector<std::uint8_t> GenerateBootLoader(const BootLoaderSpec& spec);
// The boot loader the program carries (version 0x2017 / 0x0816).
std::vector<std::uint8_t> BuiltInBootLoader();
// A whole boot-loader family image: boot loader, then the firmware.
std::vector<std::uint8_t> GenerateBootLoaderFamilyImage(const BootLoaderFamilySpec& spec);

}  // namespace klm::firmware
