#include "camlib/cores/core_062.h"

#include "camlib/cores/common_download.h"
#include "camlib/cores/core_ops.h"
#include "camlib/diag/log.h"

HRESULT Core_062::Download_FW(std::uint8_t* image, std::uint32_t imageSize, std::uint32_t flashType, void* passThrough1,
                               void* passThrough2, std::uint8_t* statusByte, std::uint8_t* progressByte, int resetAfter,
                               int eraseWholeFlash, ProgressCallback progressCallback, void* trailing) {
    (void)image, (void)imageSize, (void)flashType, (void)passThrough1, (void)passThrough2, (void)statusByte;
    (void)progressByte, (void)resetAfter, (void)eraseWholeFlash, (void)progressCallback, (void)trailing;
    KLOG_IN("Core_062::Download_FW");
    KLOG_ERR("Core_062::Download_FW: the 062 secure and normal download is not available in this build, nothing written\r\n");
    return E_NOTIMPL;
}

HRESULT Core_062::AsicReset() {
    return cores::AsicReset062(*this);
}

HRESULT Core_062::SoftReset() {
    KLOG_IN("Core_062::SoftReset");
    return AsicReset();
}

HRESULT Core_062::Flash_Unlock(std::uint32_t flashType) {
    return cores::SpiEngineFlashUnlock(
        *this, static_cast<FlashType>(flashType & 0xFF), "Core_062::Flash_Unlock", true,
        [](MyCoreExtBase& core, FlashId* id, std::uint8_t command) {
            return static_cast<Core_062&>(core).ReadSF_Method(id, command);
        },
        "Core_062::sfSpiBusyWait");
}

HRESULT Core_062::Get_FlashType(std::uint8_t* flashType) {
    return cores::GetFlashTypeWith(
        *this, flashType,
        [](MyCoreExtBase& core, FlashId* id, std::uint8_t command) {
            return static_cast<Core_062&>(core).ReadSF_Method(id, command);
        },
        "Core_062::Get_FlashType", false);
}

HRESULT Core_062::ReadSF_Method(FlashId* id, std::uint8_t command) {
    (void)command;  // the engine tries every identification command itself
    return cores::ReadSfSpiEngineForm(*this, id, "Core_062::ReadSF_Method", "Core_062::sfSpiBusyWait", true);
}

HRESULT Core_062::ResetToROMBeforeDL() {
    return cores::SpiChipResetToRom(*this, "Core_062::ResetToROMBeforeDL", false);
}

HRESULT Core_062::sfSpiBusyWait() {
    return cores::SpiEngineBusyWait(*this, "Core_062::sfSpiBusyWait");
}

HRESULT Core_062::sfSectorErase(std::uint32_t sectorIndex) {
    return EraseSector(sectorIndex);
}

HRESULT Core_062::BasicDownloadSF(const std::uint8_t* data, FlashType flashType, std::uint32_t start, std::uint32_t end,
                                   std::uint8_t* statusByte, std::uint8_t* progressByte,
                                   ProgressCallback progressCallback) {
    return cores::RangeDownload(*this, cores::kCore062Range, data, flashType, start, end, statusByte, progressByte,
                                progressCallback);
}

HRESULT Core_062::CheckWriteProtected() {
    KLOG_IN("Core_062::CheckWriteProtected");
    if (session.pExt == nullptr) return KLOG_MISSING_EXT();
    const bool marked = cores::ReadFirmwareMarker(*this);
    // A core keeps no USB identity of its own; the camera's data holds it.
    const CamSession& identity = owner != nullptr ? owner->session : session;
    if (identity.vendorId == 0x1BCF && identity.productId == 0x0B19 && identity.revision == 0x0100) return 0;
    char tag[5] = {};
    bool tagged = true;
    for (std::uint16_t i = 0; i < 4; ++i) {
        std::uint8_t value = 0;
        if (ReadASICRegister(static_cast<std::uint16_t>(cores::kRegCustomerTag + i), &value) != S_OK) tagged = false;
        tag[i] = static_cast<char>(value);
        if (tag[i] != cores::kWriteProtectCustomerTag[i]) tagged = false;
    }
    if (tagged) {
        // This customer's boards use the pin for another purpose: release it.
        KLOG_DBG("%s #WP\r\n", tag);
        (void)WriteASICRegister(0x2041, 1);
        (void)WriteASICRegister(0x2043, 1);
        return 0;
    }
    if (!marked) return 0;
    std::uint8_t pins = 0;
    (void)ReadASICRegister(cores::kRegWriteProtect, &pins);
    return (pins & 0x01) == 0 ? 1 : 0;
}
