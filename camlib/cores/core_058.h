// Chip core of the 058 family (chip type 'k' and every letter without a core of its own).
#pragma once

#include <cstdint>

#include "camlib/cores/core_types.h"
#include "camlib/xu/core_base.h"
#include "camlib/xu/flash_descriptor.h"

class Core_058 : public MyCoreExtBaseCustom {
public:
    using ProgressCallback = cores::ProgressCallback;

    // A stand-alone core, owning its own state.
    Core_058() = default;
    // The core of a camera, borrowing its state (see MyCoreExtBase).
    explicit Core_058(MyCoreExtBase& camera)
        : MyCoreExtBaseCustom(camera, chip::CoreId::C058) {}
    ~Core_058() override = default;

    // The download of this family; see core_types.h for the arguments.
    [[nodiscard]] HRESULT Download_FW(std::uint8_t* image, std::uint32_t imageSize, std::uint32_t flashType,
                                      void* passThrough1, void* passThrough2, std::uint8_t* statusByte,
                                      std::uint8_t* progressByte, int resetAfter, int eraseWholeFlash,
                                      ProgressCallback progressCallback, void* trailing);
    [[nodiscard]] HRESULT Flash_Unlock(std::uint32_t flashType);
    // 1 when the firmware marks the pin and register 0x2045 bit 2 is clear.
    [[nodiscard]] HRESULT CheckWriteProtected();
    [[nodiscard]] HRESULT Get_FlashType(std::uint8_t* flashType);
    [[nodiscard]] HRESULT ReadSF_Method(FlashId* id, std::uint8_t command);
    // Enables programming mode, erases sector 0 and restarts the chip, which
    // then starts from its boot ROM.
    [[nodiscard]] HRESULT ResetToROMBeforeDL();
};

// The name every instance is made under.
using Core_058_Custom = Core_058;
