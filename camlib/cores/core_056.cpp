#include "camlib/cores/core_056.h"

#include <cstring>

#include "camlib/cores/common_download.h"
#include "camlib/cores/core_ops.h"
#include "camlib/diag/log.h"
#include "camlib/flash/command_table.h"
#include "camlib/xu/ext_unit.h"
#include "camlib/xu/registers.h"
#include "platform/platform.h"

namespace {

constexpr std::uint16_t kRegStateA = 0x20DA;  // bit 0: the chip keeps a second code area
constexpr std::uint16_t kRegStateB = 0x20D9;  // bit 7: its code runs from the second area
constexpr FlashType kFlashTypeJ = 'J';
constexpr std::uint8_t kCommandSlotBlanked = 8;
constexpr std::uint32_t kResetPauseMs = 100;
constexpr std::uint32_t kPrefixSector = 7;
constexpr std::uint32_t kPrefixAddress = kPrefixSector * xu::kSectorSize;
// The four 16-byte digest fields of the prefix data (two per entry).
constexpr std::uint32_t kDigestFields[4] = {0x6C, 0x7C, 0xAC, 0xBC};
constexpr std::uint32_t kDigestFieldSize = 16;

HRESULT LoggedFailure(HRESULT hr) {
    if (hr != S_OK) KLOG_HR_FAILURE(hr);
    return hr;
}

std::uint8_t ReadOrZero(MyCoreExtBase& core, std::uint16_t address) {
    std::uint8_t value = 0;
    if (core.ReadASICRegister(address, &value) != S_OK) value = 0;
    return value;
}

// Replaces the digest fields of the prefix sector with the image's own and
// writes the sector back. Its outcome never changes the download's result.
void PatchPrefixDigests(Core_056& core, const std::uint8_t* image, std::uint32_t imageSize) {
    if (imageSize < kPrefixAddress + kDigestFields[3] + kDigestFieldSize) {
        KLOG_ERR("Image too short for the prefix digests, no patch\n");
        return;
    }
    ExtUnitDevice& ext = *core.session.pExt;
    std::uint32_t chunk = 0;
    HRESULT hr = xu::GetSizeLogged(ext, xu::SEL_FLASH_DATA, &chunk);
    if (hr == S_OK) hr = cores::CheckChunkSize(chunk);
    if (hr != S_OK) return;
    std::uint8_t sector[xu::kSectorSize];
    for (std::uint32_t at = 0; at < xu::kSectorSize; at += chunk) {
        hr = core.ReadFlashChunk(kPrefixAddress + at, chunk, sector + at);
        if (hr != S_OK) {
            KLOG_HR_FAILURE(hr);
            return;
        }
    }
    for (std::uint32_t field : kDigestFields) {
        std::memcpy(sector + field, image + kPrefixAddress + field, kDigestFieldSize);
    }
    hr = core.sfSectorErase(kPrefixSector);
    if (hr != S_OK) {
        KLOG_HR_FAILURE(hr);
        return;
    }
    for (std::uint32_t at = 0; at < xu::kSectorSize; at += chunk) {
        if (core.WriteFlashChunk(kPrefixAddress + at, chunk, sector + at) == S_OK) KLOG_DBG("Tricky ok\n");
        else KLOG_ERR("Write prefix data fail\n");
    }
}

}  // namespace

HRESULT Core_056::Download_FW(std::uint8_t* image, std::uint32_t imageSize, std::uint32_t flashType, void* passThrough1,
                               void* passThrough2, std::uint8_t* statusByte, std::uint8_t* progressByte, int resetAfter,
                               int eraseWholeFlash, ProgressCallback progressCallback, void* trailing) {
    static constexpr const char* kName = "Core_056::Download_FW";
    KLOG_IN(kName);
    if (session.pExt == nullptr) return KLOG_MISSING_EXT();
    if (image == nullptr) return KLOG_MISSING_PARAMETER();
    ExtUnitDevice& ext = *session.pExt;
    const cores::DownloadArgs args{image, imageSize, flashType, passThrough1, passThrough2, statusByte,
                                   progressByte, resetAfter, eraseWholeFlash, progressCallback, trailing};
    const std::uint8_t* option = static_cast<const std::uint8_t*>(trailing);
    cores::SetStatus(args, cores::kStatusStarted);
    cores::SetProgress(args, 5);

    const std::uint8_t stateA = ReadOrZero(*this, kRegStateA);
    const std::uint8_t stateB = ReadOrZero(*this, kRegStateB);

    HRESULT result = S_OK;
    do {
        KLOG_DBG("Update flash command");
        FlashType type = static_cast<FlashType>(flashType & 0xFF);
        if (type == kFlashTypeUnknown) type = kFlashTypeJ;
        result = LoggedFailure(SetFlashType(*this, type));
        if (result != S_OK) break;
        // Slot 8 of the command table is left blank on these chips.
        const std::uint8_t slot = kCommandSlotBlanked, blank = 0xFF;
        result = LoggedFailure(xu::SetLogged(ext, xu::SEL_CMD_SLOT, 1, &slot));
        if (result == S_OK) result = LoggedFailure(xu::SetLogged(ext, xu::SEL_CMD_BYTE, 1, &blank));
        if (result != S_OK) break;

        std::uint32_t sectors = (imageSize >> 12) + ((imageSize & 0xFFF) != 0 ? 1 : 0);
        if (eraseWholeFlash != 0) {
            std::uint32_t size = 0;
            (void)GetFlashSizeAndName(type, &size, nullptr);
            sectors = size / xu::kSectorSize;
        }
        KLOG_DBG("## Erase %d sectors ##\r\n", static_cast<int>(sectors));
        result = LoggedFailure(Flash_Unlock(type));
        if (result != S_OK) break;

        if ((ext.ChipType == 'n' && (stateA & 0x01) != 0) || (stateB & 0x80) != 0) {
            const int keepDigests = option != nullptr && *option == kKeepDigests ? 1 : 0;
            result = ProModeDownload(image, imageSize, type, passThrough1, passThrough2, statusByte, progressByte,
                                     eraseWholeFlash, 0, progressCallback, keepDigests);
        } else {
            result = cores::CommonSectorWrite(*this, cores::kCore056Download, args, sectors);
        }

        const bool stopped = result == E_DEVICE_NOT_FUNCTIONING || result == E_CANCELLED;
        if (option != nullptr && *option == kDigestPatch && !stopped) PatchPrefixDigests(*this, image, imageSize);
    } while (false);

    // A gone or cancelled device takes no more requests.
    const bool cancelled = result == E_CANCELLED || platform::CancellationRequested();
    if (resetAfter != 0 && !cancelled && result != E_DEVICE_NOT_FUNCTIONING) {
        (void)AsicReset();
        (void)platform::Sleep(kResetPauseMs);
    }
    cores::SetStatus(args, cores::kStatusEnded);
    cores::SetProgress(args, 100);
    KLOG_OUT(kName);
    return result;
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
