#include "camlib/cores/common_download.h"

#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "camlib/cores/core_ops.h"
#include "camlib/diag/log.h"
#include "camlib/diag/reason.h"
#include "camlib/flash/command_table.h"
#include "camlib/flash/flash_identification.h"
#include "camlib/flash/range.h"
#include "camlib/xu/ext_unit.h"
#include "camlib/xu/pause.h"
#include "camlib/xu/progress_byte.h"
#include "camlib/xu/registers.h"
#include "platform/platform.h"

namespace cores {

namespace {

constexpr std::uint32_t kIspPauseMs = 300;
constexpr std::uint32_t kSectorErasePauseMs = 50;  // inside SectorEraseRange, named in the log
constexpr std::uint32_t kProgressStart = 5;
constexpr std::uint32_t kProgressEnd = 100;

constexpr FlashType kFlashTypeJ = 'J';
constexpr FlashType kFlashTypeW = 'W';

// One run of the common download after its start has been reported. The
// run owns the read-back buffer; End() frees it on every path that ends the
// download, and the run's destruction on the one that returns at once.
class Run {
public:
    Run(MyCoreExtBase& core, const CommonDownloadMember& member, const DownloadArgs& args)
        : core_(core), ext_(*core.session.pExt), member_(member), args_(args),
          flashType_(static_cast<FlashType>(args.flashType & 0xFF)) {}

    // Steps up to the first-chunk check; `stopAtOnce` is set when the result
    // must be returned without the end step.
    HRESULT Body(bool* stopAtOnce);
    // From the erase on.
    HRESULT Write(std::uint32_t sectors);
    void End(HRESULT result);

private:
    HRESULT PrepareChip();
    HRESULT Prepare057Registers();
    HRESULT SectorCount(std::uint32_t* count, bool* stopAtOnce);
    HRESULT ChunkSize();
    HRESULT Erase(std::uint32_t count);
    HRESULT WriteChunks();
    HRESULT ReadBack();
    HRESULT Compare();
    HRESULT WriteFirstChunk();

    MyCoreExtBase& core_;
    ExtUnitDevice& ext_;
    const CommonDownloadMember& member_;
    const DownloadArgs& args_;
    const FlashType flashType_;
    std::uint32_t chunk_ = 0;
    std::uint32_t markAt_ = 0;
    std::unique_ptr<std::uint8_t[]> readBack_;
};

HRESULT Run::Body(bool* stopAtOnce) {
    HRESULT hr = PrepareChip();
    if (hr != S_OK) return hr;
    std::uint32_t sectors = 0;
    hr = SectorCount(&sectors, stopAtOnce);
    if (hr != S_OK || *stopAtOnce) return hr;
    return Write(sectors);
}

HRESULT Run::Write(std::uint32_t sectors) {
    // The chunk size is known before anything is erased, so that a size the
    // buffers cannot take leaves the flash untouched.
    HRESULT hr = ChunkSize();
    if (hr == S_OK) hr = LocateBootMark(core_, chunk_, &markAt_);
    if (hr != S_OK) return hr;
    hr = Erase(sectors);
    if (hr != S_OK) return hr;
    hr = WriteChunks();
    if (hr != S_OK) return hr;
    hr = ReadBack();
    if (hr != S_OK) return hr;
    hr = Compare();
    if (hr != S_OK) return hr;
    return WriteFirstChunk();
}

HRESULT Run::PrepareChip() {
    KLOG_DBG("Update flash command");
    // The custom part (74) is loaded too: its commands come from its
    // description, and the device must not program it with the table it held
    // before (a byte-programmed part given the page-program table keeps one
    // byte of every page). A custom part without a usable description fails
    // here, before anything is erased.
    {
        const HRESULT hr = SetFlashType(core_, flashType_);
        if (hr != S_OK) {
            KLOG_HR_FAILURE(hr);
            return hr;
        }
    }
    KLOG_DBG("SetFlashType ok\r\n");
    // These parts need another boot-read configuration byte than the stamp.
    if (flashType_ == 10 || flashType_ == kFlashTypeJ || flashType_ == kFlashTypeW) {
        args_.image[2] = flashType_ == kFlashTypeW ? 0x70 : 0x7F;
    }
    if (member_.ispEnable) {
        KLOG_DBG("ISP Enable\r\n");
        constexpr std::uint8_t kOn = 1;
        const HRESULT hr = xu::SetLogged(ext_, xu::SEL_ISP_ENABLE, 1, &kOn);
        if (hr != S_OK) return hr;
    }
    if (member_.core057Registers) {
        const HRESULT hr = Prepare057Registers();
        if (hr != S_OK) return hr;
    }
    if (member_.firstPause) return xu::Pause(xu::ProtocolPause::ProgrammingEnable, kIspPauseMs);
    return S_OK;
}

HRESULT Run::Prepare057Registers() {
    HRESULT hr = core_.WriteASICRegister(0x2091, 0x54);
    std::uint8_t variant = 0;
    if (hr == S_OK) hr = core_.ReadASICRegister(0x2051, &variant);
    if (hr == S_OK && variant >= 0x40) {
        // Later revisions start from the other boot bank unless it is flipped.
        std::uint8_t bank = 0;
        hr = core_.ReadASICRegister(0x2C09, &bank);
        if (hr == S_OK && bank == 0) hr = core_.WriteASICRegister(0x2C09, 1);
        else if (hr == S_OK && bank == 1) hr = core_.WriteASICRegister(0x2C09, 0);
    }
    if (hr != S_OK) KLOG_HR_FAILURE(hr);
    return hr;
}

HRESULT Run::SectorCount(std::uint32_t* count, bool* stopAtOnce) {
    if (args_.eraseWholeFlash != 0) {
        if (flashType_ == kFlashTypeUnknown) {
            if (args_.statusByte != nullptr) *args_.statusByte = kStatusRefused;
            xu::StoreProgress(args_.progressByte, kProgressEnd);
            *stopAtOnce = true;
            return kUnknownFlashForWholeErase;
        }
        std::uint32_t size = 0;
        (void)GetFlashSizeAndName(core_, flashType_, &size, nullptr);
        *count = size / xu::kSectorSize;
        return S_OK;
    }
    *count = (args_.imageSize >> 12) + ((args_.imageSize & 0xFFF) != 0 ? 1 : 0);
    return S_OK;
}

HRESULT Run::ChunkSize() {
    if ((member_.omit & kOmitGetPropertySize) == 0) KLOG_DBG("Get property size\r\n");
    std::uint32_t size = 0;
    const HRESULT hr = xu::GetFlashChunkSize(ext_, &size, 2);
    if (hr != S_OK) return hr;
    chunk_ = size;
    return S_OK;
}

HRESULT Run::Erase(std::uint32_t count) {
    if (member_.eraseCountLine) KLOG_DBG("## Erase %d sectors ##\r\n", static_cast<int>(count));
    HRESULT hr = S_OK;
    if (member_.erasePause && !member_.erasePauseLate) hr = platform::Sleep(member_.erasePauseMs);
    if (hr != S_OK) return hr;
    if ((member_.omit & kOmitStartEraseDbg) == 0) KLOG_DBG("Start erase %d sectors\r\n", static_cast<int>(count));
    KLOG_BMK("Start erase %d sectors.(each se sleep %d ms)\r\n", static_cast<int>(count),
             static_cast<int>(kSectorErasePauseMs));
    if (member_.erasePause && member_.erasePauseLate) hr = platform::Sleep(member_.erasePauseMs);
    if (hr != S_OK) return hr;
    hr = core_.SectorEraseRange(0, count, args_.progressCallback);
    KLOG_BMK("Erase finished\r\n");
    if (hr != S_OK) {
        if (member_.eraseFailAtDbg) KLOG_DBG("Sector erase fail.");
        else KLOG_ERR("Sector erase fail.");
        return hr;
    }
    if ((member_.omit & kOmitSecondEraseFinished) == 0) KLOG_DBG("Erase finished\r\n");
    return S_OK;
}

HRESULT Run::WriteChunks() {
    const DownloadTexts& t = *member_.texts;
    if ((member_.omit & kOmitStartWriteData) == 0) {
        if (member_.startWriteAtInf) KLOG_INF(t.startWriteData);
        else KLOG_DBG(t.startWriteData);
    }
    if (member_.shortWriteBmkText) KLOG_BMK("Start write %d bytes to flash \r\n", static_cast<int>(args_.imageSize));
    else KLOG_BMK(t.startWriteBytes, static_cast<int>(args_.imageSize));

    // The first chunk holds the boot signature; it is written last so that an
    // interrupted download leaves the chip starting from its ROM.
    for (std::uint64_t at = chunk_; at < args_.imageSize; at += chunk_) {
        const auto position = static_cast<std::uint32_t>(at);
        SetStatus(args_, kStatusWriting);
        SetProgress(args_, kProgressStart + position * 90u / args_.imageSize);
        const HRESULT hr = Retried(position, "write %d fail, retry..", "retry write %d ok", EndsAtOnce,
                                   [&] { return core_.WriteFlashChunk(position, chunk_, args_.image + position); });
        if (hr != S_OK) return hr;
    }
    return S_OK;
}

HRESULT Run::ReadBack() {
    const DownloadTexts& t = *member_.texts;
    if ((member_.omit & kOmitWriteFinished) == 0) KLOG_BMK(t.writeFinished);
    KLOG_DBG(t.readBack);
    if ((member_.omit & kOmitReadBackBmk) == 0) KLOG_BMK(t.readBack);
    // One chunk of margin: the last chunk is always read whole.
    readBack_ = std::make_unique<std::uint8_t[]>(std::size_t{args_.imageSize} + kMaxChunkSize);
    for (std::uint64_t at = chunk_; at < args_.imageSize; at += chunk_) {
        const auto position = static_cast<std::uint32_t>(at);
        const HRESULT hr =
            Retried(position, "read sector %d fail, retry..", "read write sector %d ok", OnlyCancel,
                    [&] { return core_.ReadFlashChunk(position, chunk_, readBack_.get() + position); });
        if (hr != S_OK) return hr;
    }
    return S_OK;
}

HRESULT Run::Compare() {
    const DownloadTexts& t = *member_.texts;
    if ((member_.omit & kOmitReadFinished) == 0) KLOG_BMK(t.readFinished);
    for (std::uint32_t i = chunk_; i < args_.imageSize; ++i) {
        if (readBack_[i] != args_.image[i]) {
            KLOG_ERR(t.compareDiff, static_cast<int>(i), i);
            KLOG_ERR(t.compareFail);
            return ::diag::NoteReason(::diag::Reason::ReadBackDiffers, kCompareFailed);
        }
    }
    return S_OK;
}

HRESULT Run::WriteFirstChunk() {
    const DownloadTexts& t = *member_.texts;
    if (member_.compareLinesAtInf) {
        KLOG_INF(t.compareSuccess);
        KLOG_INF(t.writeLastOne);
    } else {
        KLOG_DBG(t.compareSuccess);
        KLOG_DBG(t.writeLastOne);
    }
    const bool skipOffset2 = member_.firstChunk == FirstChunk::CheckedSkipOffset2;
    // The mark stays erased until the rest of the chunk has been checked.
    const std::vector<std::uint8_t> first = WithoutMark(args_.image, chunk_, markAt_);
    HRESULT hr = core_.WriteFlashChunk(0, chunk_, first.data());
    // A camera that went away is reported as gone, whatever the member
    // tolerates of a failed write; nothing more is sent to it.
    if (EndsAtOnce(hr)) return hr;
    if (hr != S_OK && member_.firstChunk != FirstChunk::UncheckedAllBytes) {
        KLOG_ERR(t.writeFirstFail);
        KLOG_HR_FAILURE(hr);
        return hr;
    }
    KLOG_DBG(t.checkingLastOne);
    const HRESULT readResult = core_.ReadFlashChunk(0, chunk_, readBack_.get());
    // A chunk that could not be read back is not compared (the buffer holds
    // nothing read) and gets no mark: the camera starts its ROM. A camera that
    // went away is sent nothing more.
    if (readResult != S_OK) {
        KLOG_HR_FAILURE(readResult);
        return readResult;
    }
    for (std::uint32_t i = 0; i < chunk_; ++i) {
        // The 058 boot code rewrites its configuration byte at offset 2.
        if (i == 2 && skipOffset2) continue;
        if (readBack_[i] != first[i]) {
            KLOG_ERR(t.firstCheckFail);
            if (core_.EraseSector(0) == S_OK) LetMarkEraseFinish();
            return ::diag::NoteReason(::diag::Reason::ReadBackDiffers, kCompareFailed);
        }
    }
    hr = ProgramBootMark(core_, markAt_, args_.image + markAt_, 0, first.data(), chunk_, skipOffset2);
    if (hr != S_OK) return hr;
    if (member_.allDoneAtInf) KLOG_INF(t.allDone);
    else KLOG_DBG(t.allDone);
    return S_OK;
}

void Run::End(HRESULT result) {
    const bool deviceGone = result == E_DEVICE_NOT_FUNCTIONING;
    // A cancelled download sends nothing more: every request would answer
    // E_CANCELLED. The flash is left as any failed download leaves it.
    const bool cancelled = result == E_CANCELLED || platform::CancellationRequested();
    if (args_.resetAfter != 0 && !cancelled) {
        switch (member_.endReset) {
            case EndReset::ChipReset:
                if (!deviceGone) (void)core_.ChipReset();
                break;
            case EndReset::ClearLowPowerThenChipReset:
                (void)core_.WriteASICRegister(0x2C0A, 0);
                if (!deviceGone) (void)core_.ChipReset();
                break;
            case EndReset::SoftReset033:
                if (!deviceGone && result != kResultSkipSoftReset) (void)SoftReset033(core_);
                break;
            case EndReset::SoftReset032F:
                if (!deviceGone) (void)SoftReset032F(core_);
                break;
        }
    }
    SetStatus(args_, kStatusEnded);
    SetProgress(args_, kProgressEnd);
    readBack_.reset();
}

}  // namespace

HRESULT LocateBootMark(MyCoreExtBase& core, std::uint32_t chunk, std::uint32_t* at) {
    HRESULT hr = core.BootMarkAddress(at);
    if (hr != S_OK) return hr;
    if (std::uint64_t{*at} + kBootMarkSize > chunk) {
        KLOG_ERR("Boot mark @ 0x%X lies outside the first chunk (%u bytes)\r\n", *at, chunk);
        return E_UNEXPECTED;
    }
    return S_OK;
}

std::vector<std::uint8_t> WithoutMark(const std::uint8_t* data, std::uint32_t chunk, std::uint32_t at) {
    std::vector<std::uint8_t> bytes(data, data + chunk);
    for (std::uint32_t i = at; i < at + kBootMarkSize && i < chunk; ++i) bytes[i] = 0xFF;
    return bytes;
}

namespace {

// After a failed mark program or check: erase the mark's sector, so that the
// boot code finds no mark and the chip starts its ROM; the failure stays the
// result. A gone device or a cancelled download takes no more requests.
HRESULT LeaveNoMark(MyCoreExtBase& core, std::uint32_t at, HRESULT failure) {
    if (EndsAtOnce(failure) || platform::CancellationRequested()) return failure;
    const std::uint32_t sector = at / xu::kSectorSize;
    if (core.EraseSector(sector) == S_OK) {
        LetMarkEraseFinish();
        KLOG_ERR("Sector %u erased: no boot mark left\r\n", sector);
    } else KLOG_ERR("Sector %u not erased: the boot mark may be damaged\r\n", sector);
    return failure;
}

}  // namespace

HRESULT ProgramBootMark(MyCoreExtBase& core, std::uint32_t at, const std::uint8_t* mark, std::uint32_t checkAddress,
                        const std::uint8_t* written, std::uint32_t length, bool skipOffset2) {
    if (at < checkAddress || std::uint64_t{at} + kBootMarkSize > std::uint64_t{checkAddress} + length) {
        KLOG_ERR("Boot mark @ 0x%X lies outside its check\r\n", at);
        return E_UNEXPECTED;
    }
    KLOG_DBG("Write boot mark @ 0x%X\r\n", at);
    // Programming can only clear bits: the erased mark bytes take the mark,
    // and the 0xFF that pads the small write leaves the bytes around it as
    // they are.
    HRESULT hr = core.WriteFlashSmall(at, kBootMarkSize, mark);
    if (hr != S_OK) {
        KLOG_ERR("Write boot mark fail.\r\n");
        KLOG_HR_FAILURE(hr);
        return LeaveNoMark(core, at, hr);
    }
    std::vector<std::uint8_t> expected(written, written + length);
    std::memcpy(expected.data() + (at - checkAddress), mark, kBootMarkSize);
    std::vector<std::uint8_t> readBack(length);
    hr = core.ReadFlashChunk(checkAddress, length, readBack.data());
    if (hr != S_OK) {
        KLOG_ERR("Read boot mark fail.\r\n");
        KLOG_HR_FAILURE(hr);
        return LeaveNoMark(core, at, hr);
    }
    for (std::uint32_t i = 0; i < length; ++i) {
        if (skipOffset2 && std::uint64_t{checkAddress} + i == 2) continue;
        if (readBack[i] != expected[i]) {
            KLOG_ERR("Boot mark check fail @ 0x%X\r\n", checkAddress + i);
            return LeaveNoMark(core, at, ::diag::NoteReason(::diag::Reason::ReadBackDiffers, kCompareFailed));
        }
    }
    KLOG_DBG("Boot mark ok\r\n");
    return S_OK;
}

HRESULT CommonSectorDownload(MyCoreExtBase& core, const CommonDownloadMember& member, const DownloadArgs& args) {
    KLOG_IN(member.name);
    if (core.session.pExt == nullptr) return KLOG_MISSING_EXT();
    if (args.image == nullptr) return KLOG_MISSING_PARAMETER();
    (void)StampFlashClass(core, std::span<std::uint8_t>(args.image, args.imageSize),
                          static_cast<FlashType>(args.flashType & 0xFF));
    SetStatus(args, kStatusStarted);
    SetProgress(args, kProgressStart);

    Run run(core, member, args);
    bool stopAtOnce = false;
    const HRESULT result = run.Body(&stopAtOnce);
    if (stopAtOnce) return result;
    run.End(result);
    return result;
}

HRESULT CommonSectorWrite(MyCoreExtBase& core, const CommonDownloadMember& member, const DownloadArgs& args,
                          std::uint32_t sectors) {
    if (core.session.pExt == nullptr) return KLOG_MISSING_EXT();
    if (args.image == nullptr) return KLOG_MISSING_PARAMETER();
    Run run(core, member, args);
    return run.Write(sectors);
}

HRESULT RangeDownload(MyCoreExtBase& core, const RangeDownloadMember& member, const std::uint8_t* data,
                      FlashType flashType, std::uint32_t start, std::uint32_t end, std::uint8_t* statusByte,
                      std::uint8_t* progressByte, ProgressCallback progressCallback) {
    std::optional<diag::LogScope> scope;
    if (member.name != nullptr) scope.emplace(__LINE__, member.name);
    ExtUnitDevice* ext = core.session.pExt;
    if (ext == nullptr) return KLOG_MISSING_EXT();
    if (data == nullptr) return KLOG_MISSING_PARAMETER();
    (void)LoadFlashCommandTable(core, flashType);

    std::uint32_t chunk = 0;
    HRESULT hr = xu::GetFlashChunkSize(*ext, &chunk, 2);
    if (hr != S_OK) return hr;

    hr = core::EraseRangeSectors(*ext, start, end, member.eraseLine, false, progressCallback);
    if (hr != S_OK) return hr;
    return core::WriteRangeChunks(*ext, data, start, end, chunk, statusByte, progressByte, progressCallback);
}

}  // namespace cores
