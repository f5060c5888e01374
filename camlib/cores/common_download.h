// The common sector download shared by Core_058, Core_061, Core_057,
// Core_033, Core_032 and Core_032F, and the range download of the cores that
// carry their own BasicDownloadSF. One skeleton; each member differs only by
// the row of the tables below.
#pragma once

#include <cstdint>
#include <vector>

#include "camlib/cores/core_types.h"
#include "camlib/diag/log.h"
#include "camlib/flash/range.h"
#include "platform/platform.h"
#include "camlib/xu/core_base.h"
#include "camlib/xu/pause.h"

namespace cores {

// How the first chunk is written after the rest has been read back.
enum class FirstChunk : std::uint8_t {
    CheckedSkipOffset2,  // write result checked; the check ignores image byte 2
    CheckedAllBytes,     // write result checked; the check covers the whole chunk
    UncheckedAllBytes,   // write result not examined; the check covers the whole chunk
};

// What restarts the chip at the end.
enum class EndReset : std::uint8_t {
    ChipReset,
    ClearLowPowerThenChipReset,  // register 0x2C0A = 0 first, even after a dead device
    SoftReset033,
    SoftReset032F,
};

// Log lines some members leave out.
enum OmitLine : std::uint16_t {
    kOmitNone = 0,
    kOmitWriteFinished = 1u << 0,
    kOmitReadBackBmk = 1u << 1,
    kOmitReadFinished = 1u << 2,
    kOmitStartEraseDbg = 1u << 3,
    kOmitSecondEraseFinished = 1u << 4,
    kOmitGetPropertySize = 1u << 5,
    kOmitStartWriteData = 1u << 6,
};

// The progress and result texts of the write, read-back and first-chunk
// steps; the members differ in their line ends and a few spellings.
struct DownloadTexts {
    const char* startWriteData;   // [DBG] (or [INF])
    const char* startWriteBytes;  // [BMK], takes the image size
    const char* writeFinished;    // [BMK]
    const char* readBack;         // [DBG] and [BMK]
    const char* readFinished;     // [BMK]
    const char* compareDiff;      // [ERR], takes the offset twice
    const char* compareFail;      // [ERR]
    const char* compareSuccess;
    const char* writeLastOne;
    const char* writeFirstFail;   // [ERR]
    const char* checkingLastOne;  // [DBG]
    const char* firstCheckFail;   // [ERR]
    const char* allDone;
};

inline constexpr DownloadTexts kCrlfTexts{
    "Start write data to flash.\r\n", "Start write %d bytes to flash.\r\n", "Write finished\r\n",
    "Read back to check\r\n", "Read finished\r\n", "Compare diff addr @ %d (0x%X)\r\n", "Compare fail.\r\n",
    "Compare success\r\n", "Write last one\r\n", "Write 1st 1K fail.\r\n", "Checking last one\r\n",
    "Write 1K fail\r\n", "All done\r\n"};
inline constexpr DownloadTexts kCore056Texts{
    "Start write data to flash.\n", "Start write %d bytes to flash.\n", "Write finished\n", "Read back to check\n",
    "Read Finished\n", "Compare diff addr @ %d (0x%X)\n", "Compare fail.\n", "Compare success\n", "Write last one\n",
    "Write 1st 1K fail.\n", "Checking last one\n", "Write 1K fail\n", "All done\n"};

inline constexpr std::uint32_t kTransferRetryPauseMs = 10;
inline constexpr int kTransferRetries = 3;

// A dead device or a cancelled download ends at once: retrying either only
// repeats the same answer.
inline bool EndsAtOnce(HRESULT hr) { return hr == E_DEVICE_NOT_FUNCTIONING || hr == E_CANCELLED; }

// After the erase that takes a boot mark away on a failed download: the
// erase runs on in the flash after its request, and the chip restart that
// ends the download would cut it, leaving a sector partly erased that may
// still carry the mark in front of code that is not complete. The sector
// erase's pause lets it finish first.
inline void LetMarkEraseFinish() { (void)xu::Pause(xu::ProtocolPause::SectorErase, 50); }

// Only a cancelled download ends at once.
inline bool OnlyCancel(HRESULT hr) { return hr == E_CANCELLED; }

// One chunk transfer at `position`, tried again up to kTransferRetries times
// kTransferRetryPauseMs apart unless `final` says the failure ends the download at
// once (`finalLater` for the answer to a retry); each retry is logged with
// failText, a retry that succeeds with okText (both take the position).
template <typename Transfer>
HRESULT Retried(std::uint32_t position, const char* failText, const char* okText, bool (*final)(HRESULT),
                bool (*finalLater)(HRESULT), Transfer transfer) {
    HRESULT hr = transfer();
    if (hr == S_OK || final(hr)) return hr;
    for (int retry = 0; retry < kTransferRetries && hr != S_OK; ++retry) {
        KLOG_ERR(failText, static_cast<int>(position));
        const HRESULT paused = platform::Sleep(kTransferRetryPauseMs);
        if (paused != S_OK) return paused;
        hr = transfer();
        if (hr == S_OK) KLOG_DBG(okText, static_cast<int>(position));
        else if (finalLater(hr)) return hr;
    }
    return hr;
}

// The same; only a cancelled download ends the retries once they started.
template <typename Transfer>
HRESULT Retried(std::uint32_t position, const char* failText, const char* okText, bool (*final)(HRESULT),
                Transfer transfer) {
    return Retried(position, failText, okText, final, OnlyCancel, transfer);
}

// The boot mark: the two bytes the boot code looks for before it starts the
// code in flash. Every download that writes its first chunk last holds them
// back as 0xFF in that chunk and programs them on their own after everything
// else has been read back, so that a cut at any moment before leaves no mark
// and the chip starts its ROM.
inline constexpr std::uint32_t kBootMarkSize = 2;

// The camera's mark address (MyCoreExtBase::BootMarkAddress), checked to lie
// inside the first chunk of `chunk` bytes; logged failures.
[[nodiscard]] HRESULT LocateBootMark(MyCoreExtBase& core, std::uint32_t chunk, std::uint32_t* at);

// `chunk` bytes of `data` with the mark's bytes at offset `at` held back as 0xFF.
[[nodiscard]] std::vector<std::uint8_t> WithoutMark(const std::uint8_t* data, std::uint32_t chunk, std::uint32_t at);

// Programs the two bytes of `mark` at flash address `at` on their own
// (WriteFlashSmall), then reads back the `length` bytes at `checkAddress`
// that hold them and compares them with `written` (what was programmed there
// before, the mark's bytes 0xFF) with the mark in place; `skipOffset2` leaves
// flash address 2 out, which the 058 boot code rewrites. A failed program,
// read or check erases the mark's sector (unless the device is gone or the
// download cancelled), so that no mark is left, and is returned.
[[nodiscard]] HRESULT ProgramBootMark(MyCoreExtBase& core, std::uint32_t at, const std::uint8_t* mark,
                                      std::uint32_t checkAddress, const std::uint8_t* written, std::uint32_t length,
                                      bool skipOffset2);

struct CommonDownloadMember {
    const char* name;          // qualified name for the entry line
    bool ispEnable;            // selector 9 = 1 before the erase
    bool firstPause;           // 300 ms after the (possible) ISP enable
    bool erasePause;           // 300 ms around the erase count
    bool erasePauseLate;       // that pause comes just before the erase itself
    bool core057Registers;     // the 057 chip's register preparation before the erase
    FirstChunk firstChunk;
    EndReset endReset;
    std::uint16_t omit;        // OmitLine bits
    bool compareLinesAtInf;    // "Compare success"/"Write last one" at [INF] (else [DBG])
    bool startWriteAtInf;      // "Start write data to flash." at [INF] (else [DBG])
    bool shortWriteBmkText;    // "Start write %d bytes to flash \r\n"
    const DownloadTexts* texts = &kCrlfTexts;
    std::uint32_t erasePauseMs = 300;  // the pause of erasePause
    bool eraseCountLine = true;        // "## Erase %d sectors ##" before the pause
    bool eraseFailAtDbg = false;       // "Sector erase fail." at [DBG] (else [ERR])
    bool allDoneAtInf = false;         // "All done" at [INF] (else [DBG])
};

inline constexpr CommonDownloadMember kCore058Download{
    "Core_058::Download_FW", true, true, true, false, false,
    FirstChunk::CheckedSkipOffset2, EndReset::ChipReset, kOmitNone, true, false, false};
inline constexpr CommonDownloadMember kCore061Download{
    "Core_061::Download_FW", true, true, true, false, false,
    FirstChunk::UncheckedAllBytes, EndReset::ClearLowPowerThenChipReset,
    kOmitWriteFinished | kOmitReadBackBmk | kOmitReadFinished, false, false, false};
inline constexpr CommonDownloadMember kCore057Download{
    "Core_057::Download_FW", true, true, true, false, true,
    FirstChunk::UncheckedAllBytes, EndReset::ChipReset, kOmitNone, true, false, false};
inline constexpr CommonDownloadMember kCore033Download{
    "Core_033::Download_FW", false, false, false, false, false,
    FirstChunk::CheckedAllBytes, EndReset::SoftReset033, kOmitNone, true, false, false};
inline constexpr CommonDownloadMember kCore032Download{
    "Core_032::Download_FW", false, true, true, false, false,
    FirstChunk::CheckedAllBytes, EndReset::ChipReset, kOmitNone, true, true, false};
inline constexpr CommonDownloadMember kCore032FDownload{
    "Core_032F::Download_FW", false, true, true, true, false,
    FirstChunk::CheckedAllBytes, EndReset::SoftReset032F,
    kOmitStartEraseDbg | kOmitSecondEraseFinished | kOmitGetPropertySize | kOmitStartWriteData, true, false, true};

// The 056 chips enter the common download at its erase: their core has
// loaded the command table, unlocked the flash and counted the sectors, and
// restarts the chip itself.
inline constexpr CommonDownloadMember kCore056Download{
    "Core_056::Download_FW", false, false, true, false, false,
    FirstChunk::CheckedAllBytes, EndReset::ChipReset, kOmitNone, true, false, false,
    &kCore056Texts, 500, false, true, true};

// The common sector download as `member` performs it on `core`.
[[nodiscard]] HRESULT CommonSectorDownload(MyCoreExtBase& core, const CommonDownloadMember& member,
                                           const DownloadArgs& args);

// The common download from its erase on (erase of `sectors`, chunk size,
// writes, read-back, compare, first chunk), without the end step: status,
// progress and the restart are the caller's.
[[nodiscard]] HRESULT CommonSectorWrite(MyCoreExtBase& core, const CommonDownloadMember& member,
                                        const DownloadArgs& args, std::uint32_t sectors);

// How a core's own range download differs from the base one: no core enables
// programming mode here nor pauses after an erase, and the sector-erase log
// line varies.
struct RangeDownloadMember {
    const char* name;  // entry and exit lines; null for none
    core::EraseLine eraseLine;
};

inline constexpr RangeDownloadMember kCore062Range{"Core_062::BasicDownloadSF", core::EraseLine::Crlf};
inline constexpr RangeDownloadMember kCore033Range{nullptr, core::EraseLine::None};
inline constexpr RangeDownloadMember kCore032Range{nullptr, core::EraseLine::Lf};

// Erases and programs [start, end) from `data` indexed by flash address (it
// must hold end plus one chunk); no retries, no read-back.
[[nodiscard]] HRESULT RangeDownload(MyCoreExtBase& core, const RangeDownloadMember& member, const std::uint8_t* data,
                                    FlashType flashType, std::uint32_t start, std::uint32_t end,
                                    std::uint8_t* statusByte, std::uint8_t* progressByte,
                                    ProgressCallback progressCallback);

}  // namespace cores
