// Operations that several chip cores share: flash identification in its three
// forms, the SPI engine of the 056/062 chips, flash unlocks, restarts and the
// write-protect checks. Each core's member forwards to one of these with its
// own name for the log; the common sector download calls the restarts.
#pragma once

#include <cstdint>

#include "camlib/cores/core_types.h"
#include "camlib/xu/core_base.h"
#include "camlib/xu/flash_descriptor.h"

namespace cores {

using ReadSfFunction = HRESULT (*)(MyCoreExtBase& core, FlashId* id, std::uint8_t command);

// What ReadSfCommandForm gives when the answer is all 0x00 or all 0xFF.
inline constexpr HRESULT kFlashIdUndriven = E_FAIL;

// Flash type through three identification commands (0x9F, 0x90, 0xAB) read by
// `read`; an answer that is all 0x00 or all 0xFF moves on to the next
// command. 0 found; 1 not found or an identification read failed (logged).
[[nodiscard]] HRESULT GetFlashTypeWith(MyCoreExtBase& core, std::uint8_t* flashType, ReadSfFunction read,
                                       const char* name, bool exitLine);

// Identification through the firmware's identification slot (selectors 7, 8,
// 23). kFlashIdUndriven when the answer is all 0x00 or all 0xFF.
[[nodiscard]] HRESULT ReadSfCommandForm(MyCoreExtBase& core, FlashId* id, std::uint8_t command);
// Identification driven register by register through the 0x2020 SPI master.
[[nodiscard]] HRESULT ReadSfRegisterForm(MyCoreExtBase& core, FlashId* id, std::uint8_t command);
// Identification through the 0x2C24 SPI engine: 0x9F, 0x90, 0xAB in turn until
// one answers; 1 when none did. `command` is not used.
[[nodiscard]] HRESULT ReadSfSpiEngineForm(MyCoreExtBase& core, FlashId* id, const char* name,
                                          const char* busyWaitName, bool exitLine);

// Waits for the 0x2C24 SPI engine: 100 ms, then up to 3,001 polls 1 ms apart.
// 0, E_UNEXPECTED on timeout, a channel code or E_CANCELLED.
[[nodiscard]] HRESULT SpiEngineBusyWait(MyCoreExtBase& core, const char* name);

// Clears the flash status register through the 0x2C24 SPI engine.
[[nodiscard]] HRESULT SpiEngineFlashUnlock(MyCoreExtBase& core, FlashType flashType, const char* name,
                                           bool exitLine, ReadSfFunction readJedec, const char* busyWaitName);
// Clears the flash status register through the 0x2020 SPI master; always 0.
[[nodiscard]] HRESULT StatusRegisterFlashUnlock(MyCoreExtBase& core, FlashType flashType);
// The cores whose chips have no unlock: a warning, 0.
[[nodiscard]] HRESULT FlashUnlockStub();

// Restart helpers.
[[nodiscard]] HRESULT NotImplementedResetToRom(const char* name);
[[nodiscard]] HRESULT SoftReset033(MyCoreExtBase& core);
[[nodiscard]] HRESULT SoftReset032F(MyCoreExtBase& core);
[[nodiscard]] HRESULT AsicReset056(MyCoreExtBase& core);
[[nodiscard]] HRESULT AsicReset062(MyCoreExtBase& core);
// Start-mode switch of the 056/062 chips: 0x20DA = 0x78 when the code runs
// from the second area (and, with `keyTest`, Shift+Ctrl are not both held),
// else 0x20D8 = 0x5A.
[[nodiscard]] HRESULT SpiChipResetToRom(MyCoreExtBase& core, const char* name, bool keyTest);

// Registers of the write-protect check.
inline constexpr std::uint16_t kRegMarker = 0x0700;      // 'F' 'W' 'P' 'O'
inline constexpr std::uint16_t kRegCustomerTag = 0x0708;  // four characters
inline constexpr std::uint16_t kRegWriteProtect = 0x2045;
// Four marker registers read as 'F' 'W' 'P' 'O' (a failed read is a mismatch).
[[nodiscard]] bool ReadFirmwareMarker(MyCoreExtBase& core);

// The customer whose cameras keep the write-protect pin for another purpose:
// their firmware carries this tag, and the check releases the pin instead.
inline constexpr char kWriteProtectCustomerTag[4] = {'K', 'L', 'W', 'P'};

}  // namespace cores
