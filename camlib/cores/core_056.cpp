#include "camlib/cores/core_056.h"

#include "camlib/cores/common_download.h"
#include "camlib/cores/core_ops.h"
#include "camlib/diag/log.h"

HRESULT Core_056::Download_FW(std::uint8_t* image, std::uint32_t imageSize, std::uint32_t flashType, void* passThrough1,
                               void* passThrough2, std::uint8_t* statusByte, std::uint8_t* progressByte, int resetAfter,
                               int eraseWholeFlash, ProgressCallback progressCallback, void* trailing) {
    (void)image, (void)imageSize, (void)flashType, (void)passThrough1, (void)passThrough2, (void)statusByte;
    (void)progressByte, (void)resetAfter, (void)eraseWholeFlash, (void)progressCallback, (void)trailing;
    KLOG_IN("Core_056::Download_FW");
    KLOG_ERR("Core_056::Download_FW: the 056 programming paths (common and pro-mode download) are not available in this build, nothing written\r\n");
    return E_NOTIMPL;
}

HRESULT Core_056::AsicReset() {
    return cores::AsicReset056(*this);
}

HRESULT Core_056::SoftReset() {
    KLOG_IN("Core_056::SoftReset");
    return AsicReset();
}

HRESULT Core_056::Flash_Unlock(std::uint32_t flashType) {
    return cores::SpiEngineFlashUnlock(
        *this, static_cast<FlashType>(flashType & 0xFF), "Core_056::Flash_Unlock", false,
        [](MyCoreExtBase& core, FlashId* id, std::uint8_t command) {
            return static_cast<Core_056&>(core).ReadSF_Method(id, command);
        },
        "Core_056::sfSpiBusyWait");
}

HRESULT Core_056::Get_FlashType(std::uint8_t* flashType) {
    return cores::GetFlashTypeWith(
        *this, flashType,
        [](MyCoreExtBase& core, FlashId* id, std::uint8_t command) {
            return static_cast<Core_056&>(core).ReadSF_Method(id, command);
        },
        "Core_056::Get_FlashType", false);
}

HRESULT Core_056::ReadSF_Method(FlashId* id, std::uint8_t command) {
    (void)command;  // the engine tries every identification command itself
    return cores::ReadSfSpiEngineForm(*this, id, "Core_056::ReadSF_Method", "Core_056::sfSpiBusyWait", false);
}

HRESULT Core_056::ResetToROMBeforeDL() {
    return cores::SpiChipResetToRom(*this, "Core_056::ResetToROMBeforeDL", true);
}

HRESULT Core_056::sfSpiBusyWait() {
    return cores::SpiEngineBusyWait(*this, "Core_056::sfSpiBusyWait");
}

HRESULT Core_056::sfSectorErase(std::uint32_t sectorIndex) {
    return EraseSector(sectorIndex);
}

HRESULT Core_056::CheckWriteProtected() {
    KLOG_IN("Core_056::CheckWriteProtected");
    if (session.pExt == nullptr) return KLOG_MISSING_EXT();
    if (!cores::ReadFirmwareMarker(*this)) return 0;
    std::uint8_t pins = 0;
    (void)ReadASICRegister(cores::kRegWriteProtect, &pins);
    return (pins & 0x08) == 0 ? 1 : 0;
}
