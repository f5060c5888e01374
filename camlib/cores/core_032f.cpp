/*
 * Binds the 032F chip core to the shared download and flash routines. Each method forwards to one
 * routine in the cores namespace, passing this core and, for the downloads, the family's row of
 * the common tables, so the behaviour lives in those routines and rows.
 */
#include "camlib/cores/core_032f.h"

#include "camlib/cores/common_download.h"
#include "camlib/cores/core_ops.h"
#include "camlib/diag/log.h"

HRESULT Core_032F::Download_FW(std::uint8_t* image, std::uint32_t imageSize, std::uint32_t flashType, void* passThrough1,
                               void* passThrough2, std::uint8_t* statusByte, std::uint8_t* progressByte, int resetAfter,
                               int eraseWholeFlash, ProgressCallback progressCallback, void* trailing) {
    // The kCore032FDownload row skips the ISP enable, makes its 300 ms erase pause just before the
    // erase, checks the whole first chunk and ends with the 032F soft reset, leaving out several
    // progress lines.
    return cores::CommonSectorDownload(*this, cores::kCore032FDownload,
                                      cores::DownloadArgs{image, imageSize, flashType, passThrough1, passThrough2, statusByte, progressByte, resetAfter,
                                      eraseWholeFlash, progressCallback, trailing});
}

HRESULT Core_032F::BasicDownloadSF(const std::uint8_t* data, FlashType flashType, std::uint32_t start, std::uint32_t end,
                                   std::uint8_t* statusByte, std::uint8_t* progressByte,
                                   ProgressCallback progressCallback) {
    // Shares the 032 range row, which logs no entry or exit line and ends its sector-erase line
    // with a line feed.
    return cores::RangeDownload(*this, cores::kCore032Range, data, flashType, start, end, statusByte, progressByte,
                                progressCallback);
}

HRESULT Core_032F::Flash_Unlock(std::uint32_t flashType) {
    // Only the low byte of flashType names the flash type; 0x1234, for example, becomes 0x34.
    return cores::StatusRegisterFlashUnlock(*this, static_cast<FlashType>(flashType & 0xFF));
}

HRESULT Core_032F::Get_FlashType(std::uint8_t* flashType) {
    return cores::GetFlashTypeWith(
        *this, flashType,
        [](MyCoreExtBase& core, FlashId* id, std::uint8_t command) {
            // The cast assumes that the core the helper passes in is a Core_032F.
            return static_cast<Core_032F&>(core).ReadSF_Method(id, command);
        },
        "Core_032F::Get_FlashType", false);
}

HRESULT Core_032F::ReadSF_Method(FlashId* id, std::uint8_t command) {
    return cores::ReadSfRegisterForm(*this, id, command);
}

HRESULT Core_032F::ResetToROMBeforeDL() {
    return cores::NotImplementedResetToRom("Core_032F::ResetToROMBeforeDL");
}

HRESULT Core_032F::SoftReset() {
    return cores::SoftReset032F(*this);
}
