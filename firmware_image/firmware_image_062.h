// Deterministic images and flash contents of the 062 family (chip type 'q')
// in its four layouts, for the simulator's scenarios and the tests.
//
// Code image (offsets in bytes, words big-endian):
//   0x100  2  preSig 95 27
//   0x120  4  code end rounded up to a sector, plus one sector
//   0x124  4  prefix attribute address: 0xFFFFFFFF (normal, none yet) or 0 (secure)
//   0x128  4  code length, trailer included (plus 0x3000 in a secure image)
//   0x12C  4  hashed length: the code before the signature trailer
//   0x130  4  code version
//   0x134  4  privacy word (0: none)
//   0x140 18  USB device descriptor with the image's release
//   0x1C0 32  check value (firmware_image/boot_check.h) over the hashed length
//   0x200 ..  code bytes from a seeded generator
//   then the signature trailer: a 128-byte blob (zero until signed), its
//   length 0x0080 and "KSIG".
// Prefix form: the 100-byte record, ext code up to 0x3000, then the code.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace klm::firmware {

inline constexpr std::uint32_t k062CodeSize = 0x12000;
inline constexpr std::uint32_t k062SignatureBlobSize = 128;
inline constexpr std::uint32_t k062TrailerSize = k062SignatureBlobSize + 6;
inline constexpr std::uint32_t k062ExtAreaSize = 0x3000;
// Slots of the ext layouts start behind the ext area, this far apart; the
// secure layout's behind sector 0.
inline constexpr std::uint32_t k062SlotSpan = 0x20000;
inline constexpr std::uint32_t k062ExtSlot0 = 0x3000;
inline constexpr std::uint32_t k062SecureSlot0 = 0x1000;

struct Code062Spec {
    std::uint32_t version = 2;
    std::uint16_t release = 0x0708;
    bool secure = false;  // prefix attribute address 0
    std::uint32_t codeSize = k062CodeSize;
    std::uint64_t seed = 0x062062;
};

// A code image with an unsigned trailer.
std::vector<std::uint8_t> Code062(const Code062Spec& spec);
// The record and ext code (0x3000 bytes): two slots at k062ExtSlot0 and
// k062ExtSlot0 + k062SlotSpan, updatable, with the given versions; current
// slot codeCurr, previous slot 0xFF, digests erased.
std::vector<std::uint8_t> ExtArea062(std::uint32_t extVersion, std::uint8_t codeCurr,
                                     std::array<std::uint32_t, 2> slotVersions);
// The ext area followed by the code (type ext secure).
std::vector<std::uint8_t> ExtSecureImage062(std::uint32_t extVersion, const Code062Spec& code);

enum class Layout062 { Normal, Secure, Ext, ExtSecure };

// Flash content of a camera running `code` in a layout: normal at 0; secure
// with a boot header in sector 0 and the code in slot 0 at k062SecureSlot0;
// ext with no current slot and slot 0 recorded as previous; ext secure with
// slot 0 current. Slot 0's digest is the SHA-256 of the code's hashed length.
std::vector<std::uint8_t> Flash062(Layout062 layout, const std::vector<std::uint8_t>& code,
                                   std::uint32_t extVersion = 1);

// SHA-256 of what a slot's code hashes: its first hashed-length bytes.
std::array<std::uint8_t, 32> CodeDigest062(const std::uint8_t* code, std::size_t size);

}  // namespace klm::firmware
