/*
 * Prepares chip families 056 and 058 for the hand-over to their core. Each preparation reads
 * camera registers, sets or keeps a start mode, and restarts the camera if needed. It returns
 * Route::HandOver with *result set to S_OK, or Route::Exit with the failing HRESULT. Prepare056
 * chooses the start mode from two state registers, the held keys and marks in the working image,
 * and refuses images the camera cannot take. Prepare058 sends low variants back to boot ROM and
 * clears low power. ReportRefused is the exit report shared by refusals.
 */
#include "camlib/download/family.h"

#include <cstring>

#include "camlib/cores/core_types.h"
#include "camlib/diag/log.h"
#include "camlib/download/camera_download.h"
#include "camlib/download/dispatch.h"
#include "camlib/download/reopen.h"
#include "camlib/image/byte_view.h"
#include "camlib/image/image_type.h"
#include "camlib/session/low_power.h"
#include "camlib/xu/ext_unit.h"
#include "camlib/xu/progress_byte.h"
#include "platform/platform.h"

namespace download {

namespace {

constexpr std::uint32_t kModeSwitchSettleMs = 2000;
constexpr std::uint32_t kNoReenumPauseMs = 1000;
constexpr std::uint32_t kRefusePauseMs = 100;

// 056 family registers.
constexpr std::uint16_t kRegStateA = 0x20DA;
constexpr std::uint16_t kRegStateB = 0x20D9;
constexpr std::uint16_t kRegStartMode = 0x20D8;
constexpr std::uint8_t kStartFromRom = 0x5A;
constexpr std::uint8_t kStartSecondArea = 0x78;

// 058 family registers.
constexpr std::uint16_t kRegVariant = 0x2051;

// True only when every byte of text lies inside the view at offset, so a short image gives false
// instead of a read past its end; "DZ" at 0x100 needs at least 0x102 bytes.
bool HasText(image::ByteView view, std::size_t offset, const char* text) {
    const std::size_t length = std::strlen(text);
    if (!view.Has(offset, length)) return false;
    return std::memcmp(view.data() + offset, text, length) == 0;
}

// A register that cannot be read counts as 0.
std::uint8_t ReadOrZero(camera& cam, std::uint16_t address) {
    std::uint8_t value = 0;
    // An unreadable register reads as all bits clear, so in Prepare056 a camera whose two state
    // registers both fail takes the boot-ROM branch.
    if (cam.ReadASICRegister(address, &value) != S_OK) value = 0;
    return value;
}

bool ProTagAccepted(const std::uint8_t tag[4]) {
    // Accepts the tag in either byte order: "PRO" in the first three bytes, or the same letters
    // reversed in the last three.
    return (tag[0] == 'P' && tag[1] == 'R' && tag[2] == 'O') || (tag[3] == 'P' && tag[2] == 'R' && tag[1] == 'O');
}

}  // namespace

void ReportRefused(const DownloadContext& context) {
    // The status byte is optional; progress is always set to 100.
    if (context.statusByte != nullptr) *context.statusByte = cores::kStatusRefused;
    xu::StoreProgress(context.progressByte, 100);
}

Route Prepare056(DownloadContext& context, HRESULT* result) {
    camera& cam = context.cam;
    const std::uint8_t stateA = ReadOrZero(cam, kRegStateA);
    const std::uint8_t stateB = ReadOrZero(cam, kRegStateB);
    Information_OS info{};
    (void)cam.Get_information_OS(&info);
    platform::Backend& host = platform::Current();
    const bool alt = host.IsKeyDown(platform::Key::Alt);
    const bool shiftCtrl = host.IsKeyDown(platform::Key::Shift) && host.IsKeyDown(platform::Key::Control);
    const image::ByteView view(context.work.start, context.work.size);

    // Alt wins over Shift+Ctrl, and both win over the register states, so a held key bypasses the
    // image checks below.
    if (alt) {
        // The operator keeps the camera's start mode as it is.
    } else if (shiftCtrl) {
        (void)cam.WriteASICRegister(kRegStartMode, kStartFromRom);
    } else if ((stateA & 0x01) == 0 && (stateB & 0x80) == 0) {
        // Both state bits clear marks a camera without the second area.
        if (HasText(view, 0x100, "DZ")) {
            // A second-area image cannot start on a camera without that area.
            (void)platform::Sleep(kRefusePauseMs);
            *result = E_NOINTERFACE;
            ReportRefused(context);
            KLOG_ERR("Cannot download binary to current device\n");
            return Route::Exit;
        }
        (void)cam.WriteASICRegister(kRegStartMode, kStartFromRom);
    } else if (HasText(view, 0x100, "CY") && HasText(view, 0x8100, "DZ") && HasText(view, 0x6000, "PRO")) {
        std::uint8_t tag[4] = {};
        // The tag comes from the ASIC first and from flash only when that read fails or no core
        // data exists; the clear keeps a partial read from passing.
        if (!cam.hand || cam.hand->ReadASICLong(0x806000, tag) != S_OK) {
            std::memset(tag, 0, sizeof tag);
            if (cam.hand) (void)cam.hand->ReadFlash64(0x6000, 4, tag);
        }
        if (ProTagAccepted(tag)) {
            // The image's version byte against state B: with B at 4, version 5 rewrites from ROM,
            // 4 starts the second area, 3 is refused.
            const std::uint8_t version = *view.U8(0x6003);
            if (version > stateB) {
                (void)cam.WriteASICRegister(kRegStartMode, kStartFromRom);
            } else if (version == stateB) {
                (void)cam.WriteASICRegister(kRegStateA, kStartSecondArea);
            } else {
                *result = E_UNEXPECTED;
                KLOG_ERR("Cannot downgrades to this version");
                ReportRefused(context);
                return Route::Exit;
            }
        } else {
            (void)cam.WriteASICRegister(kRegStartMode, kStartFromRom);
        }
    } else {
        (void)cam.WriteASICRegister(kRegStateA, kStartSecondArea);
    }

    // Alt skips the re-enumeration entirely and only pauses; otherwise the camera is found again
    // using the identity read before the mode write.
    if (alt) {
        KLOG_DBG("NO RE-ENUM");
        const HRESULT paused = platform::Sleep(kNoReenumPauseMs);
        if (paused != S_OK) {
            *result = paused;
            return Route::Exit;
        }
    } else {
        const HRESULT reopened = ReopenCamera(cam, info, kModeSwitchSettleMs);
        if (reopened != S_OK) {
            KLOG_HR_FAILURE(reopened);
            *result = reopened;
            return Route::Exit;
        }
    }
    std::uint8_t flashType = 0;
    (void)Get_FlashType(cam, &flashType);
    *result = S_OK;
    return Route::HandOver;
}

Route Prepare058(DownloadContext& context, HRESULT* result) {
    camera& cam = context.cam;
    std::uint8_t variant = 0;
    HRESULT hr = cam.ReadASICRegister(kRegVariant, &variant);
    if (hr != S_OK) {
        KLOG_HR_FAILURE(hr);
        *result = hr;
        return Route::Exit;
    }
    Information_OS info{};
    const HRESULT infoResult = cam.Get_information_OS(&info);
    // Variants 0 and 1 are reset and released before the identity result is checked, so a failed
    // identity read exits with the camera already released.
    if (variant < 2) {
        // These variants only take a download from their boot ROM.
        (void)OperationsFor(cam.hand->session.pExt->ChipType).ResetToROMBeforeDL(*cam.hand);
        (void)cam.Release();
        if (infoResult != S_OK) {
            KLOG_HR_FAILURE(infoResult);
            *result = infoResult;
            return Route::Exit;
        }
        hr = platform::Sleep(kModeSwitchSettleMs);
        if (hr == S_OK) hr = ReopenLoop(cam, info, kModeSwitchSettleMs);
        if (hr != S_OK) {
            KLOG_HR_FAILURE(hr);
            *result = hr;
            return Route::Exit;
        }
        (void)cam.Get_information_OS(&info);
    }
    if (BootsInLowPowerMode(info)) {
        KLOG_DBG("Disable LPML1\r\n");
        hr = ClearLowPowerRegister(cam).pause;
        if (hr != S_OK) {
            *result = hr;
            return Route::Exit;
        }
    }
    *result = S_OK;
    return Route::HandOver;
}

}  // namespace download
