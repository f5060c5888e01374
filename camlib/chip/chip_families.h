// The chip families: one row per recognised chip letter, with everything the
// library does differently for it. Code that used to branch on the letter
// reads its row instead; a letter without a row ('d' before recognition, 'e'
// for a chip that could not be identified, anything else) reads kOtherChip.
//
// Header only and free of other library headers: the lowest layer of the
// library, read by the register, flash, session, core and download layers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace chip {

// The core that acts for a family; Core_058 serves every letter without a
// core of its own.
enum class CoreId : std::uint8_t { C058, C056, C057, C061, C033, C039, C032, C032F, C062 };
inline constexpr std::size_t kCoreCount = 9;

// What the download does before it hands the image to the core.
enum class Preparation : std::uint8_t {
    None,        // straight to the core
    Mode062,     // secure / ext-secure choice and slot handling
    Family056,   // pro-mode state and restart into the ROM
    RomEntry,    // restart into the ROM (camera::ResetToROMBeforeDL)
    BootLoader,  // boot-loader check and repair
    Family058,   // restart into the ROM, then the flash identification
};

// How camera::ResetToROMBeforeDL sends the chip to its boot ROM.
enum class RomEntry : std::uint8_t {
    None,           // nothing to do
    SpoilSignature, // two zero bytes over the boot signature, soft reset, bind again
    CoreReset,      // the core's own restart, then bind again
};

// How the device firmware takes small flash writes.
enum class FlashWindow : std::uint8_t {
    None,            // no window: pages go through the SPI master
    Plain,           // 64-byte window, data only
    LengthPrefixed,  // 64-byte window, byte count in front of the data
};

// The flash-class code table whose entry the updater writes into an image.
enum class StampCodes : std::uint8_t { None, A, B, C };

struct ChipFamily {
    char letter;
    const char* familyName;  // written to the log; null where the family has none
    const char* label;       // what front ends show for the family
    CoreId core;
    Preparation preparation;
    RomEntry romEntry;
    FlashWindow flashWindow;
    std::uint8_t writeProtectBit;  // active-low input bit at the write-protect register; 0: not wired
    StampCodes stampCodes;
    std::uint16_t stampOffset;       // where the flash-class code goes in the image
    std::uint16_t bootMarkOffset;    // the two boot-signature bytes ISPEnable zeroes
    bool bootMarkBehindCodeOffset;   // ... counted from the code offset the chip reports
    bool mx32Path;                   // range downloads to MX32-class flash take the MX32 path
    std::uint8_t spiChipSelect;      // chip-select level of the flash on the bus
    bool programmingModeBeforeIsp;   // ISPEnable switches programming mode on first
    bool lowPowerModeOff;            // initialisation turns low-power mode off
};

namespace families_detail {

using enum CoreId;
using P = Preparation;
using R = RomEntry;
using W = FlashWindow;
using S = StampCodes;

// clang-format off
inline constexpr std::array<ChipFamily, 12> kRows{{
//   letter family       label   core   preparation    ROM entry          window            WP    stamp  at      boot   behind mx32   cs prog   lowpow
    {'f', nullptr,     "058",  C058,  P::None,       R::None,           W::None,           0,    S::A, 0xC006, 0,     false, true,  2, false, false},
    {'g', nullptr,     "058",  C058,  P::None,       R::None,           W::None,           0,    S::A, 0xC006, 0,     false, true,  2, false, false},
    {'h', "VXMT_2080", "058",  C058,  P::None,       R::None,           W::None,           0,    S::A, 0x501F, 0,     false, true,  0, false, false},
    {'i', "VXMT_2088", "032",  C032,  P::None,       R::None,           W::None,           0,    S::B, 0x6010, 0,     false, false, 0, false, false},
    {'j', "VXMT_2082", "039",  C039,  P::None,       R::None,           W::LengthPrefixed, 0,    S::C, 2,      0,     false, false, 0, false, false},
    {'k', "VXMT_2085", "058",  C058,  P::Family058,  R::CoreReset,      W::Plain,          0x04, S::C, 2,      0,     false, false, 0, false, true},
    {'l', "VXMT_2089", "032F", C032F, P::BootLoader, R::None,           W::None,           0,    S::None, 0,   0,     false, false, 0, false, false},
    {'m', "VXMT_2610", "033",  C033,  P::RomEntry,   R::SpoilSignature, W::Plain,          0,    S::C, 2,      0,     false, false, 0, false, false},
    {'n', "VXMT_2650", "056",  C056,  P::Family056,  R::CoreReset,      W::Plain,          0x08, S::None, 0,   0x100, true,  false, 0, false, false},
    {'o', "VXMT_2720", "057",  C057,  P::None,       R::None,           W::Plain,          0x04, S::None, 0,   0,     false, false, 0, false, true},
    {'p', "VXMT_2110", "061",  C061,  P::None,       R::None,           W::Plain,          0,    S::None, 0,   0,     false, false, 0, true,  false},
    {'q', "VXMT_2120", "062",  C062,  P::Mode062,    R::None,           W::Plain,          0,    S::None, 0,   0x100, false, false, 0, false, false},
}};
// clang-format on

}  // namespace families_detail

inline constexpr const auto& kFamilies = families_detail::kRows;

// Every letter without a row: served by Core_058, with nothing of its own.
inline constexpr ChipFamily kOtherChip{0,     nullptr, "058", CoreId::C058, Preparation::None, RomEntry::None,
                                       FlashWindow::None, 0, StampCodes::None, 0, 0, false, false, 0, false, false};

// The row of a letter, or null.
[[nodiscard]] constexpr const ChipFamily* FindFamily(char letter) {
    for (const ChipFamily& row : kFamilies)
        if (row.letter == letter) return &row;
    return nullptr;
}

// The row of a letter, kOtherChip for a letter without one.
[[nodiscard]] constexpr const ChipFamily& FamilyFor(char letter) {
    const ChipFamily* row = FindFamily(letter);
    return row != nullptr ? *row : kOtherChip;
}

[[nodiscard]] constexpr CoreId CoreFor(char chipType) { return FamilyFor(chipType).core; }

// Family name written to the log for a chip type ("VXMT_2080" ...), or null
// for letters without one ('d' to 'g' and anything else).
[[nodiscard]] constexpr const char* FamilyName(char chipType) { return FamilyFor(chipType).familyName; }

// The family label a front end shows for a camera's chip letter; "-" for a
// camera without a channel (letter 0).
[[nodiscard]] constexpr const char* FamilyLabel(char chipType) {
    return chipType == 0 ? "-" : FamilyFor(chipType).label;
}

// ---------------------------------------------------------------------------
// Self-test of the table.

namespace families_detail {

constexpr bool SameText(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return a == b;
    for (; *a != '\0' && *a == *b; ++a, ++b) {
    }
    return *a == *b;
}

constexpr bool LettersUniqueAndRecognised() {
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        // 'd' and 'e' are the unrecognised states, not families.
        if (kRows[i].letter < 'f' || kRows[i].letter > 'q') return false;
        for (std::size_t j = i + 1; j < kRows.size(); ++j)
            if (kRows[i].letter == kRows[j].letter) return false;
    }
    return true;
}

// A core other than the default serves one letter: the image checks and the
// verification are chosen by core, and the 056 core's pro-mode state belongs
// to the one 056 letter.
constexpr bool CoresValidAndOwned() {
    for (const ChipFamily& row : kRows) {
        if (static_cast<std::size_t>(row.core) >= kCoreCount) return false;
        if (row.core == C058) continue;
        int owners = 0;
        for (const ChipFamily& other : kRows) owners += other.core == row.core ? 1 : 0;
        if (owners != 1) return false;
    }
    return true;
}

// One label per core: front ends name the core that acts for the camera.
constexpr bool LabelsFollowCores() {
    for (const ChipFamily& row : kRows) {
        if (row.label == nullptr) return false;
        if (row.core == kOtherChip.core && !SameText(row.label, kOtherChip.label)) return false;
        for (const ChipFamily& other : kRows)
            if (other.core == row.core && !SameText(other.label, row.label)) return false;
    }
    return true;
}

constexpr bool SingleBit(std::uint8_t bit) { return bit == 0 || (bit & (bit - 1)) == 0; }

constexpr bool FieldsInBounds() {
    for (const ChipFamily& row : kRows) {
        if (!SingleBit(row.writeProtectBit)) return false;
        // A stamp has a code table and a place; no stamp has neither.
        if ((row.stampCodes == S::None) != (row.stampOffset == 0)) return false;
        // The boot mark lies in the first sector of its code bank, two bytes.
        if (row.bootMarkOffset + 2u > 4096u) return false;
        if (row.bootMarkBehindCodeOffset && row.bootMarkOffset == 0) return false;
        if (row.spiChipSelect != 0 && row.spiChipSelect != 2) return false;
    }
    return true;
}

static_assert(LettersUniqueAndRecognised(), "each chip letter has one row, within 'f'..'q'");
static_assert(CoresValidAndOwned(), "every core but the default serves exactly one letter");
static_assert(LabelsFollowCores(), "the front-end label follows the core");
static_assert(FieldsInBounds(), "a stamp, boot mark, write-protect bit or chip select out of bounds");
static_assert(FindFamily('d') == nullptr && FindFamily('e') == nullptr && FindFamily(0) == nullptr,
              "the unrecognised states have no row");
static_assert(CoreFor('e') == C058 && FamilyName('e') == nullptr &&
                  FamilyFor('e').flashWindow == FlashWindow::None,
              "a letter without a row takes the default core and nothing else");

}  // namespace families_detail

}  // namespace chip
