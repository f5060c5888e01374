// Chip type 'q': the camera's flash layout against the image's, the ext area
// update, and the start-mode switches before the core writes the code.
#include <algorithm>
#include <array>
#include <optional>
#include <cstring>
#include <memory>

#include "camlib/cores/core_062.h"
#include "camlib/cores/core_types.h"
#include "camlib/diag/log.h"
#include "camlib/diag/reason.h"
#include "camlib/diag/settings.h"
#include "camlib/download/family.h"
#include "camlib/download/reopen.h"
#include "camlib/flash/flash_identification.h"
#include "camlib/image/byte_view.h"
#include "camlib/image/image_type.h"
#include "camlib/image/prefix_record.h"
#include "camlib/image/signature_record.h"
#include "camlib/xu/ext_unit.h"
#include "camlib/xu/pause.h"
#include "camlib/xu/progress_byte.h"
#include "platform/platform.h"

namespace download {

namespace {

constexpr std::uint16_t kRegStartMode = 0x20D8;
constexpr std::uint16_t kRegSubTypeUnlock = 0x6001;
constexpr std::uint16_t kRegProductA = 0x209E;
constexpr std::uint16_t kRegProductB = 0x209F;
constexpr std::uint16_t kRegProductType = 0x20A1;
constexpr std::uint8_t kModeRewrite = 0x5A;
constexpr std::uint8_t kModeRunExt = 0xA5;
constexpr std::uint8_t kModeExt = 0x78;
constexpr std::uint32_t kSector = xu::kSectorSize;
// The ext area ends below this; the sector buffer holds it plus one chunk.
constexpr std::uint32_t kExtAreaLimit = 0x4000;
constexpr std::uint32_t kMinExtEnd = 100;

constexpr std::uint8_t Type(FwType t) { return static_cast<std::uint8_t>(t); }

PrefixRecord RecordOf(const std::uint8_t* bytes) {
    PrefixRecord record;
    std::memcpy(&record, bytes, sizeof record);
    SwapPrefixRecord(&record);
    return record;
}

class Mode062 {
public:
    Mode062(DownloadContext& context, HRESULT* result) : c_(context), cam_(context.cam), result_(*result) {}
    Route Run();

private:
    // The 062 core made for one step on the camera's current data (none
    // without data): a reopen replaces the data, so no step keeps a core.
    std::optional<Core_062_Custom> Core() {
        if (!cam_.hand) return std::nullopt;
        return std::optional<Core_062_Custom>(std::in_place, *cam_.hand);
    }
    HRESULT SetStartMode(std::uint8_t mode, const char* message, bool dbg = false);
    HRESULT Reopen(std::uint32_t settleMs);
    HRESULT Unlock();
    Route Fail(HRESULT hr);
    Route Refuse(HRESULT hr);
    bool ProductCheck(Route* route);
    HRESULT CheckImageRecord();
    HRESULT PlanCode();
    Route ExtUpdate(bool* done);
    Route NormalToExt();

    DownloadContext& c_;
    camera& cam_;
    HRESULT& result_;
    Information_OS info_{};
    std::uint32_t settleMs_ = 0;
    int freeExt_ = 0;
    std::unique_ptr<std::uint8_t[]> sector_;
    std::uint8_t deviceType_ = 0;
    std::uint8_t targetType_ = 0;
    image::ByteView image_;
    std::optional<std::array<std::uint8_t, 32>> signatureValue_;
    // The host decoded the image's signature value and it does not match the
    // image: the camera would refuse the new code, so nothing that leaves it
    // without its running code (its sector 0, its ext area) is rewritten.
    HRESULT signatureMismatch_ = S_OK;
    // Sector 0 was taken from the boot header copy found here.
    std::optional<std::uint32_t> headerCopyAt_;
    bool skipSecure_ = false;  // Shift+Ctrl held when the preparation decided
};

Route Mode062::Fail(HRESULT hr) {
    KLOG_HR_FAILURE(hr);
    result_ = hr;
    ReportRefused(c_);
    return Route::Exit;
}

// Nothing has been written: the camera is as it was.
Route Mode062::Refuse(HRESULT hr) {
    result_ = hr;
    ReportRefused(c_);
    return Route::Exit;
}

HRESULT Mode062::SetStartMode(std::uint8_t mode, const char* message, bool dbg) {
    if (dbg) KLOG_DBG("%s", message);
    else KLOG_TRACE("%s", message);
    if (cam_.hand && cam_.hand->session.pExt != nullptr && cam_.hand->session.pExt->ChipSubType == 't' &&
        mode != kModeRunExt) {
        (void)cam_.WriteASICRegister(kRegSubTypeUnlock, 1);
    }
    return cam_.WriteASICRegister(kRegStartMode, mode);
}

HRESULT Mode062::Reopen(std::uint32_t settleMs) {
    (void)cam_.Release();
    HRESULT hr = platform::Sleep(settleMs);
    if (hr != S_OK) return hr;
    KLOG_TRACE("Re-enum device\r\n");
    hr = ReopenLoop(cam_, info_, settleMs);
    if (hr == S_OK && !cam_.hand) hr = E_POINTER;
    return hr;
}

HRESULT Mode062::Unlock() {
    KLOG_TRACE("Unlock flash\r\n");
    std::optional<Core_062_Custom> core = Core();
    return core ? core->Flash_Unlock(c_.flashType) : E_POINTER;
}

bool Mode062::ProductCheck(Route* route) {
    std::uint8_t a = 0, b = 0;
    HRESULT hr = cam_.ReadASICRegister(kRegProductA, &a);
    if (hr == S_OK) hr = cam_.ReadASICRegister(kRegProductB, &b);
    if (hr != S_OK) {
        *route = Fail(hr);
        return false;
    }
    bool checked = false;
    if (!(a == 0x3E && b == 0)) {
        std::uint8_t product = 0;
        hr = cam_.ReadASICRegister(kRegProductType, &product);
        if (hr != S_OK) {
            KLOG_ERR("%X Check product type fail\r\n", static_cast<unsigned>(hr));
            *route = Refuse(hr);
            return false;
        }
        checked = (product & 0x80) == 0;
    }
    if (targetType_ == Type(FwType::Normal)) return true;
    // The signature value travels with the image (its signature trailer);
    // the secure download hands it to the device, which checks it whether or
    // not this camera asks the host to check it first.
    const bool codeForSlot = targetType_ == Type(FwType::Secure) || targetType_ == Type(FwType::ExtSecure);
    if (!checked && !codeForSlot) return true;
    CoreInterface& data = *cam_.hand;
    const auto blob = image::FindSignatureBlob(image_);
    data.state.secureWork.fill(0);
    data.state.secureValueLength = 0;
    if (!blob && image::EndsWithSignatureTag(image_)) {
        // Too long, not whole blocks, or reaching before the image.
        KLOG_ERR("Signature trailer refused: whole 32-byte blocks, the secure work area holds %zu bytes\r\n",
                 data.state.secureWork.size());
        *route = Refuse(E_INVALIDARG);
        return false;
    }
    if (blob && blob->size() > data.state.secureWork.size()) {
        KLOG_ERR("Signature blob of %zu bytes; the secure work area holds %zu\r\n", blob->size(),
                 data.state.secureWork.size());
        *route = Refuse(E_INVALIDARG);
        return false;
    }
    if (blob) {
        std::copy(blob->begin(), blob->end(), data.state.secureWork.begin());
        data.state.secureValueLength = static_cast<std::uint16_t>(blob->size());
    } else {
        KLOG_DBG("The image carries no signature\r\n");
    }
    hr = Core_062::DecodeImageSignature(c_.work.start, c_.work.size, data.state.secureWork.data(), data.state.secureValueLength,
                                        data.state.secureValue.data());
    // A reopen replaces the camera's data; the value goes to the data the
    // core runs on at the hand-over.
    signatureValue_ = data.state.secureValue;
    if (hr != S_OK) signatureMismatch_ = hr;
    if (hr == S_OK || !checked) {
        if (hr != S_OK) KLOG_DBG("Signature value does not match the image; the camera checks it\r\n");
        return true;
    }
    if (targetType_ != Type(FwType::ExtSecure)) {
        KLOG_ERR("Invalid Firmware !!\r\n");
        *route = Refuse(hr);
        return false;
    }
    KLOG_ERR("*** Invalid Firmware ***\r\n");
    result_ = hr;
    return true;
}

// The record of a prefix-form image becomes (part of) the camera's: its ext
// area end and its slots must fit before anything is written.
HRESULT Mode062::CheckImageRecord() {
    if (targetType_ != Type(FwType::Ext) && targetType_ != Type(FwType::ExtSecure)) return S_OK;
    const PrefixRecord record = RecordOf(image_.data());
    const std::uint32_t end = record.slots[0].startAddress;
    if (end < kMinExtEnd || end > kExtAreaLimit || end > image_.size()) {
        KLOG_ERR("Ext area end 0x%X outside 0x%X..0x%X or the image of %zu bytes\r\n", end, kMinExtEnd,
                 kExtAreaLimit, image_.size());
        return E_INVALIDARG;
    }
    if (targetType_ == Type(FwType::ExtSecure)) {
        if (image_.size() <= image::kExtAreaSize) {
            KLOG_ERR("Ext secure image of %zu bytes carries no code\r\n", image_.size());
            return E_INVALIDARG;
        }
        if (record.slotCount == 0 || record.slotCount > image::kPrefixSlotCapacity) {
            KLOG_ERR("Image lists %d code slots\r\n", record.slotCount);
            return E_INVALIDARG;
        }
        for (std::uint8_t i = 0; i < record.slotCount; ++i) {
            const std::uint32_t start = record.slots[i].startAddress;
            if (start < image::kExtAreaSize || start % kSector != 0) {
                KLOG_ERR("Slot %d at 0x%X lies in the ext area or off a sector\r\n", i, start);
                return E_INVALIDARG;
            }
        }
    }
    return S_OK;
}

// The code of a secure or ext secure image goes to a slot after this
// preparation has switched the start mode and perhaps rewritten sector 0 and
// the ext area: the slot download's own planning runs here first, against the
// table sector 0 will hold (the camera's, or on a normal camera the image's
// with no current slot), so that an image it would refuse is refused while
// the camera is untouched. The conversion writes only below the first slot:
// the code the flash holds at the slots, read here as the slot download
// reads it, is the same before and after it, and so is the plan.
HRESULT Mode062::PlanCode() {
    if (targetType_ != Type(FwType::Secure) && targetType_ != Type(FwType::ExtSecure)) return S_OK;
    std::optional<Core_062_Custom> core = Core();
    if (!core) return E_POINTER;
    PrefixRecord table{};
    if (deviceType_ == Type(FwType::Normal)) {
        table = RecordOf(image_.data());
        table.codeCurr = image::kNoSlot;
        table.previousSlot = image::kNoSlot;
        // The conversion writes this table; the slot download that follows
        // must find it sound on the camera, or nothing may be converted.
        std::uint32_t flashSize = 0;
        if (const HRESULT sized = GetFlashSizeAndName(*core, static_cast<FlashType>(c_.flashType), &flashSize, nullptr); sized != S_OK) {
            KLOG_ERR("The flash size is unknown: the camera is not converted\r\n");
            return sized;
        }
        if (targetType_ == Type(FwType::ExtSecure) &&
            !Core_062::IsSoundSlotTable(table, image::kExtAreaSize, flashSize, std::nullopt)) {
            KLOG_ERR("The image's slot table does not fit this camera's flash: the camera is not converted\r\n");
            return E_INVALIDARG;
        }
    } else {
        table = RecordOf(sector_.get());
    }
    Core_062::SlotPlan plan;
    const HRESULT hr =
        core->PlanSlotDownload(image_.data(), static_cast<std::uint32_t>(image_.size()),
                               static_cast<FwType>(targetType_), deviceType_ == Type(FwType::Secure), table,
                               static_cast<FlashType>(c_.flashType), 0, signatureMismatch_, &plan);
    if (hr != S_OK) KLOG_ERR("The code download would refuse this image: nothing written\r\n");
    return hr;
}

// An ext camera and an ext image: the ext area is rewritten when the image's
// is newer (or always with FreeExt); the camera's record and slots stay.
Route Mode062::ExtUpdate(bool* done) {
    const PrefixRecord device = RecordOf(sector_.get());
    const PrefixRecord target = RecordOf(image_.data());
    if (target.extVersion <= device.extVersion && freeExt_ == 0) {
        KLOG_DBG("Skip downgrade EXT\r\n");
        KLOG_TRACE("Skip update Ext\r\n");
    } else {
        if (target.extVersion <= device.extVersion) {
            KLOG_DBG("Free Ext version\r\n");
            KLOG_TRACE("Free Ext mode, always update Ext\r\n");
        }
        if (signatureMismatch_ != S_OK) {
            KLOG_ERR("Signature value does not match the image: ext area not rewritten\r\n");
            return Refuse(signatureMismatch_);
        }
        const std::uint32_t end = target.slots[0].startAddress;
        // The ext area must not reach the camera's code.
        for (std::uint8_t i = 0; i < std::min<std::uint8_t>(device.slotCount, 2); ++i) {
            if (device.slots[i].startAddress < end) {
                KLOG_ERR("Ext area up to 0x%X would overwrite slot %d at 0x%X\r\n", end, i,
                         device.slots[i].startAddress);
                return Refuse(E_INVALIDARG);
            }
        }
        KLOG_TRACE("Update Ext code\r\n");
        KLOG_DBG("Update Ext");
        HRESULT hr = SetStartMode(kModeRewrite, "Set 0x5A\r\n");
        if (hr != S_OK) return Fail(hr);
        if (settleMs_ != 0) {
            hr = platform::Sleep(500);
            if (hr == S_OK) hr = Reopen(settleMs_);
            if (hr != S_OK) return Fail(hr);
        }
        hr = xu::Pause(xu::ProtocolPause::RewriteMode, 300);
        if (hr == S_OK) hr = Unlock();
        if (hr != S_OK) return Fail(hr);
        KLOG_TRACE("Keep prefix and update ext\r\n");
        std::memcpy(sector_.get() + kMinExtEnd, image_.data() + kMinExtEnd, end - kMinExtEnd);
        std::memcpy(sector_.get() + 2, image_.data() + 2, 4);
        KLOG_TRACE("Write prefix and ext 0 ~ 0x%X\r\n", end);
        std::optional<Core_062_Custom> core = Core();
        hr = core ? core->BasicDownloadSF(sector_.get(), c_.flashType, 0, end, c_.statusByte, c_.progressByte,
                                          nullptr)
                  : E_POINTER;
        if (hr != S_OK) return Fail(hr);
        if (diag::ReadSettingInt("DEBUG", "BurnExtSkipA5") == 1) {
            hr = SetStartMode(kModeRunExt, "Set 0xA5\r\n");
            if (hr == S_OK) hr = platform::Sleep(1000);
            if (hr == S_OK) hr = Reopen(settleMs_);
            if (hr != S_OK) return Fail(hr);
        }
    }
    if (targetType_ == Type(FwType::Ext)) {
        *done = true;
        if (c_.statusByte != nullptr) *c_.statusByte = cores::kStatusEnded;
        xu::StoreProgress(c_.progressByte, 100);
        return Route::Exit;
    }
    return Route::HandOver;
}

// A normal camera taking an ext secure image: the prefix and ext area go to
// flash 0..0x3000 with no current slot, so that the slot download follows.
Route Mode062::NormalToExt() {
    KLOG_TRACE("Target type is secure\r\n");
    PrefixRecord record = RecordOf(image_.data());
    record.codeCurr = image::kNoSlot;
    record.previousSlot = image::kNoSlot;
    std::memset(record.slots[0].digest, 0xFF, sizeof record.slots[0].digest);
    SwapPrefixRecord(&record);
    auto block = std::make_unique<std::uint8_t[]>(std::size_t{image::kExtAreaSize} + cores::kMaxChunkSize);
    std::memset(block.get(), 0xFF, std::size_t{image::kExtAreaSize} + cores::kMaxChunkSize);
    std::memcpy(block.get(), image_.data(), image::kExtAreaSize);
    std::memcpy(block.get(), &record, sizeof record);
    KLOG_TRACE("Write prefix + ext to sector 0\r\n");
    std::optional<Core_062_Custom> core = Core();
    HRESULT hr = core ? core->BasicDownloadSF(block.get(), c_.flashType, 0, image::kExtAreaSize, c_.statusByte,
                                              c_.progressByte, nullptr)
                      : E_POINTER;
    if (hr != S_OK) return Fail(hr);
    if (diag::ReadSettingInt("DEBUG", "BurnExtSkipA5") == 1) {
        hr = SetStartMode(kModeRunExt, "Set 0xA5 to applicate ext code\r\n");
        if (hr == S_OK) hr = platform::Sleep(200);
        if (hr == S_OK) hr = Reopen(settleMs_);
        if (hr != S_OK) return Fail(hr);
    }
    hr = SetStartMode(kModeExt, "Set 0x78 to Ext\r\n");
    if (hr == S_OK) hr = platform::Sleep(200);
    if (hr != S_OK) return Fail(hr);
    return Route::HandOver;
}

Route Mode062::Run() {
    KLOG_TRACE("Trace 062\r\n");
    settleMs_ = static_cast<std::uint32_t>(std::max(0, diag::ReadSettingInt("DEBUG", "SleepMSEnum")));
    freeExt_ = diag::ReadSettingInt("DEBUG", "FreeExt");
    // The camera's hub and port find it again after each mode restart; without
    // them nothing may be changed.
    if (const HRESULT hr = cam_.Get_information_OS(&info_); hr != S_OK) {
        KLOG_ERR("The camera's identity could not be read, nothing written\r\n");
        KLOG_HR_FAILURE(hr);
        return Refuse(hr);
    }
    // A search that did not find the camera answers with the record as it
    // was: no identity to find it again by after a mode restart.
    if (info_.VID == 0 || info_.PID == 0) {
        KLOG_ERR("The camera's identity reads VID 0x%04X PID 0x%04X: not found, nothing written\r\n", info_.VID,
                 info_.PID);
        return Refuse(E_FAIL);
    }
    image_ = image::ByteView(c_.work.start, c_.work.size);

    KLOG_TRACE("Read sector 0\r\n");
    sector_ = std::make_unique<std::uint8_t[]>(std::size_t{kExtAreaLimit} + cores::kMaxChunkSize);
    std::memset(sector_.get(), 0xFF, std::size_t{kExtAreaLimit} + cores::kMaxChunkSize);
    std::optional<Core_062_Custom> core = Core();
    HRESULT hr = core ? core->Upload_Sector(sector_.get(), 0, c_.flashType) : E_POINTER;
    if (hr != S_OK) return Fail(hr);

    KLOG_TRACE("Check target type\r\n");
    if (image::GetFWType_062(c_.work.start, &targetType_, c_.work.size, c_.work.size) != S_OK) {
        KLOG_ERR("Unknown FW type\n");
        return Refuse(diag::NoteReason(diag::Reason::UnknownImageType, E_UNEXPECTED));
    }

    // Shift+Ctrl held sends the image through the normal download, which
    // writes it from address 0: an image with slot code never goes there,
    // and is refused before the preparation changes anything.
    platform::Backend& host = platform::Current();
    skipSecure_ = host.IsKeyDown(platform::Key::Shift) && host.IsKeyDown(platform::Key::Control);
    if ((targetType_ == Type(FwType::Secure) || targetType_ == Type(FwType::ExtSecure)) && skipSecure_) {
        KLOG_ERR("An image with slot code is never written by the normal download (Shift+Ctrl held)\r\n");
        return Refuse(diag::NoteReason(diag::Reason::SecureMismatch, E_NOINTERFACE));
    }

    KLOG_TRACE("Check device type\r\n");
    // The slot download judges the camera the same way after the hand-over.
    Core_062::CameraLayout layout;
    hr = core->ClassifyCamera(sector_.get(), static_cast<FwType>(targetType_), static_cast<FlashType>(c_.flashType),
                              std::nullopt, &layout);
    if (hr != S_OK) return Fail(hr);
    deviceType_ = Type(layout.type);
    headerCopyAt_ = layout.copyAt;
    hr = CheckImageRecord();
    if (hr != S_OK) return Refuse(hr);

    Route route = Route::Exit;
    if (!ProductCheck(&route)) return route;

    if (deviceType_ == Type(FwType::ExtSecure)) {
        KLOG_TRACE("Ext scure mode\r\n");
        const PrefixRecord record = RecordOf(sector_.get());
        // Only a slot the record lists names code; any other value is a
        // record this download cannot follow.
        if (record.codeCurr >= std::min<std::uint8_t>(record.slotCount, image::kPrefixSlotCapacity)) {
            KLOG_ERR("codeCurr = %d names no code slot of the camera\r\n", record.codeCurr);
            return Refuse(E_INVALIDARG);
        }
        const std::uint32_t address = record.slots[record.codeCurr].startAddress;
        KLOG_TRACE("codeCurr = %d\r\n", record.codeCurr);
        KLOG_TRACE("Dump codeCurr address @0x%X check presig\r\n", address);
        auto code = std::make_unique<std::uint8_t[]>(std::size_t{kSector} + cores::kMaxChunkSize);
        hr = core->Upload_Sector(code.get(), (address / kSector) & 0xFFFFFF, c_.flashType);
        if (hr != S_OK) return Fail(hr);
        if (code[0x100] == image::kPreSig[0] && code[0x101] == image::kPreSig[1]) {
            KLOG_TRACE("preSig valid\r\n");
        } else {
            KLOG_TRACE("preSig not found, device code Ext only\r\n");
            deviceType_ = Type(FwType::Ext);
        }
    }

    const bool secureDevice = deviceType_ == Type(FwType::Secure) || deviceType_ == Type(FwType::ExtSecure);
    if (secureDevice && targetType_ == Type(FwType::Normal)) {
        KLOG_TRACE("Cannot write nonsecure FW to secure project.\r\n");
        KLOG_DBG("Cannot write nonsecure FW to secure project.\r\n");
        KLOG_ERR("you cannot pass\r\n");
        return Refuse(diag::NoteReason(diag::Reason::SecureMismatch, E_NOINTERFACE));
    }
    if (deviceType_ == Type(FwType::Normal) && targetType_ == Type(FwType::Secure)) {
        KLOG_TRACE("Cannot write secure FW to non-secure project.\r\n");
        KLOG_DBG("Cannot write secure FW to non-secure project.\r\n");
        KLOG_ERR("you cannot pass\r\n");
        return Refuse(diag::NoteReason(diag::Reason::SecureMismatch, E_NOINTERFACE));
    }

    // An ext-layout image keeps the camera's sector 0 up to its first 100
    // bytes and writes its ext area behind them; a secure-layout camera keeps
    // its boot header there and its code right behind it.
    if (deviceType_ == Type(FwType::Secure) &&
        (targetType_ == Type(FwType::Ext) || targetType_ == Type(FwType::ExtSecure))) {
        KLOG_ERR("Cannot write an ext image to a secure-layout camera\r\n");
        return Refuse(E_NOINTERFACE);
    }

    if (deviceType_ == Type(FwType::Normal) && targetType_ == Type(FwType::ExtSecure) &&
        signatureMismatch_ != S_OK) {
        // The conversion rewrites sector 0 before the camera sees the code it
        // would refuse: the camera would be left with nothing to start.
        KLOG_ERR("Signature value does not match the image: the camera is not converted\r\n");
        return Refuse(signatureMismatch_);
    }

    hr = PlanCode();
    if (hr != S_OK) return Refuse(hr);

    if (deviceType_ != Type(FwType::Normal)) {
        if (targetType_ == Type(FwType::Ext) || targetType_ == Type(FwType::ExtSecure)) {
            bool done = false;
            route = ExtUpdate(&done);
            if (route == Route::Exit) return route;
        }
        hr = SetStartMode(kModeExt, "Set 0x78 to Ext.\r\n", true);
        if (hr != S_OK) return Fail(hr);
    } else {
        hr = SetStartMode(kModeRewrite, "Device is normal mode, set 0x5A\r\n");
        if (hr == S_OK) hr = xu::Pause(xu::ProtocolPause::RewriteMode, 300);
        if (hr == S_OK && settleMs_ != 0) {
            hr = platform::Sleep(500);
            if (hr == S_OK) hr = Reopen(settleMs_);
        }
        if (hr == S_OK) hr = Unlock();
        if (hr != S_OK) return Fail(hr);
        if (targetType_ == Type(FwType::ExtSecure)) {
            route = NormalToExt();
            if (route == Route::Exit) return route;
        }
    }

    hr = xu::Pause(xu::ProtocolPause::ModeBeforeUnlock, 1000);
    if (hr == S_OK && cam_.hand && cam_.hand->session.pExt != nullptr && cam_.hand->session.pExt->ChipSubType == 't') {
        (void)cam_.WriteASICRegister(kRegSubTypeUnlock, 1);
    }
    if (hr == S_OK) hr = Unlock();
    if (hr != S_OK) return Fail(hr);
    if (signatureValue_ && cam_.hand) cam_.hand->state.secureValue = *signatureValue_;
    if (cam_.hand) {
        cam_.hand->state.headerCopyFound = headerCopyAt_;
        cam_.hand->state.keysSkipSecure = skipSecure_;
    }
    return Route::HandOver;
}

}  // namespace

Route PrepareMode062(DownloadContext& context, HRESULT* result) {
    *result = S_OK;
    Mode062 mode(context, result);
    return mode.Run();
}

}  // namespace download
