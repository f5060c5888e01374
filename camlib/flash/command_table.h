// Flash command tables: the SPI command bytes the device firmware uses for its
// command slots, loaded into the device before every erase, program or read of
// a range, because the firmware does not know the part it is wired to.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "camlib/xu/flash_descriptor.h"
#include "platform/hresult.h"

class MyCoreExtBase;

// Slots 1..12 of the device in the order READ, FAST_READ, RDSR, WREN, WRDI,
// SECTOR_ERASE, BLOCK_ERASE, CHIP_ERASE, PAGE_PROGRAM, AAI_PROGRAM, EWSR, WRSR,
// then the attribute byte (0 ordinary, 1 AAI-programmed part, 2 class 6
// parts). 0xFF marks a command the part does not have.
struct FlashCommandTable {
    std::array<std::uint8_t, 12> commands{};
    std::uint8_t attribute = 0;

    friend bool operator==(const FlashCommandTable&, const FlashCommandTable&) = default;
};

// Flash class of a type code: selects the command table and the class code
// stamped into the image. 59..62: 6, 63: 1, 64..66: 2, 67: 5, 68..72: 3,
// 73: 4, 74: 10 (custom), anything else 0.
[[nodiscard]] std::uint8_t FlashClassOf(FlashType flashType);

// 1 for a type code the library accepts (0..74); 0 otherwise, with a log line.
[[nodiscard]] int CHKInputFlashType(std::uint8_t flashType);

// The table of class 0, the ordinary parts.
inline constexpr FlashCommandTable kClassZeroDefaultTable{
    {0x03, 0x0B, 0x05, 0x06, 0x04, 0x20, 0xD8, 0xC7, 0x02, 0xFF, 0xFF, 0x01}, 0x00};

// The table a load sends for this type right now: the fixed table of its
// class (0..6), or for the custom flash (74) the process-wide custom table.
[[nodiscard]] FlashCommandTable CurrentFlashCommandTable(FlashType flashType);

// The process-wide custom table: the class 0 commands until SetFlashType sends
// a custom flash, then that flash's commands (READ kept) for the rest of the
// process, so that later loads of type 74 send them again.
[[nodiscard]] FlashCommandTable CustomFlashCommandTable();
// Restores the custom table to the class 0 commands (tests, and a program
// that starts over).
void ResetCustomFlashCommandTable();

// Sends the command table for flashType to the device (selectors 7/8 for slots
// 1..12, 16 for the attribute, then a size query of 15). For type 74 the
// custom description matching the cached identification is found first (in
// `list`, or in the object's own list, filled on first need) and its commands
// become the custom table, READ excepted. 87 when the matching description
// does not describe a part (no CUSTOM_FLASH switch).
[[nodiscard]] HRESULT SetFlashType(MyCoreExtBase& core, FlashType flashType,
                                   std::vector<ExtensionFileEntry>* list = nullptr);

// The same table load without the log lines and without the custom lookup:
// type 74 sends the custom table as it stands.
[[nodiscard]] HRESULT LoadFlashCommandTable(MyCoreExtBase& core, FlashType flashType);

// Writes the flash class code into the image where the chip's boot code reads
// it: 'f','g' at 0xC006, 'h' at 0x501F, 'i' at 0x6010, 'j','k','m' at 2
// ('F' for a custom flash). Other chips: nothing. An offset beyond the image
// is not written. Always 1.
int StampFlashClass(char chipType, std::span<std::uint8_t> image, FlashType flashType);
// The same with the chip type of the object's channel (nothing without one).
int StampFlashClass(const MyCoreExtBase& core, std::span<std::uint8_t> image, FlashType flashType);
