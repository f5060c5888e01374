#include "camlib/cores/core_058.h"

#include "camlib/cores/common_download.h"
#include "camlib/cores/core_ops.h"
#include "camlib/diag/log.h"
#include "camlib/flash/command_table.h"
#include "camlib/xu/pause.h"
#include "camlib/xu/ext_unit.h"
#include "camlib/xu/registers.h"

HRESULT Core_058::Download_FW(std::uint8_t* image, std::uint32_t imageSize, std::uint32_t flashType, void* passThrough1,
                               void* passThrough2, std::uint8_t* statusByte, std::uint8_t* progressByte, int resetAfter,
                               int eraseWholeFlash, ProgressCallback progressCallback, void* trailing) {
    return cores::CommonSectorDownload(*this, cores::kCore058Download,
                                      cores::DownloadArgs{image, imageSize, flashType, passThrough1, passThrough2, statusByte, progressByte, resetAfter,
                                      eraseWholeFlash, progressCallback, trailing});
}

HRESULT Core_058::Flash_Unlock(std::uint32_t flashType) {
    (void)flashType;
    return cores::FlashUnlockStub();
}

HRESULT Core_058::CheckWriteProtected() {
    KLOG_IN("Core_058::CheckWriteProtected");
    // Without the marker the firmware does not wire the pin; a marker that
    // cannot be read counts as absent.
    if (!cores::ReadFirmwareMarker(*this)) return 0;
    std::uint8_t pins = 0;
    (void)ReadASICRegister(cores::kRegWriteProtect, &pins);
    KLOG_OUT("Core_058::CheckWriteProtected");
    return (pins & 0x04) == 0 ? 1 : 0;
}

HRESULT Core_058::Get_FlashType(std::uint8_t* flashType) {
    return cores::GetFlashTypeWith(
        *this, flashType,
        [](MyCoreExtBase& core, FlashId* id, std::uint8_t command) {
            return static_cast<Core_058&>(core).ReadSF_Method(id, command);
        },
        "Core_058::Get_FlashType", true);
}

HRESULT Core_058::ReadSF_Method(FlashId* id, std::uint8_t command) {
    return cores::ReadSfCommandForm(*this, id, command);
}

HRESULT Core_058::ResetToROMBeforeDL() {
    KLOG_IN("Core_058::ResetToROMBeforeDL");
    ExtUnitDevice* ext = session.pExt;
    if (ext == nullptr) return KLOG_MISSING_EXT();
    // With sector 0 erased the boot code finds no signature and the chip
    // starts from its ROM after the restart.
    // The chip takes no flash request for a while after programming mode is
    // turned on, nor while the erase runs: the erase sent at once was
    // refused, and the chip restarted into its old firmware.
    // The firmware knows no flash command after a boot: without the table
    // the erase never starts and the chip restarts into its old code.
    std::uint8_t flashType = 0;
    if (Get_FlashType(&flashType) == S_OK) (void)LoadFlashCommandTable(*this, static_cast<FlashType>(flashType));
    constexpr std::uint8_t kOn = 1;
    if (xu::SetLogged(*ext, xu::SEL_ISP_ENABLE, 1, &kOn) == S_OK) {
        const HRESULT paused = xu::Pause(xu::ProtocolPause::ProgrammingEnable, 300);
        if (paused != S_OK) return paused;
    }
    // The boot mark is spoiled before the erase: an erase cut early leaves
    // its sector mostly as it was, mark included, in front of code that is
    // no longer whole, and the chip would jump into it. Two zero bytes over
    // the mark take effect in a millisecond, and a camera cut before they
    // do still holds its complete old firmware.
    std::uint32_t markAt = 0;
    if (BootMarkAddress(&markAt) == S_OK && markAt < xu::kSectorSize) {
        constexpr std::uint8_t kSpoil[2] = {0, 0};
        (void)WriteFlashSmall(markAt, 2, kSpoil);
    }
    if (EraseSector(0) == S_OK) {
        const HRESULT paused = xu::Pause(xu::ProtocolPause::SectorErase, 50);
        if (paused != S_OK) return paused;
    }
    return ChipReset();
}
