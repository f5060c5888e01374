// Camera-level operations that pick a chip core: Get_FlashType and
// ResetToROMBeforeDL, and the reopening after a restart.
#include <cstring>

#include "camlib/chip/chip_families.h"
#include "camlib/diag/log.h"
#include "camlib/download/camera_download.h"
#include "camlib/download/dispatch.h"
#include "camlib/download/reopen.h"
#include "camlib/session/camera.h"
#include "camlib/xu/ext_unit.h"
#include "platform/platform.h"

namespace {

// Pause after the camera is released before the first attempt to bind it again; ReopenLoop also
// adds it to its log times so they count from the restart.
constexpr std::uint32_t kRestartSettleMs = 2000;
constexpr std::uint32_t kBeforeSoftResetMs = 300;

}  // namespace

namespace download {

// Tries up to kReopenAttempts binds at the hub and port in info, pausing kReopenPauseMs between
// attempts but not after the last. It answers S_OK on the first success, E_CANCELLED when
// cancellation is requested after a failed attempt, a failed pause's code, or else the last
// attempt's result.
HRESULT ReopenLoop(camera& cam, const Information_OS& info, std::uint32_t settledMs) {
    platform::Clock& clock = platform::Current().GetClock();
    const std::uint64_t start = clock.NowMicros();
    // Milliseconds since the restart: with settledMs 2000 and 350 ms spent on attempts, the log
    // shows 2350.
    const auto sinceRestart = [&] {
        return static_cast<unsigned long long>(settledMs) + (clock.NowMicros() - start) / 1000;
    };
    HRESULT hr = E_FAIL;
    for (unsigned attempt = 1; attempt <= kReopenAttempts; ++attempt) {
        hr = cam.QuorranCam_Init_Hub_Port(info.HubName, info.Port);
        if (hr == S_OK) {
            KLOG_DBG("camera found again %llu ms after the restart (attempt %u)\r\n", sinceRestart(), attempt);
            return S_OK;
        }
        if (platform::CancellationRequested()) return E_CANCELLED;
        if (attempt < kReopenAttempts) {
            const HRESULT paused = platform::Sleep(kReopenPauseMs);
            if (paused != S_OK) return paused;
        }
    }
    KLOG_DBG("camera not found again %llu ms after the restart (%u attempts)\r\n", sinceRestart(), kReopenAttempts);
    return hr;
}

// Releases the handle before waiting; an interrupted sleep returns its code without any attempt to
// bind.
HRESULT ReopenCamera(camera& cam, const Information_OS& info, std::uint32_t settleMs) {
    (void)cam.Release();
    const HRESULT paused = platform::Sleep(settleMs);
    if (paused != S_OK) return paused;
    return ReopenLoop(cam, info, settleMs);
}

HRESULT Get_FlashType(camera& cam, std::uint8_t* flashType) {
    KLOG_IN("camera::Get_FlashType");
    if (!cam.hand) {
        KLOG_ERR("hand is NULL\r\n");
        return E_POINTER;
    }
    // Null when the camera data has no main channel, which is answered with E_POINTER.
    const CoreOperations* ops = GuardedOperations(*cam.hand);
    const HRESULT result = ops != nullptr ? ops->Get_FlashType(*cam.hand, flashType) : E_POINTER;
    KLOG_OUT("camera::Get_FlashType");
    return result;
}

HRESULT ResetToROMBeforeDL(camera& cam) {
    KLOG_IN("camera::ResetToROMBeforeDL");
    if (!cam.hand) {
        KLOG_ERR("hand is NULL\r\n");
        return E_POINTER;
    }
    HRESULT result = S_OK;
    Information_OS info{};
    const CoreOperations* ops = GuardedOperations(*cam.hand);
    if (ops == nullptr) {
        result = E_POINTER;
    } else if (chip::FamilyFor(cam.hand->session.pExt->ChipType).romEntry == chip::RomEntry::SpoilSignature) {
        // Kept for the last fallback, which binds by chip type after the handle has been released.
        const char letter = cam.hand->session.pExt->ChipType;  // the chip filter that binds it again
        std::uint8_t mode = 0;
        // A failed read counts as mode 0, so nothing is spoilt, but its code stays in result and
        // is returned unless the core-reset branch below replaces it.
        result = cam.ReadASICRegister(0x2517, &mode);
        if (result != S_OK) mode = 0;
        if (mode == 4) {
            (void)cam.Get_information_OS(&info);
            std::uint8_t control = 0;
            // The register is written back only when it was read, so no made-up value reaches it.
            if (cam.ReadASICRegister(0x20EB, &control) == S_OK) {
                (void)cam.WriteASICRegister(0x20EB, static_cast<std::uint8_t>(control | 0x80));
            }
            // Two zero bytes over the boot signature: the chip starts from its ROM.
            constexpr std::uint8_t kSpoil[2] = {0, 0};
            (void)cam.hand->WriteFlashSmall(0, 2, kSpoil);
            result = platform::Sleep(kBeforeSoftResetMs);
            if (result == S_OK) {
                (void)ops->SoftReset(*cam.hand);
                (void)cam.Release();
                result = platform::Sleep(kRestartSettleMs);
            }
            // Each attempt binds by hub and port, then by VID and PID, then by chip letter,
            // releasing after each failure. An E_CANCELLED from the settle sleep ends the loop
            // before any attempt.
            for (unsigned attempt = 1; result != E_CANCELLED && attempt <= kReopenAttempts; ++attempt) {
                std::uint32_t count = 0;
                (void)m_cam_finder{}.Howmany_Quorran_Camera(&count);
                result = cam.QuorranCam_Init_Hub_Port(info.HubName, info.Port);
                if (result != S_OK) {
                    (void)cam.Release();
                    result = cam.QuorranCam_Init_ID(info.VID, info.PID);
                }
                if (result != S_OK) {
                    (void)cam.Release();
                    result = cam.QuorranCam_Init_IC(letter, 0);
                }
                if (result == S_OK) break;
                if (platform::CancellationRequested()) {
                    result = E_CANCELLED;
                    break;
                }
                if (attempt < kReopenAttempts) {
                    const HRESULT paused = platform::Sleep(kReopenPauseMs);
                    // A cancelled pause ends the loop through its condition; any other pause
                    // failure is overwritten by the next attempt.
                    if (paused != S_OK) result = paused;
                }
            }
        }
    }

    // A cancelled or unreachable camera is looked up with chip type 0, so the branch below runs
    // only if FamilyFor(0) names CoreReset.
    const bool reachable = ops != nullptr && cam.hand && cam.hand->session.pExt != nullptr && result != E_CANCELLED;
    const char chipType = reachable ? cam.hand->session.pExt->ChipType : 0;
    if (chip::FamilyFor(chipType).romEntry == chip::RomEntry::CoreReset) {
        // Read before the reset because the reopen needs the hub and port the camera had.
        const HRESULT infoResult = cam.Get_information_OS(&info);
        if (infoResult != S_OK) {
            KLOG_HR_FAILURE(infoResult);
            result = infoResult;
        } else {
            const HRESULT reset = OperationsFor(chipType).ResetToROMBeforeDL(*cam.hand);
            // E_DEVICE_NOT_FUNCTIONING also counts as a restart, so the camera is bound again in
            // both cases.
            if (reset == S_OK || reset == E_DEVICE_NOT_FUNCTIONING) {
                // The chip restarted (a dead answer is the restart cutting the request short).
                result = ReopenCamera(cam, info, kRestartSettleMs);
            } else {
                KLOG_HR_FAILURE(reset);
                result = reset;
            }
        }
    }
    KLOG_OUT("camera::ResetToROMBeforeDL");
    return result;
}

}  // namespace download
