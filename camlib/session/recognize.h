// Chip type letters and the letter-to-core dispatch table used by every
// camera-level operation. Recognition itself is camera::kData::RecognizeChip.
#pragma once

#include <cstdint>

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

enum class CoreId : std::uint8_t { C058, C056, C057, C061, C033, C039, C032, C032F, C062 };

// The core that acts for a chip type; every letter without a core of its own
// is served by Core_058.
[[nodiscard]] constexpr CoreId CoreFor(char chipType) {
    switch (chipType) {
        case 'i': return CoreId::C032;
        case 'j': return CoreId::C039;
        case 'l': return CoreId::C032F;
        case 'm': return CoreId::C033;
        case 'n': return CoreId::C056;
        case 'o': return CoreId::C057;
        case 'p': return CoreId::C061;
        case 'q': return CoreId::C062;
        default: return CoreId::C058;
    }
}

// Family name written to the log for a chip type ("VXMT_2080" ...), or null
// for letters without one ('d' to 'g' and anything else).
[[nodiscard]] constexpr const char* FamilyName(char chipType) {
    switch (chipType) {
        case 'h': return "VXMT_2080";
        case 'i': return "VXMT_2088";
        case 'j': return "VXMT_2082";
        case 'k': return "VXMT_2085";
        case 'l': return "VXMT_2089";
        case 'm': return "VXMT_2610";
        case 'n': return "VXMT_2650";
        case 'o': return "VXMT_2720";
        case 'p': return "VXMT_2110";
        case 'q': return "VXMT_2120";
        default: return nullptr;
    }
}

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
