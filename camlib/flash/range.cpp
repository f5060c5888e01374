/*
 * Moves byte ranges between a host buffer and the camera's serial flash. The buffer is indexed by
 * flash address, and requests go through the extension unit of core.session.pExt. A download turns
 * on programming mode, waits, and then takes one of two paths. The MX32 path erases and writes
 * each sector in two half-unit passes; the other path erases the whole range first and then writes
 * it in chunks of the device-reported size. Uploads and the dump read whole chunks, so each
 * destination buffer needs a margin of one chunk past the range's end. BasicDownloadSF,
 * BasicUploadSF and Upload_Sector first load the flash command table for the given type.
 */
#include "camlib/flash/range.h"
#include "camlib/xu/pause.h"

#include <array>
#include <cstring>
#include <vector>

#include "camlib/chip/chip_families.h"
#include "camlib/diag/log.h"
#include "camlib/flash/command_table.h"
#include "camlib/xu/progress_byte.h"
#include "camlib/xu/registers.h"

namespace xu {

// True only when both the flash type and the chip family qualify. For example, type 60 on a family
// whose mx32Path is false takes the chunked path.
bool UsesMX32Path(std::uint8_t flashType, char chipType) {
    const bool mx32Flash = flashType == 6 || (flashType >= 59 && flashType <= 62);
    return mx32Flash && chip::FamilyFor(chipType).mx32Path;
}

// Maps a position to the range 5..95. For start 0, end 0x10000 and position 0x8000, the result is
// 5 + 0x8000 * 90 / 0x10000 = 50. An empty range returns 5 rather than dividing by zero.
std::uint8_t RangeProgress(std::uint32_t start, std::uint32_t end, std::uint32_t position) {
    const std::uint32_t total = end - start;
    if (total == 0) return 5;
    return static_cast<std::uint8_t>(5u + (position - start) * 90u / total);
}

}  // namespace xu

namespace {

// Written to the caller's status byte before each chunk or sector of a download.
constexpr std::uint8_t kStatusWriting = 23;
// Upload_Sector's answer when the flash type fails the check or cannot be set.
constexpr HRESULT kFlashTypeRefused = 87;

// A null callback is skipped. The position is cut to 32 bits before it is passed on as an int.
void Report(MyCoreExtBase::ProgressCallback callback, std::uint64_t position) {
    if (callback) callback(static_cast<int>(static_cast<std::uint32_t>(position)));
}

// Reads [start, end) so that the byte of flash address a lands at
// dst[a - base]; dst must hold end - base bytes plus one chunk (at most
// xu::kMaxChunkMargin), because the last chunk is always whole.
HRESULT UploadRange(ExtUnitDevice& ext, MyCoreExtBase& self, std::uint8_t* dst, std::uint32_t base,
                    std::uint32_t start, std::uint32_t end, MyCoreExtBase::ProgressCallback callback) {
    std::uint32_t chunk = 0;
    HRESULT hr = xu::GetSizeLogged(ext, xu::SEL_FLASH_DATA, &chunk);
    // A failed size request is taken to mean the device has no chunk control.
    if (hr != S_OK) {
        // No chunk control: read through the 64-byte window.
        for (std::uint64_t position = start; position < end; position += xu::kFlashWindowSize) {
            // Each read fills one 64-byte window at dst + (position - base), so the final window
            // may run past end.
            hr = self.ReadFlash64(static_cast<std::uint32_t>(position), xu::kFlashWindowSize,
                                  dst + (position - base));
            if (hr != S_OK) return hr;
        }
        return hr;
    }
    // Refuses a reported size of 0 or one above the margin the callers' buffers allow, before any
    // memory is sized from it.
    hr = xu::CheckFlashChunkSize(chunk);
    if (hr != S_OK) return hr;
    std::vector<std::uint8_t> work(chunk);
    if (chunk == xu::kSectorSize) {
        // The device advances its address after each whole-sector chunk.
        hr = xu::SetAddress(ext, xu::SEL_FLASH_ADDR, start);
        if (hr != S_OK) return hr;
        // Positions are 64-bit, so adding a chunk after a range that ends at 2^32 cannot wrap back
        // into the loop.
        for (std::uint64_t position = start; position < end; position += chunk) {
            Report(callback, position);
            hr = xu::GetLogged(ext, xu::SEL_FLASH_DATA, chunk, work.data());
            if (hr != S_OK) return hr;
            std::memcpy(dst + (position - base), work.data(), chunk);
        }
        return S_OK;
    }
    std::uint32_t again = 0;
    hr = xu::GetSizeLogged(ext, xu::SEL_FLASH_DATA, &again);
    if (hr != S_OK) return hr;
    // Here the device does not advance the address by itself, so each chunk is preceded by its own
    // address.
    for (std::uint64_t position = start; position < end; position += chunk) {
        Report(callback, position);
        hr = xu::SetAddress(ext, xu::SEL_FLASH_ADDR, static_cast<std::uint32_t>(position));
        if (hr != S_OK) return hr;
        hr = xu::GetLogged(ext, xu::SEL_FLASH_DATA, chunk, work.data());
        if (hr != S_OK) return hr;
        // The whole chunk is always copied: with chunk 0x100 and the range [0, 0x180), bytes up to
        // dst[0x1FF] are written.
        std::memcpy(dst + (position - base), work.data(), chunk);
    }
    return S_OK;
}

}  // namespace

// ---------------------------------------------------------------------------

HRESULT MyCoreExtBase::BasicDownloadSF(const std::uint8_t* data, FlashType flashType, std::uint32_t start,
                                       std::uint32_t end, std::uint8_t* statusByte, std::uint8_t* progressByte,
                                       ProgressCallback progressCallback) {
    if (!session.pExt) return KLOG_MISSING_EXT();
    if (!data) return KLOG_MISSING_PARAMETER();
    ExtUnitDevice& ext = *session.pExt;
    (void)LoadFlashCommandTable(*this, flashType);
    // Programming mode comes first on both paths: the chips of the 32-byte
    // page path ('f', 'g', 'h') refuse erase and program without it too.
    const std::uint8_t one = 1;
    // Turns programming mode on before the pause and before either path, because both paths erase.
    HRESULT hr = xu::SetLogged(ext, xu::SEL_ISP_ENABLE, 1, &one);
    if (hr != S_OK) return hr;
    // The chips that need programming mode take no flash request for a
    // while after it is turned on, nor while an erase runs.
    hr = xu::Pause(xu::ProtocolPause::ProgrammingEnable, 300);
    if (hr != S_OK) return hr;
    // The MX32 path gets no status or progress bytes and no callback, so the caller sees no
    // progress there.
    if (xu::UsesMX32Path(flashType, ext.ChipType)) return core::BasicDownloadMX32(&ext, data, start, end, nullptr, nullptr);
    std::uint32_t chunk = 0;
    hr = xu::GetFlashChunkSize(ext, &chunk, 2);
    if (hr != S_OK) return hr;

    // The whole range is erased before the first chunk is written, with the "\n" log line and a 50
    // ms pause after each erase.
    hr = core::EraseRangeSectors(ext, start, end, core::EraseLine::Lf, true, progressCallback);
    if (hr != S_OK) return hr;
    return core::WriteRangeChunks(ext, data, start, end, chunk, statusByte, progressByte, progressCallback);
}

HRESULT core::EraseRangeSectors(ExtUnitDevice& ext, std::uint32_t start, std::uint32_t end, EraseLine line,
                                bool pauseAfterErase, MyCoreExtBase::ProgressCallback progressCallback) {
    // One erase request per 4,096 bytes from start. For example, [0x1000, 0x3000) erases at 0x1000
    // and then at 0x2000.
    for (std::uint64_t at = start; at < end; at += xu::kSectorSize) {
        const auto address = static_cast<std::uint32_t>(at);
        if (line == EraseLine::Crlf) KLOG_DBG("SE: 0x%X\r\n", address);
        else if (line == EraseLine::Lf) KLOG_DBG("SE: 0x%X\n", address);
        Report(progressCallback, address);
        HRESULT hr = xu::SetAddress(ext, xu::SEL_SECTOR_ERASE, address);
        if (hr != S_OK) return hr;
        if (pauseAfterErase) {
            hr = xu::Pause(xu::ProtocolPause::SectorErase, 50);
            if (hr != S_OK) return hr;
        }
    }
    return S_OK;
}

HRESULT core::WriteRangeChunks(ExtUnitDevice& ext, const std::uint8_t* data, std::uint32_t start, std::uint32_t end,
                               std::uint32_t chunk, std::uint8_t* statusByte, std::uint8_t* progressByte,
                               MyCoreExtBase::ProgressCallback progressCallback) {
    // The device advances its address after each whole-sector chunk, so at
    // N = 4,096 the address goes once, before the first chunk (also for an
    // empty range, as the upload does).
    const bool autoIncrement = chunk == xu::kSectorSize;
    if (autoIncrement) {
        const HRESULT hr = xu::SetAddress(ext, xu::SEL_FLASH_ADDR, start);
        if (hr != S_OK) return hr;
    }
    std::vector<std::uint8_t> work(chunk);
    for (std::uint64_t position = start; position < end; position += chunk) {
        // Status and progress are written only when both pointers are given.
        if (statusByte && progressByte) {
            *statusByte = kStatusWriting;
            xu::StoreProgress(progressByte, xu::RangeProgress(start, end, static_cast<std::uint32_t>(position)));
        }
        Report(progressCallback, position);
        HRESULT hr = S_OK;
        if (!autoIncrement) {
            hr = xu::SetAddress(ext, xu::SEL_FLASH_ADDR, static_cast<std::uint32_t>(position));
            if (hr != S_OK) return hr;
        }
        // Copies a full chunk from data + position even for the last chunk, so data must extend
        // one chunk beyond end.
        std::memcpy(work.data(), data + position, chunk);
        hr = xu::SetLogged(ext, xu::SEL_FLASH_DATA, chunk, work.data());
        if (hr != S_OK) return hr;
    }
    return S_OK;
}

HRESULT core::BasicDownloadMX32(ExtUnitDevice* pExt, const std::uint8_t* data, std::uint32_t start,
                                std::uint32_t end, std::uint8_t* statusByte, std::uint8_t* progressByte) {
    KLOG_IN("core::BasicDownloadMX32");
    if (!pExt) return KLOG_MISSING_EXT();
    if (!data) return KLOG_MISSING_PARAMETER();
    // Sector by sector; a failure stops the range at that sector, after its error is logged.
    for (std::uint64_t address = start; address < end; address += xu::kSectorSize) {
        const auto sector = static_cast<std::uint32_t>(address);
        KLOG_INF("core::BasicDownloadMX32 download data 0x%X", sector);
        if (statusByte && progressByte) {
            *statusByte = kStatusWriting;
            xu::StoreProgress(progressByte, xu::RangeProgress(start, end, sector));
        }
        // The source is taken from data at the same offset as the flash address, so data is
        // indexed from flash address 0.
        const HRESULT hr = WriteMX32Sector(pExt, data + address, sector);
        if (hr != S_OK) {
            KLOG_ERR("core::BasicDownloadMX32 download data 0x%X fail.", sector);
            return hr;
        }
    }
    return S_OK;
}

HRESULT core::WriteMX32Sector(ExtUnitDevice* pExt, const std::uint8_t* src, std::uint32_t address) {
    KLOG_IN("core::WriteMX32Sector");
    if (!pExt) return KLOG_MISSING_EXT();
    if (!src) return KLOG_MISSING_PARAMETER();
    // These parts program a 64-byte unit in two halves; 0xFF programs nothing,
    // so each pass carries one half of every unit.
    std::vector<std::uint8_t> first(xu::kSectorSize, 0xFF);
    std::vector<std::uint8_t> second(xu::kSectorSize, 0xFF);
    // For the unit at 64, first[96..127] holds src[64..95] and second[96..127] holds src[96..127].
    // Every other byte of both buffers stays 0xFF.
    for (std::uint32_t unit = 0; unit < xu::kSectorSize; unit += 64) {
        std::memcpy(first.data() + unit + 32, src + unit, 32);
        std::memcpy(second.data() + unit + 32, src + unit + 32, 32);
    }
    // The sector is erased before either pass, and the pause keeps the data requests out of the
    // erase.
    HRESULT hr = xu::SetAddress(*pExt, xu::SEL_SECTOR_ERASE, address);
    if (hr != S_OK) return hr;
    // The device takes no flash request while the erase runs.
    hr = xu::Pause(xu::ProtocolPause::SectorErase, 50);
    if (hr != S_OK) return hr;
    std::uint32_t chunk = 0;
    hr = xu::GetSizeLogged(*pExt, xu::SEL_FLASH_DATA, &chunk);
    if (hr != S_OK) return hr;
    hr = xu::SetAddress(*pExt, xu::SEL_FLASH_ADDR, address);
    if (hr != S_OK) return hr;
    // Both passes send the full 4,096 bytes. The second pass starts 32 bytes after the sector's
    // address.
    hr = xu::SetLogged(*pExt, xu::SEL_FLASH_DATA, xu::kSectorSize, first.data());
    if (hr != S_OK) return hr;
    hr = xu::SetAddress(*pExt, xu::SEL_FLASH_ADDR, address + 32);
    if (hr != S_OK) return hr;
    return xu::SetLogged(*pExt, xu::SEL_FLASH_DATA, xu::kSectorSize, second.data());
}

HRESULT MyCoreExtBase::BasicUploadSF(std::uint8_t* data, FlashType flashType, std::uint32_t start, std::uint32_t end,
                                     ProgressCallback progressCallback) {
    if (!session.pExt) return KLOG_MISSING_EXT();
    if (!data) return KLOG_MISSING_PARAMETER();
    (void)LoadFlashCommandTable(*this, flashType);
    // With base 0 the buffer is indexed by flash address, so data must hold end plus one chunk.
    return UploadRange(*session.pExt, *this, data, 0, start, end, progressCallback);
}

HRESULT MyCoreExtBase::Upload_Sector(std::uint8_t* destination, std::uint32_t sectorIndex, FlashType flashType) {
    KLOG_IN("MyCoreExtBase::Upload_Sector");
    if (!session.pExt) return KLOG_MISSING_EXT();
    if (!destination) return KLOG_MISSING_PARAMETER();
    KLOG_TRACE("In Upload_Sector()\r\n");
    if (!CHKInputFlashType(flashType) || SetFlashType(*this, flashType) != S_OK) return kFlashTypeRefused;
    // Only the low 24 bits of the index are used.
    const std::uint32_t index = sectorIndex & 0xFFFFFF;
    // Sector 0xFFFFF ends at 2^32: its end address does not fit the 32-bit range.
    if (index >= 0xFFFFF) {
        KLOG_ERR("Upload_Sector sector 0x%X beyond the 32-bit flash range\r\n", index);
        return E_INVALIDARG;
    }
    const std::uint32_t address = index * xu::kSectorSize;
    // One sector plus the one-chunk margin, placed at the sector's address:
    // the same requests as reading into a buffer indexed from flash address 0.
    std::vector<std::uint8_t> buffer(xu::kSectorSize + xu::kMaxChunkMargin, 0);
    // The range read loads the table again; keep that request order.
    (void)LoadFlashCommandTable(*this, flashType);
    const HRESULT hr = UploadRange(*session.pExt, *this, buffer.data(), address, address, address + xu::kSectorSize,
                                   nullptr);
    if (hr != S_OK) {
        KLOG_HR_FAILURE(hr);
        return hr;
    }
    // Only the sector itself reaches the caller; the margin bytes are dropped.
    std::memcpy(destination, buffer.data(), xu::kSectorSize);
    return S_OK;
}

HRESULT MyCoreExtBase::BasicUploadMCM(std::uint8_t* data, void* /*unused*/, std::uint32_t start, std::uint32_t end,
                                      ProgressCallback progressCallback) {
    KLOG_IN("MyCoreExtBase::BasicUploadMCM");
    if (!session.pExt) return KLOG_MISSING_EXT();
    if (!data) return KLOG_MISSING_PARAMETER();
    ExtUnitDevice& ext = *session.pExt;
    std::uint32_t chunk = 0;
    (void)ext.GetSize(xu::SEL_FLASH_ID_DUMP, &chunk);
    HRESULT hr = xu::GetSizeLogged(ext, xu::SEL_FLASH_ID_DUMP, &chunk);
    if (hr != S_OK) return hr;
    // The chunk is checked against the same one-chunk margin before it sizes the work buffer.
    hr = xu::CheckTransferSize(xu::SEL_FLASH_ID_DUMP, chunk, xu::kMaxChunkMargin);
    if (hr != S_OK) return hr;
    std::vector<std::uint8_t> work(chunk);
    for (std::uint64_t position = start; position < end; position += chunk) {
        Report(progressCallback, position);
        const auto address = static_cast<std::uint32_t>(position);
        // Each chunk's address goes through the window selector before the data is fetched from
        // the dump selector.
        hr = xu::SetAddress(ext, xu::SEL_FLASH_WINDOW, address);
        if (hr != S_OK) return hr;
        KLOG_DBG("FW DUMP ADDRESS 0x%X", address);
        hr = xu::GetLogged(ext, xu::SEL_FLASH_ID_DUMP, chunk, work.data());
        KLOG_DBG("FW DUMP ACCESS 0x%X", hr);
        if (hr != S_OK) return hr;
        // Whole chunks land at data + position, so data must hold end plus one chunk.
        std::memcpy(data + position, work.data(), chunk);
    }
    // For an empty range this is the S_OK left by the size check.
    return hr;
}

HRESULT MyCoreExtBase::BootLoaderDownload(const std::uint8_t* image, std::uint32_t /*imageSize*/,
                                          FlashType /*flashType*/, void* /*arg4*/, void* /*arg5*/,
                                          std::uint8_t* /*statusByte*/, std::uint8_t* /*progressByte*/,
                                          std::uint8_t /*bldSourceType*/, std::uint8_t /*bldTargetType*/,
                                          std::uint8_t /*bldRomFlag*/, int /*tagLast*/, int /*resetAfter*/,
                                          ProgressCallback /*progressCallback*/) {
    if (!session.pExt) return KLOG_MISSING_EXT();
    if (!image) return KLOG_MISSING_PARAMETER();
    return E_NOTIMPL;
}
