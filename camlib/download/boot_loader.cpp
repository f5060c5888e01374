// The preparation of the boot-loader family ('l'): whether the camera's boot
// loader is replaced first, the switch into the update mode, and the
// two-stage download through Core_032F::BootLoaderDownload. Each step runs
// the 032F core's code, made for the step on whatever camera is being
// recovered, whichever chip type the camera came back with.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "camlib/cores/core_032f.h"
#include "camlib/cores/core_types.h"
#include "camlib/download/camera_download.h"
#include "camlib/xu/progress_byte.h"
#include "camlib/diag/log.h"
#include "camlib/diag/reason.h"
#include "camlib/download/family.h"
#include "camlib/download/reopen.h"
#include "camlib/image/boot_loader_block.h"
#include "camlib/image/byte_view.h"
#include "camlib/image/image_type.h"
#include "camlib/xu/ext_unit.h"
#include "platform/platform.h"

namespace download {

namespace {

constexpr std::uint32_t kReadBack = 0x3000;
constexpr std::uint32_t kUpdateModeSettleMs = 2000;
constexpr std::uint32_t kAfterBootLoaderMs = 1000;
constexpr std::uint32_t kBeforeFullDownloadMs = 100;
// ImageTail holds the bytes from 0x10000 on, at most 0x10000 of them.
constexpr std::uint32_t kTailSize = 0x10000;
constexpr std::uint32_t kMaxImageWithBootLoader = image::kImageTailOffset + kTailSize;
constexpr std::uint32_t kTailWriteStart = 0xE000;
constexpr std::uint32_t kTailWriteEnd = 0xF000;
// HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE).
constexpr HRESULT E_IMAGE_TOO_LARGE = static_cast<HRESULT>(0x800700DF);
// What the reopen answers for a camera it does not find at its hub and port;
// the front ends take it for a camera that went away.
constexpr HRESULT kCameraNotFoundAgain = 1627;

constexpr std::uint16_t kRegChipState = 0x20D0;
constexpr std::uint16_t kRegBootLoaderState = 0x004F;

constexpr std::uint8_t kNoBootLoader = 'P';
constexpr std::uint8_t kNotNewer = 'Q';
constexpr std::uint8_t kNewer = 'R';
constexpr std::uint8_t kRomFlagFirmware = 0x60;
constexpr std::uint8_t kRomFlagRom = 0x61;

struct Versions {
    std::uint16_t first = 0;
    std::uint16_t second = 0;
};

// The identity of the camera just reopened. The search answers S_OK and
// leaves the record as it was when the camera is no longer listed (it left
// the bus again after the reopen found it), so an empty record is no identity
// either: the ROM flag and the source type would be decided from nothing.
HRESULT ReadReopenedIdentity(camera& cam, Information_OS* identity) {
    Information_OS now{};
    HRESULT hr = cam.Get_information_OS(&now);
    if (hr == S_OK && now.VID == 0 && now.PID == 0) hr = kCameraNotFoundAgain;
    if (hr != S_OK) {
        KLOG_ERR("The reopened camera's identity could not be read, nothing more written\r\n");
        KLOG_HR_FAILURE(hr);
        return hr;
    }
    *identity = now;
    return S_OK;
}

Versions ReadVersions(image::ByteView view) {
    Versions v;
    if (auto w = view.U16BE(image::kBootLoaderVersion1Offset)) v.first = *w;
    if (auto w = view.U16BE(image::kBootLoaderVersion2Offset)) v.second = *w;
    return v;
}

bool IsBootRom(const Information_OS& info) {
    return info.VID == image::kBootLoaderVendorId && info.PID == 0x0B01 && info.REV == 0x0100;
}
bool IsBootLoaderFirmware(const Information_OS& info) {
    return info.VID == image::kBootLoaderVendorId && info.PID == image::kBootLoaderProductId &&
           info.REV >= image::kBootLoaderMinRelease;
}

// The comparison of the image's boot loader (image) with the camera's
// (device). `target` picks the column for the image, else for the camera.
std::uint8_t Compare(Versions imageWords, Versions deviceWords, bool target) {
    if (imageWords.first < deviceWords.first) {
        KLOG_DBG("Binary BLD < Device BLD");
        return kNotNewer;
    }
    if (deviceWords.second >= imageWords.second) {
        KLOG_DBG("Binary BLD <= Device BLD");
        return target ? kNotNewer : kNewer;
    }
    KLOG_DBG("Binary BLD > Device BLD");
    return target ? kNewer : kNotNewer;
}

void ResetFields(CamSession& session) {
    session.BldSourceType = kNoBootLoader;
    session.BldTargetType = kNoBootLoader;
    session.BldRomFlag = kRomFlagFirmware;
}

}  // namespace

Route PrepareBootLoader(DownloadContext& context, HRESULT* result) {
    camera& cam = context.cam;
    Information_OS info{};
    (void)cam.Get_information_OS(&info);
    ResetFields(cam.hand->session);

    // The camera's first 12 KB, read back through the dump controls. The
    // choice below (whether the boot loader is rewritten) is made from these
    // bytes, so a read that failed ends the download before anything is
    // written rather than deciding from an empty buffer.
    auto dump = std::make_unique<std::uint8_t[]>(std::size_t{kReadBack} + cores::kMaxChunkSize);
    HRESULT hr = cam.hand->BasicUploadMCM(dump.get(), nullptr, 0, kReadBack, nullptr);
    if (hr != S_OK) {
        KLOG_ERR("The camera's boot loader could not be read back, nothing written\r\n");
        KLOG_HR_FAILURE(hr);
        ReportRefused(context);
        // The driver would not send the read's length: this camera cannot be
        // updated through it at all, which is worth telling apart.
        if (hr == E_LENGTH_FIXED_BY_DRIVER) (void)diag::NoteReason(diag::Reason::LengthNotAllowed, hr);
        *result = hr;
        return Route::Exit;
    }
    const image::ByteView dumpView(dump.get(), kReadBack);
    Versions deviceWords;
    std::uint16_t flashRelease = 0;
    if (auto d = image::FindUsbDeviceDescriptor(dumpView, 0, image::kBootLoaderSize)) {
        flashRelease = d->release;
        if (d->vendorId != 0 || d->productId != 0 || d->release != 0) deviceWords = ReadVersions(dumpView);
    }

    // The image carries a boot loader when its first 8 KB hold the boot
    // loader's own descriptor, or when any descriptor head starts in the next
    // 8 KB (the ids of that one are not read).
    std::uint8_t* work = context.work.start;
    const std::uint32_t size = context.work.size;
    const image::ByteView imageView(work, size);
    const bool ownBootLoader = image::FindBootLoaderDescriptor(imageView, 0, image::kBootLoaderSize).has_value();
    if (!ownBootLoader && !image::HasUsbDeviceDescriptorHead(imageView, image::kBootLoaderSize, 0x4000)) {
        *result = S_OK;
        return Route::HandOver;
    }
    // The tail buffer (and the flash layout behind it) ends at 0x20000; a
    // longer image would lose its end. Refused before the camera is touched.
    if (size > kMaxImageWithBootLoader) {
        KLOG_ERR("Image of %u bytes with a boot loader is longer than 0x%X, nothing written\r\n", size,
                 kMaxImageWithBootLoader);
        ReportRefused(context);
        *result = E_IMAGE_TOO_LARGE;
        return Route::Exit;
    }
    // Indexed like the flash (offset x is image byte 0x10000 + x), with the
    // range-transfer margin; beyond the image it holds erased flash.
    std::vector<std::uint8_t> tail;
    if (ownBootLoader && size > image::kImageTailOffset) {
        tail.assign(kTailSize + cores::kMaxChunkSize, 0xFF);
        std::copy(work + image::kImageTailOffset, work + size, tail.begin());
    }

    std::uint8_t flashType = 0;
    (void)Get_FlashType(cam, &flashType);
    if (flashType == 74) flashType = 0;
    const bool oldBootLoaderRunning = info.VID == image::kBootLoaderVendorId &&
                                      info.PID == image::kBootLoaderProductId && info.REV < 0xBEF1;
    if (flashType != 0 && !tail.empty() && !oldBootLoaderRunning) {
        // Through the family's own range download: the camera data's one
        // enables programming mode with selector 9, which on this family's
        // running firmware is the switch into the update mode; the camera
        // would restart before the tail reached the flash.
        const HRESULT written = Core_032F_Custom(*cam.hand).BasicDownloadSF(
            tail.data(), static_cast<FlashType>(flashType), kTailWriteStart, kTailWriteEnd, nullptr, nullptr, nullptr);
        if (written != S_OK) {
            KLOG_DBG("update flash fail!\r\n");
            KLOG_HR_ERR(written);
        } else {
            KLOG_DBG("update flash ok\r\n");
        }
    }
    tail = {};

    // Update mode: the camera restarts into its boot-loader firmware, or into
    // its boot ROM when it has no boot loader that starts.
    // 0x20D0 is read as the update has always read it; no decision here
    // depends on it.
    std::uint8_t chipState = 0;
    (void)cam.ReadASICRegister(kRegChipState, &chipState);
    std::uint8_t bootLoaderState = 0;
    const bool stateRead = cam.ReadASICRegister(kRegBootLoaderState, &bootLoaderState) == S_OK;
    const std::uint8_t one = 1;
    hr = cam.hand->session.pExt->Set(xu::SEL_ISP_ENABLE, 1, &one);
    if (hr != S_OK) {
        // Without the request the camera stays as it is; what the reopen
        // would find is the running firmware, not the update mode.
        KLOG_HR_FAILURE(hr);
        ReportRefused(context);
        *result = hr;
        return Route::Exit;
    }
    hr = ReopenCamera(cam, info, kUpdateModeSettleMs);
    if (hr != S_OK) {
        KLOG_HR_FAILURE(hr);
        ReportRefused(context);
        *result = hr;
        return Route::Exit;
    }
    hr = ReadReopenedIdentity(cam, &info);
    if (hr != S_OK) {
        ReportRefused(context);
        *result = hr;
        return Route::Exit;
    }
    xu::StoreProgress(context.progressByte, 0);
    if (context.statusByte != nullptr) *context.statusByte = cores::kStatusBootLoaderStarted;
    CamSession& session = cam.hand->session;
    ResetFields(session);

    if (size > image::kUpdatableBootLoaderTagOffset + 2 &&
        std::memcmp(work + image::kUpdatableBootLoaderTagOffset, "KUN", 3) == 0) {
        session.BldTargetType = kNotNewer;
    }
    Versions imageWords;
    if (session.BldTargetType == kNotNewer) {
        imageWords = ReadVersions(imageView);
        if (!(imageWords.first >= image::kBuiltInBootLoaderVersion1 &&
              imageWords.second >= image::kBuiltInBootLoaderVersion2)) {
            std::copy(BootLoaderBlock.begin(), BootLoaderBlock.end(), work);
            imageWords = ReadVersions(imageView);
        }
        session.BldTargetType = Compare(imageWords, deviceWords, true);
    }
    if (IsBootRom(info)) {
        KLOG_DBG("Source is ROM");
        session.BldRomFlag = kRomFlagRom;
        session.BldSourceType = kNoBootLoader;
    } else if (IsBootLoaderFirmware(info)) {
        session.BldSourceType = Compare(imageWords, deviceWords, false);
    }

    if (session.BldTargetType == kNewer && session.BldSourceType == kNotNewer) {
        KLOG_DBG("old BLD to new BLD, just set 0x4f 0 and download full mcm code.");
        (void)cam.WriteASICRegister(kRegBootLoaderState, 0);
    } else if (stateRead) {
        (void)cam.WriteASICRegister(kRegBootLoaderState, bootLoaderState);
    }
    (void)chipState;
    KLOG_INF("t = 0x%X , s = 0x%X", session.BldTargetType, session.BldSourceType);

    const auto type = static_cast<FlashType>(context.flashType);
    if ((session.BldTargetType == kNotNewer && session.BldSourceType == kNoBootLoader) ||
        (session.BldTargetType == kNewer && session.BldSourceType == kNotNewer)) {
        // The boot loader first: the full download below then runs on the
        // boot-loader firmware, which spares it.
        KLOG_DBG("upgrade...");
        (void)Core_032F_Custom(*cam.hand).BootLoaderDownload(
            work, static_cast<std::uint32_t>(image::kBootLoaderSize), type, nullptr, nullptr, context.statusByte,
            context.progressByte, session.BldSourceType, session.BldTargetType, session.BldRomFlag, 0, 1,
            context.progressCallback);
        // The reopen replaces the camera's data, and the session with it.
        const std::uint8_t target = session.BldTargetType;
        hr = platform::Sleep(kAfterBootLoaderMs);
        if (hr == S_OK) hr = ReopenCamera(cam, info, kUpdateModeSettleMs);
        if (hr != S_OK) {
            KLOG_HR_FAILURE(hr);
            *result = hr;
            return Route::Exit;
        }
        // The flag and the source type are decided from the identity the
        // camera came back with; without it there is nothing to decide from.
        Information_OS now{};
        hr = ReadReopenedIdentity(cam, &now);
        if (hr != S_OK) {
            *result = hr;
            return Route::Exit;
        }
        CamSession& reopened = cam.hand->session;
        reopened.BldTargetType = target;
        // The flag describes the camera the full download talks to: the one
        // that came back, which may run the boot loader just written.
        reopened.BldRomFlag = IsBootRom(now) ? kRomFlagRom : kRomFlagFirmware;
        reopened.BldSourceType = !IsBootLoaderFirmware(now) ? kNoBootLoader
                                 : flashRelease < now.REV   ? kNotNewer
                                                            : kNewer;
        KLOG_DBG("Reopened: s = 0x%X, ROM flag 0x%X\r\n", reopened.BldSourceType, reopened.BldRomFlag);
        hr = platform::Sleep(kBeforeFullDownloadMs);
        if (hr != S_OK) {
            *result = hr;
            return Route::Exit;
        }
    }

    CamSession& last = cam.hand->session;
    KLOG_DBG("upgrade EXT.");
    xu::StoreProgress(context.progressByte, 0);
    if (context.statusByte != nullptr) *context.statusByte = cores::kStatusBootLoaderStarted;
    last.BldExtFlag = 1;
    *result = last.pExt == nullptr
                  ? E_POINTER
                  : Core_032F_Custom(*cam.hand).BootLoaderDownload(
                        work, size, type, nullptr, nullptr, context.statusByte, context.progressByte,
                        last.BldSourceType, last.BldTargetType, last.BldRomFlag,
                        static_cast<int>(last.BldExtFlag), context.resetAfter, context.progressCallback);
    ResetFields(last);
    last.BldExtFlag = 0;
    return Route::Exit;
}

}  // namespace download
