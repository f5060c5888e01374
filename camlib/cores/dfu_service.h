// The device-firmware-update service of the 039 and 032F chips: the firmware
// takes the image as fixed-length blocks on one control, keeps an 8-bit XOR of
// every byte it received, and programs the flash itself. What the two cores
// share: the block length check, block building and the checksum.
#pragma once

#include <cstdint>
#include <span>

#include "camlib/cores/bounded_requests.h"
#include "platform/hresult.h"

class ExtUnitDevice;

namespace cores::dfu {

// Longest block any core builds. The devices report 1,024 bytes (039) or
// 64 bytes (032F boot-loader firmware and boot ROM); a length of 0 would
// never advance the stream and a longer one has no buffer.
inline constexpr std::uint32_t kMaxBlockLength = 4096;

// Status while the device's checksum is read after the last block.
inline constexpr std::uint8_t kStatusChecking = 24;

// XOR of the bytes.
[[nodiscard]] std::uint8_t Checksum(std::span<const std::uint8_t> bytes);

// Checks the block length the device reported; logs and answers
// E_BAD_CHUNK_SIZE (cores/core_types.h) outside 1..kMaxBlockLength.
[[nodiscard]] HRESULT CheckBlockLength(std::uint32_t length);

// Fills `block` (its size is the block length) with the image bytes from
// `position` and 0xFF beyond the image's end, and folds the padding into
// `checksum`: each 0xFF flips every bit, so only an odd count changes it.
void BuildBlock(std::span<const std::uint8_t> image, std::uint32_t position, std::span<std::uint8_t> block,
                std::uint8_t* checksum);

// The device's checksum into *checksum. A failed read is read again at once
// without a word; a second failure is logged with `texts`, counted in
// *resends and read a last time. The code of the last read.
[[nodiscard]] HRESULT ReadChecksum(ExtUnitDevice& ext, std::uint8_t* checksum, const ResendTexts& texts,
                                   int* resends);

}  // namespace cores::dfu
