// Chip core of the 032 family (chip type 'i').
#pragma once

#include <cstdint>

#include "camlib/cores/core_types.h"
#include "camlib/xu/core_base.h"
#include "camlib/xu/flash_descriptor.h"

class Core_032 : public MyCoreExtBaseCustom {
public:
    using ProgressCallback = cores::ProgressCallback;

    // A stand-alone core, owning its own state.
    Core_032() = default;
    // The core of a camera, borrowing its state (see MyCoreExtBase).
    explicit Core_032(MyCoreExtBase& camera)
        : MyCoreExtBaseCustom(camera, chip::CoreId::C032) {}
    ~Core_032() override = default;

    // The download of this family; see core_types.h for the arguments.
    [[nodiscard]] HRESULT Download_FW(std::uint8_t* image, std::uint32_t imageSize, std::uint32_t flashType,
                                      void* passThrough1, void* passThrough2, std::uint8_t* statusByte,
                                      std::uint8_t* progressByte, int resetAfter, int eraseWholeFlash,
                                      ProgressCallback progressCallback, void* trailing);
    // Erases and programs [start, end) of `data` (indexed by flash address,
    // end plus one chunk long) without enabling programming mode; no read-back.
    [[nodiscard]] HRESULT BasicDownloadSF(const std::uint8_t* data, FlashType flashType, std::uint32_t start,
                                          std::uint32_t end, std::uint8_t* statusByte, std::uint8_t* progressByte,
                                          ProgressCallback progressCallback);
    [[nodiscard]] HRESULT Flash_Unlock(std::uint32_t flashType);
    [[nodiscard]] HRESULT Get_FlashType(std::uint8_t* flashType);
    [[nodiscard]] HRESULT ReadSF_Method(FlashId* id, std::uint8_t command);
    [[nodiscard]] HRESULT ResetToROMBeforeDL();
};

// The name every instance is made under.
using Core_032_Custom = Core_032;
