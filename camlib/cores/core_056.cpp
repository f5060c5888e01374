#include "camlib/cores/core_056.h"

#include <cstring>
#include <optional>
#include <vector>

#include "camlib/chip/chip_families.h"
#include "camlib/cores/common_download.h"
#include "camlib/cores/core_ops.h"
#include "camlib/diag/log.h"
#include "camlib/diag/reason.h"
#include "camlib/flash/command_table.h"
#include "camlib/flash/flash_identification.h"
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
// writes the sector back, then reads it back and compares. S_OK, or the code
// of the first request that failed (kCompareFailed for a difference): the
// sector was erased, so a failure leaves prefix data the camera may lack.
HRESULT PatchPrefixDigests(Core_056& core, const std::uint8_t* image, std::uint32_t imageSize) {
    if (imageSize < kPrefixAddress + kDigestFields[3] + kDigestFieldSize) {
        KLOG_ERR("Image too short for the prefix digests, no patch\n");
        return S_OK;
    }
    ExtUnitDevice& ext = *core.session.pExt;
    std::uint32_t chunk = 0;
    HRESULT hr = xu::GetFlashChunkSize(ext, &chunk);
    if (hr != S_OK) return LoggedFailure(hr);
    std::uint8_t sector[xu::kSectorSize];
    for (std::uint32_t at = 0; at < xu::kSectorSize; at += chunk) {
        hr = core.ReadFlashChunk(kPrefixAddress + at, chunk, sector + at);
        if (hr != S_OK) return LoggedFailure(hr);
    }
    for (std::uint32_t field : kDigestFields) {
        std::memcpy(sector + field, image + kPrefixAddress + field, kDigestFieldSize);
    }
    hr = core.sfSectorErase(kPrefixSector);
    if (hr != S_OK) return LoggedFailure(hr);
    for (std::uint32_t at = 0; at < xu::kSectorSize; at += chunk) {
        hr = core.WriteFlashChunk(kPrefixAddress + at, chunk, sector + at);
        if (hr != S_OK) {
            KLOG_ERR("Write prefix data fail\n");
            return LoggedFailure(hr);
        }
        KLOG_DBG("Tricky ok\n");
    }
    std::uint8_t readBack[xu::kSectorSize];
    for (std::uint32_t at = 0; at < xu::kSectorSize; at += chunk) {
        hr = core.ReadFlashChunk(kPrefixAddress + at, chunk, readBack + at);
        if (hr != S_OK) return LoggedFailure(hr);
    }
    if (std::memcmp(readBack, sector, xu::kSectorSize) != 0) {
        KLOG_ERR("Prefix data compare fail\n");
        return ::diag::NoteReason(::diag::Reason::ReadBackDiffers, cores::kCompareFailed);
    }
    return S_OK;
}

// The common download for these chips, with the marks of second code areas
// taken care of: the device's own, which the boot code would start while its
// code is erased, is spoiled first; the image's own, which would make the boot
// code start a half-written area, is held back and programmed once
// everything has been written and read back. The first area's mark is the
// common download's (spoiled by its ISP enable, written last).
HRESULT CommonWithAreaMarks(Core_056& core, const cores::DownloadArgs& args, std::uint32_t sectors) {
    ExtUnitDevice& ext = *core.session.pExt;
    std::uint32_t chunk = 0;
    HRESULT hr = xu::GetFlashChunkSize(ext, &chunk);
    if (hr != S_OK) return hr;
    std::vector<std::uint8_t> prefix(chunk);
    hr = core.ReadFlashChunk(core056::kPrefixAddress, chunk, prefix.data());
    if (hr != S_OK) {
        KLOG_HR_FAILURE(hr);
        return hr;
    }
    const std::uint64_t erased = std::uint64_t{sectors} * xu::kSectorSize;
    if (const auto at = core056::NamedAreaMark(prefix.data(), prefix.size()); at && *at < erased) {
        hr = core.SpoilBootMark(*at);
        if (hr != S_OK) return hr;
    }

    std::optional<std::uint32_t> held;
    std::uint8_t mark[2] = {};
    if (args.imageSize > core056::kPrefixAddress) {
        const auto at = core056::NamedAreaMark(args.image + core056::kPrefixAddress,
                                               args.imageSize - core056::kPrefixAddress);
        if (at && std::uint64_t{*at} + 2 <= args.imageSize && core056::IsAreaMark(args.image + *at)) {
            held = *at;
            std::memcpy(mark, args.image + *at, 2);
            std::memset(args.image + *at, 0xFF, 2);
        }
    }
    hr = cores::CommonSectorWrite(core, cores::kCore056Download, args, sectors);
    if (held) {
        std::memcpy(args.image + *held, mark, 2);
        if (hr == S_OK) hr = core056::ProgramAreaMark(core, *held, mark);
    }
    return hr;
}

}  // namespace

namespace core056 {

bool IsAreaMark(const std::uint8_t* p) {
    return (p[0] == 'C' && p[1] == 'Y') || (p[0] == 'D' && p[1] == 'Z');
}

std::optional<std::uint32_t> NamedAreaMark(const std::uint8_t* prefix, std::size_t size) {
    if (size < 0xA8 || prefix[0] != 'C' || prefix[1] != 'Y') return std::nullopt;
    std::uint8_t entry = prefix[0x41];
    if (entry == 0 || entry == 0xFF) entry = 1;
    if (entry != 1 && entry != 2) return std::nullopt;
    const std::size_t field = entry == 1 ? 0x66 : 0xA6;
    const auto address = static_cast<std::uint16_t>((prefix[field] << 8) | prefix[field + 1]);
    const std::uint32_t code = address == 0 || address == 0xFFFF ? kDefaultCodeAddress : address;
    return code + kMarkOffset;
}

HRESULT ProgramAreaMark(Core_056& core, std::uint32_t at, const std::uint8_t* mark) {
    KLOG_DBG("Write area mark @ 0x%X\r\n", at);
    HRESULT hr = core.WriteFlashSmall(at, 2, mark);
    std::uint8_t check[2] = {};
    if (hr == S_OK) hr = core.ReadFlash64(at, 2, check);
    if (hr == S_OK && std::memcmp(check, mark, 2) != 0) hr = ::diag::NoteReason(::diag::Reason::ReadBackDiffers, cores::kCompareFailed);
    if (hr == S_OK) return S_OK;
    KLOG_ERR("Write area mark fail.\r\n");
    KLOG_HR_FAILURE(hr);
    // A mark that did not take must not stay half there.
    if (!cores::EndsAtOnce(hr) && !platform::CancellationRequested() && core.sfSectorErase(at / xu::kSectorSize) == S_OK)
        cores::LetMarkEraseFinish();
    return hr;
}

}  // namespace core056

HRESULT Core_056::SpoilBootMark(std::uint32_t at) {
    KLOG_DBG("Spoil boot mark @ 0x%X\r\n", at);
    static constexpr std::uint8_t kZeros[2] = {0x00, 0x00};
    HRESULT hr = WriteFlashSmall(at, 2, kZeros);
    std::uint8_t check[2] = {0xFF, 0xFF};
    if (hr == S_OK) hr = ReadFlash64(at, 2, check);
    if (hr != S_OK) {
        KLOG_ERR("Spoil boot mark fail.\r\n");
        KLOG_HR_FAILURE(hr);
        return hr;
    }
    // Nothing is erased while the boot code could still start the old code.
    if (check[0] != 0x00 || check[1] != 0x00) {
        KLOG_ERR("Boot mark @ 0x%X still set (%02X %02X)\r\n", at, check[0], check[1]);
        return ::diag::NoteReason(::diag::Reason::ReadBackDiffers, cores::kCompareFailed);
    }
    return S_OK;
}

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
            (void)GetFlashSizeAndName(*this, type, &size, nullptr);
            sectors = size / xu::kSectorSize;
        }
        KLOG_DBG("## Erase %d sectors ##\r\n", static_cast<int>(sectors));
        result = LoggedFailure(Flash_Unlock(type));
        if (result != S_OK) break;

        if ((chip::CoreFor(ext.ChipType) == chip::CoreId::C056 && (stateA & 0x01) != 0) || (stateB & 0x80) != 0) {
            const int keepDigests = option != nullptr && *option == kKeepDigests ? 1 : 0;
            result = ProModeDownload(image, imageSize, type, passThrough1, passThrough2, statusByte, progressByte,
                                     eraseWholeFlash, 0, progressCallback, keepDigests);
        } else {
            result = CommonWithAreaMarks(*this, args, sectors);
        }

        const bool stopped = result == E_DEVICE_NOT_FUNCTIONING || result == E_CANCELLED;
        if (option != nullptr && *option == kDigestPatch && !stopped) {
            // The patch runs after a failed download too; what it finds
            // explains the result only when the download itself succeeded.
            HRESULT patched = S_OK;
            ::diag::Reason patchReason = ::diag::Reason::None;
            {
                ::diag::ReasonScope patchReasons;
                patched = PatchPrefixDigests(*this, image, imageSize);
                patchReason = patchReasons.For(patched);
            }
            if (result == S_OK) {
                result = patched;
                if (patchReason != ::diag::Reason::None) (void)::diag::NoteReason(patchReason, patched);
            }
        }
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
    // An input that cannot be read refuses the download with the read's error.
    if (const HRESULT hr = ReadASICRegister(cores::kRegWriteProtect, &pins); hr != S_OK) return hr == 1 ? E_FAIL : hr;
    return (pins & 0x08) == 0 ? 1 : 0;
}
