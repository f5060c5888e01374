// Flash part vocabulary shared by the core base and the flash area: the type
// code, the identification bytes, a custom flash description, the list of
// decrypted description files and a command table. Header-only: the core base (core_base.h)
// declares the flash operations with it, and the flash area defines them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// One byte naming a flash part: 1..73 built-in parts, 74 a custom part from a
// description file, 0 unknown. Values above 74 are refused (CHKInputFlashType).
using FlashType = std::uint8_t;

inline constexpr FlashType kFlashTypeUnknown = 0;
inline constexpr FlashType kFlashTypeCustom = 74;  // 'J'
inline constexpr FlashType kFlashTypeLast = 74;

// The three bytes a flash answers to an identification command, in the order
// received.
using FlashId = std::array<std::uint8_t, 3>;

// What the reads store when the flash gave no answer; also the identification
// of a description file that does not describe a part.
inline constexpr FlashId kUnknownFlashId{0x30, 0x64, 0x78};

// All 0x00 or all 0xFF: no flash drove the bus.
[[nodiscard]] constexpr bool IsInvalidFlashId(const FlashId& id) {
    return (id[0] == 0x00 && id[1] == 0x00 && id[2] == 0x00) || (id[0] == 0xFF && id[1] == 0xFF && id[2] == 0xFF);
}

// Index of each command byte in FlashDescriptor::commands.
enum FlashCommandIndex : std::size_t {
    kCmdRead,
    kCmdFastRead,
    kCmdRdsr,
    kCmdWren,
    kCmdWrdi,
    kCmdSectorErase,
    kCmdBlockErase,
    kCmdChipErase,
    kCmdPageProgram,
    kCmdAaiProgram,
    kCmdEwsr,
    kCmdWrsr,
    kCmdPp32,  // sent as the attribute byte of the command table
    kFlashCommandCount
};

// One flash part as a custom description file gives it.
struct FlashDescriptor {
    static constexpr std::size_t kNameMax = 259;  // characters, the terminator excluded

    std::string name;        // at most kNameMax characters
    std::u16string wideName;  // the same name in UTF-16
    std::uint8_t manufacturerId = 0;
    std::uint8_t instructionId = 0;  // memory-type byte
    std::uint8_t deviceId = 0;
    std::array<std::uint8_t, kFlashCommandCount> commands{};  // READ .. PP32
    std::uint32_t flashSize = 0;                              // bytes
    std::uint8_t registerStatusCount = 0;                     // kept, not used

    [[nodiscard]] FlashId Id() const { return {manufacturerId, instructionId, deviceId}; }
};

// A decrypted description file in the private temporary directory.
struct ExtensionFileEntry {
    std::string path;
    std::u16string widePath;
};

// Slots 1..12 of the device in the order READ, FAST_READ, RDSR, WREN, WRDI,
// SECTOR_ERASE, BLOCK_ERASE, CHIP_ERASE, PAGE_PROGRAM, AAI_PROGRAM, EWSR, WRSR,
// then the attribute byte (0 ordinary, 1 AAI-programmed part, 2 class 6
// parts). 0xFF marks a command the part does not have.
struct FlashCommandTable {
    std::array<std::uint8_t, 12> commands{};
    std::uint8_t attribute = 0;

    friend bool operator==(const FlashCommandTable&, const FlashCommandTable&) = default;
};

// The table of class 0, the ordinary parts.
inline constexpr FlashCommandTable kClassZeroDefaultTable{
    {0x03, 0x0B, 0x05, 0x06, 0x04, 0x20, 0xD8, 0xC7, 0x02, 0xFF, 0xFF, 0x01}, 0x00};
