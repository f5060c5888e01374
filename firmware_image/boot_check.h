// The check value the test images carry so that a simulated camera's boot
// code can tell a complete firmware from code that is partly programmed,
// partly erased or never was a firmware.
//
// A real chip would simply jump into whatever code follows its mark; the
// simulator instead refuses to run code that is not a whole image and leaves
// the camera dead. To know what "whole" means it needs a fact the host never
// touches: a SHA-256 at a place of the image header that the updater does not
// read, over the extent the header declares. The bytes a host may change
// while writing (the boot marks, which an update spoils and writes back, and
// the flash class / boot-read configuration byte that the updater stamps into
// the image for the flash part) are left out, as is the field itself, and
// so is a balance byte that the generator computes over the sealed bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "firmware_image/sha256.h"

namespace klm::firmware {

// A run of bytes the check value does not cover.
struct ByteRange {
    std::uint32_t at = 0;
    std::uint32_t size = 0;
};

// Image formats that carry a check value.
enum class CheckFormat : std::uint8_t {
    // 058-family images (and the 056 code areas built from them): extent is
    // the big-endian length at 0x004, field at 0x0C0.
    Image058,
    // 062-family code images: extent is the hashed length at 0x12C, field at
    // 0x1C0.
    Code062,
    // The boot loader of the boot-loader family: always its 0x2000 bytes,
    // field at 0x080; its balance byte at 0x1FFB is left out.
    BootLoader,
    // The firmware behind that boot loader (offsets from its start, flash
    // 0x2000): extent is the big-endian length at 0x004, field at 0x0C0; the
    // tag at 0x000 (which the host writes last) and the balance byte at 0x008
    // are left out.
    BootLoaderFirmware,
};

inline constexpr std::uint32_t k058CheckOffset = 0x0C0;
inline constexpr std::uint32_t k062CheckOffset = 0x1C0;
inline constexpr std::uint32_t kBootLoaderCheckOffset = 0x080;
inline constexpr std::uint32_t kBootLoaderFirmwareCheckOffset = 0x0C0;
inline constexpr std::uint32_t kCheckSize = 32;

// The bytes of a format that a host may write differently from the image
// file: marks and stamped configuration bytes (offsets from the code start).
std::span<const ByteRange> HostWrittenBytes(CheckFormat format);

// The extent the code's header declares, when it is readable and lies in
// `code`.
std::optional<std::uint32_t> DeclaredExtent(CheckFormat format, std::span<const std::uint8_t> code);

// The check value of `code` over its declared extent; none when the extent is
// unreadable or the system's hash fails.
std::optional<Sha256Digest> ComputeCheck(CheckFormat format, std::span<const std::uint8_t> code);

// Writes the check value into an image whose header declares its extent
// (the generators do; a test that changes an image's bytes seals it again).
// A header without a readable extent is a fault of the caller: it aborts.
void SealImage(CheckFormat format, std::span<std::uint8_t> image);

// True when `code` (what the boot code finds from the code start) carries a
// check value that matches its declared extent.
bool CarriesValidCheck(CheckFormat format, std::span<const std::uint8_t> code);

// True when `flash` from the code start holds `image`, byte for byte except
// the host-written bytes of the format.
bool HoldsImage(CheckFormat format, std::span<const std::uint8_t> flash, std::span<const std::uint8_t> image);

}  // namespace klm::firmware
