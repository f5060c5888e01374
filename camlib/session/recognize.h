// Chip type letters and recognition constants; what each letter means is in
// camlib/chip/chip_families.h. Recognition itself is camera::kData::RecognizeChip.
#pragma once

#include <cstdint>

#include "camlib/chip/chip_families.h"
#include "platform/hresult.h"

namespace chip {

// 'd' before recognition (initialisation rejects it), 'e' when the
// identification could not be read, 'f'..'q' recognised chips.
inline constexpr char kUnknown = 'd';
inline constexpr char kGeneric = 'e';

// An identification read that fails is asked this many times in all, with a
// pause between attempts, before the chip is taken for one without the
// register: a stall is told from a missing register only by repetition.
inline constexpr unsigned kIdentificationReadAttempts = 3;
inline constexpr std::uint32_t kIdentificationRetryPauseMs = 20;

// A binding refused because the chip read generic although the search had
// recognised it (the device needs a fresh search before it is used).
inline constexpr HRESULT kIdentityUncertain = static_cast<HRESULT>(0x8007048C);

// Filters accepted by the chip-filtered initialisation: 'e' (any chip) to 'p'.
// 'q' is refused as a filter.
[[nodiscard]] constexpr bool IsValidFilter(char filter) { return filter >= 'e' && filter <= 'p'; }

// Registers that recognition and initialisation read.
inline constexpr std::uint16_t kRegChipId = 0x20FF;
inline constexpr std::uint16_t kRegFamily2120 = 0x209E;
inline constexpr std::uint16_t kRegSubType2120 = 0x20A1;
inline constexpr std::uint16_t kRegCustomer2120 = 0x209F;
inline constexpr std::uint16_t kRegVariant = 0x2051;
inline constexpr std::uint16_t kRegCarA = 0x041B;
inline constexpr std::uint16_t kRegCarB = 0x04D2;
inline constexpr std::uint16_t kRegMcm = 0x20D0;
inline constexpr std::uint16_t kRegLowPower = 0x2501;

}  // namespace chip
