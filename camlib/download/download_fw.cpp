// Download_FW: argument and write-protect checks, the working copy of
// the image, the preparation of the camera's chip family, and the hand-over
// to the chip core.
#include <cstring>
#include <memory>

#include "camlib/cores/core_types.h"
#include "camlib/diag/log.h"
#include "camlib/diag/reason.h"
#include "camlib/download/camera_download.h"
#include "camlib/download/dispatch.h"
#include "camlib/flash/flash_identification.h"
#include "camlib/image/envelope.h"
#include "camlib/xu/ext_unit.h"
#include "camlib/download/family.h"
#include "camlib/download/missing_downloads.h"
#include "camlib/session/camera.h"
#include "camlib/session/recognize.h"
#include "platform/platform.h"

namespace {

void SetRefused(std::uint8_t* statusByte, std::uint8_t* progressByte) {
    if (statusByte != nullptr) *statusByte = cores::kStatusRefused;
    xu::StoreProgress(progressByte, 100);
}

HRESULT CheckBeforeWriting(camera::kData& data, const download::WorkingImage& work, std::uint8_t flashType,
                           std::uint8_t* statusByte, std::uint8_t* progressByte) {
    const char chipType = data.session.pExt != nullptr ? data.session.pExt->ChipType : 0;
    if (const download::MissingDownload* missing = download::FindMissingDownload(chipType, work.start, work.size)) {
        KLOG_ERR("camera::Download_FW: %s, nothing written\r\n", download::DescribeMissingDownload(*missing).c_str());
        SetRefused(statusByte, progressByte);
        return E_NOTIMPL;
    }
    if (work.size == 0) {
        KLOG_ERR("camera::Download_FW: the image holds no firmware bytes, nothing written\r\n");
        SetRefused(statusByte, progressByte);
        return diag::NoteReason(diag::Reason::ImageEmpty, E_INVALIDARG);
    }
    // An image beyond the end of the flash would be erased and written up to
    // the end and fail only at the read-back, leaving the camera in its ROM.
    // An unknown part's size is not known; its download goes on as before.
    std::uint32_t flashSize = 0;
    const HRESULT sized = flashType != 0 && data.session.pExt != nullptr
                              ? GetFlashSizeAndName(data, static_cast<FlashType>(flashType), &flashSize, nullptr)
                              : S_FALSE;
    // A custom part's commands come from its description; the core's command
    // load fails without one, but only after the preparation may have spoilt
    // the first sector to start the chip from its ROM.
    if (flashType == kFlashTypeCustom && sized != S_OK) {
        KLOG_ERR("camera::Download_FW: no description of the custom flash part, nothing written\r\n");
        SetRefused(statusByte, progressByte);
        return diag::NoteReason(diag::Reason::NoFlashDescription, sized);
    }
    if (sized == S_OK && flashSize != 0 && work.size > flashSize) {
        KLOG_ERR("camera::Download_FW: the image (%u bytes) is larger than the flash (%u bytes), nothing written\r\n",
                 work.size, flashSize);
        SetRefused(statusByte, progressByte);
        return diag::NoteReason(diag::Reason::ImageLargerThanFlash, download::kImageLargerThanFlash);
    }
    return S_OK;
}

}  // namespace

HRESULT download::Download_FW(camera& cam, const std::uint8_t* image, std::int32_t imageSize,
                             std::uint8_t flashType, void* passThrough1, void* passThrough2,
                             std::uint8_t* statusByte, std::uint8_t* progressByte, std::int32_t resetAfter,
                             std::int32_t eraseWholeFlash, void (*progressCallback)(int), void* trailing) {
    KLOG_IN("camera::Download_FW");
    if (image == nullptr) return KLOG_MISSING_PARAMETER();
    if (!cam.hand) {
        KLOG_ERR("hand is NULL\r\n");
        return E_POINTER;
    }
    // The size comes from the caller; the working copy adds a chunk of margin
    // to it, so a negative or absurd size must not reach the allocation.
    if (imageSize < 0 || static_cast<std::uint32_t>(imageSize) > download::kMaxImageSize) {
        KLOG_ERR("Image size %d out of range (0..%u)\r\n", static_cast<int>(imageSize), download::kMaxImageSize);
        return E_INVALIDARG;
    }
    HRESULT result = S_OK;
    KLOG_TRACE("IN Download_FW()\r\n");

    if (const download::CoreOperations* ops = download::GuardedOperations(*cam.hand)) {
        // 1: the input says the flash is protected. Anything else but 0 is
        // the check's own failure: refused too, with its code, since the
        // flash may be protected, but not called protected.
        if (const HRESULT wp = ops->CheckWriteProtected(*cam.hand); wp == 1) {
            KLOG_ERR("Device is protected\r\n");
            KLOG_OUT("camera::Download_FW");
            return diag::NoteReason(diag::Reason::WriteProtected, E_FAIL);
        } else if (wp != 0) {
            KLOG_ERR("the write-protect check failed: 0x%08X\r\n", static_cast<unsigned>(wp));
            KLOG_OUT("camera::Download_FW");
            return wp;
        }
    }

    download::WorkingImage work;
    const auto size = static_cast<std::uint32_t>(imageSize);
    work.buffer = std::make_unique<std::uint8_t[]>(std::size_t{size} + cores::kMaxChunkSize);
    const HRESULT decrypted = image::FWDecryption(image, size, &work.buffer);
    if (decrypted == E_NOTIMPL) {
        work.start = work.buffer.get();
        work.size = size;
    } else if (decrypted == S_OK && size >= download::kEnvelopeSize) {
        work.start = work.buffer.get() + download::kEnvelopeSize;
        work.size = size - download::kEnvelopeSize;
    } else {
        result = decrypted == S_OK ? E_UNEXPECTED : decrypted;
    }

    // Refusals that need no write: each leaves the flash as it is, and the
    // status and progress of a refusal so that the watchdog stops at once.
    if (result == S_OK) result = CheckBeforeWriting(*cam.hand, work, flashType, statusByte, progressByte);

    download::Route route = download::Route::Exit;
    // The chip the camera was bound as chose the route; a preparation that
    // restarts the camera binds it again and recognises it afresh.
    const char boundAs = cam.hand && cam.hand->session.pExt ? cam.hand->session.pExt->ChipType : 0;
    if (result == S_OK) {
        download::DownloadContext context{cam,        work,         image,      flashType,
                                          statusByte, progressByte, resetAfter, progressCallback};
        if (!cam.hand || cam.hand->session.pExt == nullptr) {
            result = E_POINTER;
        } else {
            switch (chip::FamilyFor(cam.hand->session.pExt->ChipType).preparation) {
                case chip::Preparation::Mode062: route = download::PrepareMode062(context, &result); break;
                case chip::Preparation::Family056: route = download::Prepare056(context, &result); break;
                case chip::Preparation::RomEntry:
                    result = ResetToROMBeforeDL(cam);
                    if (result != S_OK) {
                        KLOG_HR_FAILURE(result);
                        return result;
                    }
                    route = download::Route::HandOver;
                    break;
                case chip::Preparation::BootLoader: route = download::PrepareBootLoader(context, &result); break;
                case chip::Preparation::Family058: route = download::Prepare058(context, &result); break;
                case chip::Preparation::None: route = download::Route::HandOver; break;
            }
        }
    }

    if (route == download::Route::HandOver) {
        KLOG_BMK("===== INVOKE FUNCTION : Download_FW =====\n");
        const download::CoreOperations* ops = cam.hand ? download::GuardedOperations(*cam.hand) : nullptr;
        if (ops == nullptr) {
            result = E_POINTER;
        } else if (ops != &download::OperationsFor(boundAs)) {
            // Recognised as another family after the restart (an
            // identification that stalled every attempt reads generic): that
            // family's core would write its layout over this camera's flash.
            KLOG_ERR("The camera bound as '%c' came back as '%c': nothing is written; search again.\r\n", boundAs,
                     cam.hand->session.pExt->ChipType);
            result = chip::kIdentityUncertain;
        } else {
            result = ops->Download_FW(*cam.hand, cores::DownloadArgs{work.start, work.size, flashType, passThrough1,
                                                                     passThrough2, statusByte, progressByte,
                                                                     resetAfter, eraseWholeFlash, progressCallback,
                                                                     trailing});
        }
        KLOG_BMK("=========================================\n");
    }

    work.buffer.reset();
    KLOG_OUT("camera::Download_FW");
    KLOG_TRACE("OUT Download_FW()\r\n");
    return result;
}
