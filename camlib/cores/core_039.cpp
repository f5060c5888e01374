#include "camlib/cores/core_039.h"

#include "camlib/cores/common_download.h"
#include "camlib/cores/core_ops.h"
#include "camlib/diag/log.h"

HRESULT Core_039::Download_FW(std::uint8_t* image, std::uint32_t imageSize, std::uint32_t flashType, void* passThrough1,
                               void* passThrough2, std::uint8_t* statusByte, std::uint8_t* progressByte, int resetAfter,
                               int eraseWholeFlash, ProgressCallback progressCallback, void* trailing) {
    (void)image, (void)imageSize, (void)flashType, (void)passThrough1, (void)passThrough2, (void)statusByte;
    (void)progressByte, (void)resetAfter, (void)eraseWholeFlash, (void)progressCallback, (void)trailing;
    KLOG_IN("Core_039::Download_FW");
    KLOG_ERR("Core_039::Download_FW: the device-firmware-update download is not available in this build, nothing written\r\n");
    return E_NOTIMPL;
}

HRESULT Core_039::Flash_Unlock(std::uint32_t flashType) {
    (void)flashType;
    return cores::FlashUnlockStub();
}

HRESULT Core_039::Get_FlashType(std::uint8_t* flashType) {
    return cores::GetFlashTypeWith(
        *this, flashType,
        [](MyCoreExtBase& core, FlashId* id, std::uint8_t command) {
            return static_cast<Core_039&>(core).ReadSF_Method(id, command);
        },
        "Core_039::Get_FlashType", false);
}

HRESULT Core_039::ReadSF_Method(FlashId* id, std::uint8_t command) {
    return cores::ReadSfCommandForm(*this, id, command);
}

HRESULT Core_039::ResetToROMBeforeDL() {
    return cores::NotImplementedResetToRom("Core_039::ResetToROMBeforeDL");
}
