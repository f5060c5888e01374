/*
 * Routes the 057 family's chip operations into shared helpers of the cores namespace, adding only
 * its download table, name tags and serial flash read; Get_FlashType reaches ReadSF_Method through
 * a lambda.
 */
#include "camlib/cores/core_057.h"

#include "camlib/cores/common_download.h"
#include "camlib/cores/core_ops.h"
#include "camlib/diag/log.h"

HRESULT Core_057::Download_FW(std::uint8_t* image, std::uint32_t imageSize, std::uint32_t flashType, void* passThrough1,
                               void* passThrough2, std::uint8_t* statusByte, std::uint8_t* progressByte, int resetAfter,
                               int eraseWholeFlash, ProgressCallback progressCallback, void* trailing) {
    // All eleven arguments pass unchanged, in order, into one DownloadArgs; kCore057Download picks
    // the family's download steps.
    return cores::CommonSectorDownload(*this, cores::kCore057Download,
                                      cores::DownloadArgs{image, imageSize, flashType, passThrough1, passThrough2, statusByte, progressByte, resetAfter,
                                      eraseWholeFlash, progressCallback, trailing});
}

HRESULT Core_057::Flash_Unlock(std::uint32_t flashType) {
    (void)flashType;
    return cores::FlashUnlockStub();
}

HRESULT Core_057::Get_FlashType(std::uint8_t* flashType) {
    return cores::GetFlashTypeWith(
        *this, flashType,
        [](MyCoreExtBase& core, FlashId* id, std::uint8_t command) {
            // The cast holds only when the core handed back is a Core_057.
            return static_cast<Core_057&>(core).ReadSF_Method(id, command);
        },
        "Core_057::Get_FlashType", false);
}

HRESULT Core_057::ReadSF_Method(FlashId* id, std::uint8_t command) {
    return cores::ReadSfCommandForm(*this, id, command);
}

HRESULT Core_057::ResetToROMBeforeDL() {
    // No restart happens; the helper's result goes back as is.
    return cores::NotImplementedResetToRom("Core_057::ResetToROMBeforeDL");
}
