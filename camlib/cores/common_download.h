// The common sector download shared by Core_058, Core_061, Core_057,
// Core_033, Core_032 and Core_032F, and the range download of the cores that
// carry their own BasicDownloadSF. One skeleton; each member differs only by
// the row of the tables below.
#pragma once

#include <cstdint>

#include "camlib/cores/core_types.h"
#include "camlib/xu/core_base.h"

namespace cores {

// How the first chunk is written after the rest has been read back.
enum class FirstChunk : std::uint8_t {
    CheckedSkipOffset2,  // write result checked; the check ignores image byte 2
    CheckedAllBytes,     // write result checked; the check covers the whole chunk
    UncheckedAllBytes,   // write result not examined; the check covers the whole chunk
    WriteOnly,           // written, its result is the download's, never read back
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
    FirstChunk::WriteOnly, EndReset::SoftReset032F,
    kOmitStartEraseDbg | kOmitSecondEraseFinished | kOmitGetPropertySize | kOmitStartWriteData, true, false, true};

// The common sector download as `member` performs it on `core`.
[[nodiscard]] HRESULT CommonSectorDownload(MyCoreExtBase& core, const CommonDownloadMember& member,
                                           const DownloadArgs& args);

// How a core's own range download differs from the base one: no core enables
// programming mode here, and the sector-erase log line varies.
enum class EraseLine : std::uint8_t { None, Crlf, Lf };

struct RangeDownloadMember {
    const char* name;  // entry and exit lines; null for none
    EraseLine eraseLine;
};

inline constexpr RangeDownloadMember kCore062Range{"Core_062::BasicDownloadSF", EraseLine::Crlf};
inline constexpr RangeDownloadMember kCore033Range{nullptr, EraseLine::None};
inline constexpr RangeDownloadMember kCore032Range{nullptr, EraseLine::Lf};

// Erases and programs [start, end) from `data` indexed by flash address (it
// must hold end plus one chunk); no retries, no read-back.
[[nodiscard]] HRESULT RangeDownload(MyCoreExtBase& core, const RangeDownloadMember& member, const std::uint8_t* data,
                                    FlashType flashType, std::uint32_t start, std::uint32_t end,
                                    std::uint8_t* statusByte, std::uint8_t* progressByte,
                                    ProgressCallback progressCallback);

}  // namespace cores
