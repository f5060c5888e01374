// Flash content of 056-family cameras ('n') for scenarios and tests:
//
//   0x0000  first area: code with "CY" (or "DZ") 0x100 bytes in
//   0x7000  prefix data (sector 7): "CY", the firmware's USB ids at 0x7028,
//           the active entry at 0x7041 (0 and 0xFF count as 1), entry 1 at
//           0x7060 and entry 2 at 0x70A0, each with its big-endian code
//           address 6 bytes in (0 and 0xFFFF mean 0x8000), a flag 11 in and
//           the 32-byte digest of its code area 12 in
//   0x8000  second code area (where the entry puts it), "DZ" 0x100 bytes in
// How the boot code chooses among them is in service_second_area.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sim {

enum class Area056 : std::uint8_t { Erased, Old, New };

// What the active entry's digest field holds: the digest of the code area
// it names (what the device records after a download), another value, or
// nothing (erased).
enum class Digest056 : std::uint8_t { Valid, Wrong, Erased };

// The code area an entry's digest covers: 96 KiB from the entry's code
// address, the two mark bytes 0x100 in counted as 0xFF (the mark is written
// after the digest is recorded) and bytes past the flash's end as 0xFF.
inline constexpr std::uint32_t kCodeArea056 = 0x18000;
std::array<std::uint8_t, 32> CodeDigest056(std::span<const std::uint8_t> flash, std::uint32_t codeAddress);
// Where the boot code finds the active entry's code and digest in prefix
// data that starts at flash[0x7000]: nullopt without "CY" or with an entry
// other than 1 or 2.
struct Entry056 {
    std::uint8_t entry = 1;
    std::uint32_t codeAddress = 0x8000;
    std::uint32_t digestAt = 0x706C;
};
std::optional<Entry056> ActiveEntry056(std::span<const std::uint8_t> flash);
// Records the digest of the code area the prefix data names, as the device
// does after a download (no-op without prefix data).
void SealDigest056(std::vector<std::uint8_t>& flash);

struct Layout056 {
    Area056 first = Area056::Old;
    std::array<std::uint8_t, 2> firstMark{'C', 'Y'};
    // 0: the whole generated image when no prefix data or second area
    // follows it, else 0x6800 (the first area ends below the prefix sector).
    std::uint32_t firstSize = 0;
    std::optional<std::uint8_t> activeEntry;  // prefix data with this byte at 0x7041
    std::uint16_t codeAddress = 0x8000;       // of the active entry (entry 1 when 0 or 0xFF)
    std::uint8_t entryFlag = 1;               // of the active entry
    Area056 second = Area056::Erased;
    std::uint32_t secondSize = 0x18000;
    Digest056 digest = Digest056::Valid;  // of the active entry
};

// Firmware of release 0x0428 (Old) or 0x0708 (New): a code area image with
// "DZ" at 0x100 (secondArea) or "CY" there; the descriptor is at 0x110.
std::vector<std::uint8_t> Code056(Area056 which, std::uint32_t size, bool secondArea);
// The 256 bytes of prefix data naming `activeEntry` with its code at `codeAddress`.
std::vector<std::uint8_t> Prefix056(std::uint8_t activeEntry, std::uint16_t codeAddress, std::uint8_t entryFlag = 1);
std::vector<std::uint8_t> BuildFlash056(const Layout056& layout);

}  // namespace sim
