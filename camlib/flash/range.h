// Flash range download, upload and dump.
//
// The MyCoreExtBase members BasicDownloadSF, BasicUploadSF, Upload_Sector,
// BasicUploadMCM and BootLoaderDownload are declared in core_base.h; this
// header adds the MX32 path, which writes each 64-byte unit in two halves.
//
// The chunk size N is what the device reports for selector 15 (or 23 for the
// dump). At N = 4,096 the device advances its flash address by itself, so the
// address is sent once per range. A reported N of 0 or above
// xu::kMaxChunkMargin is refused with xu::E_BAD_TRANSFER_SIZE, because callers
// give buffers with a margin of one chunk of at most 4,096 bytes.
#pragma once

#include <cstdint>

#include "camlib/xu/core_base.h"
#include "camlib/xu/ext_unit.h"
#include "platform/hresult.h"

namespace xu {

// Flash types 6 and 59..62 take the MX32 path on chip types 'f', 'g', 'h'.
[[nodiscard]] bool UsesMX32Path(std::uint8_t flashType, char chipType);

// Progress of a chunk at `position` in [start, end): 5 + 90 * done / total in
// 32-bit unsigned arithmetic, low 8 bits.
[[nodiscard]] std::uint8_t RangeProgress(std::uint32_t start, std::uint32_t end, std::uint32_t position);

}  // namespace xu

namespace core {

// The sector-erase log line of a range download: the base one ends in "\n";
// the cores' own range downloads write it with "\r\n", with "\n" or not at all.
enum class EraseLine : std::uint8_t { None, Crlf, Lf };

// Erases the sectors of [start, end) from start on, one erase request per
// 4,096 bytes, each preceded by its log line and by its address to
// progressCallback; with pauseAfterErase, 50 ms after each request.
[[nodiscard]] HRESULT EraseRangeSectors(ExtUnitDevice& ext, std::uint32_t start, std::uint32_t end, EraseLine line,
                                        bool pauseAfterErase, MyCoreExtBase::ProgressCallback progressCallback);

// Writes [start, end) in chunks of `chunk` bytes from data indexed by flash
// address (it must hold end plus one chunk: the last chunk is whole). At a
// chunk of 4,096 bytes the device advances its address itself, so the address
// goes once, before the first chunk (also for an empty range). Before each
// chunk: status 23 and the range progress when both bytes are given, and the
// chunk's address to progressCallback.
[[nodiscard]] HRESULT WriteRangeChunks(ExtUnitDevice& ext, const std::uint8_t* data, std::uint32_t start,
                                       std::uint32_t end, std::uint32_t chunk, std::uint8_t* statusByte,
                                       std::uint8_t* progressByte, MyCoreExtBase::ProgressCallback progressCallback);

// Erases and writes [start, end) sector by sector with WriteMX32Sector. data is
// indexed by flash address and must hold every sector the range touches.
// statusByte/progressByte are written only when both are set.
[[nodiscard]] HRESULT BasicDownloadMX32(ExtUnitDevice* pExt, const std::uint8_t* data, std::uint32_t start,
                                        std::uint32_t end, std::uint8_t* statusByte, std::uint8_t* progressByte);

// Erases the sector at `address` and programs the 4,096 bytes of src in two
// passes: every 64-byte unit carries one 32-byte half of the data at offset
// 32 of the unit, 0xFF (which programs nothing) elsewhere; the first pass at
// `address`, the second at `address` + 32.
[[nodiscard]] HRESULT WriteMX32Sector(ExtUnitDevice* pExt, const std::uint8_t* src, std::uint32_t address);

}  // namespace core
