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

// Flash class of a type code: selects the command table and the class code
// stamped into the image. 59..62: 6, 63: 1, 64..66: 2, 67: 5, 68..72: 3,
// 73: 4, 74: 10 (custom), anything else 0.
[[nodiscard]] std::uint8_t FlashClassOf(FlashType flashType);

// 1 for a type code the library accepts (0..74); 0 otherwise, with a log line.
[[nodiscard]] int CHKInputFlashType(std::uint8_t flashType);

// The table a load on this camera sends for this type right now: the fixed
// table of its class (0..6), or for the custom flash (74) the camera's custom
// table.
[[nodiscard]] FlashCommandTable CurrentFlashCommandTable(const MyCoreExtBase& core, FlashType flashType);

// The camera's custom table (kept in the camera's state, which a core
// borrows): the class 0 commands until SetFlashType sends a custom
// flash to this camera, then that flash's commands (READ kept), so that later
// loads of type 74 send them again. Another camera's custom part never
// changes it.
[[nodiscard]] FlashCommandTable CustomFlashCommandTable(const MyCoreExtBase& core);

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
