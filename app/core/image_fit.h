// What a firmware image that a user hands to the updater must be before any
// camera is written: readable as a plain firmware (an enveloped image by its
// own digest), built for the camera's chip family, naming this model, no
// larger than the camera's flash, and checked against the digest its maker
// published when it carries none of its own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/core/phrases.h"

namespace app {

// The firmware inside an image file: the file itself when it is plain, the
// bytes behind the 80-byte envelope (deciphered when the file was) when it is
// enveloped and its digest matches.
struct PlainFirmware {
    std::vector<std::uint8_t> bytes;
    bool enveloped = false;  // checked by the envelope's own digest
};

// Fills *firmware, or says why the file is refused (an envelope whose digest
// does not match, or one that leaves no firmware).
[[nodiscard]] bool UnwrapImage(std::span<const std::uint8_t> file, PlainFirmware* firmware, Text* why);

using Sha256Value = std::array<std::uint8_t, 32>;

// 64 hexadecimal digits, either case; nothing else.
[[nodiscard]] std::optional<Sha256Value> ParseSha256(const std::string& text);
[[nodiscard]] std::string Sha256Hex(std::span<const std::uint8_t> bytes);

// Why `firmware` does not fit a camera of chip type `chipType` whose flash
// holds `flashSize` bytes (0: not known), or empty when it fits:
//  'q'   a code image (preSig at 0x100) or a prefix-form image (the record at 0)
//  'n'   one of the 056 kinds ("CY"/"DZ" at 0x100, "CY" at 0x7000)
//  'l'   the family mark 89 19, the boot loader's own descriptor in its first
//        0x2000 bytes and the camera's descriptor behind it
//  other the 058 mark "CY" at 0x100
// and, for every family, the camera's USB device descriptor naming this model.
[[nodiscard]] Text ImageMisfit(std::span<const std::uint8_t> firmware, char chipType, std::uint32_t flashSize);

}  // namespace app
