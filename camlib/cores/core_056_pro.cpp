// Core_056::ProModeDownload: the download of the 056 chips that keep a
// second code area. The device's layout:
//   0x0000  first area: code started when no valid second area is named
//   0x7000  prefix data (sector 7): "CY", the USB ids of the firmware, the
//           active entry at 0x7041 and two entries (code address, flag, digest)
//   0x8000  second code area (the entry's code address), "DZ" 0x100 bytes in
// "Normal mode" rewrites the flash from 0; "Pro mode" writes the code area,
// then the prefix data, and marks the code valid last.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "camlib/cores/bounded_requests.h"
#include "camlib/cores/common_download.h"
#include "camlib/cores/core_056.h"
#include "camlib/diag/log.h"
#include "camlib/diag/reason.h"
#include "camlib/flash/flash_identification.h"
#include "camlib/image/image_type.h"
#include "camlib/xu/ext_unit.h"
#include "camlib/xu/flash_descriptor.h"
#include "camlib/xu/progress_byte.h"
#include "camlib/xu/registers.h"
#include "platform/platform.h"

namespace {

constexpr std::uint32_t kPictureSize = 0x30000;
constexpr std::uint32_t kPrefixSector = 7;
constexpr std::uint32_t kPrefixAddress = 0x7000;
constexpr std::uint32_t kActiveEntry = 0x7041;
constexpr std::uint32_t kVendorField = 0x7028;  // then product 0x702A, revision 0x702C, little-endian
constexpr std::uint32_t kEntry1Digest = 0x706C;
constexpr std::uint32_t kEntry2Digest = 0x70AC;
constexpr std::uint32_t kDigestSize = 32;
constexpr std::uint32_t kDigestFields[4] = {0x6C, 0x7C, 0xAC, 0xBC};
constexpr std::uint32_t kDigestFieldSize = 16;
constexpr std::uint32_t kDefaultCodeAddress = 0x8000;
// Images longer than this may carry their code area at the entry's address.
constexpr std::uint32_t kRebaseThreshold = 0x9000;
constexpr std::uint32_t kSignatureOffset = 0x100;  // "CY"/"DZ" inside a code area
constexpr std::uint16_t kRegStateB = 0x20D9;
constexpr std::uint16_t kRegHandshake = 0x6000;
constexpr std::uint32_t kStartPauseMs = 500;
constexpr std::uint32_t kEraseRetryPauseMs = 200;
// The device finishes its digest in well under a second; three seconds of
// polls, 10 ms apart, is a device that will not finish.
constexpr cores::RegisterPoll kHandshakePoll{kRegHandshake, 300, 10, false};
constexpr int kRetries = 3;
constexpr std::uint32_t kProgressStart = 5;
constexpr std::uint32_t kProgressEnd = 100;

// Prefix data the device gets when it has none: entry 1 active, its code at
// 0x8000, both entries writable, the firmware ids of the reference board.
constexpr std::uint8_t kDefaultPrefix[204] = {
    0x43, 0x59, 0x01, 0xA5, 0x09, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x07, 0x2F, 0x03, 0x01,
    0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x12, 0x01, 0x01, 0x02, 0xEF, 0x02, 0x01, 0x40, 0xCF, 0x1B, 0x15, 0x0B, 0x10, 0x01, 0x01, 0x02,
    0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x02, 0x00, 0x02, 0x48, 0x00, 0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};

// Result of prefix data that names no usable entry, of an entry that may not
// be written, and of code that does not fit where the entry puts it
// (HRESULT_FROM_WIN32(ERROR_INVALID_DATA)).
constexpr HRESULT kBadPrefixData = 0x8007000D;
// Result of an image that cannot be written to this flash (ERROR_FILE_TOO_LARGE).
constexpr HRESULT kImageTooLarge = 0x800700DF;


std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
void PutLe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
// A code address of 0 or 0xFFFF stands for the default area.
std::uint32_t CodeAddress(std::uint16_t field) {
    return field == 0 || field == 0xFFFF ? kDefaultCodeAddress : field;
}

class ProRun {
public:
    ProRun(Core_056& core, const std::uint8_t* image, std::uint32_t imageSize, FlashType flashType,
           std::uint8_t* statusByte, std::uint8_t* progressByte, int eraseWholeFlash,
           Core_056::ProgressCallback progressCallback, bool keepDigests)
        : core_(core), ext_(*core.session.pExt), image_(image), imageSize_(imageSize), flashType_(flashType),
          statusByte_(statusByte), progressByte_(progressByte), eraseWholeFlash_(eraseWholeFlash),
          progressCallback_(progressCallback), keepDigests_(keepDigests) {}

    HRESULT Run();

private:
    HRESULT Prepare();
    HRESULT ChunkSize();
    HRESULT NormalMode();
    HRESULT ProMode();
    HRESULT ProModeSteps();
    // pro: the pro-mode variant (progress callback, retry lines at [DBG]).
    HRESULT EraseSectors(std::uint32_t first, std::uint32_t end, bool pro);
    HRESULT WriteAt(std::uint32_t address, const std::uint8_t* data, std::uint32_t from, std::uint32_t to,
                    bool report);
    HRESULT ReadBackAt(std::uint32_t address, std::uint32_t from, std::uint32_t to);
    HRESULT Compare(const std::uint8_t* data, std::uint32_t from, std::uint32_t to);
    HRESULT WaitHandshake(bool end);
    HRESULT RewritePrefix(std::uint8_t entry);
    HRESULT SpoilReplacedMarks(std::uint32_t from, std::uint64_t to);
    std::optional<std::uint32_t> FirmwareDescriptor() const;

    void Progress(std::uint32_t percent) {
        xu::StoreProgress(progressByte_, static_cast<std::uint8_t>(percent));
        if (progressCallback_ != nullptr) progressCallback_(static_cast<int>(percent));
    }
    void Status(std::uint8_t value) {
        if (statusByte_ != nullptr) *statusByte_ = value;
    }
    const std::uint8_t* Work() const { return work_.data() + base_; }

    Core_056& core_;
    ExtUnitDevice& ext_;
    const std::uint8_t* image_;
    const std::uint32_t imageSize_;
    const FlashType flashType_;
    std::uint8_t* statusByte_;
    std::uint8_t* progressByte_;
    const int eraseWholeFlash_;
    const Core_056::ProgressCallback progressCallback_;
    const bool keepDigests_;

    std::vector<std::uint8_t> picture_;   // the device's sector 7, at its flash address
    std::vector<std::uint8_t> work_;      // the image, one chunk of 0xFF margin past it
    std::vector<std::uint8_t> readBack_;  // zeroed, one chunk of margin
    std::vector<std::uint8_t> deviceSector_;  // the chunk of sector 7 as read from the device
    std::uint32_t base_ = 0;              // where the written part starts in work_
    std::uint32_t length_ = 0;            // bytes written from base_
    std::uint32_t chunk_ = 0;
    std::uint32_t flashSize_ = 0;         // 0 when the flash type names no size
    bool prefixErased_ = false;           // sector 7 erased, the prefix data not yet back
    char imageKind_ = 'W';
    char deviceKind_ = 'W';
};

HRESULT ProRun::Run() {
    HRESULT hr = Prepare();
    if (hr == S_OK) {
        // A code-area image (kind 'U') goes to the code area even on a device
        // that shows no prefix data (its sector 7 lost to a cut, say): "Normal
        // mode" would write it from address 0, over the first area that
        // serves the device's updates, and leave the code where no prefix
        // data names it. The default prefix data names the area at 0x8000.
        const bool pro = deviceKind_ == 'T' || deviceKind_ == 'U' || deviceKind_ == 'V' || imageKind_ == 'U';
        hr = pro ? ProMode() : NormalMode();
    }
    if (hr != S_OK) Status(cores::kStatusRefused);
    Progress(kProgressEnd);
    KLOG_DBG("All done\r\n");
    return hr;
}

HRESULT ProRun::ChunkSize() {
    std::uint32_t size = 0;
    HRESULT hr = xu::GetFlashChunkSize(ext_, &size);
    if (hr != S_OK) return hr;
    chunk_ = size;
    return S_OK;
}

HRESULT ProRun::Prepare() {
    picture_.assign(kPictureSize, 0xFF);
    work_.assign(std::size_t{imageSize_} + cores::kMaxChunkSize, 0xFF);
    std::memcpy(work_.data(), image_, imageSize_);
    length_ = imageSize_;
    HRESULT hr = ChunkSize();
    if (hr == S_OK) hr = core_.ReadFlashChunk(kPrefixAddress, chunk_, picture_.data() + kPrefixAddress);
    if (hr != S_OK) {
        KLOG_HR_FAILURE(hr);
        return hr;
    }
    deviceSector_.assign(picture_.begin() + kPrefixAddress, picture_.begin() + kPrefixAddress + chunk_);
    (void)image::GetFWType_056(work_.data(), &imageKind_, length_);
    (void)image::GetFWType_056(picture_.data(), &deviceKind_, kPictureSize);
    if (deviceKind_ == 'W') {
        std::uint8_t stateB = 0;
        if (core_.ReadASICRegister(kRegStateB, &stateB) != S_OK) stateB = 0;
        if ((stateB & 0x80) != 0) deviceKind_ = 'T';
    }
    if (!(picture_[kPrefixAddress] == 'C' && picture_[kPrefixAddress + 1] == 'Y')) {
        // Work holds at least 0x7042 image bytes for kind 'V', and 0xFF past them.
        if (imageKind_ == 'V') std::memcpy(picture_.data() + kPrefixAddress, work_.data() + kPrefixAddress, 0x100);
        else std::memcpy(picture_.data() + kPrefixAddress, kDefaultPrefix, sizeof kDefaultPrefix);
    }
    if ((deviceKind_ == 'T' || deviceKind_ == 'U') && (imageKind_ == 'S' || imageKind_ == 'T')) {
        KLOG_ERR("you cannot pass\r\n");
        return ::diag::NoteReason(::diag::Reason::SecureMismatch, E_NOINTERFACE);
    }
    if (GetFlashSizeAndName(core_, flashType_, &flashSize_, nullptr) != S_OK) flashSize_ = 0;
    return S_OK;
}

HRESULT ProRun::EraseSectors(std::uint32_t first, std::uint32_t end, bool pro) {
    KLOG_DBG("Start erase %d sectors\r\n", static_cast<int>(end - first));
    // The callback counts from 5 over the sectors; the divisor is never 0.
    const std::uint32_t divisor = (end - first) / 5 + 1;
    std::uint32_t k = 5;
    for (std::uint32_t s = first; s < end; ++s, ++k) {
        HRESULT hr = core_.sfSectorErase(s);
        if (pro && progressCallback_ != nullptr) progressCallback_(static_cast<int>(k / divisor));
        for (int retry = 0; retry < kRetries && hr != S_OK && hr != E_CANCELLED && hr != E_DEVICE_NOT_FUNCTIONING;
             ++retry) {
            if (pro) KLOG_DBG("erase sector %X fail. retry...\r\n", hr);
            else KLOG_ERR("erase sector %d fail. retry...\r\n", static_cast<int>(hr));
            const HRESULT paused = platform::Sleep(kEraseRetryPauseMs);
            if (paused != S_OK) return paused;
            hr = core_.sfSectorErase(s);
            if (hr == S_OK) KLOG_DBG("retry erase sector %d ok\r\n", static_cast<int>(s));
        }
        // Nothing is written over a sector that is not erased.
        if (hr != S_OK) {
            KLOG_ERR("Sector erase fail.\r\n");
            return hr;
        }
    }
    return S_OK;
}

HRESULT ProRun::WriteAt(std::uint32_t address, const std::uint8_t* data, std::uint32_t from, std::uint32_t to,
                        bool report) {
    for (std::uint64_t at = from; at < to; at += chunk_) {
        const auto position = static_cast<std::uint32_t>(at);
        if (report) {
            Status(cores::kStatusWriting);
            Progress(kProgressStart + static_cast<std::uint32_t>(std::uint64_t{position} * 90 / length_));
        }
        const HRESULT hr =
            cores::Retried(position, "write %d fail, retry..\r\n", "retry write %d ok\r\n", cores::EndsAtOnce,
                           [&] { return core_.WriteFlashChunk(address + position, chunk_, data + position); });
        if (hr != S_OK) {
            KLOG_ERR("Write data fail\r\n");
            return hr;
        }
    }
    return S_OK;
}

HRESULT ProRun::ReadBackAt(std::uint32_t address, std::uint32_t from, std::uint32_t to) {
    for (std::uint64_t at = from; at < to; at += chunk_) {
        const auto position = static_cast<std::uint32_t>(at);
        const HRESULT hr = cores::Retried(
            position, "read sector %d fail, retry..\r\n", "read write sector %d ok\r\n", cores::OnlyCancel,
            [&] { return core_.ReadFlashChunk(address + position, chunk_, readBack_.data() + position); });
        if (hr != S_OK) {
            KLOG_ERR("Read back check fail\r\n");
            return hr;
        }
    }
    return S_OK;
}

HRESULT ProRun::Compare(const std::uint8_t* data, std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t i = from; i < to; ++i) {
        if (readBack_[i] != data[i]) {
            KLOG_ERR("Compare diff addr @ %d (0x%X)\r\n", static_cast<int>(i), i);
            KLOG_ERR("Compare fail.\r\n");
            return ::diag::NoteReason(::diag::Reason::ReadBackDiffers, cores::kCompareFailed);
        }
    }
    return S_OK;
}

// The whole flash from address 0. The first chunk holds the boot signature of
// the first area: it is written and checked after everything else has been
// read back, so that an interrupted download leaves the signature erased and
// the chip starting from its ROM rather than from half a firmware.
HRESULT ProRun::NormalMode() {
    KLOG_DBG("Normal mode\r\n");
    std::uint32_t sectors = (length_ >> 12) + ((length_ & 0xFFF) != 0 ? 1 : 0);
    if (eraseWholeFlash_ != 0) sectors = flashSize_ / xu::kSectorSize;
    if (flashSize_ != 0 && (length_ > flashSize_ || std::uint64_t{sectors} * xu::kSectorSize > flashSize_)) {
        KLOG_ERR("Image of %u bytes does not fit the flash of %u bytes\r\n", length_, flashSize_);
        return kImageTooLarge;
    }
    // The device has no prefix data here, so its boot code looks only at the
    // first area's mark: it goes before anything of the code it stands for.
    std::uint32_t markAt = 0;
    HRESULT hr = cores::LocateBootMark(core_, chunk_, &markAt);
    if (hr == S_OK) hr = platform::Sleep(kStartPauseMs);
    if (hr == S_OK) hr = core_.SpoilBootMark(markAt);
    if (hr == S_OK) hr = EraseSectors(0, sectors, false);
    if (hr != S_OK) return hr;
    KLOG_DBG("Erase finished\r\n");
    hr = ChunkSize();
    if (hr != S_OK) return hr;
    if (std::uint64_t{markAt} + cores::kBootMarkSize > chunk_) {
        KLOG_ERR("Boot mark @ 0x%X lies outside the first chunk (%u bytes)\r\n", markAt, chunk_);
        return E_UNEXPECTED;
    }
    // An image whose prefix data names a marked second area would have the
    // boot code start that area as soon as its mark is written: the mark is
    // held back with the first area's and programmed after the read-back.
    std::optional<std::uint32_t> areaMark;
    std::uint8_t areaBytes[2] = {};
    if (length_ > core056::kPrefixAddress) {
        const auto at =
            core056::NamedAreaMark(work_.data() + core056::kPrefixAddress, length_ - core056::kPrefixAddress);
        if (at && std::uint64_t{*at} + 2 <= length_ && core056::IsAreaMark(&work_[*at]) && *at != markAt) {
            areaMark = *at;
            std::memcpy(areaBytes, &work_[*at], 2);
            work_[*at] = work_[*at + 1] = 0xFF;
        }
    }
    const std::uint8_t* data = Work();
    const std::uint32_t first = std::min(chunk_, length_);
    hr = WriteAt(0, data, chunk_, length_, true);
    if (hr != S_OK) return hr;
    readBack_.assign(std::size_t{length_} + cores::kMaxChunkSize, 0);
    hr = ReadBackAt(0, chunk_, length_);
    if (hr == S_OK) hr = Compare(data, chunk_, length_);
    if (hr != S_OK) return hr;
    // The mark stays erased until the rest of the first chunk has been checked.
    const std::vector<std::uint8_t> held = cores::WithoutMark(data, chunk_, markAt);
    hr = WriteAt(0, held.data(), 0, first, false);
    if (hr == S_OK) hr = ReadBackAt(0, 0, first);
    if (hr != S_OK) return hr;
    hr = Compare(held.data(), 0, first);
    if (hr != S_OK) {
        // A first chunk that did not take leaves the ROM starting, not it.
        if (core_.sfSectorErase(0) == S_OK) cores::LetMarkEraseFinish();
        return hr;
    }
    if (areaMark) {
        hr = core056::ProgramAreaMark(core_, *areaMark, areaBytes);
        if (hr != S_OK) return hr;
    }
    hr = cores::ProgramBootMark(core_, markAt, data + markAt, 0, held.data(), chunk_, false);
    if (hr != S_OK) return hr;
    Status(cores::kStatusEnded);
    return S_OK;
}

// end: write 0 first (the end of the hashed data). Either way the register
// is polled until it reads 0, a bounded number of times.
HRESULT ProRun::WaitHandshake(bool end) {
    HRESULT hr = end ? core_.WriteASICRegister(kRegHandshake, 0) : S_OK;
    bool hung = false;
    if (hr == S_OK) hr = cores::PollUntilClear(core_, kHandshakePoll, &hung);
    if (hung) {
        KLOG_ERR("Register 0x6000 did not clear\r\n");
        return hr;
    }
    if (hr != S_OK) KLOG_HR_FAILURE(hr);
    return hr;
}

// The firmware's USB device descriptor in the first 64 KiB of the code: the
// first one when the code's byte 250 is 1, otherwise the second one (or the
// first when there is only one).
std::optional<std::uint32_t> ProRun::FirmwareDescriptor() const {
    static constexpr std::uint8_t kHead[8] = {0x12, 0x01, 0x01, 0x02, 0xEF, 0x02, 0x01, 0x40};
    const std::uint8_t* data = Work();
    const std::uint32_t limit = std::min<std::uint32_t>(length_, 0x10000);
    std::optional<std::uint32_t> found[2];
    int count = 0;
    for (std::uint32_t i = 0; i + 14 <= limit && count < 2; ++i) {
        if (data[i] != kHead[0] || data[i + 1] != kHead[1] || (data[i + 2] != 0x01 && data[i + 2] != 0x00) ||
            std::memcmp(data + i + 3, kHead + 3, 5) != 0)
            continue;
        found[count++] = i;
    }
    if (count == 0) return std::nullopt;
    const bool takeFirst = length_ > 250 && data[250] == 1;
    return takeFirst || count == 1 ? found[0] : found[1];
}

HRESULT ProRun::RewritePrefix(std::uint8_t entry) {
    // The device records the digests of the code it has taken in sector 7;
    // they join the prefix data that is written back.
    std::vector<std::uint8_t> sector(chunk_);
    HRESULT hr = core_.ReadFlashChunk(kPrefixAddress, chunk_, sector.data());
    if (hr != S_OK) {
        KLOG_HR_FAILURE(hr);
        return hr;
    }
    for (std::uint32_t field : kDigestFields) {
        if (field + kDigestFieldSize <= chunk_)
            std::memcpy(picture_.data() + kPrefixAddress + field, sector.data() + field, kDigestFieldSize);
    }
    if (imageKind_ == 'U') {
        picture_[kActiveEntry] = entry;
        if (const auto at = FirmwareDescriptor()) {
            const std::uint8_t* d = Work() + *at;
            const std::uint16_t vid = static_cast<std::uint16_t>(d[8] | (d[9] << 8));
            const std::uint16_t pid = static_cast<std::uint16_t>(d[10] | (d[11] << 8));
            const std::uint16_t rev = static_cast<std::uint16_t>(d[12] | (d[13] << 8));
            if (vid != 0 && pid != 0 && rev != 0) {
                PutLe16(&picture_[kVendorField], vid);
                PutLe16(&picture_[kVendorField + 2], pid);
                PutLe16(&picture_[kVendorField + 4], rev);
            }
        }
    }
    return S_OK;
}

// A download that fails after sector 7 was erased puts the device's prefix
// data back as it was read: the code written has no mark, so the camera
// starts its first area either way, and its ids, entries and digests stay.
HRESULT ProRun::ProMode() {
    const HRESULT hr = ProModeSteps();
    if (hr != S_OK && prefixErased_ && !cores::EndsAtOnce(hr)) {
        if (core_.sfSectorErase(kPrefixSector) == S_OK &&
            core_.WriteFlashChunk(kPrefixAddress, chunk_, deviceSector_.data()) == S_OK)
            KLOG_DBG("Prefix data restored\r\n");
        else
            KLOG_ERR("Prefix data not restored\r\n");
    }
    return hr;
}

// The boot code starts the second area that the device's prefix data names
// or, without prefix data, the one at the device code offset (0x8000 on a
// chip marked by register 0x20D9). The named area is the code this download
// replaces: its mark goes first. The one at the device code offset becomes
// the boot code's choice once the prefix data is erased; its mark goes too
// when the erase reaches it. Either way a cut before the new mark leaves the
// first area or the ROM starting, never code that is half erased.
HRESULT ProRun::SpoilReplacedMarks(std::uint32_t from, std::uint64_t to) {
    std::uint32_t offset = 0;
    HRESULT hr = core_.GetDeviceCodeOffset_056(&offset);
    if (hr != S_OK) return hr;
    const std::optional<std::uint32_t> named = core056::NamedAreaMark(deviceSector_.data(), deviceSector_.size());
    std::optional<std::uint32_t> fallback;
    if (offset != 0) fallback = offset | kSignatureOffset;
    if (named) {
        hr = core_.SpoilBootMark(*named);
        if (hr != S_OK) return hr;
    }
    if (fallback && fallback != named && (!named || (*fallback >= from && *fallback < to)))
        hr = core_.SpoilBootMark(*fallback);
    return hr;
}

HRESULT ProRun::ProModeSteps() {
    KLOG_DBG("Pro mode\r\n");
    std::uint8_t entry = picture_[kActiveEntry];
    if (entry == 0 || entry == 0xFF) entry = 1;
    if (entry != 1 && entry != 2) {
        KLOG_ERR("Active entry %d is neither 1 nor 2\r\n", entry);
        return kBadPrefixData;
    }
    const std::uint32_t addressField = entry == 1 ? 0x7066 : 0x70A6;
    const std::uint32_t flagField = entry == 1 ? 0x706B : 0x70AB;
    const std::uint8_t flag = picture_[flagField];
    if (flag != 1 && flag != 0xFF) {
        KLOG_ERR("Entry %d cannot be written (flag 0x%02X)\r\n", entry, flag);
        return kBadPrefixData;
    }
    // A whole-flash image whose entry names a code area with its "DZ" mark
    // is written from that area on.
    if (length_ > kRebaseThreshold && addressField + 1 < length_) {
        const std::uint32_t x = CodeAddress(Be16(work_.data() + addressField));
        if (std::uint64_t{x} + kSignatureOffset + 2 <= length_ && work_[x + kSignatureOffset] == 'D' &&
            work_[x + kSignatureOffset + 1] == 'Z') {
            base_ = x;
            length_ -= x;
            imageKind_ = 'U';
        }
    }
    const std::uint32_t codeAddress = CodeAddress(Be16(picture_.data() + addressField));

    std::uint32_t codeOffset = 0;
    HRESULT hr = image::GetFWCodeOffset_056(Work(), length_, &codeOffset);
    if (hr != S_OK) codeOffset = 0;  // an image without marks has its code at 0
    // The code goes above the prefix sector, whole, with its own signature
    // bytes inside it and within the flash: anything else would overwrite the
    // first area or the prefix data, or mark bytes that are not the code's.
    const std::uint64_t codeEnd = std::uint64_t{codeAddress} + length_;
    const std::uint64_t markAt = std::uint64_t{codeAddress} + codeOffset + kSignatureOffset;
    if (codeAddress < kDefaultCodeAddress || std::uint64_t{codeOffset} + kSignatureOffset + 2 > length_ ||
        (flashSize_ != 0 && codeEnd > flashSize_)) {
        KLOG_ERR("Code of %u bytes at 0x%X does not fit (flash %u bytes)\r\n", length_, codeAddress, flashSize_);
        return kBadPrefixData;
    }

    std::uint8_t kept[2][kDigestSize] = {};
    if (keepDigests_) {
        std::vector<std::uint8_t> buffer(chunk_);
        const std::uint32_t fields[2] = {kEntry1Digest, kEntry2Digest};
        for (int i = 0; i < 2; ++i) {
            hr = core_.ReadFlashChunk(fields[i], chunk_, buffer.data());
            if (hr != S_OK) {
                KLOG_HR_FAILURE(hr);
                return hr;
            }
            std::memcpy(kept[i], buffer.data(), kDigestSize);
        }
    }

    // A device whose digest engine is still busy (or never finishes) is
    // found out before anything is erased.
    hr = WaitHandshake(false);
    if (hr != S_OK) return hr;

    // Only the sectors the code is written to are erased: the first area and
    // the prefix data below the code stay as they are.
    const std::uint32_t first = codeAddress / xu::kSectorSize;
    auto end = static_cast<std::uint32_t>((codeEnd + xu::kSectorSize - 1) / xu::kSectorSize);
    if (eraseWholeFlash_ != 0 && flashSize_ / xu::kSectorSize > end) end = flashSize_ / xu::kSectorSize;
    hr = platform::Sleep(kStartPauseMs);
    if (hr == S_OK) hr = SpoilReplacedMarks(first * xu::kSectorSize, std::uint64_t{end} * xu::kSectorSize);
    if (hr != S_OK) return hr;
    KLOG_BMK("Start erase %d sectors.(each se sleep %d ms)\r\n", static_cast<int>(end - first), 50);
    hr = EraseSectors(first, end, true);
    KLOG_BMK("Erase finished\r\n");
    if (hr != S_OK) return hr;
    KLOG_DBG("Erase finished\r\n");

    // The device's boot code starts the code area only with the digest that
    // the device records in sector 7 for the code it was given, whatever the
    // image's kind: without the handshake the new code would keep the old
    // digest and never start.
    hr = core_.sfSectorErase(kPrefixSector);
    prefixErased_ = true;
    if (hr == S_OK) hr = core_.WriteASICRegister(kRegHandshake, 1);
    if (hr != S_OK) {
        KLOG_HR_FAILURE(hr);
        return hr;
    }

    // The code is written without its signature; the signature is the last
    // thing written, after the code and the prefix data have been checked.
    work_[base_ + codeOffset + kSignatureOffset] = 0xFF;
    work_[base_ + codeOffset + kSignatureOffset + 1] = 0xFF;
    KLOG_DBG("Get property size\r\n");
    hr = ChunkSize();
    if (hr != S_OK) return hr;
    KLOG_DBG("Start write data to flash.\r\n");
    KLOG_BMK("Start write %d bytes to flash.\r\n", static_cast<int>(length_));
    hr = WriteAt(codeAddress, Work(), 0, length_, true);
    if (hr != S_OK) return hr;
    KLOG_BMK("Write finished\r\n");
    KLOG_DBG("Write finished\r\n");

    hr = WaitHandshake(true);
    if (hr != S_OK) return hr;

    KLOG_DBG("Read back to check\r\n");
    KLOG_BMK("Read back to check\r\n");
    readBack_.assign(std::size_t{length_} + cores::kMaxChunkSize, 0);
    hr = ReadBackAt(codeAddress, 0, length_);
    if (hr != S_OK) return hr;
    KLOG_BMK("Read finished\n");
    hr = Compare(Work(), 0, length_);
    if (hr != S_OK) return hr;
    KLOG_DBG("Compare success\r\n");
    KLOG_DBG("Correct prefix data\r\n");

    hr = RewritePrefix(entry);
    if (hr != S_OK) return hr;
    hr = core_.sfSectorErase(kPrefixSector);
    prefixErased_ = true;
    if (hr != S_OK) {
        KLOG_ERR("Erase prefix data fail\r\n");
        return hr;
    }
    if (keepDigests_) {
        std::memcpy(&picture_[kEntry1Digest], kept[0], kDigestSize);
        std::memcpy(&picture_[kEntry2Digest], kept[1], kDigestSize);
    }
    hr = core_.WriteFlashChunk(kPrefixAddress, chunk_, picture_.data() + kPrefixAddress);
    if (hr != S_OK) {
        KLOG_ERR("Write prefix data fail\r\n");
        return hr;
    }
    // The prefix data is checked before the mark makes the code start.
    std::vector<std::uint8_t> prefix(chunk_);
    hr = core_.ReadFlashChunk(kPrefixAddress, chunk_, prefix.data());
    if (hr != S_OK) {
        KLOG_ERR("Read back prefix data fail\r\n");
        KLOG_HR_FAILURE(hr);
        return hr;
    }
    if (std::memcmp(prefix.data(), picture_.data() + kPrefixAddress, chunk_) != 0) {
        KLOG_ERR("Prefix data compare fail\r\n");
        return ::diag::NoteReason(::diag::Reason::ReadBackDiffers, cores::kCompareFailed);
    }
    prefixErased_ = false;
    // The mark goes where the code's own signature bytes were left erased;
    // the chunk of code around it is checked again with the mark in place.
    static constexpr std::uint8_t kMark[2] = {'D', 'Z'};
    const auto markOffset = static_cast<std::uint32_t>(markAt - codeAddress);
    const std::uint32_t checkOffset = markOffset - markOffset % chunk_;
    return cores::ProgramBootMark(core_, static_cast<std::uint32_t>(markAt), kMark, codeAddress + checkOffset,
                                  Work() + checkOffset, chunk_, false);
}

}  // namespace

HRESULT Core_056::ProModeDownload(const std::uint8_t* image, std::uint32_t imageSize, std::uint32_t flashType,
                                  void* unused1, void* unused2, std::uint8_t* statusByte, std::uint8_t* progressByte,
                                  int eraseWholeFlash, int unused3, ProgressCallback progressCallback,
                                  int keepDigests) {
    (void)unused1, (void)unused2, (void)unused3;
    if (session.pExt == nullptr) return KLOG_MISSING_EXT();
    if (image == nullptr) return KLOG_MISSING_PARAMETER();
    ProRun run(*this, image, imageSize, static_cast<FlashType>(flashType & 0xFF), statusByte, progressByte,
               eraseWholeFlash, progressCallback, keepDigests != 0);
    return run.Run();
}
