// Core_032F::BootLoaderDownload: the image through the download service of
// the boot-loader firmware or the boot ROM of the 032F chips.
#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "camlib/cores/bounded_requests.h"
#include "camlib/cores/common_download.h"
#include "camlib/cores/core_032f.h"
#include "camlib/cores/dfu_service.h"
#include "camlib/diag/log.h"
#include "camlib/xu/ext_unit.h"
#include "camlib/xu/pause.h"
#include "camlib/xu/progress_byte.h"
#include "platform/platform.h"

namespace {

constexpr std::uint32_t kEnablePauseMs = 300;
constexpr std::uint32_t kErasePauseMs = 200;
constexpr std::uint32_t kBlockResendPauseMs = 5000;
constexpr std::uint32_t kFailedResendPauseMs = 1000;
constexpr std::uint32_t kServiceEndPauseMs = 500;
constexpr HRESULT kFailed = 1;
constexpr int kAttempts = 2;

constexpr std::uint16_t kRegBootLoaderState = 0x004F;
constexpr std::uint16_t kRegStartHigh = 0x000C;
constexpr std::uint16_t kRegStartLow = 0x000D;
constexpr std::uint16_t kRegLongDownload = 0x2C0F;
constexpr std::uint8_t kStartAfterBootLoader = 0x20;
constexpr std::uint32_t kBootLoaderSize = 0x2000;
constexpr std::uint8_t kRomFlag = 0x61;

// The tag at 0x2000 tells the boot-loader firmware that the code behind it
// is complete: it is the firmware's start mark. A full download sends it as
// FB F5 FE, bytes that hold every bit of "KUN", and programs it to "KUN" on
// its own only after the checksum matched; a cut before then leaves no tag,
// and the camera stays in its update mode (or its ROM).
constexpr std::uint8_t kTag[3] = {'K', 'U', 'N'};
constexpr std::uint8_t kTagPlaceholder[3] = {0xFB, 0xF5, 0xFE};
// Zero bytes programmed over a tag that could not be confirmed spoil it.
constexpr std::uint8_t kTagSpoiled[3] = {0x00, 0x00, 0x00};

// JEDEC chip erase (0x555/AA, 0x2AA/55, 0x555/80, 0x555/AA, 0x2AA/55,
// 0x555/10) and the byte-program prefix, as (address high, low, data).
constexpr std::uint8_t kChipErase[27] = {0x05, 0x55, 0xAA, 0x02, 0xAA, 0x55, 0x05, 0x55, 0x80,
                                         0x05, 0x55, 0xAA, 0x02, 0xAA, 0x55, 0x05, 0x55, 0x10,
                                         0x05, 0x55, 0xAA, 0x02, 0xAA, 0x55, 0x05, 0x55, 0xA0};

constexpr cores::ResendTexts kEnableTexts{
    {"put_Property XU_DFU_ENABLE_CONTROL = 1 fail.\n", "Resend Command XU_DFU_ENABLE_CONTROL.\n"},
    "put_Property XU_DFU_ENABLE_CONTROL = 1 fail.\n", "put_Property XU_DFU_ENABLE_CONTROL = 1 has been recovered.\n"};
constexpr cores::ResendTexts kEraseTexts{
    {"Chip erase command fail, retry\r\n"}, "Chip erase command retry fail, stop\r\n", nullptr, true};
constexpr cores::ResendTexts kSizeTexts{
    {"get_PropertySize XU_DFU_ACCESS_CONTROL fail.\n", "Resend Command XU_DFU_ACCESS_CONTROL.\n"},
    "get_PropertySize XU_DFU_ACCESS_CONTROL fail.\n",
    "get_PropertySize XU_DFU_ACCESS_CONTROL has been recovered.\n"};
constexpr cores::ResendTexts kChecksumTexts{
    {"CHECKSUM fail", "get_Property XU_DFU_CHECKSUM fail.\n", "Resend Command fail.\n"},
    "get_Property XU_DFU_CHECKSUM fail.\n", "get_Property XU_DFU_CHECKSUM has been recovered.\n"};
constexpr cores::ResendTexts kDisableTexts{
    {"put_Property XU_DFU_ENABLE_CONTROL = 0 fail.\n", "Resend Command.\n"},
    "put_Property XU_DFU_ENABLE_CONTROL = 0 fail.\n", "put_Property XU_DFU_ENABLE_CONTROL = 0 has been recovered.\n"};

bool IsBootLoaderSource(std::uint8_t source) { return source == 'Q' || source == 'R'; }

// Sends `tag` to flash 0x2000 on its own: the download position moved there,
// then blocks of 0xFF with the tag's bytes in front (0xFF leaves the firmware
// behind the tag as it is). Each request depends on the one before: a block
// sent to a position that was not set would land elsewhere.
HRESULT SendTag(Core_032F& core, ExtUnitDevice& ext, std::vector<std::uint8_t>& block, const std::uint8_t* tag) {
    HRESULT hr = core.WriteASICRegisters({{kRegStartHigh, 0x20}, {kRegStartLow, 0x00}});
    const std::span<const std::uint8_t> bytes(tag, sizeof kTag);
    for (std::uint32_t p = 0; hr == S_OK && p < bytes.size(); p += static_cast<std::uint32_t>(block.size())) {
        std::uint8_t ignored = 0;
        cores::dfu::BuildBlock(bytes, p, block, &ignored);
        hr = ext.Set(xu::SEL_DFU_ACCESS, static_cast<std::uint32_t>(block.size()), block.data());
    }
    return hr;
}

// After a tag that was not confirmed: zeros programmed over it leave no tag,
// so that the boot loader does not start a firmware that was reported as
// failed. A gone device or a cancelled download takes no more requests.
HRESULT SpoilTag(Core_032F& core, ExtUnitDevice& ext, std::vector<std::uint8_t>& block, HRESULT failure) {
    if (cores::EndsAtOnce(failure) || platform::CancellationRequested()) return failure;
    if (SendTag(core, ext, block, kTagSpoiled) == S_OK) KLOG_ERR("Tag spoiled: no firmware start mark left\r\n");
    else KLOG_ERR("Tag not spoiled: the firmware start mark may be damaged\r\n");
    return failure;
}

// The firmware's start mark, the last thing written: the tag on its own,
// then read back.
HRESULT ProgramTag(Core_032F& core, ExtUnitDevice& ext, std::vector<std::uint8_t>& block) {
    KLOG_DBG("Write tag @ 0x%X\n", kBootLoaderSize);
    HRESULT hr = SendTag(core, ext, block, kTag);
    if (hr != S_OK) {
        KLOG_ERR("Write tag fail\r\n");
        KLOG_HR_FAILURE(hr);
        return SpoilTag(core, ext, block, hr);
    }
    std::uint8_t read[sizeof kTag] = {};
    hr = core.ReadFlash64(kBootLoaderSize, sizeof read, read);
    if (hr != S_OK) {
        KLOG_ERR("Read back tag fail\r\n");
        KLOG_HR_FAILURE(hr);
        return SpoilTag(core, ext, block, hr);
    }
    if (std::memcmp(read, kTag, sizeof kTag) != 0) {
        KLOG_ERR("Tag check fail: %02X %02X %02X\r\n", read[0], read[1], read[2]);
        return SpoilTag(core, ext, block, kFailed);
    }
    KLOG_DBG("Tag ok\n");
    return S_OK;
}

}  // namespace

HRESULT Core_032F::BootLoaderDownload(const std::uint8_t* image, std::uint32_t imageSize, FlashType /*flashType*/,
                                      void* /*arg4*/, void* /*arg5*/, std::uint8_t* statusByte,
                                      std::uint8_t* progressByte, std::uint8_t bldSourceType,
                                      std::uint8_t bldTargetType, std::uint8_t bldRomFlag, int tagLast,
                                      int resetAfter, ProgressCallback progressCallback) {
    if (session.pExt == nullptr) return KLOG_MISSING_EXT();
    if (image == nullptr) return KLOG_MISSING_PARAMETER();
    ExtUnitDevice& ext = *session.pExt;
    const cores::DownloadArgs args{nullptr, imageSize, 0, nullptr, nullptr, statusByte, progressByte, 0, 0,
                                   progressCallback, nullptr};

    KLOG_DBG("sou=%d, tar=%d", bldSourceType, bldTargetType);
    cores::SetStatus(args, cores::kStatusStarted);
    cores::SetProgress(args, 5);

    // The caller's image stays as it is; the tag is swapped in this copy.
    // From the ROM the tag is always programmed last; from the boot-loader
    // firmware too when the image carries it, so that no cut leaves a tag in
    // front of a partly written firmware.
    std::vector<std::uint8_t> bytes(image, image + imageSize);
    const bool hasTag = imageSize >= kBootLoaderSize + sizeof kTag;
    const bool romTag = bldSourceType == 'P' && bldRomFlag == kRomFlag;
    const bool imageTagged = hasTag && std::memcmp(image + kBootLoaderSize, kTag, sizeof kTag) == 0;
    const bool tagAfterMatch = tagLast == 1 && hasTag && (romTag || imageTagged);
    if (tagAfterMatch) std::memcpy(bytes.data() + kBootLoaderSize, kTagPlaceholder, sizeof kTagPlaceholder);

    int resends = 0;
    int attemptResends = 0;  // resends of the attempt that decides the result
    bool matched = false;
    HRESULT result = kFailed;
    std::vector<std::uint8_t> block;
    const std::uint8_t one = 1;

    // A resend in an attempt counts for the run and for the attempt.
    const auto sendWithResend = [&](const cores::ResendTexts& texts, auto send) {
        int resent = 0;
        const HRESULT hr = cores::SendWithResend(texts, &resent, send);
        resends += resent, attemptResends += resent;
        return hr;
    };
    // Returns false when the pause was cancelled; the run then ends.
    const auto pausedOk = [&](HRESULT paused) {
        if (paused != S_OK) result = paused;
        return paused == S_OK;
    };
    const auto pause = [&](std::uint32_t ms) { return pausedOk(platform::Sleep(ms)); };
    const auto mandated = [&](xu::ProtocolPause which, std::uint32_t ms) { return pausedOk(xu::Pause(which, ms)); };

    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        attemptResends = 0;
        result = kFailed;

        HRESULT hr = sendWithResend(kEnableTexts, [&] { return ext.Set(xu::SEL_ISP_ENABLE, 1, &one); });
        if (hr != S_OK) {
            result = hr;
            break;
        }

        if (!mandated(xu::ProtocolPause::ServiceEnable, kEnablePauseMs)) break;
        hr = sendWithResend(kEraseTexts,
                            [&] { return ext.Set(xu::SEL_CHIP_ERASE_BLOCK, sizeof kChipErase, kChipErase); });
        if (hr != S_OK) {
            result = hr;
            break;
        }

        if (!mandated(xu::ProtocolPause::ServiceChipErase, kErasePauseMs)) break;
        std::uint32_t length = 0;
        hr = sendWithResend(kSizeTexts, [&] { return ext.GetSize(xu::SEL_DFU_ACCESS, &length); });
        if (hr != S_OK) {
            result = hr;
            break;
        }
        if (hr = cores::dfu::CheckBlockLength(length); hr != S_OK) {
            result = hr;
            break;
        }
        block.assign(length, 0);

        // Every attempt starts from the image's own checksum: the padding of
        // an earlier attempt must not be folded in twice.
        std::uint8_t expected = cores::dfu::Checksum(bytes);
        std::uint32_t start = 0;
        if (IsBootLoaderSource(bldSourceType)) {
            KLOG_DBG("it is boot loader.\n");
            std::uint8_t state = 0;
            hr = ReadASICRegister(kRegBootLoaderState, &state);
            if (hr != S_OK) {
                result = hr;
                break;
            }
            if (bldSourceType == 'Q' && bldTargetType == 'R') {
                // A newer boot loader replaces the camera's: the download
                // starts at 0 and the boot-loader firmware must not spare it.
                hr = WriteASICRegister(kRegBootLoaderState, 0);
                if (hr != S_OK) {
                    result = hr;
                    break;
                }
                KLOG_DBG("OLD -> NEW = set 0 to 0x4F\n");
                state = 0;
            }
            if (state == kStartAfterBootLoader) {
                KLOG_DBG("0x2000 start\n");
                std::fill(block.begin(), block.end(), 0);
                hr = ext.Set(xu::SEL_DFU_ACCESS, length, block.data());
                if (hr == S_OK) hr = WriteASICRegisters({{kRegStartHigh, 0x20}, {kRegStartLow, 0x00}});
                if (hr != S_OK) {
                    result = hr;
                    break;
                }
                start = kBootLoaderSize;
                expected = cores::dfu::Checksum(
                    std::span<const std::uint8_t>(bytes).subspan(std::min<std::size_t>(start, bytes.size())));
            } else {
                KLOG_DBG("normal start\n");
            }
        }

        KLOG_DBG("download\n");
        KLOG_DBG("main download loop\n");
        bool sent = true;
        for (std::uint64_t p = start; p < imageSize; p += length) {
            cores::SetStatus(args, cores::kStatusWriting);
            cores::SetProgress(args, static_cast<std::uint32_t>(5 + p * 90 / imageSize));
            cores::dfu::BuildBlock(bytes, static_cast<std::uint32_t>(p), block, &expected);
            const std::uint64_t after = p + length;
            hr = ext.Set(xu::SEL_DFU_ACCESS, length, block.data());
            // The first blocks meet a device that may still be settling after
            // the erase: they get seven resends, later blocks one.
            const int allowed = after <= 64 ? 7 : 1;
            for (int retry = 0; hr != S_OK && retry < allowed; ++retry) {
                KLOG_DBG("(%d)put_Property XU_DFU_ACCESS_CONTROL fail,hr=0x%x\n", static_cast<int>(after),
                         static_cast<unsigned>(hr));
                KLOG_DBG("Resend Command.\n");
                ++resends, ++attemptResends;
                if (!pause(kBlockResendPauseMs)) break;
                KLOG_DBG("ISP_FW_DOWNLOAD fail retry=%d\n", retry);
                hr = ext.Set(xu::SEL_DFU_ACCESS, length, block.data());
                if (hr != S_OK && !pause(kFailedResendPauseMs)) break;
            }
            if (hr != S_OK) {
                KLOG_ERR("ISP_FW_DOWNLOAD fail and retry fail\n");
                sent = false;
                break;
            }
            cores::SetStatus(args, cores::kStatusWriting);
            xu::StoreProgress(progressByte,
                              static_cast<std::uint8_t>(std::min<std::uint64_t>(after, imageSize) * 80 / imageSize));
        }
        if (!sent) {
            // The service stays enabled: the camera keeps its update mode and
            // the next download starts it again.
            return result == kFailed || result == S_OK ? kFailed : result;
        }

        KLOG_DBG("download finish");
        cores::SetStatus(args, cores::dfu::kStatusChecking);
        cores::SetProgress(args, 95);
        std::uint8_t device = 0;
        // A checksum read again changes nothing on the device: it is no resend.
        int checksumReads = 0;
        if (cores::dfu::ReadChecksum(ext, &device, kChecksumTexts, &checksumReads) != S_OK) return kFailed;
        // The service checks its flash against the checksum it answered
        // before it takes the tag block or is left.
        if (!mandated(xu::ProtocolPause::ServiceChecksum, kServiceEndPauseMs)) break;
        cores::SetStatus(args, cores::dfu::kStatusChecking);
        xu::StoreProgress(progressByte, 95);

        if (device == expected) {
            matched = true;
            result = S_OK;
            if (tagAfterMatch) result = ProgramTag(*this, ext, block);
            KLOG_DBG("checksum correct = %02X \n", expected);
            break;
        }
        KLOG_DBG("XU_DFU_CHECKSUM incorrect\n");
        KLOG_DBG("FW get checksum (%x) != Code checksum(%x) \n", device, expected);
        ++resends;
        if (resends > 1) break;
    }

    // End of the service.
    if (imageSize > kBootLoaderSize && bldSourceType != 'P') (void)WriteASICRegister(kRegLongDownload, 0);
    (void)xu::Pause(xu::ProtocolPause::ServiceEnding, kServiceEndPauseMs);
    if (resetAfter != 0) {
        const std::uint8_t zero = 0;
        KLOG_DBG("---XU_DFU_ENABLE--- 0");
        KLOG_DBG("Reset Chip");
        if (cores::SendWithResend(kDisableTexts, &resends, [&] { return ext.Set(xu::SEL_ISP_ENABLE, 1, &zero); }) !=
            S_OK) {
            if (statusByte != nullptr) *statusByte = cores::kStatusEnded;
            xu::StoreProgress(progressByte, 100);
            return kFailed;
        }
    }
    cores::SetStatus(args, cores::kStatusEnded);
    cores::SetProgress(args, 100);
    (void)xu::Pause(xu::ProtocolPause::ServiceEnded, kServiceEndPauseMs);
    if (resends != 0) cores::SetStatus(args, cores::kStatusRefused);

    // The first failure of the deciding attempt is the result: a restart of
    // the service that succeeds does not hide that the checksum never
    // matched, and a resent block (which the device may have taken twice)
    // makes even a matching checksum untrustworthy.
    if (result == S_OK && (!matched || attemptResends != 0)) result = kFailed;
    return result;
}
