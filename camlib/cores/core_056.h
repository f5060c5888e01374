// Chip core of the 056 family (chip type 'n').
#pragma once

#include <cstdint>

#include "camlib/cores/core_types.h"
#include "camlib/flash/flash_descriptor.h"
#include "camlib/xu/core_base.h"

class Core_056 : public MyCoreExtBaseCustom {
public:
    using ProgressCallback = cores::ProgressCallback;

    Core_056() = default;
    ~Core_056() override = default;

    // The download of this family; see core_types.h for the arguments.
    [[nodiscard]] HRESULT Download_FW(std::uint8_t* image, std::uint32_t imageSize, std::uint32_t flashType,
                                      void* passThrough1, void* passThrough2, std::uint8_t* statusByte,
                                      std::uint8_t* progressByte, int resetAfter, int eraseWholeFlash,
                                      ProgressCallback progressCallback, void* trailing);
    [[nodiscard]] HRESULT CheckWriteProtected();
    [[nodiscard]] HRESULT AsicReset();
    [[nodiscard]] HRESULT SoftReset();
    [[nodiscard]] HRESULT Flash_Unlock(std::uint32_t flashType);
    [[nodiscard]] HRESULT Get_FlashType(std::uint8_t* flashType);
    [[nodiscard]] HRESULT ReadSF_Method(FlashId* id, std::uint8_t command);
    [[nodiscard]] HRESULT ResetToROMBeforeDL();
    [[nodiscard]] HRESULT sfSpiBusyWait();
    [[nodiscard]] HRESULT sfSectorErase(std::uint32_t sectorIndex);
};

// The class every instance is made as.
class Core_056_Custom : public Core_056 {
public:
    Core_056_Custom() = default;
    ~Core_056_Custom() override = default;
};
