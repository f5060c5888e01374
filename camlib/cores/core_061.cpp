/*
 * Maps the 061 family's download, unlock, flash identification and ROM reset onto shared cores
 * helpers; only the download table, the name tags and ReadSF_Method are its own, and Get_FlashType
 * calls that read through a lambda.
 */
#include "camlib/cores/core_061.h"

#include "camlib/cores/common_download.h"
#include "camlib/cores/core_ops.h"
#include "camlib/diag/log.h"

HRESULT Core_061::Download_FW(std::uint8_t* image, std::uint32_t imageSize, std::uint32_t flashType, void* passThrough1,
                               void* passThrough2, std::uint8_t* statusByte, std::uint8_t* progressByte, int resetAfter,
                               int eraseWholeFlash, ProgressCallback progressCallback, void* trailing) {
    // Packs the eleven arguments unchanged, in order, into DownloadArgs; kCore061Download selects
    // this family's download.
    return cores::CommonSectorDownload(*this, cores::kCore061Download,
                                      cores::DownloadArgs{image, imageSize, flashType, passThrough1, passThrough2, statusByte, progressByte, resetAfter,
                                      eraseWholeFlash, progressCallback, trailing});
}

// The flash type is ignored, so every type gets the stub's result.
HRESULT Core_061::Flash_Unlock(std::uint32_t flashType) {
    (void)flashType;
    return cores::FlashUnlockStub();
}

HRESULT Core_061::Get_FlashType(std::uint8_t* flashType) {
    return cores::GetFlashTypeWith(
        *this, flashType,
        [](MyCoreExtBase& core, FlashId* id, std::uint8_t command) {
            return static_cast<Core_061&>(core).ReadSF_Method(id, command);
        },
        "Core_061::Get_FlashType", false);
}

HRESULT Core_061::ReadSF_Method(FlashId* id, std::uint8_t command) {
    return cores::ReadSfCommandForm(*this, id, command);
}

HRESULT Core_061::ResetToROMBeforeDL() {
    // Reports the reset as not implemented instead of restarting the chip.
    return cores::NotImplementedResetToRom("Core_061::ResetToROMBeforeDL");
}
