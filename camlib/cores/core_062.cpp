#include "camlib/cores/core_062.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "camlib/crypto/sha256.h"
#include "camlib/flash/command_table.h"
#include "camlib/flash/flash_identification.h"
#include "camlib/image/digest_record.h"
#include "camlib/image/byte_view.h"
#include "camlib/image/image_type.h"
#include "camlib/image/prefix_record.h"
#include "camlib/xu/ext_unit.h"
#include "camlib/xu/registers.h"
#include "platform/platform.h"

#include "camlib/cores/common_download.h"
#include "camlib/cores/core_ops.h"
#include "camlib/diag/log.h"
#include "camlib/diag/reason.h"

namespace {

constexpr std::uint32_t kUnlockPauseMs = 500;
constexpr std::uint32_t kResetPauseMs = 100;
// The normal path may append a 50-byte prefix attribute; its work buffer
// keeps 64 KiB behind the image.
constexpr std::uint32_t kNormalMargin = 0x10000;

void PutU32BE(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 24);
    at[1] = static_cast<std::uint8_t>(value >> 16);
    at[2] = static_cast<std::uint8_t>(value >> 8);
    at[3] = static_cast<std::uint8_t>(value);
}

// The camera's boot code starts normal-layout code that names a prefix
// attribute only when the attribute holds: "PREFIX" in front of it, the
// SHA-256 of the code's first F bytes (word 0x12C) at its byte 12, F not
// past the word 0x120 nor into the attribute. An image that names one which
// does not hold would replace the running code with code that never starts.
HRESULT CheckPrefixAttribute(const std::uint8_t* work, std::uint32_t size) {
    const image::ByteView view(work, size);
    const std::uint32_t word = view.U32BE(image::kPrefixAttrAddrOffset).value_or(0);
    const std::uint32_t at = word & image::kPrefixAttrAddressMask;
    const std::uint32_t covered = view.U32BE(image::kHeaderHashedLengthOffset).value_or(0);
    const std::uint32_t end = view.U32BE(image::kHeaderEndWordOffset).value_or(0);
    const bool placed = (word & image::kPrefixAttrFlag) != 0 && at >= image::kDigestRecordTagSize &&
                        std::uint64_t{at} + image::kDigestRecordSize - image::kDigestRecordTagSize <= size &&
                        covered != 0 && covered <= end && covered <= at - image::kDigestRecordTagSize &&
                        std::memcmp(work + at - image::kDigestRecordTagSize, "PREFIX", image::kDigestRecordTagSize) == 0;
    std::uint8_t digest[32] = {};
    if (placed && Sha256(digest, work, covered) == S_OK &&
        std::memcmp(digest, work + at - image::kDigestRecordTagSize + image::kDigestRecordDigestOffset,
                    sizeof digest) == 0) {
        return S_OK;
    }
    KLOG_ERR("Prefix attribute word 0x%X (hashed 0x%X, end 0x%X) does not hold the digest of the image's code; "
             "the camera would not start it\r\n",
             word, covered, end);
    return E_INVALIDARG;
}

}  // namespace

// The normal layout: the image is written from flash address 0 like the
// common download, after its prefix attribute is completed.
HRESULT Core_062::NormalDownload(const cores::DownloadArgs& args, std::uint8_t* work, std::uint32_t* written) {
    std::uint32_t size = args.imageSize;
    cores::SetStatus(args, cores::kStatusStarted);
    cores::SetProgress(args, 5);
    KLOG_DBG("Update flash command");
    const FlashType type = (args.flashType & 0xFF) == 0 ? FlashType{'J'} : static_cast<FlashType>(args.flashType & 0xFF);
    HRESULT hr = SetFlashType(*this, type);
    if (hr != S_OK) return hr;
    // Command slot 8 blanked.
    const std::uint8_t slot = 8, blank = 0xFF;
    hr = xu::SetLogged(*session.pExt, xu::SEL_CMD_SLOT, 1, &slot);
    if (hr == S_OK) hr = xu::SetLogged(*session.pExt, xu::SEL_CMD_BYTE, 1, &blank);
    if (hr != S_OK) return hr;
    auto sector = std::make_unique<std::uint8_t[]>(std::size_t{xu::kSectorSize} + cores::kMaxChunkSize);
    hr = ReadDeviceFirstSectorData(sector.get());
    if (hr != S_OK) return hr;
    std::uint8_t imageType = 0;
    (void)image::GetFWType_062(work, &imageType, size, size);

    if (imageType == static_cast<std::uint8_t>(FwType::ExtSecure)) {
        work[offsetof(PrefixRecord, codeCurr)] = 0;
    } else if (imageType != static_cast<std::uint8_t>(FwType::Ext)) {
        const image::ByteView view(work, size);
        const std::uint32_t end = view.U32BE(image::kHeaderEndWordOffset).value_or(0);
        std::uint32_t covered = view.U32BE(image::kHeaderHashedLengthOffset).value_or(0);
        // The attribute's digest covers the image's first F bytes, which must
        // lie in the image.
        if (covered == 0 || end < covered || covered > size) covered = size;
        std::uint32_t address = 0;
        hr = image::GetFWPrefixAttrAddr(work, size, &address);
        if (hr == E_NOINTERFACE) return hr;
        if (hr == S_OK) {
            hr = CheckPrefixAttribute(work, size);
            if (hr != S_OK) return hr;
        }
        if (hr == E_NOTIMPL && size + 6 > image::kPrefixAttrAddressMask) {
            KLOG_ERR("No prefix attribute address for an image of %u bytes (20 bits)\r\n", size);
            return E_INVALIDARG;
        }
        if (hr == E_NOTIMPL) {
            PutU32BE(work + image::kPrefixAttrAddrOffset, (size + 6) | image::kPrefixAttrFlag);
            PutU32BE(work + image::kHeaderHashedLengthOffset, covered);
            PutU32BE(work + image::kHeaderEndWordOffset, ((covered >> 12) + 1) * 4096);
            static constexpr std::uint8_t kAttribute[12] = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
            std::memcpy(work + size, "PREFIX", image::kDigestRecordTagSize);
            std::memcpy(work + size + 6, kAttribute, sizeof kAttribute);
            hr = Sha256(work + size + image::kDigestRecordDigestOffset, work, covered);
            if (hr != S_OK) return hr;
            size += static_cast<std::uint32_t>(image::kDigestRecordSize);
        }
    }
    *written = size;

    std::uint32_t sectors = (size >> 12) + ((size & 0xFFF) != 0 ? 1 : 0);
    if (args.eraseWholeFlash != 0) {
        std::uint32_t flashSize = 0;
        (void)GetFlashSizeAndName(*this, type, &flashSize, nullptr);
        sectors = flashSize / xu::kSectorSize;
    }
    KLOG_DBG("## Erase %d sectors ##\r\n", static_cast<int>(sectors));
    hr = Flash_Unlock(type);
    if (hr == S_OK) hr = platform::Sleep(kUnlockPauseMs);
    if (hr != S_OK) return hr;
    // The chunk size is known before anything is erased, so that a size the
    // buffers cannot take leaves the flash untouched.
    std::uint32_t chunk = 0;
    hr = xu::GetFlashChunkSize(*session.pExt, &chunk, 2);
    std::uint32_t markAt = 0;
    if (hr == S_OK) hr = cores::LocateBootMark(*this, chunk, &markAt);
    if (hr != S_OK) return hr;
    KLOG_DBG("Start erase %d sectors\r\n", static_cast<int>(sectors));
    hr = SectorEraseRange(0, sectors, args.progressCallback);
    if (hr != S_OK) {
        KLOG_DBG("Sector erase fail.\r\n");
        return hr;
    }
    KLOG_DBG("Erase finished\r\n");
    KLOG_DBG("Get property size\r\n");

    KLOG_INF("Start write data to flash.\r\n");
    KLOG_BMK("Start write %d bytes to flash.\r\n", static_cast<int>(size));
    // The first chunk holds the boot mark; it is written last so that an
    // interrupted download leaves the chip starting from its ROM.
    for (std::uint64_t at = chunk; at < size; at += chunk) {
        const auto position = static_cast<std::uint32_t>(at);
        cores::SetStatus(args, cores::kStatusWriting);
        cores::SetProgress(args, 5 + static_cast<std::uint32_t>(at * 90 / size));
        hr = cores::Retried(position, "write %d fail, retry..", "retry write %d ok", cores::EndsAtOnce,
                            cores::EndsAtOnce, [&] { return WriteFlashChunk(position, chunk, work + position); });
        if (hr != S_OK) return hr;
    }
    KLOG_INF("Read back to check\n");
    auto readBack = std::make_unique<std::uint8_t[]>(std::size_t{size} + cores::kMaxChunkSize);
    for (std::uint64_t at = chunk; at < size; at += chunk) {
        const auto position = static_cast<std::uint32_t>(at);
        hr = cores::Retried(position, "read sector %d fail, retry..", "read write sector %d ok", cores::EndsAtOnce,
                            cores::EndsAtOnce, [&] { return ReadFlashChunk(position, chunk, readBack.get() + position); });
        if (hr != S_OK) return hr;
    }
    for (std::uint32_t i = chunk; i < size; ++i) {
        if (readBack[i] != work[i]) {
            KLOG_ERR("Compare diff addr @ %d (0x%X)\n", static_cast<int>(i), i);
            KLOG_ERR("Compare fail.\n");
            return ::diag::NoteReason(::diag::Reason::ReadBackDiffers, cores::kCompareFailed);
        }
    }
    KLOG_INF("Compare success\n");
    KLOG_INF("Write last one\n");
    // The mark stays erased until the rest of the chunk has been checked.
    const std::vector<std::uint8_t> first = cores::WithoutMark(work, chunk, markAt);
    hr = WriteFlashChunk(0, chunk, first.data());
    if (hr != S_OK) {
        KLOG_ERR("Write 1st 1K fail.\n");
        KLOG_HR_FAILURE(hr);
        return hr;
    }
    KLOG_INF("Checking last one\n");
    hr = ReadFlashChunk(0, chunk, readBack.get());
    // A chunk that could not be read back is not compared (the buffer holds
    // nothing read) and gets no mark: the camera starts its ROM. A camera
    // that went away, or a cancelled download, is sent nothing more.
    if (hr != S_OK) {
        KLOG_HR_FAILURE(hr);
        return hr;
    }
    if (std::memcmp(readBack.get(), first.data(), chunk) != 0) {
        KLOG_ERR("Write 1K fail\n");
        if (EraseSector(0) == S_OK) cores::LetMarkEraseFinish();
        return ::diag::NoteReason(::diag::Reason::ReadBackDiffers, cores::kCompareFailed);
    }
    hr = cores::ProgramBootMark(*this, markAt, work + markAt, 0, first.data(), chunk, false);
    if (hr != S_OK) return hr;
    KLOG_INF("All done\n");
    return S_OK;
}

HRESULT Core_062::Download_FW(std::uint8_t* image, std::uint32_t imageSize, std::uint32_t flashType, void* passThrough1,
                               void* passThrough2, std::uint8_t* statusByte, std::uint8_t* progressByte, int resetAfter,
                               int eraseWholeFlash, ProgressCallback progressCallback, void* trailing) {
    KLOG_IN("Core_062::Download_FW");
    if (session.pExt == nullptr) return KLOG_MISSING_EXT();
    if (image == nullptr) return KLOG_MISSING_PARAMETER();
    const cores::DownloadArgs args{image, imageSize, flashType, passThrough1, passThrough2, statusByte,
                                   progressByte, resetAfter, eraseWholeFlash, progressCallback, trailing};
    platform::Backend& host = platform::Current();
    const bool skipSecure = keysSkipSecure.value_or(host.IsKeyDown(platform::Key::Shift) &&
                                                    host.IsKeyDown(platform::Key::Control));
    keysSkipSecure.reset();
    HRESULT result = kNotSlotBased;
    std::uint8_t imageType = 0;
    if (skipSecure && image::GetFWType_062(image, &imageType, imageSize, imageSize) == S_OK &&
        (imageType == static_cast<std::uint8_t>(FwType::Secure) ||
         imageType == static_cast<std::uint8_t>(FwType::ExtSecure))) {
        // Written from address 0, an image with slot code would erase the
        // boot header or the prefix record, and the code the camera starts:
        // that code only ever goes to a slot.
        KLOG_ERR("An image with slot code is never written by the normal download\r\n");
        result = ::diag::NoteReason(::diag::Reason::SecureMismatch, E_NOINTERFACE);
    } else if (!skipSecure) {
        KLOG_TRACE("Try secure mode download first\r\n");
        result = Download_FW_Secure(image, imageSize, flashType, passThrough1, passThrough2, statusByte, progressByte,
                                    eraseWholeFlash, resetAfter, progressCallback, trailing);
        if (result == kNotSlotBased) KLOG_TRACE("Back to normal mode download \r\n");
    }
    if (result == kNotSlotBased) {
        // The image is the caller's; the prefix attribute is completed on a
        // copy with room behind it.
        auto work = std::make_unique<std::uint8_t[]>(std::size_t{imageSize} + kNormalMargin);
        std::memset(work.get(), 0xFF, std::size_t{imageSize} + kNormalMargin);
        std::memcpy(work.get(), image, imageSize);
        std::uint32_t written = imageSize;
        result = NormalDownload(args, work.get(), &written);
        if (result != S_OK) KLOG_HR_FAILURE(result);
    }
    const bool cancelled = result == E_CANCELLED || platform::CancellationRequested();
    if (resetAfter != 0 && !cancelled) {
        if (result != E_DEVICE_NOT_FUNCTIONING) (void)AsicReset();
        (void)platform::Sleep(kResetPauseMs);
    }
    cores::SetStatus(args, cores::kStatusEnded);
    cores::SetProgress(args, 100);
    KLOG_OUT("Core_062::Download_FW");
    return result;
}

HRESULT Core_062::AsicReset() {
    return cores::AsicReset062(*this);
}

HRESULT Core_062::SoftReset() {
    KLOG_IN("Core_062::SoftReset");
    return AsicReset();
}

HRESULT Core_062::Flash_Unlock(std::uint32_t flashType) {
    return cores::SpiEngineFlashUnlock(
        *this, static_cast<FlashType>(flashType & 0xFF), "Core_062::Flash_Unlock", true,
        [](MyCoreExtBase& core, FlashId* id, std::uint8_t command) {
            return static_cast<Core_062&>(core).ReadSF_Method(id, command);
        },
        "Core_062::sfSpiBusyWait");
}

HRESULT Core_062::Get_FlashType(std::uint8_t* flashType) {
    return cores::GetFlashTypeWith(
        *this, flashType,
        [](MyCoreExtBase& core, FlashId* id, std::uint8_t command) {
            return static_cast<Core_062&>(core).ReadSF_Method(id, command);
        },
        "Core_062::Get_FlashType", false);
}

HRESULT Core_062::ReadSF_Method(FlashId* id, std::uint8_t command) {
    (void)command;  // the engine tries every identification command itself
    return cores::ReadSfSpiEngineForm(*this, id, "Core_062::ReadSF_Method", "Core_062::sfSpiBusyWait", true);
}

HRESULT Core_062::ResetToROMBeforeDL() {
    return cores::SpiChipResetToRom(*this, "Core_062::ResetToROMBeforeDL", false);
}

HRESULT Core_062::sfSpiBusyWait() {
    return cores::SpiEngineBusyWait(*this, "Core_062::sfSpiBusyWait");
}

HRESULT Core_062::sfSectorErase(std::uint32_t sectorIndex) {
    return EraseSector(sectorIndex);
}

HRESULT Core_062::BasicDownloadSF(const std::uint8_t* data, FlashType flashType, std::uint32_t start, std::uint32_t end,
                                   std::uint8_t* statusByte, std::uint8_t* progressByte,
                                   ProgressCallback progressCallback) {
    return cores::RangeDownload(*this, cores::kCore062Range, data, flashType, start, end, statusByte, progressByte,
                                progressCallback);
}

HRESULT Core_062::CheckWriteProtected() {
    KLOG_IN("Core_062::CheckWriteProtected");
    if (session.pExt == nullptr) return KLOG_MISSING_EXT();
    const bool marked = cores::ReadFirmwareMarker(*this);
    // The camera's identity, even while its channels are not lent.
    const CamSession& identity = state.session;
    if (identity.vendorId == 0x1BCF && identity.productId == 0x0B19 && identity.revision == 0x0100) return 0;
    char tag[5] = {};
    bool tagged = true;
    for (std::uint16_t i = 0; i < 4; ++i) {
        std::uint8_t value = 0;
        if (ReadASICRegister(static_cast<std::uint16_t>(cores::kRegCustomerTag + i), &value) != S_OK) tagged = false;
        tag[i] = static_cast<char>(value);
        if (tag[i] != cores::kWriteProtectCustomerTag[i]) tagged = false;
    }
    if (tagged) {
        // This customer's boards use the pin for another purpose: release it.
        KLOG_DBG("%s #WP\r\n", tag);
        (void)WriteASICRegister(0x2041, 1);
        (void)WriteASICRegister(0x2043, 1);
        return 0;
    }
    if (!marked) return 0;
    std::uint8_t pins = 0;
    // An input that cannot be read refuses the download with the read's error.
    if (const HRESULT hr = ReadASICRegister(cores::kRegWriteProtect, &pins); hr != S_OK) return hr == 1 ? E_FAIL : hr;
    return (pins & 0x01) == 0 ? 1 : 0;
}
