// ASIC register and flash access primitives (members of MyCoreExtBase, see
// core_base.h) and the register-level SPI engine they drive.
//
// Every operation acts on session.pExt; it returns 0, the channel's answer
// unchanged (logged where it happened as "[0x%X] %s" under [ERR] and
// [TRACE]), E_POINTER when pExt is null ("pExt is NULL"), or E_INVALIDARG for
// a missing buffer ("Parameter is NULL") or a length beyond the control.
#pragma once

#include <cstdint>

#include "camlib/xu/core_base.h"
#include "camlib/xu/ext_unit.h"
#include "platform/hresult.h"

// The request of MyCoreExtBase::SpiProgram: a page-program command of at most
// 32 data bytes at a 24-bit address (address bytes most significant first).
struct SpiCommandBlock {
    std::uint8_t address[3] = {};   // bits 16-23, 8-15, 0-7
    std::uint8_t data[32] = {};
    std::uint16_t length = 0;       // data bytes used, at most 32
};

namespace xu {

// ASIC registers used by the primitives.
inline constexpr std::uint16_t REG_SPI_CONTROL = 0x2020;  // 0x80 host drives the SPI master, 0 releases it
inline constexpr std::uint16_t REG_SPI_BUSY = 0x2021;     // non-zero while a byte shifts
inline constexpr std::uint16_t REG_SPI_DATA_OUT = 0x2022;
inline constexpr std::uint16_t REG_SPI_RX_STROBE = 0x2023;  // read before each received byte
inline constexpr std::uint16_t REG_SPI_DATA_IN = 0x2024;
inline constexpr std::uint16_t REG_SPI_CS = 0x2025;
inline constexpr std::uint16_t REG_RESET_BASE = 0x2030;  // 0x2030..0x2034 restart control
inline constexpr std::uint16_t REG_WRITE_PROTECT = 0x2045;
inline constexpr std::uint16_t REG_FW_MARKER = 0x0700;   // 'F' 'W' 'P' 'O' at 0x0700..0x0703
inline constexpr std::uint16_t REG_CODE_OFFSET_056 = 0x20D9;

// Second SPI engine of the 056 and 062 chips: a command byte and a count are
// loaded, the engine started, then the answer read from the data register.
inline constexpr std::uint16_t REG_ENGINE_DATA = 0x2C24;
inline constexpr std::uint16_t REG_ENGINE_CONTROL = 0x2C25;  // 0x10 prepares, 1 starts, bit 7 busy
inline constexpr std::uint16_t REG_ENGINE_COUNT = 0x2C26;
inline constexpr std::uint16_t REG_ENGINE_ZERO = 0x2C27;
inline constexpr std::uint16_t REG_ENGINE_POLL = 0x2C2A;
inline constexpr std::uint16_t REG_ENGINE_POLL_A = 0x2C2B;
inline constexpr std::uint16_t REG_ENGINE_POLL_B = 0x2C2C;
inline constexpr std::uint8_t ENGINE_PREPARE = 0x10;
inline constexpr std::uint8_t ENGINE_START = 1;
inline constexpr std::uint8_t ENGINE_BUSY = 0x80;

// SPI flash commands sent by the register-level engine.
inline constexpr std::uint8_t SPI_WRSR = 0x01;
inline constexpr std::uint8_t SPI_PAGE_PROGRAM = 0x02;
inline constexpr std::uint8_t SPI_WRDI = 0x04;
inline constexpr std::uint8_t SPI_RDSR = 0x05;
inline constexpr std::uint8_t SPI_WREN = 0x06;
inline constexpr std::uint8_t SPI_EWSR = 0x50;

// SpiWaitIdle reads the busy register at most this often, without pausing.
inline constexpr unsigned kSpiIdleReads = 10;
// SpiWaitReady reads the flash status at most this often while the busy bit
// stays set. A poll is eight requests (several ms on the bus), so the bound is
// seconds; a page program or status write takes milliseconds. Reaching it
// answers E_TIMEOUT with the last status in the out byte.
inline constexpr unsigned kSpiReadyPollLimit = 1000;

// Longest WriteFlashSmall / SpiProgram payload.
inline constexpr std::uint32_t kSmallWriteMax = 32;

// True for the chip types whose firmware offers the 64-byte flash window.
[[nodiscard]] bool HasFlashWindow(char chipType);

// Channel-level helpers on the main channel: one request, with the failure
// logged as "[0x%X] %s" under [ERR] and [TRACE]. pExt must not be null.
[[nodiscard]] HRESULT SetLogged(ExtUnitDevice& ext, std::uint8_t selector, std::uint32_t length, const void* data);
[[nodiscard]] HRESULT GetLogged(ExtUnitDevice& ext, std::uint8_t selector, std::uint32_t length, void* data);
[[nodiscard]] HRESULT GetSizeLogged(ExtUnitDevice& ext, std::uint8_t selector, std::uint32_t* size);
// Asks the flash-data control for its chunk size `asks` times (some sequences
// ask twice in a row) and checks the last answer with CheckFlashChunkSize.
// Every ask goes to the device: a camera may have re-enumerated since the last
// one. *size holds the last answer even when the check refuses it.
[[nodiscard]] HRESULT GetFlashChunkSize(ExtUnitDevice& ext, std::uint32_t* size, unsigned asks = 1);
// Sets a 32-bit address, least significant byte first.
[[nodiscard]] HRESULT SetAddress(ExtUnitDevice& ext, std::uint8_t selector, std::uint32_t address);

}  // namespace xu
