/*
 * Core_039::Download_FW writes a firmware image to the camera through the extension unit. It
 * enables ISP and asks for the block length, then sends the image block by block with a pause
 * after each block. It reads the device checksum, compares it with one computed on the host, and
 * finally sends the finish request and clears ISP. Every step records only the first failure, and
 * one resend anywhere fails the download even when the checksums agree. The other methods hand
 * their work to shared cores helpers.
 */
#include "camlib/cores/core_039.h"

#include <array>
#include <span>

#include "camlib/cores/bounded_requests.h"
#include "camlib/cores/common_download.h"
#include "camlib/cores/core_ops.h"
#include "camlib/cores/dfu_service.h"
#include "camlib/diag/log.h"
#include "camlib/flash/command_table.h"
#include "camlib/xu/ext_unit.h"
#include "camlib/xu/pause.h"
#include "platform/platform.h"

namespace {

// Both pauses go through xu::Pause, and a failed pause becomes the download's result.
constexpr std::uint32_t kBlockPauseMs = 10;
constexpr std::uint32_t kChecksumPauseMs = 1000;
constexpr HRESULT kFailed = 1;
// Returned before any ISP request when SetFlashType refuses the flash type.
constexpr HRESULT kFlashCommandUpdateFailed = 160;

// Log texts that SendWithResend uses for the ISP enable request; the three tables below serve the
// size, block and checksum requests.
constexpr cores::ResendTexts kEnableTexts{
    {"put_Property XU_DFU_ENABLE_CONTROL = 1 fail.", "Resend Command XU_DFU_ENABLE_CONTROL."},
    "put_Property XU_ISP_ENABLE = 1 fail again, goto reset chip",
    "put_Property XU_ISP_ENABLE = 1 has been recovered."};
constexpr cores::ResendTexts kSizeTexts{
    {"get_PropertySize XU_DFU_ACCESS_CONTROL fail.", "Resend Command XU_DFU_ACCESS_CONTROL."},
    "get_PropertySize XU_DFU_ACCESS_CONTROL fail.", "get_PropertySize XU_DFU_ACCESS_CONTROL has been recovered."};
constexpr cores::ResendTexts kBlockTexts{{"put_Property XU_DFU_ACCESS_CONTROL fail.", "Resend Command.\n"},
                                         "put_Property XU_DFU_ACCESS_CONTROL fail.",
                                         "put_Property XU_DFU_ACCESS_CONTROL has been recovered."};
constexpr cores::ResendTexts kChecksumTexts{{"get_Property XU_DFU_CHECKSUM fail.\n", "Resend Command fail.\n"},
                                            "get_Property XU_DFU_CHECKSUM fail.\n",
                                            "get_Property XU_DFU_CHECKSUM has been recovered.\n"};

}  // namespace

HRESULT Core_039::Download_FW(std::uint8_t* image, std::uint32_t imageSize, std::uint32_t flashType, void* passThrough1,
                               void* passThrough2, std::uint8_t* statusByte, std::uint8_t* progressByte, int resetAfter,
                               int eraseWholeFlash, ProgressCallback progressCallback, void* trailing) {
    (void)passThrough1, (void)passThrough2, (void)eraseWholeFlash, (void)trailing;
    KLOG_IN("Core_039::Download_FW");
    if (session.pExt == nullptr) return KLOG_MISSING_EXT();
    if (image == nullptr) return KLOG_MISSING_PARAMETER();
    ExtUnitDevice& ext = *session.pExt;
    const cores::DownloadArgs args{image,        imageSize, flashType,        nullptr, nullptr, statusByte,
                                   progressByte, resetAfter, eraseWholeFlash, progressCallback, nullptr};
    const std::span<std::uint8_t> bytes(image, imageSize);
    // Only the low byte of flashType selects the flash type.
    const auto type = static_cast<FlashType>(flashType & 0xFF);

    (void)StampFlashClass(*this, bytes, type);
    cores::SetStatus(args, cores::kStatusStarted);
    cores::SetProgress(args, 5);
    // The value compared with the device checksum later is whatever BuildBlock leaves here,
    // because each block build receives it by address.
    std::uint8_t expected = cores::dfu::Checksum(bytes);

    KLOG_DBG("Update flash command");
    if (SetFlashType(*this, type) != S_OK) {
        // Nothing of the service was touched. The status and progress of a
        // refusal let the progress watchdog stop at once instead of waiting
        // for a stall.
        cores::SetStatus(args, cores::kStatusRefused);
        cores::SetProgress(args, 100);
        return kFlashCommandUpdateFailed;
    }

    int resends = 0;
    HRESULT failure = S_OK;  // first failure: kFailed, or a code the caller must see as it is
    bool logEnd = true;
    // Keeps the first code only, so a later failure never hides the one that stopped the download.
    const auto fail = [&](HRESULT code) {
        if (failure == S_OK) failure = code;
    };
    // A request the camera never answered because it went away (or the
    // download was stopped) keeps its code, so the caller can tell a cut
    // from a refusal.
    const auto failedRequest = [&](HRESULT hr) { fail(cores::EndsAtOnce(hr) ? hr : kFailed); };
    // Returns false after recording the pause's code; the caller then leaves the step.
    const auto pause = [&](xu::ProtocolPause which, std::uint32_t ms) {
        const HRESULT paused = xu::Pause(which, ms);
        if (paused != S_OK) fail(paused);
        return paused == S_OK;
    };

    // Each step breaks out of this single pass, so reset, final status and progress run on every
    // exit.
    do {
        KLOG_DBG("ISP Enable\n");
        const std::uint8_t one = 1;
        // The resends counter is shared by every SendWithResend call and counts resends over the
        // whole download.
        if (const HRESULT hr = cores::SendWithResend(kEnableTexts, &resends,
                                                     [&] { return ext.Set(xu::SEL_ISP_ENABLE, 1, &one); });
            hr != S_OK) {
            failedRequest(hr);
            logEnd = false;
            break;
        }

        KLOG_DBG("get property size");
        std::uint32_t length = 0;
        (void)ext.GetSize(xu::SEL_DFU_ACCESS, &length);
        if (const HRESULT hr = cores::SendWithResend(kSizeTexts, &resends,
                                                     [&] { return ext.GetSize(xu::SEL_DFU_ACCESS, &length); });
            hr != S_OK) {
            failedRequest(hr);
            logEnd = false;
            break;
        }
        // The length must pass this check before it sizes the span over the fixed kMaxBlockLength
        // buffer.
        if (const HRESULT checked = cores::dfu::CheckBlockLength(length); checked != S_OK) {
            fail(checked);
            logEnd = false;
            break;
        }

        std::array<std::uint8_t, cores::dfu::kMaxBlockLength> buffer{};
        const std::span<std::uint8_t> block(buffer.data(), length);
        std::uint32_t blocks = 0;
        bool sent = true;
        HRESULT sendResult = S_OK;
        // p is 64-bit so that p += length cannot wrap near the 32-bit limit. With imageSize 1000
        // and length 256, the blocks start at 0, 256, 512 and 768, and progress reads 5, 28, 51
        // and 74.
        for (std::uint64_t p = 0; p < imageSize; p += length) {
            const auto position = static_cast<std::uint32_t>(p);
            cores::SetStatus(args, cores::kStatusWriting);
            cores::SetProgress(args, static_cast<std::uint32_t>(5 + p * 90 / imageSize));
            cores::dfu::BuildBlock(bytes, position, block, &expected);
            if (blocks++ % 10 == 0) KLOG_DBG("in transfer data.");
            sendResult = cores::SendWithResend(kBlockTexts, &resends,
                                               [&] { return ext.Set(xu::SEL_DFU_ACCESS, length, block.data()); });
            if (sendResult != S_OK) {
                sent = false;
                break;
            }
            // After a failed pause, sendResult is still S_OK, but the pause has already recorded
            // its code, so failedRequest below leaves that first code in place.
            if (!pause(xu::ProtocolPause::ServiceBlock, kBlockPauseMs)) {
                sent = false;
                break;
            }
        }
        if (!sent) {
            failedRequest(sendResult);
            logEnd = false;
            break;
        }

        cores::SetStatus(args, cores::dfu::kStatusChecking);
        cores::SetProgress(args, 95);
        KLOG_DBG("Get FW checksum");
        std::uint8_t device = 0;
        // ReadChecksum shares the resend counter, so a resent checksum read also fails the
        // checksum test below.
        if (const HRESULT hr = cores::dfu::ReadChecksum(ext, &device, kChecksumTexts, &resends); hr != S_OK) {
            failedRequest(hr);
            logEnd = false;
            break;
        }
        // The pause has recorded its own code on failure, so nothing more is recorded here.
        if (!pause(xu::ProtocolPause::ServiceChecksum, kChecksumPauseMs)) {
            logEnd = false;
            break;
        }
        KLOG_DBG("retry counter %d", resends);

        // A resend means a block may have reached the device twice or a
        // request may have half happened: the checksum alone cannot vouch
        // for the flash then, so the download is not finished.
        if (device != expected || resends != 0) {
            KLOG_DBG("FW get checksum (%x) != Code checksum(%x) \n", device, expected);
            fail(kFailed);
            break;
        }
        KLOG_DBG("FW checksum = 0x%02X \nAP checksum = 0x%02X\n**Checksum Match!**", device, expected);
        // The finish request goes out once, without resends, and only after a checksum match with
        // no resend. These last two steps keep logEnd set, so "end" is still logged when they
        // fail.
        if (const HRESULT hr = ext.Set(xu::SEL_DL_FINISH, 1, &one); hr != S_OK) {
            failedRequest(hr);
            KLOG_DBG("DL_FINISH_PROCESS fail.");
            break;
        }
        const std::uint8_t zero = 0;
        if (const HRESULT hr = ext.Set(xu::SEL_ISP_ENABLE, 1, &zero); hr != S_OK) {
            failedRequest(hr);
            KLOG_DBG("XU_ISP_ENABLE fail.");
            break;
        }
    } while (false);
    if (logEnd) KLOG_DBG("end");

    // Nothing more is sent to a camera that went away or to a stopped download.
    if (resetAfter != 0 && !cores::EndsAtOnce(failure)) (void)ChipReset();
    // The end status and 100 progress are set on every path that got past the flash type step.
    cores::SetStatus(args, cores::kStatusEnded);
    cores::SetProgress(args, 100);
    if (failure == S_OK && resends != 0) failure = kFailed;
    KLOG_OUT("Core_039::Download_FW");
    return failure;
}

HRESULT Core_039::Flash_Unlock(std::uint32_t flashType) {
    (void)flashType;
    return cores::FlashUnlockStub();
}

// The lambda casts the base core back to Core_039 so the shared helper reads the flash identity
// through this class's ReadSF_Method.
HRESULT Core_039::Get_FlashType(std::uint8_t* flashType) {
    return cores::GetFlashTypeWith(
        *this, flashType,
        [](MyCoreExtBase& core, FlashId* id, std::uint8_t command) {
            return static_cast<Core_039&>(core).ReadSF_Method(id, command);
        },
        "Core_039::Get_FlashType", false);
}

HRESULT Core_039::ReadSF_Method(FlashId* id, std::uint8_t command) {
    // The command byte passes straight to the shared command-form reader.
    return cores::ReadSfCommandForm(*this, id, command);
}

HRESULT Core_039::ResetToROMBeforeDL() {
    // The helper's not-implemented result is returned as it is.
    return cores::NotImplementedResetToRom("Core_039::ResetToROMBeforeDL");
}
