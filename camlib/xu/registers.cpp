// Register access, flash access through the device firmware, chip restart,
// boot-ROM entry, sector-range erase and the write-protect check.
#include "camlib/xu/registers.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "camlib/chip/chip_families.h"
#include "camlib/diag/log.h"
#include "camlib/xu/pause.h"

namespace xu {

// Any family whose flashWindow is not None counts, the length-prefixed kind included;
// WriteFlashSmall tells the two window kinds apart itself.
bool HasFlashWindow(char chipType) { return chip::FamilyFor(chipType).flashWindow != chip::FlashWindow::None; }

namespace {

// Returns the result unchanged and logs only non-S_OK values, so wrapping a channel call changes
// nothing but the log.
HRESULT Logged(HRESULT hr) {
    if (hr != S_OK) {
        KLOG_HR_FAILURE(hr);
    }
    return hr;
}

}  // namespace

// Each of these three sends exactly one request to the extension unit and hands back its answer as
// is.
HRESULT SetLogged(ExtUnitDevice& ext, std::uint8_t selector, std::uint32_t length, const void* data) {
    return Logged(ext.Set(selector, length, data));
}

HRESULT GetLogged(ExtUnitDevice& ext, std::uint8_t selector, std::uint32_t length, void* data) {
    return Logged(ext.Get(selector, length, data));
}

HRESULT GetSizeLogged(ExtUnitDevice& ext, std::uint8_t selector, std::uint32_t* size) {
    return Logged(ext.GetSize(selector, size));
}

HRESULT GetFlashChunkSize(ExtUnitDevice& ext, std::uint32_t* size, unsigned asks) {
    // The loop runs max(asks, 1) times and stops at the first failed ask. With asks 0 it still
    // asks once; with asks 2 only the second answer is checked.
    HRESULT hr = S_OK;
    // At least one ask: the check is of the device's answer, never of what
    // the caller's variable held before.
    for (unsigned ask = 0; hr == S_OK && ask < std::max(asks, 1u); ++ask) hr = GetSizeLogged(ext, SEL_FLASH_DATA, size);
    // A failed ask skips the check, so *size may hold whatever that request left in it.
    if (hr != S_OK) return hr;
    return CheckFlashChunkSize(*size);
}

HRESULT SetAddress(ExtUnitDevice& ext, std::uint8_t selector, std::uint32_t address) {
    // Sent little-endian: 0x00012345 goes out as 45 23 01 00.
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8),
                                   static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 24)};
    return SetLogged(ext, selector, 4, bytes);
}

}  // namespace xu

namespace {

// Switches programming mode on (selector 9) unless the firmware reports it on
// already; *switched tells whether it was switched now.
HRESULT EnsureProgrammingMode(ExtUnitDevice& ext, bool* switched) {
    *switched = false;
    // Only a reported value of exactly 1 counts as on; any other byte leads to writing 1.
    std::uint8_t enabled = 0;
    HRESULT hr = xu::GetLogged(ext, xu::SEL_ISP_ENABLE, 1, &enabled);
    if (hr != S_OK) return hr;
    if (enabled == 1) {
        KLOG_INF("already enabled.");
        return S_OK;
    }
    KLOG_INF("ISP Enable\n");
    const std::uint8_t one = 1;
    hr = xu::SetLogged(ext, xu::SEL_ISP_ENABLE, 1, &one);
    *switched = hr == S_OK;
    // *switched is true only when the write succeeded, so callers pause after a real switch and
    // never after a failed one.
    return hr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Register access.

HRESULT MyCoreExtBase::ReadASICRegister(std::uint16_t address, std::uint8_t* out) {
    // The address goes to SEL_REG_ADDR low byte first, and the following SEL_REG_DATA request
    // reads that register. The two requests must stay in this order. *out is written only on
    // success.
    if (!session.pExt) return KLOG_MISSING_EXT();
    if (!out) return KLOG_MISSING_PARAMETER();
    const std::uint8_t addr[2] = {static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8)};
    HRESULT hr = xu::SetLogged(*session.pExt, xu::SEL_REG_ADDR, 2, addr);
    if (hr != S_OK) return hr;
    std::uint8_t value = 0;
    hr = xu::GetLogged(*session.pExt, xu::SEL_REG_DATA, 1, &value);
    if (hr != S_OK) return hr;
    *out = value;
    return S_OK;
}

// Same two-step protocol as ReadASICRegister: the address is latched first, then the data request
// writes the byte there.
HRESULT MyCoreExtBase::WriteASICRegister(std::uint16_t address, std::uint8_t value) {
    if (!session.pExt) return KLOG_MISSING_EXT();
    const std::uint8_t addr[2] = {static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8)};
    const HRESULT hr = xu::SetLogged(*session.pExt, xu::SEL_REG_ADDR, 2, addr);
    if (hr != S_OK) return hr;
    return xu::SetLogged(*session.pExt, xu::SEL_REG_DATA, 1, &value);
}

// Writes go out in list order and stop at the first failure; writes already made are not undone.
HRESULT MyCoreExtBase::WriteASICRegisters(std::initializer_list<std::pair<std::uint16_t, std::uint8_t>> writes) {
    for (const auto& [address, value] : writes) {
        const HRESULT hr = WriteASICRegister(address, value);
        if (hr != S_OK) return hr;
    }
    return S_OK;
}

HRESULT MyCoreExtBase::ReadASICLong(std::uint32_t address, std::uint8_t out[4]) {
    if (!session.pExt) return KLOG_MISSING_EXT();
    if (!out) return KLOG_MISSING_PARAMETER();
    // Bit 23 of the address marks a read.
    const std::uint8_t addr[4] = {static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8),
                                  static_cast<std::uint8_t>((address >> 16) | 0x80),
                                  static_cast<std::uint8_t>(address >> 24)};
    // For 0x00123456 the bytes sent are 56 34 92 00: 0x12 with bit 7 set becomes 0x92.
    HRESULT hr = xu::SetLogged(*session.pExt, xu::SEL_LONG_ADDR, 4, addr);
    if (hr != S_OK) return hr;
    std::uint8_t data[4] = {};
    hr = xu::GetLogged(*session.pExt, xu::SEL_LONG_DATA, 4, data);
    if (hr != S_OK) return hr;
    std::memcpy(out, data, 4);
    return S_OK;
}

// ---------------------------------------------------------------------------
// Flash access through the device firmware.

HRESULT MyCoreExtBase::ReadFlash64(std::uint32_t address, std::uint32_t length, std::uint8_t* out) {
    if (!session.pExt) return KLOG_MISSING_EXT();
    if (!out && length != 0) return KLOG_MISSING_PARAMETER();
    // The device always returns the whole window, so length only limits how much is copied. With
    // length 0 both requests still run and out may be null.
    if (length > xu::kFlashWindowSize) {
        KLOG_ERR("ReadFlash64 length %u > %u\r\n", length, xu::kFlashWindowSize);
        return E_INVALIDARG;
    }
    HRESULT hr = xu::SetAddress(*session.pExt, xu::SEL_FLASH_ADDR, address);
    if (hr != S_OK) return hr;
    std::array<std::uint8_t, xu::kFlashWindowSize> window{};
    hr = xu::GetLogged(*session.pExt, xu::SEL_FLASH_WINDOW, xu::kFlashWindowSize, window.data());
    if (hr != S_OK) return hr;
    // Only the first length bytes reach out; the rest of the window is dropped.
    if (length != 0) std::memcpy(out, window.data(), length);
    return S_OK;
}

HRESULT MyCoreExtBase::ReadFlashChunk(std::uint32_t address, std::uint32_t length, std::uint8_t* out) {
    if (!session.pExt) return KLOG_MISSING_EXT();
    if (!out) return KLOG_MISSING_PARAMETER();
    // Unlike ReadFlash64, a zero length is refused here, and exactly length bytes are requested
    // from SEL_FLASH_DATA.
    if (length == 0 || length > xu::kMaxTransferSize) {
        KLOG_ERR("ReadFlashChunk length %u out of range\r\n", length);
        return E_INVALIDARG;
    }
    HRESULT hr = xu::SetAddress(*session.pExt, xu::SEL_FLASH_ADDR, address);
    if (hr != S_OK) return hr;
    std::vector<std::uint8_t> chunk(length);
    hr = xu::GetLogged(*session.pExt, xu::SEL_FLASH_DATA, length, chunk.data());
    if (hr != S_OK) return hr;
    // out is filled only after the request succeeded, so a failed read leaves it untouched.
    std::memcpy(out, chunk.data(), length);
    return S_OK;
}

HRESULT MyCoreExtBase::WriteFlashChunk(std::uint32_t address, std::uint32_t length, const std::uint8_t* data) {
    if (!session.pExt) return KLOG_MISSING_EXT();
    if (!data) return KLOG_MISSING_PARAMETER();
    // A zero length is refused, and the payload is sent as one SEL_FLASH_DATA request after the
    // address.
    if (length == 0 || length > xu::kMaxTransferSize) {
        KLOG_ERR("WriteFlashChunk length %u out of range\r\n", length);
        return E_INVALIDARG;
    }
    const HRESULT hr = xu::SetAddress(*session.pExt, xu::SEL_FLASH_ADDR, address);
    if (hr != S_OK) return hr;
    const std::vector<std::uint8_t> chunk(data, data + length);
    return xu::SetLogged(*session.pExt, xu::SEL_FLASH_DATA, length, chunk.data());
}

HRESULT MyCoreExtBase::EraseSector(std::uint32_t sectorIndex) {
    if (!session.pExt) return KLOG_MISSING_EXT();
    // The sector index becomes a byte address (index × kSectorSize), and setting it on
    // SEL_SECTOR_ERASE starts the erase. No wait happens here; SectorEraseRange pauses after each
    // call.
    return xu::SetAddress(*session.pExt, xu::SEL_SECTOR_ERASE, sectorIndex * xu::kSectorSize);
}

HRESULT MyCoreExtBase::WriteFlashSmall(std::uint32_t address, std::uint32_t length, const std::uint8_t* data) {
    if (!session.pExt) return KLOG_MISSING_EXT();
    if (!data && length != 0) return KLOG_MISSING_PARAMETER();
    if (length > xu::kSmallWriteMax) {
        KLOG_ERR("WriteFlashSmall length %u > %u\r\n", length, xu::kSmallWriteMax);
        return E_INVALIDARG;
    }
    ExtUnitDevice& ext = *session.pExt;
    // Chips without a window take the SPI master path through SpiProgram; the others write through
    // SEL_FLASH_WINDOW.
    if (!xu::HasFlashWindow(ext.ChipType)) {
        // No window in the firmware: program the page through the SPI master.
        SpiCommandBlock block;
        // The top address byte is forced to 0, so only the low 16 bits of address reach the flash
        // on this path.
        block.address[0] = 0;
        block.address[1] = static_cast<std::uint8_t>(address >> 8);
        block.address[2] = static_cast<std::uint8_t>(address);
        if (length != 0) std::memcpy(block.data, data, length);
        // Fits in 16 bits because length was already limited to kSmallWriteMax.
        block.length = static_cast<std::uint16_t>(length);
        return SpiProgram(block);
    }
    HRESULT hr = xu::SetAddress(ext, xu::SEL_FLASH_ADDR, address);
    if (hr != S_OK) return hr;
    std::array<std::uint8_t, xu::kFlashWindowSize> block;
    // The bytes after the payload stay 0xFF, the value of erased flash bits, and the window is
    // always sent whole.
    block.fill(0xFF);
    // Some firmware takes the byte count in front of the data.
    std::size_t at = 0;
    // With the prefix, a 2-byte write becomes block[0] = 2 with the data in block[1..2]; without
    // it the data starts at block[0].
    if (chip::FamilyFor(ext.ChipType).flashWindow == chip::FlashWindow::LengthPrefixed)
        block[at++] = static_cast<std::uint8_t>(length);
    if (length != 0) std::memcpy(block.data() + at, data, length);
    return xu::SetLogged(ext, xu::SEL_FLASH_WINDOW, xu::kFlashWindowSize, block.data());
}

// ---------------------------------------------------------------------------
// Chip restart and boot-ROM entry.

HRESULT MyCoreExtBase::ChipReset() {
    if (!session.pExt) return KLOG_MISSING_EXT();
    // 0x2034 is cleared first and set to 1 only after 0x2030..0x2033 are loaded. Reordering the
    // list changes what the chip sees, and a failure part way leaves the earlier writes applied.
    return WriteASICRegisters(
        {{0x2034, 0x00}, {0x2030, 0xFF}, {0x2031, 0x00}, {0x2032, 0x00}, {0x2033, 0x02}, {0x2034, 0x01}});
}

HRESULT MyCoreExtBase::GetDeviceCodeOffset_056(std::uint32_t* offset) {
    KLOG_IN("MyCoreExtBase::GetDeviceCodeOffset_056");
    if (!session.pExt) return KLOG_MISSING_EXT();
    if (!offset) return KLOG_MISSING_PARAMETER();
    // Only bit 7 of the register matters: 0x85 gives 0x8000 and 0x05 gives 0. *offset is left
    // unchanged on failure.
    std::uint8_t value = 0;
    const HRESULT hr = ReadASICRegister(xu::REG_CODE_OFFSET_056, &value);
    if (hr != S_OK) {
        KLOG_HR_FAILURE(hr);
        return hr;
    }
    *offset = (value & 0x80) ? 0x8000u : 0u;
    return S_OK;
}

HRESULT MyCoreExtBase::BootMarkAddress(std::uint32_t* address) {
    if (!session.pExt) return KLOG_MISSING_EXT();
    if (!address) return KLOG_MISSING_PARAMETER();
    const chip::ChipFamily& family = chip::FamilyFor(session.pExt->ChipType);
    std::uint32_t offset = 0;
    // Only families marked bootMarkBehindCodeOffset read the code offset; the others use
    // bootMarkOffset alone. With a code offset of 0x8000, a family offset of 0x0100 gives 0x8100.
    if (family.bootMarkBehindCodeOffset) {
        const HRESULT hr = GetDeviceCodeOffset_056(&offset);
        if (hr != S_OK) {
            KLOG_HR_FAILURE(hr);
            return hr;
        }
    }
    *address = offset | family.bootMarkOffset;
    return S_OK;
}

HRESULT MyCoreExtBase::ISPEnable() {
    if (!session.pExt) return KLOG_MISSING_EXT();
    ExtUnitDevice& ext = *session.pExt;
    // The 300 ms pause follows only when this call actually switched programming mode on, so a
    // mode already on costs no wait.
    if (chip::FamilyFor(ext.ChipType).programmingModeBeforeIsp) {
        bool switched = false;
        HRESULT hr = EnsureProgrammingMode(ext, &switched);
        if (hr == S_OK && switched) hr = xu::Pause(xu::ProtocolPause::ProgrammingEnable, 300);
        if (hr != S_OK) return hr;
    }
    std::uint32_t address = 0;
    const HRESULT hr = BootMarkAddress(&address);
    if (hr != S_OK) return hr;
    // Zeroing the two signature bytes makes the boot code start the ROM at the next reset.
    const std::uint8_t zeros[2] = {0x00, 0x00};
    // WriteFlashSmall chooses the window or the SPI path from the chip type, so this works on both
    // kinds of firmware.
    return WriteFlashSmall(address, 2, zeros);
}

HRESULT MyCoreExtBase::SectorEraseRange(std::uint32_t first, std::uint32_t end, ProgressCallback progress) {
    static constexpr const char* kName = "MyCoreExtBase::SectorEraseRange";
    KLOG_IN(kName);
    if (!session.pExt) return KLOG_MISSING_EXT();
    ExtUnitDevice& ext = *session.pExt;
    HRESULT hr = S_OK;
    do {
        KLOG_INF("Check ISP Enable");
        bool switched = false;
        // Runs for every family, before ISPEnable. ISPEnable checks again for some families, but
        // it switches and pauses only if the firmware does not report the mode on.
        hr = EnsureProgrammingMode(ext, &switched);
        if (hr == S_OK && switched) hr = xu::Pause(xu::ProtocolPause::ProgrammingEnable, 300);
        if (hr != S_OK) break;
        hr = ISPEnable();
        if (hr != S_OK) break;
        // Highest sector first; the callback moves the caller's bar from 0 towards 5.
        const std::uint32_t divisor = end / 5 + 1;
        // Sectors first..end-1 are erased from the top down. For first 0 and end 10, the divisor
        // is 3 and k runs 5..14, so the callback sees 1,1,1,2,2,2,3,3,3,4. If first ≥ end, nothing
        // is erased, though ISPEnable still ran.
        std::uint32_t n = 1;
        std::uint32_t k = 5;
        // The test happens before the decrement, so the unsigned index never drops below first.
        for (std::uint32_t i = end; i > first; ++n, ++k) {
            --i;
            KLOG_INF("Erasing:%d/%d\n", static_cast<int>(n), static_cast<int>(end));
            hr = EraseSector(i);
            // Progress is reported even for a failed erase, and only then does the loop stop,
            // skipping the pause.
            if (progress) progress(static_cast<int>(k / divisor));
            if (hr != S_OK) break;
            hr = xu::Pause(xu::ProtocolPause::SectorErase, 50);
            if (hr != S_OK) break;
        }
    } while (false);
    KLOG_OUT(kName);
    return hr;
}

HRESULT MyCoreExtBase::CheckWriteProtected() {
    KLOG_IN("MyCoreExtBase::CheckWriteProtected");
    if (!session.pExt) return KLOG_MISSING_EXT();
    // Only firmware that shows the marker "FWPO" wires the write-protect input.
    static constexpr char kMarker[4] = {'F', 'W', 'P', 'O'};
    // Any read error or mismatched byte ends the check with 0, treating the flash as not
    // protected, just as firmware without the marker would be.
    for (std::uint16_t i = 0; i < 4; ++i) {
        std::uint8_t value = 0;
        if (ReadASICRegister(static_cast<std::uint16_t>(xu::REG_FW_MARKER + i), &value) != S_OK ||
            value != static_cast<std::uint8_t>(kMarker[i]))
            return 0;
    }
    const std::uint8_t bit = chip::FamilyFor(session.pExt->ChipType).writeProtectBit;
    // A family with no write-protect bit is treated as never protected.
    if (bit == 0) return 0;
    // The result is 0 when writable, 1 when protected, or an error. A read that fails with the
    // value 1 is turned into E_FAIL so it cannot pass for "protected". With bit 0x04, pins 0x04
    // gives 0 and pins 0x00 gives 1.
    std::uint8_t pins = 0;
    // An input that cannot be read is no answer: the read's own error, which
    // refuses the download without calling the flash protected.
    if (const HRESULT hr = ReadASICRegister(xu::REG_WRITE_PROTECT, &pins); hr != S_OK) return hr == 1 ? E_FAIL : hr;
    // The input is active low: a clear bit means writing is blocked.
    return (pins & bit) == 0 ? 1 : 0;
}
