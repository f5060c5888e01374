// The slot download of Core_062: the camera keeps its code in slots listed by
// the PrefixRecord of flash sector 0, and its boot code verifies new code
// against the signature value it is handed before it takes the slot.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "camlib/cores/bounded_requests.h"
#include "camlib/cores/common_download.h"
#include "camlib/cores/core_062.h"
#include "camlib/crypto/sha256.h"
#include "camlib/diag/log.h"
#include "camlib/diag/reason.h"
#include "camlib/diag/settings.h"
#include "camlib/flash/command_table.h"
#include "camlib/flash/flash_identification.h"
#include "camlib/image/byte_view.h"
#include "camlib/image/digest_record.h"
#include "camlib/image/image_type.h"
#include "camlib/image/prefix_record.h"
#include "camlib/xu/ext_unit.h"
#include "camlib/xu/registers.h"
#include "camlib/xu/progress_byte.h"
#include "platform/platform.h"

namespace {

constexpr std::uint32_t kSector = xu::kSectorSize;
constexpr std::uint16_t kRegHandshake = 0x6000;
constexpr std::uint32_t kPollPauseMs = 10;
constexpr std::uint32_t kEraseRetryPauseMs = 200;
constexpr int kRetries = 3;
constexpr std::uint32_t kSecureCodeBase = 0x3000;  // code of an ext secure image, and the offset in a secure code length
constexpr std::size_t kPrivacyWordOffset = 0x3134;
constexpr std::size_t kCodeLengthOffset = 0x128;
constexpr std::uint32_t kHeaderCopySectors = 2;

bool IsErased(const std::uint8_t* bytes, std::size_t length) {
    return std::all_of(bytes, bytes + length, [](std::uint8_t b) { return b == 0xFF; });
}

PrefixRecord RecordOf(const std::uint8_t* sector) {
    PrefixRecord record;
    std::memcpy(&record, sector, sizeof record);
    SwapPrefixRecord(&record);
    return record;
}

std::uint32_t Be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The code mark of a secure layout's boot header.
constexpr std::uint32_t kHeaderMarkAt = 0x100;
constexpr std::uint32_t kHeaderAttrWord = 0x124;

}  // namespace

bool Core_062::IsUnmarkedSecureHeader(const std::uint8_t* sector) {
    if (sector == nullptr) return false;
    const std::uint8_t a = sector[kHeaderMarkAt], b = sector[kHeaderMarkAt + 1];
    if (a != 0xFF || b != 0xFF || Be32(sector + kHeaderAttrWord) != 0) return false;
    if (sector[0] == image::kPrefixSignature[0] && sector[1] == image::kPrefixSignature[1]) return false;
    return IsSoundSlotTable(RecordOf(sector), kSector, 0, std::nullopt);
}

std::uint8_t Core_062::RunningSlot(const PrefixRecord& table) {
    if (table.codeCurr != image::kNoSlot) return table.codeCurr;
    return table.previousSlot < table.slotCount ? table.previousSlot : image::kNoSlot;
}

bool Core_062::IsSoundSlotTable(const PrefixRecord& table, std::uint32_t lowest, std::uint32_t flashSize,
                                std::optional<std::uint32_t> runningVersion) {
    const std::uint8_t slots = table.slotCount;
    if (slots == 0 || slots > image::kPrefixSlotCapacity) return false;
    if (table.codeCurr != image::kNoSlot && table.codeCurr >= slots) return false;
    if (table.previousSlot != image::kNoSlot && table.previousSlot >= slots) return false;
    for (std::uint8_t k = 0; k < slots; ++k) {
        const std::uint32_t start = table.slots[k].startAddress;
        if (start < lowest || start % kSector != 0) return false;
        if (flashSize != 0 && start >= flashSize) return false;
    }
    const std::uint8_t running = RunningSlot(table);
    // A one-slot boot header with no current slot is the one an update wrote
    // before the code it writes to that very slot: a cut leaves the slot's
    // code header torn, and its version tells nothing of the table. (A boot
    // header is never rewritten without a whole copy of the new one, which
    // goes ahead of a torn sector 0; a record is rewritten in place, and the
    // running version is what shows it torn.)
    constexpr std::uint16_t kRecordSignature =
        static_cast<std::uint16_t>(image::kPrefixSignature[0] << 8 | image::kPrefixSignature[1]);
    const bool beingWritten = table.signature != kRecordSignature && table.codeCurr == image::kNoSlot && slots == 1;
    if (running != image::kNoSlot && !beingWritten && runningVersion &&
        table.slots[running].version != *runningVersion)
        return false;
    return true;
}

HRESULT Core_062::RunningVersion(const PrefixRecord& table, std::optional<std::uint32_t>* version) {
    *version = std::nullopt;
    const std::uint8_t running = RunningSlot(table);
    if (running == image::kNoSlot || running >= std::min<std::uint8_t>(table.slotCount, image::kPrefixSlotCapacity))
        return S_OK;
    std::uint32_t chunk = 0;
    HRESULT hr = xu::GetFlashChunkSize(*session.pExt, &chunk);
    if (hr != S_OK) return hr;
    // The header words up to the version lie in the code's first 0x134 bytes.
    constexpr std::uint32_t kHeadEnd = image::kCodeVersionOffset + 4;
    std::vector<std::uint8_t> head(std::size_t{kHeadEnd} + chunk);
    for (std::uint32_t at = 0; at < kHeadEnd; at += chunk) {
        hr = ReadFlashChunk(table.slots[running].startAddress + at, chunk, head.data() + at);
        if (hr != S_OK) return hr;
    }
    if (head[image::kPreSigOffset] == image::kPreSig[0] && head[image::kPreSigOffset + 1] == image::kPreSig[1])
        *version = Be32(head.data() + image::kCodeVersionOffset);
    return S_OK;
}

HRESULT Core_062::CheckCameraSlotTable(const std::uint8_t* sector, std::uint32_t lowest, FlashType flashType,
                                       bool* sound) {
    if (sector == nullptr || sound == nullptr) return KLOG_MISSING_PARAMETER();
    if (session.pExt == nullptr) return KLOG_MISSING_EXT();
    *sound = false;
    const PrefixRecord table = RecordOf(sector);
    std::uint32_t flashSize = 0;
    if (GetFlashSizeAndName(*this, flashType, &flashSize, nullptr) != S_OK) flashSize = 0;
    if (!IsSoundSlotTable(table, lowest, flashSize, std::nullopt)) return S_OK;
    std::optional<std::uint32_t> version;
    const HRESULT hr = RunningVersion(table, &version);
    if (hr != S_OK) return hr;
    *sound = IsSoundSlotTable(table, lowest, flashSize, version);
    return S_OK;
}

namespace {

HRESULT CopyDigest(const std::uint8_t* content, std::uint32_t at, std::uint8_t* digest) {
    std::vector<std::uint8_t> hashed(std::size_t{kSector} + 4);
    std::memcpy(hashed.data(), content, kSector);
    for (int i = 0; i < 4; ++i) hashed[kSector + i] = static_cast<std::uint8_t>(at >> (24 - 8 * i));
    return Sha256(digest, hashed.data(), hashed.size());
}

}  // namespace

HRESULT Core_062::MakeHeaderCopyRecord(const std::uint8_t* content, std::uint32_t at, std::uint8_t* record) {
    if (content == nullptr || record == nullptr) return KLOG_MISSING_PARAMETER();
    std::memset(record, 0xFF, kHeaderCopyRecordSize);
    const HRESULT hr = CopyDigest(content, at, record);
    if (hr != S_OK) return hr;
    for (int i = 0; i < 4; ++i) record[32 + i] = static_cast<std::uint8_t>(at >> (24 - 8 * i));
    std::memcpy(record + kHeaderCopyTagAt, kHeaderCopyTag, sizeof kHeaderCopyTag);
    return S_OK;
}

bool Core_062::IsHeaderCopy(const std::uint8_t* content, const std::uint8_t* record, std::uint32_t at,
                            std::uint32_t flashSize, std::optional<std::uint32_t> runningVersion) {
    if (content == nullptr || record == nullptr) return false;
    if (std::memcmp(record + kHeaderCopyTagAt, kHeaderCopyTag, sizeof kHeaderCopyTag) != 0) return false;
    if (Be32(record + 32) != at) return false;
    std::uint8_t digest[32] = {};
    if (CopyDigest(content, at, digest) != S_OK || std::memcmp(digest, record, sizeof digest) != 0) return false;
    // The header as the rewrite programs it: a boot header, not a record,
    // with its mark and commit word still erased.
    if (content[0] == image::kPrefixSignature[0] && content[1] == image::kPrefixSignature[1]) return false;
    if (!IsErased(content + kHeaderMarkAt, 2) || !IsErased(content + kHeaderAttrWord, 4)) return false;
    const PrefixRecord table = RecordOf(content);
    if (!IsSoundSlotTable(table, kSector, flashSize, runningVersion)) return false;
    // The download writes a table with no current slot; the camera starts
    // the previous one, and the copy lies in the slot after it.
    if (table.codeCurr != image::kNoSlot || table.previousSlot >= table.slotCount) return false;
    const CodeSlot& replaced = table.slots[(table.previousSlot + 1) % table.slotCount];
    return replaced.startAddress == at && IsErased(replaced.digest, sizeof replaced.digest);
}

HRESULT Core_062::FindHeaderCopy(FlashType flashType, std::uint8_t* sector, std::uint32_t* at, bool* found,
                                 std::optional<std::uint32_t> only) {
    if (sector == nullptr || at == nullptr || found == nullptr) return KLOG_MISSING_PARAMETER();
    if (session.pExt == nullptr) return KLOG_MISSING_EXT();
    *found = false;
    *at = 0;
    std::uint32_t flashSize = 0;
    HRESULT hr = GetFlashSizeAndName(*this, flashType, &flashSize, nullptr);
    if (hr != S_OK) {
        KLOG_ERR("The flash size could not be told: no boot header copy looked for\r\n");
        return hr;
    }
    if (flashSize < 3 * kSector) return S_OK;
    std::uint32_t chunk = 0;
    hr = xu::GetFlashChunkSize(*session.pExt, &chunk);
    if (hr != S_OK) return hr;
    if (chunk < kHeaderCopyRecordSize) return S_OK;
    std::vector<std::uint8_t> record(chunk);
    std::uint32_t first = kSector, last = flashSize - 2 * kSector;
    if (only) {
        if (*only % kSector != 0 || *only < kSector || *only > last) return S_OK;
        first = last = *only;
    }
    for (std::uint32_t copy = first; copy <= last; copy += kSector) {
        hr = ReadFlashChunk(copy + kSector, chunk, record.data());
        if (hr != S_OK) return hr;
        if (std::memcmp(record.data() + kHeaderCopyTagAt, kHeaderCopyTag, sizeof kHeaderCopyTag) != 0 ||
            Be32(record.data() + 32) != copy)
            continue;
        for (std::uint32_t offset = 0; offset < kSector; offset += chunk) {
            hr = ReadFlashChunk(copy + offset, chunk, sector + offset);
            if (hr != S_OK) return hr;
        }
        std::optional<std::uint32_t> version;
        hr = RunningVersion(RecordOf(sector), &version);
        if (hr != S_OK) return hr;
        if (IsHeaderCopy(sector, record.data(), copy, flashSize, version)) {
            KLOG_DBG("Boot header copy @ 0x%X\r\n", copy);
            *found = true;
            *at = copy;
            return S_OK;
        }
        KLOG_ERR("A boot header copy tag @ 0x%X without a whole copy that fits the camera: not taken up\r\n",
                 copy + kSector);
    }
    return S_OK;
}

HRESULT Core_062::ClassifyCamera(std::uint8_t* sector, FwType imageType, FlashType flashType,
                                 std::optional<std::uint32_t> knownCopy, CameraLayout* layout) {
    if (sector == nullptr || layout == nullptr) return KLOG_MISSING_PARAMETER();
    if (session.pExt == nullptr) return KLOG_MISSING_EXT();
    *layout = CameraLayout{};
    std::uint8_t type = 0;
    FwType found = FwType::Normal;
    if (image::GetFWType_062(sector, &type, 0, kSector) == S_OK && type != static_cast<std::uint8_t>(FwType::Normal)) {
        found = static_cast<FwType>(type);
    } else if (sector[kHeaderMarkAt] != image::kPreSig[0] || sector[kHeaderMarkAt + 1] != image::kPreSig[1]) {
        // No code mark in sector 0. A secure header rewrite cut after it
        // cleared the mark leaves the new header's copy, checked whole, in
        // the slot it was about to replace: that copy goes ahead of whatever
        // sector 0 holds now, which an erase cut part-way may have left with
        // an erased mark and commit word over torn bytes.
        if (imageType == FwType::Secure) {
            auto copy = std::make_unique<std::uint8_t[]>(std::size_t{kSector} + cores::kMaxChunkSize);
            bool have = false;
            std::uint32_t at = 0;
            HRESULT hr = S_OK;
            if (knownCopy) hr = FindHeaderCopy(flashType, copy.get(), &at, &have, knownCopy);
            if (hr == S_OK && !have) hr = FindHeaderCopy(flashType, copy.get(), &at, &have);
            if (hr != S_OK) return hr;
            if (have) {
                KLOG_DBG("Secure boot header cut while it was rewritten; its copy @ 0x%X holds the slot table\r\n",
                         at);
                std::memcpy(sector, copy.get(), kSector);
                layout->copyAt = at;
                found = FwType::Secure;
            }
        }
        if (found == FwType::Normal && IsUnmarkedSecureHeader(sector)) {
            // A secure header rewrite was cut before its mark went back.
            KLOG_DBG("Secure boot header without its mark\r\n");
            found = FwType::Secure;
        }
    }
    if (found != FwType::Normal) {
        const std::uint32_t lowest = found == FwType::Secure ? kSector : image::kExtAreaSize;
        bool sound = false;
        const HRESULT hr = CheckCameraSlotTable(sector, lowest, flashType, &sound);
        if (hr != S_OK) return hr;
        if (!sound) {
            // A sector-0 erase cut part-way leaves a table (perhaps under its
            // signature or mark) that nothing may follow: the camera is taken
            // as one without a table, as after a cut that erased it whole.
            KLOG_ERR("The slot table in sector 0 is damaged; the camera counts as one without a table\r\n");
            found = FwType::Normal;
            layout->copyAt.reset();
        }
    }
    layout->type = found;
    return S_OK;
}

HRESULT Core_062::ReadDeviceFirstSectorData(std::uint8_t* destination) {
    KLOG_IN("Core_062::ReadDeviceFirstSectorData");
    if (session.pExt == nullptr) return KLOG_MISSING_EXT();
    if (destination == nullptr) return KLOG_MISSING_PARAMETER();
    // The firmware knows no flash command after a restart (this read follows
    // the restarts of the mode switches): a table goes first, or the read
    // never sees the part ready. Every table has the same read and status
    // commands; the download loads the part's own before it erases.
    (void)LoadFlashCommandTable(*this, kFlashTypeUnknown);
    std::uint32_t chunk = 0;
    // The destination has one chunk of margin; a larger or zero size would
    // overrun it or never advance.
    HRESULT hr = xu::GetFlashChunkSize(*session.pExt, &chunk);
    for (std::uint32_t offset = 0; hr == S_OK && offset < kSector; offset += chunk) {
        hr = ReadFlashChunk(offset, chunk, destination + offset);
    }
    KLOG_OUT("Core_062::ReadDeviceFirstSectorData");
    return hr;
}

namespace {

// One run of the secure download. Every failure after the start goes through
// ErrorEnd(); Finish() is the common end.
class SecureRun {
public:
    SecureRun(Core_062& core, const std::uint8_t* image, std::uint32_t imageSize, FlashType flashType,
              std::uint8_t* statusByte, std::uint8_t* progressByte, int eraseWholeFlash,
              Core_062::ProgressCallback progress)
        : core_(core), image_(image), imageSize_(imageSize), flashType_(flashType), statusByte_(statusByte),
          progressByte_(progressByte), eraseWholeFlash_(eraseWholeFlash), progress_(progress) {}

    HRESULT Run();

private:
    HRESULT Classify(bool* slotBased);
    HRESULT Plan();
    HRESULT WritePrefix();
    HRESULT WriteSecureHeader();
    HRESULT WriteHeaderCopy();
    HRESULT ClearRunningSlotMark();
    HRESULT EraseSlot();
    HRESULT Handshake();
    HRESULT StartHash();
    HRESULT WriteCode();
    HRESULT FinishHash();
    HRESULT Rest();
    HRESULT UpdatePrivacy();
    HRESULT WriteChunk(std::uint32_t target, const std::uint8_t* source);
    HRESULT Poll(const char* what);
    void Progress(std::uint32_t offset);
    void DumpCheck(const char* heading);
    HRESULT ErrorEnd(HRESULT hr);
    HRESULT Finish(HRESULT hr);

    Core_062& core_;
    const std::uint8_t* image_;
    const std::uint32_t imageSize_;
    const FlashType flashType_;
    std::uint8_t* statusByte_;
    std::uint8_t* progressByte_;
    const int eraseWholeFlash_;
    Core_062::ProgressCallback progress_;

    std::unique_ptr<std::uint8_t[]> sector_;  // sector 0 as read, plus one chunk
    std::unique_ptr<std::uint8_t[]> work_;    // the image, imageSize + 4096, 0xFF beyond
    std::uint8_t imageType_ = 0;
    std::uint8_t deviceType_ = 0;
    PrefixRecord old_{};
    Core_062::SlotPlan plan_{};
    std::uint32_t chunk_ = 0;   // N
    // Sector 0 was taken from the header copy at this address (an earlier
    // header rewrite was cut): that copy stays until the slot erase.
    std::optional<std::uint32_t> restoredFrom_;
    std::uint32_t offset_ = 0;
};

HRESULT SecureRun::Run() {
    KLOG_IN("Core_062::Download_FW_Secure");
    bool slotBased = false;
    HRESULT hr = Classify(&slotBased);
    if (hr != S_OK) return ErrorEnd(hr);
    if (!slotBased) {
        KLOG_TRACE("Device is normal mode, back to normal download\r\n");
        KLOG_OUT("Core_062::Download_FW_Secure");
        return Core_062::kNotSlotBased;
    }
    hr = Plan();
    // The device decodes the signature value before anything is written, so
    // that a device that cannot (or hangs at it) leaves the flash as it was.
    if (hr == S_OK) hr = Handshake();
    if (hr == S_OK) hr = WritePrefix();
    if (hr == S_OK) hr = EraseSlot();
    if (hr == S_OK) hr = StartHash();
    if (hr == S_OK) hr = WriteCode();
    if (hr == S_OK) hr = FinishHash();
    if (hr == S_OK) hr = Rest();
    if (hr != S_OK) return ErrorEnd(hr);
    return Finish(hr);
}

HRESULT SecureRun::Classify(bool* slotBased) {
    KLOG_TRACE("Read flash 1st sector data\r\n");
    sector_ = std::make_unique<std::uint8_t[]>(std::size_t{kSector} + cores::kMaxChunkSize);
    HRESULT hr = core_.ReadDeviceFirstSectorData(sector_.get());
    if (hr != S_OK) return hr;
    KLOG_TRACE("===== Prefix from Device ===== \r\n ");
    KLOG_TRACE("Check binary type\r\n");
    hr = image::GetFWType_062(image_, &imageType_, imageSize_, imageSize_);
    if (hr != S_OK) {
        KLOG_HR_FAILURE(hr);
        return hr;
    }
    KLOG_TRACE("Check device type\r\n");
    // The same judgement the mode preparation made; where it found the
    // header copy, the copy is confirmed there.
    const std::optional<std::uint32_t> knownCopy = core_.headerCopyFound;
    core_.headerCopyFound.reset();
    Core_062::CameraLayout layout;
    hr = core_.ClassifyCamera(sector_.get(), static_cast<FwType>(imageType_), flashType_, knownCopy, &layout);
    if (hr != S_OK) return hr;
    deviceType_ = static_cast<std::uint8_t>(layout.type);
    restoredFrom_ = layout.copyAt;
    if (restoredFrom_) KLOG_DBG("Boot header cut while it was rewritten: restoring it from its copy\r\n");
    *slotBased = layout.type != FwType::Normal;
    if (!*slotBased && imageType_ == static_cast<std::uint8_t>(FwType::Secure)) {
        // A secure image written from address 0 would erase the boot header
        // and the code the camera starts: it only ever goes to a slot.
        KLOG_ERR("Cannot write secure FW to a camera without a secure slot table.\r\n");
        return ::diag::NoteReason(::diag::Reason::SecureMismatch, E_NOINTERFACE);
    }
    if (!*slotBased && imageType_ == static_cast<std::uint8_t>(FwType::ExtSecure)) {
        // The preparation gave the camera the image's record; a camera whose
        // record does not hold now is not one to write the image over from
        // address 0 either (the preparation may have changed it: no reason
        // that says nothing was written).
        KLOG_ERR("Cannot write ext secure FW to a camera whose slot table does not hold.\r\n");
        return E_NOINTERFACE;
    }
    return S_OK;
}

HRESULT SecureRun::Plan() {
    work_ = std::make_unique<std::uint8_t[]>(std::size_t{imageSize_} + kSector);
    std::memset(work_.get(), 0xFF, std::size_t{imageSize_} + kSector);
    std::memcpy(work_.get(), image_, imageSize_);
    old_ = RecordOf(sector_.get());

    static const char* const kModes[] = {"", "Secure mode", "Ext mode", "Ext secure mode"};
    KLOG_TRACE("%s\r\n", kModes[deviceType_ & 3]);
    KLOG_DBG("%s", kModes[deviceType_ & 3]);
    // The host's own signature check ran before the hand-over (the download
    // entry refuses a known mismatch there); this check is the same one.
    const HRESULT hr = core_.PlanSlotDownload(image_, imageSize_, static_cast<FwType>(imageType_),
                                              deviceType_ == static_cast<std::uint8_t>(FwType::Secure), old_,
                                              flashType_, eraseWholeFlash_, S_OK, &plan_);
    if (hr == S_OK && restoredFrom_ && *restoredFrom_ != plan_.slotAddress) {
        // The copy names the slot it lies in as the next one; a plan that
        // goes elsewhere would leave it behind.
        KLOG_ERR("Slot %d at 0x%X is not where the header copy lies (0x%X)\r\n", plan_.next, plan_.slotAddress,
                 *restoredFrom_);
        return E_INVALIDARG;
    }
    return hr;
}

}  // namespace

HRESULT Core_062::HeldCodeEnd(std::uint32_t start, std::uint64_t* end) {
    *end = start;
    std::uint32_t chunk = 0;
    HRESULT hr = xu::GetFlashChunkSize(*session.pExt, &chunk);
    if (hr != S_OK) return hr;
    std::vector<std::uint8_t> head(chunk);
    hr = ReadFlashChunk(start, chunk, head.data());
    if (hr != S_OK) return hr;
    // Only a slot whose code header carries the mark holds code: its words
    // are counted, never bytes that were not written as a slot's code.
    if (head[image::kPreSigOffset] != image::kPreSig[0] || head[image::kPreSigOffset + 1] != image::kPreSig[1])
        return S_OK;
    const std::uint32_t code = Be32(head.data() + kCodeLengthOffset);
    const std::uint32_t hashed = Be32(head.data() + image::kHeaderHashedLengthOffset);
    if (code == 0xFFFFFFFFu && hashed == 0xFFFFFFFFu) return S_OK;  // erased: no code
    // The code length word of a secure code counts its 0x3000-byte base too;
    // taken as it stands, the extent is never smaller than the code.
    const std::uint64_t erased = (std::uint64_t{code >> 12} + 1) * kSector;
    *end = std::uint64_t{start} + std::max<std::uint64_t>(erased, hashed);
    return S_OK;
}

HRESULT Core_062::PlanSlotDownload(const std::uint8_t* image, std::uint32_t imageSize, FwType imageType,
                                   bool bootHeader, const PrefixRecord& table, FlashType flashType,
                                   int eraseWholeFlash, HRESULT knownMismatch, SlotPlan* plan) {
    if (image == nullptr || plan == nullptr) return KLOG_MISSING_PARAMETER();
    SlotPlan p;
    p.eraseBound = (imageSize >> 12) + ((imageSize & 0xFFF) != 0 ? 1 : 0);
    std::uint32_t flashSize = 0;
    (void)GetFlashSizeAndName(*this, flashType, &flashSize, nullptr);
    // Without the flash size nothing tells which sectors of the slot lie in
    // the flash: the erase would skip them and the code would be written
    // over the bytes they hold.
    if (flashSize < 2 * kSector) {
        KLOG_ERR("The flash size (0x%X bytes) leaves no room for a code slot\r\n", flashSize);
        return E_INVALIDARG;
    }
    if (eraseWholeFlash != 0) p.eraseBound = flashSize / kSector;

    const std::uint8_t slots = table.slotCount;
    if (slots == 0 || slots > image::kPrefixSlotCapacity) {
        KLOG_ERR("The camera lists %d code slots; this download serves 1 or 2\r\n", slots);
        return E_INVALIDARG;
    }
    const std::uint8_t current = table.codeCurr;
    if (current != image::kNoSlot && current >= slots) {
        KLOG_ERR("codeCurr = %d names no code slot of %d\r\n", current, slots);
        return E_INVALIDARG;
    }
    // Without a current slot the camera starts the previous one (byte 8);
    // the next slot is the one after it, never the code the camera falls
    // back to.
    const bool previousKnown = table.previousSlot < slots;
    const std::uint8_t after = current == image::kNoSlot && previousKnown ? table.previousSlot : current;
    p.next = static_cast<std::uint8_t>((after + 1) % slots);
    p.base = imageType == FwType::ExtSecure ? kSecureCodeBase : 0;
    if (imageType == FwType::Ext || imageSize <= p.base) {
        KLOG_ERR("The image of %u bytes carries no code for a slot\r\n", imageSize);
        return E_INVALIDARG;
    }
    const image::ByteView view(image, imageSize);
    const auto version = view.U32BE(p.base + image::kCodeVersionOffset);
    const auto hashedWord = view.U32BE(p.base + image::kHeaderHashedLengthOffset);
    const auto codeWord = view.U32BE(p.base + kCodeLengthOffset);
    if (!version || !hashedWord || !codeWord) {
        KLOG_ERR("The code header at 0x%X lies outside the image of %u bytes\r\n", p.base, imageSize);
        return E_INVALIDARG;
    }
    KLOG_TRACE("NextCodeCurr = %d\r\n", p.next);
    KLOG_TRACE("NextCodeCurr = %d\r\n", p.next);

    const CodeSlot& target = table.slots[p.next];
    if (target.updatable == 0) {
        KLOG_ERR("Current code %d update disabled.\r\n", p.next);
        KLOG_TRACE("codeCurr %d updatable is 0\r\n", p.next);
        return kSlotNotUpdatable;
    }
    // The slot the camera starts once the table names no current slot: the
    // current one, or without one the previous one.
    const std::uint8_t running = current != image::kNoSlot ? current : previousKnown ? table.previousSlot : image::kNoSlot;
    if (knownMismatch != S_OK && p.next == running) {
        KLOG_ERR("Signature value does not match the image: slot %d holds the code the camera starts, not "
                 "erased\r\n", p.next);
        return knownMismatch;
    }
    if (diag::ReadSettingInt("DEBUG", "FreeSF") == 1) {
        KLOG_DBG("Free SF version\r\n");
    } else if (current != image::kNoSlot && table.slots[current].version > *version) {
        KLOG_ERR("Cannot downgrade FW\r\n");
        return kCannotDowngrade;
    }

    const std::uint32_t codeSize = imageSize - p.base;
    p.hashed = *hashedWord != 0 ? *hashedWord : ((codeSize >> 10) + 1) * 1024;
    if (imageType == FwType::Secure) {
        if (*codeWord < kSecureCodeBase) {
            KLOG_ERR("Code length 0x%X of a secure image is below 0x%X\r\n", *codeWord, kSecureCodeBase);
            return E_INVALIDARG;
        }
        p.codeLength = *codeWord - kSecureCodeBase;
    } else {
        p.codeLength = *codeWord;
    }
    // The slot is erased for (C >> 12) + 1 sectors; the hashed part and the
    // rest of the code must fall inside, and inside the image.
    const std::uint64_t erased = (std::uint64_t{p.codeLength >> 12} + 1) * kSector;
    p.slotAddress = target.startAddress;

    // The privacy area (privacy word at 0x3134) is written at its own flash
    // address P from image offset P to the image end, after the slot: P on a
    // sector boundary, behind every slot as this code would fill it and
    // behind the code the other slots hold (sector 0, the ext area and the
    // camera's code stay), inside the image, and the image inside the flash.
    const auto privacyWord = view.U32BE(kPrivacyWordOffset);
    p.privacy = *hashedWord != 0 && privacyWord && (*privacyWord & 0xFFF000FFu) == 0x800000u;
    if (p.privacy) {
        p.privacyAt = *privacyWord & 0xFFFFFu;
        std::uint64_t slotsEnd = 0;
        for (std::uint8_t k = 0; k < slots; ++k) {
            slotsEnd = std::max<std::uint64_t>(slotsEnd, std::uint64_t{table.slots[k].startAddress} + erased);
            if (k == p.next) continue;
            std::uint64_t held = 0;
            const HRESULT hr = HeldCodeEnd(table.slots[k].startAddress, &held);
            if (hr != S_OK) {
                KLOG_ERR("Slot %d: the code it holds could not be read\r\n", k);
                KLOG_HR_FAILURE(hr);
                return hr;
            }
            slotsEnd = std::max(slotsEnd, held);
        }
        if (p.privacyAt % kSector != 0 || p.privacyAt < slotsEnd || std::uint64_t{p.privacyAt} + 4 > imageSize ||
            imageSize > flashSize) {
            KLOG_ERR("Privacy area at 0x%X refused: it must start on a sector behind the slots and their code "
                     "(0x%llX) and lie in the image of %u bytes and the flash of %u\r\n",
                     p.privacyAt, static_cast<unsigned long long>(slotsEnd), imageSize, flashSize);
            return E_INVALIDARG;
        }
    }
    // With a privacy area the image carries more than the code: the code (C
    // bytes) goes to the slot, and its next sector as far as it was erased;
    // the privacy area goes to its own address.
    const std::uint64_t slotPart =
        p.privacy ? std::min<std::uint64_t>({std::uint64_t{p.codeLength} + kSector, codeSize, erased}) : codeSize;
    // A hashed length of 0 rounds the code up to 1,024 bytes, which stays
    // inside the work buffer's margin; a stated one must lie in the code.
    // The device hashes what the slot holds: the hashed part never reaches
    // past the sectors erased for it.
    if (*hashedWord > codeSize || *hashedWord > erased || slotPart > erased ||
        (p.privacy && p.codeLength > codeSize)) {
        KLOG_ERR("Header words do not fit the image: hashed 0x%X, code 0x%X, image code 0x%X bytes\r\n", p.hashed,
                 p.codeLength, codeSize);
        return E_INVALIDARG;
    }
    p.slotPartEnd = static_cast<std::uint32_t>(slotPart);
    // A camera with a boot header in sector 0 has it rewritten, and its copy
    // takes the slot's first two sectors: the slot erase must take them again.
    if (bootHeader && (p.codeLength >> 12) + 1 < kHeaderCopySectors) {
        KLOG_ERR("Code length 0x%X: the slot erase would not cover the boot header copy\r\n", p.codeLength);
        return E_INVALIDARG;
    }
    if (bootHeader && p.eraseBound < kHeaderCopySectors) {
        KLOG_ERR("The image of %u bytes: the slot erase would not cover the boot header copy\r\n", imageSize);
        return E_INVALIDARG;
    }
    const std::uint64_t slotEnd = std::uint64_t{p.slotAddress} + std::max<std::uint64_t>(erased, p.hashed);
    // An ext secure image goes to a camera whose ext area fills the sectors
    // below 0x3000: a slot there would take the ext area with it.
    const std::uint32_t lowest = imageType == FwType::ExtSecure ? kSecureCodeBase : kSector;
    if (p.slotAddress < lowest || p.slotAddress % kSector != 0 || slotEnd > flashSize) {
        KLOG_ERR("Slot %d at 0x%X (0x%llX bytes) does not fit a flash of 0x%X bytes from 0x%X\r\n", p.next,
                 p.slotAddress, static_cast<unsigned long long>(slotEnd - p.slotAddress), flashSize, lowest);
        return E_INVALIDARG;
    }
    // Another slot starting inside this one is the same flash, and so is
    // one below it whose code (as its own header words tell) runs into it:
    // the copy and the erase would take the code the camera starts.
    for (std::uint8_t other = 0; other < slots; ++other) {
        if (other == p.next) continue;
        const std::uint32_t start = table.slots[other].startAddress;
        if (start >= p.slotAddress && start < slotEnd) {
            KLOG_ERR("Slot %d at 0x%X would overwrite slot %d at 0x%X\r\n", p.next, p.slotAddress, other, start);
            return E_INVALIDARG;
        }
        if (start > p.slotAddress) continue;
        std::uint64_t held = 0;
        const HRESULT hr = HeldCodeEnd(start, &held);
        if (hr != S_OK) {
            KLOG_ERR("Slot %d: the code it holds could not be read\r\n", other);
            return hr;
        }
        if (held > p.slotAddress) {
            KLOG_ERR("Slot %d at 0x%X holds code up to 0x%llX, which runs into slot %d at 0x%X\r\n", other, start,
                     static_cast<unsigned long long>(held), p.next, p.slotAddress);
            return E_INVALIDARG;
        }
    }

    p.updated = table;
    CodeSlot& slot = p.updated.slots[p.next];
    std::memset(slot.digest, 0xFF, sizeof slot.digest);
    slot.version = *version;
    if (p.updated.codeCurr != image::kNoSlot) p.updated.previousSlot = p.updated.codeCurr;
    p.updated.codeCurr = image::kNoSlot;
    *plan = p;
    return S_OK;
}

namespace {

HRESULT SecureRun::WritePrefix() {
    KLOG_TRACE("Unlock flash\r\n");
    HRESULT hr = core_.Flash_Unlock(flashType_);
    if (hr != S_OK) return hr;
    KLOG_TRACE("Update PrefixCodeSelect\r\n");
    KLOG_DBG("Update PrefixCodeSelect\r\n");
    KLOG_TRACE("===== Prefix to Device =====\r\n ");
    PrefixRecord stored = plan_.updated;
    SwapPrefixRecord(&stored);
    std::memcpy(sector_.get(), &stored, sizeof stored);
    KLOG_TRACE("Write prefix to 1st sector\r\n");
    if (deviceType_ == static_cast<std::uint8_t>(FwType::Secure)) {
        hr = WriteSecureHeader();
    } else {
        hr = core_.BasicDownloadSF(sector_.get(), flashType_, 0, kSector, statusByte_, progressByte_, nullptr);
    }
    if (hr != S_OK) return hr;
    KLOG_TRACE("Update PrefixCodeSelect success\r\n");
    DumpCheck("===== Dump check updated prefix ===== \r\n ");
    return S_OK;
}

// In the secure layout sector 0 is the boot header: the code mark at 0x100
// and the slot table share the sector the record is rewritten in. First the
// new sector as it will be programmed goes to the first sector of the slot
// being replaced, with its record (digest, address, then the tag) in the
// sector after it, all read back (WriteHeaderCopy): from then on the table
// exists outside sector 0. The mark is cleared before the sector is erased
// (programming needs no erase). The sector is then written with the mark and
// the zero word at 0x124 left erased, and read back whole; the word at 0x124
// is programmed on its own as the header's commit word, read back, and the
// mark last. A cut at any moment leaves either the old header, whole and
// marked, or no mark: the camera then starts its ROM instead of jumping into
// a torn header. A header whose commit word went in over an erased mark (so
// everything before it was read back whole) is taken up again by the next
// update (Core_062::IsUnmarkedSecureHeader); any other unmarked sector 0 is
// restored from the copy (Core_062::FindHeaderCopy). The slot erase that
// follows the rewrite takes the copy with it.
HRESULT SecureRun::WriteSecureHeader() {
    static constexpr std::uint8_t kCleared[cores::kBootMarkSize] = {0x00, 0x00};
    static constexpr std::uint8_t kCommitWord[4] = {0x00, 0x00, 0x00, 0x00};
    std::uint8_t* sector = sector_.get();
    const bool marked = sector[kHeaderMarkAt] != 0xFF || sector[kHeaderMarkAt + 1] != 0xFF;
    sector[kHeaderMarkAt] = 0xFF;
    sector[kHeaderMarkAt + 1] = 0xFF;
    std::memset(sector + kHeaderAttrWord, 0xFF, sizeof kCommitWord);
    HRESULT hr = S_OK;
    // A header restored from its copy keeps that copy: it is the only table
    // until this rewrite is committed.
    if (!restoredFrom_) hr = WriteHeaderCopy();
    if (hr != S_OK) return hr;
    if (marked) {
        KLOG_DBG("Clear boot mark @ 0x%X\r\n", kHeaderMarkAt);
        hr = core_.WriteFlashSmall(kHeaderMarkAt, cores::kBootMarkSize, kCleared);
        if (hr != S_OK) return hr;
    }
    hr = core_.BasicDownloadSF(sector, flashType_, 0, kSector, statusByte_, progressByte_, nullptr);
    if (hr != S_OK) return hr;
    auto readBack = std::make_unique<std::uint8_t[]>(std::size_t{kSector} + cores::kMaxChunkSize);
    const auto step = [&](const char* what, std::uint32_t at, const std::uint8_t* bytes, std::uint32_t length) {
        KLOG_DBG("Write %s @ 0x%X\r\n", what, at);
        HRESULT r = core_.WriteFlashSmall(at, length, bytes);
        if (r != S_OK) return r;
        r = core_.ReadDeviceFirstSectorData(readBack.get());
        if (r != S_OK) return r;
        std::memcpy(sector + at, bytes, length);
        if (std::memcmp(readBack.get(), sector, kSector) != 0) {
            // Left as it reads: no erase here, which would take the slot
            // table with it.
            KLOG_ERR("Boot header compare fail after its %s\r\n", what);
            return ::diag::NoteReason(::diag::Reason::ReadBackDiffers, cores::kCompareFailed);
        }
        return S_OK;
    };
    hr = core_.ReadDeviceFirstSectorData(readBack.get());
    if (hr != S_OK) return hr;
    if (std::memcmp(readBack.get(), sector, kSector) != 0) {
        KLOG_ERR("Boot header compare fail; its commit word and mark are not written\r\n");
        return ::diag::NoteReason(::diag::Reason::ReadBackDiffers, cores::kCompareFailed);
    }
    hr = step("commit word", kHeaderAttrWord, kCommitWord, sizeof kCommitWord);
    if (hr == S_OK) hr = step("boot mark", kHeaderMarkAt, image::kPreSig, cores::kBootMarkSize);
    return hr;
}

// The copy of the new boot header in the first two sectors of the slot being
// replaced (the plan keeps both inside the slot erase, clear of every other
// slot): the sector, then its record without the tag, both read back; the
// tag last, on its own, and read back. A cut before the tag is in leaves no
// copy to take up; the old header is still whole and marked meanwhile.
HRESULT SecureRun::WriteHeaderCopy() {
    const std::uint32_t at = plan_.slotAddress;
    std::uint8_t record[Core_062::kHeaderCopyRecordSize];
    HRESULT hr = Core_062::MakeHeaderCopyRecord(sector_.get(), at, record);
    if (hr != S_OK) return hr;
    KLOG_DBG("Copy the boot header to 0x%X\r\n", at);
    hr = ClearRunningSlotMark();
    if (hr != S_OK) return hr;
    for (std::uint32_t k = 0; k < kHeaderCopySectors; ++k) {
        hr = core_.EraseSector((at >> 12) + k);
        if (hr != S_OK) {
            KLOG_ERR("Header copy sector 0x%X erase fail.\r\n", (at >> 12) + k);
            return hr;
        }
    }
    // The copy and one chunk of its record sector: the record, the rest 0xFF.
    const std::uint32_t length = kSector + chunk_;
    std::vector<std::uint8_t> copy(std::size_t{length}, 0xFF);
    std::memcpy(copy.data(), sector_.get(), kSector);
    std::memcpy(copy.data() + kSector, record, Core_062::kHeaderCopyTagAt);
    const auto write = [&](std::uint32_t offset) {
        return cores::Retried(at + offset, "write %d fail, retry..", "retry write %d ok", cores::EndsAtOnce,
                              cores::EndsAtOnce,
                              [&] { return core_.WriteFlashChunk(at + offset, chunk_, copy.data() + offset); });
    };
    std::vector<std::uint8_t> readBack(std::size_t{length});
    const auto compare = [&](std::uint32_t from) {
        for (std::uint32_t offset = from; offset < length; offset += chunk_) {
            const HRESULT r = core_.ReadFlashChunk(at + offset, chunk_, readBack.data() + offset);
            if (r != S_OK) return r;
        }
        if (std::memcmp(readBack.data() + from, copy.data() + from, length - from) != 0) {
            KLOG_ERR("Boot header copy compare fail\r\n");
            return ::diag::NoteReason(::diag::Reason::ReadBackDiffers, cores::kCompareFailed);
        }
        return S_OK;
    };
    for (std::uint32_t offset = 0; offset < length; offset += chunk_) {
        hr = write(offset);
        if (hr != S_OK) return hr;
    }
    hr = compare(0);
    if (hr != S_OK) return hr;
    hr = core_.WriteFlashSmall(at + kSector + Core_062::kHeaderCopyTagAt, sizeof Core_062::kHeaderCopyTag,
                               Core_062::kHeaderCopyTag);
    if (hr != S_OK) return hr;
    std::memcpy(copy.data() + kSector + Core_062::kHeaderCopyTagAt, Core_062::kHeaderCopyTag,
                sizeof Core_062::kHeaderCopyTag);
    return compare(kSector);
}

// The slot about to be replaced may be the one the old table starts (a
// camera with one slot). Its code mark is cleared, and read back, before its
// first sector is erased: an erase cut part-way would otherwise leave a
// marked code header whose version bytes are torn, against which the old
// table, still whole and marked in sector 0, reads as damaged, and the camera
// as one without a table, for ever. With the mark cleared the slot holds no
// code the table is judged by. Programming only clears bits, so the cleared
// mark stays cleared until the erase starts.
HRESULT SecureRun::ClearRunningSlotMark() {
    if (plan_.next != Core_062::RunningSlot(old_)) return S_OK;
    const std::uint32_t markAt = plan_.slotAddress + image::kPreSigOffset;
    std::vector<std::uint8_t> head(std::size_t{chunk_});
    const std::uint32_t chunkAt = markAt / chunk_ * chunk_;
    HRESULT hr = core_.ReadFlashChunk(chunkAt, chunk_, head.data());
    if (hr != S_OK) return hr;
    const std::uint32_t inChunk = markAt - chunkAt;
    if (inChunk + 1 >= chunk_ || (head[inChunk] == 0 && head[inChunk + 1] == 0)) return S_OK;
    static constexpr std::uint8_t kCleared[cores::kBootMarkSize] = {0x00, 0x00};
    KLOG_DBG("Clear the code mark of slot %d @ 0x%X before its erase\r\n", plan_.next, markAt);
    hr = core_.WriteFlashSmall(markAt, cores::kBootMarkSize, kCleared);
    if (hr != S_OK) return hr;
    hr = core_.ReadFlashChunk(chunkAt, chunk_, head.data());
    if (hr != S_OK) return hr;
    if (head[inChunk] != 0 || head[inChunk + 1] != 0) {
        KLOG_ERR("Slot %d code mark not cleared\r\n", plan_.next);
        return ::diag::NoteReason(::diag::Reason::ReadBackDiffers, cores::kCompareFailed);
    }
    return S_OK;
}

HRESULT SecureRun::EraseSlot() {
    KLOG_TRACE("Calc SHA\r\n");
    KLOG_TRACE("Start erase %d sectors @ 0x%X\r\n", static_cast<int>(plan_.hashed >> 12), plan_.slotAddress);
    std::uint32_t flashSize = 0;
    (void)GetFlashSizeAndName(core_, flashType_, &flashSize, nullptr);
    HRESULT last = S_OK;
    std::uint32_t step = 5;
    for (std::uint32_t k = 0; k < (plan_.codeLength >> 12) + 1 && k < plan_.eraseBound; ++k) {
        const std::uint32_t sector = (plan_.slotAddress >> 12) + k;
        KLOG_TRACE("Erase sector: 0x%X\r\n", sector);
        if (std::uint64_t{sector} * kSector >= flashSize) {
            // The plan keeps the slot inside the flash; a sector outside it
            // would be written without its erase.
            KLOG_ERR("Out of size: sector 0x%X\r\n", sector);
            return E_INVALIDARG;
        }
        last = core_.EraseSector(sector);
        if (progress_ != nullptr) progress_(static_cast<int>(step / (plan_.eraseBound / 5 + 1)));
        ++step;
        for (int retry = 0; retry < kRetries && last != S_OK; ++retry) {
            if (last == E_CANCELLED || last == E_DEVICE_NOT_FUNCTIONING) return last;
            KLOG_DBG("erase sector %X fail. retry...0x%X", sector, static_cast<unsigned>(last));
            const HRESULT paused = platform::Sleep(kEraseRetryPauseMs);
            if (paused != S_OK) return paused;
            last = core_.EraseSector(sector);
            if (last == S_OK) KLOG_DBG("retry erase sector %d ok", static_cast<int>(sector));
        }
        // A sector left unerased would take the code ANDed with what it held,
        // while the camera hashes what it received and marks the slot good.
        if (last != S_OK) break;
    }
    if (last != S_OK) {
        KLOG_ERR("Sector erase fail.");
        KLOG_HR_FAILURE(last);
        return last;
    }
    KLOG_TRACE("Erase finished\r\n");
    KLOG_DBG("Erase finished\r\n");
    DumpCheck("===== Dump check updated prefix ===== \r\n ");
    return S_OK;
}

HRESULT SecureRun::Handshake() {
    KLOG_DBG("Get property size\r\n");
    KLOG_TRACE("Get XU:0x%X length\r\n", xu::SEL_FLASH_DATA);
    HRESULT hr = xu::GetFlashChunkSize(*core_.session.pExt, &chunk_);
    if (hr != S_OK) return hr;
    const std::array<std::uint8_t, 32>& value = core_.state.secureValue;
    hr = xu::SetLogged(*core_.session.pExt, xu::SEL_SIGNATURE, static_cast<std::uint32_t>(value.size()), value.data());
    if (hr != S_OK) return hr;
    KLOG_TRACE("Polling 0x6000 signature decoding\r\n");
    hr = Poll("signature decoding");
    if (hr != S_OK) return hr;
    KLOG_TRACE("decode finished\r\n");
    return S_OK;
}

HRESULT SecureRun::StartHash() {
    KLOG_TRACE("Init SHA, Set 0x6000 = 0x01\r\n");
    return core_.WriteASICRegister(kRegHandshake, 1);
}

// Register 0x6000 until it reads 0. A device that never clears it would hold
// the download for ever; after kHandshakePollLimit polls it counts as hung.
HRESULT SecureRun::Poll(const char* what) {
    static constexpr cores::RegisterPoll kHandshakePoll{kRegHandshake, Core_062::kHandshakePollLimit, kPollPauseMs,
                                                        true};
    bool hung = false;
    const HRESULT hr = cores::PollUntilClear(core_, kHandshakePoll, &hung);
    if (hung) KLOG_ERR("Register 0x6000 still busy after %u polls (%s)\r\n", Core_062::kHandshakePollLimit, what);
    return hr;
}

void SecureRun::Progress(std::uint32_t offset) {
    if (statusByte_ != nullptr) *statusByte_ = cores::kStatusWriting;
    const auto percent = static_cast<std::uint8_t>(5 + std::uint64_t{offset} * 90 / imageSize_);
    xu::StoreProgress(progressByte_, percent);
    if (progress_ != nullptr) progress_(percent);
}

HRESULT SecureRun::WriteChunk(std::uint32_t target, const std::uint8_t* source) {
    Progress(offset_);
    KLOG_TRACE(" writing 0x%X\r\n", target);
    return cores::Retried(target, "write %d fail, retry..", "retry write %d ok", cores::EndsAtOnce, cores::EndsAtOnce,
                          [&] { return core_.WriteFlashChunk(target, chunk_, source); });
}

HRESULT SecureRun::WriteCode() {
    KLOG_DBG("Start write data to flash.\r\n");
    KLOG_BMK("Start write %d bytes to flash.\r\n", static_cast<int>(imageSize_));
    KLOG_TRACE("Start write %d (0x%X) bytes to flash\r\n", static_cast<int>(imageSize_), imageSize_);
    KLOG_DBG("Write to 0x%X\r\n", plan_.slotAddress);
    KLOG_TRACE("Write buffer to flash 0x%X\r\n", plan_.slotAddress);
    // The work buffer holds imageSize + 4096 bytes; plan_.hashed was checked to end
    // within a sector of the code, so every chunk read lies inside it.
    for (offset_ = 0; offset_ < plan_.hashed; offset_ += chunk_) {
        const HRESULT hr = WriteChunk(plan_.slotAddress + offset_, work_.get() + plan_.base + offset_);
        if (hr != S_OK) return hr;
    }
    KLOG_TRACE("Write finished\r\n");
    KLOG_DBG("Write finished\r\n");
    return S_OK;
}

HRESULT SecureRun::FinishHash() {
    KLOG_TRACE("finish SHA, set 0x6000 = 0x00\r\n");
    HRESULT hr = core_.WriteASICRegister(kRegHandshake, 0);
    if (hr != S_OK) return hr;
    KLOG_TRACE("polling 0x6000 wait SHA finished\r\n");
    hr = Poll("hash");
    if (hr != S_OK) return hr;
    KLOG_TRACE("SHA finished\r\n");
    // The device records the slot as current only when the code it hashed
    // matches the signature value; anything else means the update was refused.
    KLOG_TRACE("===== Dump after set 0x6000 = 0x00 ===== \r\n ");
    auto sector = std::make_unique<std::uint8_t[]>(std::size_t{kSector} + cores::kMaxChunkSize);
    hr = core_.ReadDeviceFirstSectorData(sector.get());
    if (hr != S_OK) {
        KLOG_TRACE("  Dump fail\r\n");
        return hr;
    }
    KLOG_TRACE("  =============Prefix Buffer=============\r\n");
    const PrefixRecord after = RecordOf(sector.get());
    if (after.codeCurr != plan_.next || IsErased(after.slots[plan_.next].digest, sizeof after.slots[plan_.next].digest)) {
        KLOG_ERR("The device did not take slot %d (codeCurr = %d): signature refused\r\n", plan_.next, after.codeCurr);
        return Core_062::kSlotRejected;
    }
    return S_OK;
}

HRESULT SecureRun::Rest() {
    const image::ByteView view(image_, imageSize_);
    if (view.U32BE(plan_.base + image::kHeaderHashedLengthOffset).value_or(0) == 0) return S_OK;
    for (; offset_ < plan_.slotPartEnd; offset_ += chunk_) {
        const HRESULT hr = WriteChunk(plan_.slotAddress + offset_, work_.get() + plan_.base + offset_);
        if (hr != S_OK) return hr;
    }
    return plan_.privacy ? UpdatePrivacy() : S_OK;
}

// The privacy area is rewritten when the camera's is erased or older (its
// first word), then read back: the slot has been taken by now, so a failure
// here leaves the new code running with a privacy area to be rewritten.
HRESULT SecureRun::UpdatePrivacy() {
    const image::ByteView view(image_, imageSize_);
    std::vector<std::uint8_t> device(chunk_);
    HRESULT hr = core_.ReadFlashChunk(plan_.privacyAt, chunk_, device.data());
    if (hr != S_OK) return hr;
    const std::uint32_t deviceWord = Be32(device.data());
    if (deviceWord != 0xFFFFFFFFu && deviceWord >= view.U32BE(plan_.privacyAt).value_or(0)) {
        KLOG_DBG("Skip update privacy \r\n");
        return S_OK;
    }
    KLOG_DBG("Update privacy \r\n");
    for (offset_ = plan_.privacyAt; offset_ < imageSize_; offset_ += chunk_) {
        if (offset_ % kSector == 0) {
            hr = core_.EraseSector(offset_ >> 12);
            if (hr != S_OK) {
                KLOG_ERR("Privacy sector 0x%X erase fail.\r\n", offset_ >> 12);
                return hr;
            }
        }
        hr = WriteChunk(offset_, work_.get() + offset_);
        if (hr != S_OK) return hr;
    }
    std::vector<std::uint8_t> readBack(std::size_t{imageSize_ - plan_.privacyAt} + chunk_);
    for (std::uint32_t at = plan_.privacyAt; at < imageSize_; at += chunk_) {
        hr = core_.ReadFlashChunk(at, chunk_, readBack.data() + (at - plan_.privacyAt));
        if (hr != S_OK) return hr;
    }
    if (std::memcmp(readBack.data(), work_.get() + plan_.privacyAt, imageSize_ - plan_.privacyAt) != 0) {
        KLOG_ERR("Privacy area compare fail.\r\n");
        return ::diag::NoteReason(::diag::Reason::ReadBackDiffers, cores::kCompareFailed);
    }
    KLOG_DBG("Privacy area updated\r\n");
    return S_OK;
}

void SecureRun::DumpCheck(const char* heading) {
    KLOG_TRACE("%s", heading);
    auto sector = std::make_unique<std::uint8_t[]>(std::size_t{kSector} + cores::kMaxChunkSize);
    if (core_.ReadDeviceFirstSectorData(sector.get()) == S_OK) KLOG_TRACE("  =============Prefix Buffer=============\r\n");
    else KLOG_TRACE("  Dump fail\r\n");
}

HRESULT SecureRun::ErrorEnd(HRESULT hr) {
    if (statusByte_ != nullptr) *statusByte_ = cores::kStatusRefused;
    KLOG_HR_FAILURE(hr);
    if (hr != E_DEVICE_NOT_FUNCTIONING && hr != E_CANCELLED) DumpCheck("===== Error dump ===== \r\n ");
    return Finish(hr);
}

HRESULT SecureRun::Finish(HRESULT hr) {
    work_.reset();
    xu::StoreProgress(progressByte_, 100);
    if (progress_ != nullptr) progress_(100);
    KLOG_DBG("All done\r\n");
    KLOG_TRACE("All done, leave secure mode download\r\n");
    return hr;
}

}  // namespace

HRESULT Core_062::Download_FW_Secure(std::uint8_t* image, std::uint32_t imageSize, std::uint32_t flashType,
                                     void* unused1, void* unused2, std::uint8_t* statusByte,
                                     std::uint8_t* progressByte, int eraseWholeFlash, int unused3,
                                     ProgressCallback progressCallback, void* unused4) {
    (void)unused1, (void)unused2, (void)unused3, (void)unused4;
    if (session.pExt == nullptr) return KLOG_MISSING_EXT();
    if (image == nullptr) return KLOG_MISSING_PARAMETER();
    SecureRun run(*this, image, imageSize, static_cast<FlashType>(flashType & 0xFF), statusByte, progressByte,
                  eraseWholeFlash, progressCallback);
    return run.Run();
}
