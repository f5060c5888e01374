// Chip core of the 032F family (chip type 'l').
#pragma once

#include <cstdint>

#include "camlib/cores/core_types.h"
#include "camlib/xu/core_base.h"
#include "camlib/xu/flash_descriptor.h"

class Core_032F : public MyCoreExtBaseCustom {
public:
    using ProgressCallback = cores::ProgressCallback;

    // A stand-alone core, owning its own state.
    Core_032F() = default;
    // The core of a camera, borrowing its state (see MyCoreExtBase).
    explicit Core_032F(MyCoreExtBase& camera)
        : MyCoreExtBaseCustom(camera, chip::CoreId::C032F) {}
    ~Core_032F() override = default;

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
    // The boot-loader firmware's (or boot ROM's) download service: the image
    // as blocks of the length the device reports, checked by the device's
    // XOR checksum, up to two attempts. 0; 1 when a block could not be sent,
    // the checksum never matched or a request had to be resent; a channel
    // code when the service could not be started; E_POINTER, E_INVALIDARG.
    // `bldSourceType` / `bldTargetType` are 'P', 'Q' or 'R' (the camera's and
    // the image's boot-loader state), `bldRomFlag` 0x61 on the boot ROM.
    [[nodiscard]] HRESULT BootLoaderDownload(const std::uint8_t* image, std::uint32_t imageSize, FlashType flashType,
                                             void* arg4, void* arg5, std::uint8_t* statusByte,
                                             std::uint8_t* progressByte, std::uint8_t bldSourceType,
                                             std::uint8_t bldTargetType, std::uint8_t bldRomFlag, int tagLast,
                                             int resetAfter, ProgressCallback progressCallback);
    [[nodiscard]] HRESULT Flash_Unlock(std::uint32_t flashType);
    [[nodiscard]] HRESULT Get_FlashType(std::uint8_t* flashType);
    [[nodiscard]] HRESULT ReadSF_Method(FlashId* id, std::uint8_t command);
    [[nodiscard]] HRESULT ResetToROMBeforeDL();
    [[nodiscard]] HRESULT SoftReset();
};

// The name every instance is made under.
using Core_032F_Custom = Core_032F;
