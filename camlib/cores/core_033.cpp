/*
 * Binds the 033 chip core to the shared download and flash routines. Each method forwards to one
 * routine in the cores namespace with this core and, for the downloads, the family's table row.
 */
#include "camlib/cores/core_033.h"

#include "camlib/cores/common_download.h"
#include "camlib/cores/core_ops.h"
#include "camlib/diag/log.h"

HRESULT Core_033::Download_FW(std::uint8_t* image, std::uint32_t imageSize, std::uint32_t flashType, void* passThrough1,
                               void* passThrough2, std::uint8_t* statusByte, std::uint8_t* progressByte, int resetAfter,
                               int eraseWholeFlash, ProgressCallback progressCallback, void* trailing) {
    // The kCore033Download row enables no ISP mode and makes neither the first pause nor the erase
    // pause. It checks the whole first chunk, ends with the 033 soft reset and leaves out no log
    // line.
    return cores::CommonSectorDownload(*this, cores::kCore033Download,
                                      cores::DownloadArgs{image, imageSize, flashType, passThrough1, passThrough2, statusByte, progressByte, resetAfter,
                                      eraseWholeFlash, progressCallback, trailing});
}

HRESULT Core_033::BasicDownloadSF(const std::uint8_t* data, FlashType flashType, std::uint32_t start, std::uint32_t end,
                                   std::uint8_t* statusByte, std::uint8_t* progressByte,
                                   ProgressCallback progressCallback) {
    // With kCore033Range, no entry, exit or sector-erase line is logged.
    return cores::RangeDownload(*this, cores::kCore033Range, data, flashType, start, end, statusByte, progressByte,
                                progressCallback);
}

HRESULT Core_033::Flash_Unlock(std::uint32_t flashType) {
    (void)flashType;
    return cores::FlashUnlockStub();
}

HRESULT Core_033::Get_FlashType(std::uint8_t* flashType) {
    return cores::GetFlashTypeWith(
        *this, flashType,
        [](MyCoreExtBase& core, FlashId* id, std::uint8_t command) {
            return static_cast<Core_033&>(core).ReadSF_Method(id, command);
        },
        "Core_033::Get_FlashType", false);
}

HRESULT Core_033::ReadSF_Method(FlashId* id, std::uint8_t command) {
    // Reads the flash ID through the command-form helper rather than the register form.
    return cores::ReadSfCommandForm(*this, id, command);
}

HRESULT Core_033::ResetToROMBeforeDL() {
    return cores::NotImplementedResetToRom("Core_033::ResetToROMBeforeDL");
}

HRESULT Core_033::SoftReset() {
    return cores::SoftReset033(*this);
}
