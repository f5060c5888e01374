// Reading the flash identification through a camera (or its core) and naming
// the part. Each works on `core`'s session and flash cache: the
// identification last classified is kept in core.flashId[0..2] (zero until
// then), the decrypted descriptions in core.extensionFiles; a core that hands
// on to its camera (MyCoreExtBase::handsFlashToCamera) also stores both in
// the camera's own cache.
#pragma once

#include <cstdint>

#include "camlib/xu/core_base.h"
#include "camlib/xu/flash_descriptor.h"
#include "platform/hresult.h"

// Identification through 0x9F, then 0xAB, then 0x90; the unknown marker and
// the failing read's code when a read fails.
[[nodiscard]] HRESULT ReadSF_ID(MyCoreExtBase& core, FlashId* id);
// Identification through the second SPI register block (0x2C24..) of the
// 056-type chips: 0 with an answer, 1 when none of 9F/90/AB answered.
[[nodiscard]] HRESULT ReadSF_Method_056(MyCoreExtBase& core, FlashId* id, std::uint8_t command);
// Starts one identification transaction on that register block: the command
// (with the three address bytes 0x90 and 0xAB take before their answer), then
// three answer bytes.
[[nodiscard]] HRESULT StartEngineIdentification(MyCoreExtBase& core, std::uint8_t command);
// Flash type (low byte) of an answer to command; caches the answer and falls
// back to the custom descriptions for an unknown part.
[[nodiscard]] std::uint32_t Get_FlashType_By_ID(MyCoreExtBase& core, const FlashId& id, std::uint8_t command);
// Size and name (name: 30 bytes, may be null). E_NOINTERFACE for a type
// without a part (custom types 0 and 74 look the descriptions up).
[[nodiscard]] HRESULT GetFlashSizeAndName(MyCoreExtBase& core, FlashType flashType, std::uint32_t* size,
                                          char* name);
