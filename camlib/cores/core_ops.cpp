/*
 * Identifies the serial flash, unlocks it and resets the ASIC for several cores, all through the
 * core's extension-unit session and its ASIC register reads and writes. Identification tries JEDEC
 * 0x9F, then 0x90, then 0xAB. It works through one of three readers: the firmware command slot,
 * direct SPI register clocking, or the SPI engine, which starts a command and then polls a busy
 * bit. The engine unlock first makes sure the flash id is known, then sends write enable, writes a
 * zeroed status register and polls status until the write ends. Most helpers return at once when
 * the session has no extension unit.
 */
#include "camlib/cores/core_ops.h"

#include "camlib/diag/log.h"
#include "camlib/flash/custom_flash.h"
#include "camlib/flash/flash_identification.h"
#include "camlib/xu/ext_unit.h"
#include "camlib/xu/registers.h"
#include "platform/platform.h"

namespace cores {

namespace {

// The final poll always reports a timeout, so at most 3000 polls can see the idle bit: about 100
// ms plus 3000 × 1 ms of pauses before giving up.
constexpr unsigned kBusyPolls = 3001;
constexpr std::uint32_t kBusyFirstPauseMs = 100;
constexpr std::uint32_t kBusyPollPauseMs = 1;

}  // namespace

// The two codes must be equal so that a transfer-size failure from the extension unit can be
// passed on as a chunk-size failure unchanged.
static_assert(E_BAD_CHUNK_SIZE == xu::E_BAD_TRANSFER_SIZE);

// Returns S_OK only when some command's id maps to a nonzero flash type. If every answer is
// undriven or maps to type 0, it returns 1 with flashType left at 0. Early returns skip the exit
// log line.
HRESULT GetFlashTypeWith(MyCoreExtBase& core, std::uint8_t* flashType, ReadSfFunction read, const char* name,
                         bool exitLine) {
    KLOG_IN(name);
    if (core.session.pExt == nullptr) return KLOG_MISSING_EXT();
    if (flashType == nullptr) return KLOG_MISSING_PARAMETER();
    *flashType = 0;
    // A nonzero value other than S_OK, kept when no command identifies the part.
    HRESULT result = 1;
    for (const std::uint8_t command : {std::uint8_t{0x9F}, std::uint8_t{0x90}, std::uint8_t{0xAB}}) {
        FlashId id{};
        const HRESULT hr = read(core, &id, command);
        // A part that does not know a command leaves the data line to float:
        // parts without the 0x9F identification answer only 0x90 and 0xAB.
        if (hr == kFlashIdUndriven) continue;
        if (hr != S_OK) {
            KLOG_HR_FAILURE(hr);
            // A length the camera driver will not send is no answer about the
            // part: it is passed on, so that the user is not told to retry
            // what can never work.
            if (hr == E_LENGTH_FIXED_BY_DRIVER) result = hr;
            break;
        }
        *flashType = static_cast<std::uint8_t>(Get_FlashType_By_ID(core, id, command) & 0xFF);
        if (*flashType != 0) {
            result = S_OK;
            break;
        }
    }
    if (exitLine) KLOG_OUT(name);
    return result;
}

// The slot is selected twice: once unlogged to probe it, then with logging. The command byte
// follows, and then a 3-byte id dump is read.
HRESULT ReadSfCommandForm(MyCoreExtBase& core, FlashId* id, std::uint8_t command) {
    ExtUnitDevice* ext = core.session.pExt;
    if (ext == nullptr) return KLOG_MISSING_EXT();
    if (id == nullptr) return KLOG_MISSING_PARAMETER();
    constexpr std::uint8_t kIdentSlot = 13;
    // The first selection only probes whether the firmware has the slot.
    HRESULT hr = ext->Set(xu::SEL_CMD_SLOT, 1, &kIdentSlot);
    if (hr != S_OK) return hr;
    hr = xu::SetLogged(*ext, xu::SEL_CMD_SLOT, 1, &kIdentSlot);
    if (hr != S_OK) return hr;
    hr = xu::SetLogged(*ext, xu::SEL_CMD_BYTE, 1, &command);
    if (hr != S_OK) return hr;
    hr = xu::GetLogged(*ext, xu::SEL_FLASH_ID_DUMP, 3, id->data());
    if (hr != S_OK) return hr;
    // Only an answer that is all 0x00 or all 0xFF is none: catalogue parts
    // answer with a 0x00 byte (1F 65 00, 00 62 06), which the firmware slot's
    // own identification accepts too.
    return IsInvalidFlashId(*id) ? kFlashIdUndriven : S_OK;
}

// Drives the SPI bus by hand: write-disable, assert chip select, then clock the command out. Each
// id byte is read, and afterwards chip select is released. Any failing step stops the rest and is
// logged once at the end.
HRESULT ReadSfRegisterForm(MyCoreExtBase& core, FlashId* id, std::uint8_t command) {
    if (core.session.pExt == nullptr) return KLOG_MISSING_EXT();
    if (id == nullptr) return KLOG_MISSING_PARAMETER();
    HRESULT hr = core.SpiWriteDisable();
    if (hr == S_OK) hr = core.WriteASICRegister(xu::REG_SPI_CS, core.session.pExt->spiCsActive);
    if (hr == S_OK) hr = core.WriteASICRegister(xu::REG_SPI_DATA_OUT, command);
    if (hr == S_OK && command != 0x9F) {
        // 0x90 and 0xAB take three address (dummy) bytes before the answer.
        for (int i = 0; i < 3 && hr == S_OK; ++i) {
            hr = core.SpiWaitIdle();
            if (hr == S_OK) hr = core.WriteASICRegister(xu::REG_SPI_DATA_OUT, 0x00);
        }
        if (hr == S_OK) hr = core.SpiWaitIdle();
    }
    for (std::size_t i = 0; i < id->size() && hr == S_OK; ++i) {
        // The strobe read clocks the byte in; the value it returns is overwritten by the data-in
        // read two lines below.
        hr = core.ReadASICRegister(xu::REG_SPI_RX_STROBE, &(*id)[i]);
        if (hr == S_OK) hr = core.SpiWaitIdle();
        if (hr == S_OK) hr = core.ReadASICRegister(xu::REG_SPI_DATA_IN, &(*id)[i]);
        if (hr == S_OK) hr = core.SpiWaitIdle();
    }
    // Writes 2 minus the active value, so an active level of 0 is released with 2, and 2 with 0.
    if (hr == S_OK) hr = core.WriteASICRegister(xu::REG_SPI_CS, static_cast<std::uint8_t>(2 - core.session.pExt->spiCsActive));
    if (hr != S_OK) KLOG_HR_FAILURE(hr);
    return hr;
}

// The busy bit is read before each 1 ms pause and tested after it, so a poll that sees idle still
// costs one pause.
HRESULT SpiEngineBusyWait(MyCoreExtBase& core, const char* name) {
    KLOG_IN(name);
    if (core.session.pExt == nullptr) return KLOG_MISSING_EXT();
    HRESULT hr = platform::Sleep(kBusyFirstPauseMs);
    if (hr != S_OK) return hr;
    for (unsigned poll = 1; poll <= kBusyPolls; ++poll) {
        std::uint8_t control = 0;
        hr = core.ReadASICRegister(xu::REG_ENGINE_CONTROL, &control);
        if (hr != S_OK) return hr;
        hr = platform::Sleep(kBusyPollPauseMs);
        if (hr != S_OK) return hr;
        if (poll == kBusyPolls) {
            KLOG_ERR("SpiBusyWait timeout\r\n");
            return E_UNEXPECTED;
        }
        if ((control & xu::ENGINE_BUSY) == 0) {
            KLOG_OUT(name);
            return S_OK;
        }
    }
    return E_UNEXPECTED;
}

// Unlike GetFlashTypeWith, any register or busy-wait failure aborts at once. An all-0x00 or
// all-0xFF id only moves on to the next command. If all three are invalid, it returns 1 and the id
// holds the last answer.
HRESULT ReadSfSpiEngineForm(MyCoreExtBase& core, FlashId* id, const char* name, const char* busyWaitName,
                            bool exitLine) {
    KLOG_IN(name);
    if (core.session.pExt == nullptr) return KLOG_MISSING_EXT();
    if (id == nullptr) return KLOG_MISSING_PARAMETER();
    HRESULT result = 1;
    for (const std::uint8_t command : {std::uint8_t{0x9F}, std::uint8_t{0x90}, std::uint8_t{0xAB}}) {
        HRESULT hr = StartEngineIdentification(core, command);
        if (hr == S_OK) hr = SpiEngineBusyWait(core, busyWaitName);
        for (std::size_t i = 0; i < id->size() && hr == S_OK; ++i)
            hr = core.ReadASICRegister(xu::REG_ENGINE_DATA, &(*id)[i]);
        if (hr != S_OK) {
            KLOG_HR_FAILURE(hr);
            return hr;
        }
        if (!IsInvalidFlashId(*id)) {
            result = S_OK;
            break;
        }
    }
    if (exitLine) KLOG_OUT(name);
    return result;
}

// The extension file list is loaded lazily and its load result is ignored; an empty list just
// falls back to a plain JEDEC read. The cached id is reused when complete.
HRESULT SpiEngineFlashUnlock(MyCoreExtBase& core, FlashType flashType, const char* name, bool exitLine,
                             ReadSfFunction readJedec, const char* busyWaitName) {
    KLOG_IN(name);
    if (core.session.pExt == nullptr) return KLOG_MISSING_EXT();

    if (core.extensionFiles.empty()) (void)GetListAndDecrypt(&core.extensionFiles);
    bool described = false;
    if (!core.extensionFiles.empty()) {
        // A cached id with any zero byte is treated as not yet read and is read again.
        if (core.flashId[0] == 0 || core.flashId[1] == 0 || core.flashId[2] == 0) {
            FlashId id{};
            const HRESULT hr = ReadSF_ID(core, &id);
            if (hr != S_OK) {
                KLOG_HR_FAILURE(hr);
                return hr;
            }
            for (std::size_t i = 0; i < id.size(); ++i) core.flashId[i] = id[i];
        }
        FlashDescriptor descriptor;
        described = ExtensionFlashCommandExplore(core.flashId[0], core.flashId[1], core.flashId[2], &descriptor,
                                                      &core.extensionFiles) == S_OK;
    }
    // With no descriptor, a 0x9F read still runs; its id is discarded, and only a failure matters.
    if (!described) {
        FlashId id{};
        const HRESULT hr = readJedec(core, &id, 0x9F);
        if (hr != S_OK) {
            KLOG_HR_FAILURE(hr);
            return hr;
        }
    }

    // These parts take the status register in two bytes (status 1 and 2).
    unsigned zeroBytes = 1;
    // For example, flash type 24 gets two zero bytes, so the status write becomes 01 00 00 instead
    // of 01 00.
    for (const FlashType twoByte : {2, 24, 28, 29, 30, 31, 42, 43, 55, 56}) {
        if (flashType == twoByte) zeroBytes = 2;
    }

    // Write enable (0x06) with a count of 0: the command byte is sent alone and nothing is read
    // back.
    HRESULT hr = core.WriteASICRegisters({{xu::REG_ENGINE_CONTROL, xu::ENGINE_PREPARE},
                                          {xu::REG_ENGINE_DATA, 0x06},
                                          {xu::REG_ENGINE_COUNT, 0},
                                          {xu::REG_ENGINE_ZERO, 0},
                                          {xu::REG_ENGINE_POLL, 0},
                                          {xu::REG_ENGINE_CONTROL, xu::ENGINE_START}});
    if (hr == S_OK) hr = SpiEngineBusyWait(core, busyWaitName);
    if (hr == S_OK) {
        hr = core.WriteASICRegisters({{xu::REG_ENGINE_CONTROL, xu::ENGINE_PREPARE}, {xu::REG_ENGINE_DATA, 0x01}});
    }
    // The status write command 0x01 is followed by zeros, filling one or two status bytes.
    for (unsigned i = 0; i < zeroBytes && hr == S_OK; ++i) hr = core.WriteASICRegister(xu::REG_ENGINE_DATA, 0x00);
    if (hr == S_OK) {
        // Then read the status back (0x05) until the write has finished.
        hr = core.WriteASICRegisters({{xu::REG_ENGINE_DATA, 0x05},
                                      {xu::REG_ENGINE_COUNT, 1},
                                      {xu::REG_ENGINE_ZERO, 0},
                                      {xu::REG_ENGINE_POLL_A, 1},
                                      {xu::REG_ENGINE_POLL_B, 0},
                                      {xu::REG_ENGINE_POLL, 1},
                                      {xu::REG_ENGINE_CONTROL, xu::ENGINE_START}});
    }
    if (hr == S_OK) hr = SpiEngineBusyWait(core, busyWaitName);
    if (hr != S_OK) {
        KLOG_HR_FAILURE(hr);
        return hr;
    }
    if (exitLine) KLOG_OUT(name);
    return S_OK;
}

// Writes status 0 through the core's own status write rather than the engine, and reports success
// whatever that write returns.
HRESULT StatusRegisterFlashUnlock(MyCoreExtBase& core, FlashType flashType) {
    // Types 1 and 63 need EWSR before a status write; the result is not used.
    (void)core.SpiWriteStatus(0, flashType == 1 || flashType == 63);
    return S_OK;
}

// Reports success so that callers carry on as if the flash were unlocked.
HRESULT FlashUnlockStub() {
    KLOG_WRN("This ASIC not support this feature, skip\n");
    return S_OK;
}

// Logs only the entry line, since it returns E_NOTIMPL at once.
HRESULT NotImplementedResetToRom(const char* name) {
    KLOG_IN(name);
    return E_NOTIMPL;
}

// The revision read only checks that registers answer; its value is unused, and a failed read
// stops the reset.
HRESULT SoftReset033(MyCoreExtBase& core) {
    KLOG_IN("Core_033::SoftReset");
    if (core.session.pExt == nullptr) return KLOG_MISSING_EXT();
    std::uint8_t revision = 0;
    const HRESULT hr = core.ReadASICRegister(0x20FF, &revision);
    if (hr != S_OK) return hr;
    return core.ChipReset();
}

// Resets by writing 0 to the ISP enable selector rather than touching ASIC registers.
HRESULT SoftReset032F(MyCoreExtBase& core) {
    KLOG_IN("Core_032F::SoftReset");
    ExtUnitDevice* ext = core.session.pExt;
    if (ext == nullptr) return KLOG_MISSING_EXT();
    constexpr std::uint8_t kOff = 0;
    return xu::SetLogged(*ext, xu::SEL_ISP_ENABLE, 1, &kOff);
}

// Revisions 0x0E and 0x0F get a register sequence that ends by setting 0x2000 to 0x20 and then
// clearing it. Other even revisions get 0xA5 at 0x20D8, and other odd ones get no write. For
// example, 0x10 writes 0xA5, while 0x11 returns S_OK untouched.
HRESULT AsicReset056(MyCoreExtBase& core) {
    KLOG_IN("Core_056::AsicReset");
    if (core.session.pExt == nullptr) return KLOG_MISSING_EXT();
    std::uint8_t revision = 0;
    const HRESULT hr = core.ReadASICRegister(0x20FF, &revision);
    if (hr != S_OK) return hr;
    if (revision == 0x0F || revision == 0x0E) {
        return core.WriteASICRegisters({{0x2030, 0xE8},
                                        {0x2031, 3},
                                        {0x2032, 0},
                                        {0x2033, 6},
                                        {0x2034, 1},
                                        {0x2000, 0x20},
                                        {0x2000, 0}});
    }
    if ((revision & 0x01) == 0) return core.WriteASICRegister(0x20D8, 0xA5);
    return S_OK;
}

// Unlike AsicReset056, writes 0xA5 to 0x20D8 without checking the revision.
HRESULT AsicReset062(MyCoreExtBase& core) {
    KLOG_IN("Core_062::AsicReset");
    if (core.session.pExt == nullptr) return KLOG_MISSING_EXT();
    return core.WriteASICRegister(0x20D8, 0xA5);
}

// If bit 7 of 0x20D9 is set, it writes 0x78 to 0x20DA; otherwise it writes 0x5A to 0x20D8. Holding
// Shift and Control forces the 0x20D8 path, but only when keyTest is true. For example, 0x81 with
// no keys held writes 0x20DA.
HRESULT SpiChipResetToRom(MyCoreExtBase& core, const char* name, bool keyTest) {
    KLOG_IN(name);
    if (core.session.pExt == nullptr) return KLOG_MISSING_EXT();
    std::uint8_t codeArea = 0;
    const HRESULT hr = core.ReadASICRegister(0x20D9, &codeArea);
    if (hr != S_OK) return hr;
    bool operatorOverride = false;
    if (keyTest) {
        platform::Backend& host = platform::Current();
        operatorOverride = host.IsKeyDown(platform::Key::Shift) && host.IsKeyDown(platform::Key::Control);
    }
    if ((codeArea & 0x80) != 0 && !operatorOverride) return core.WriteASICRegister(0x20DA, 0x78);
    return core.WriteASICRegister(0x20D8, 0x5A);
}

// All four bytes are read even after a mismatch, and a failed read counts as a mismatch, so a true
// result needs four successful reads that spell the marker.
bool ReadFirmwareMarker(MyCoreExtBase& core) {
    static constexpr std::uint8_t kMarker[4] = {'F', 'W', 'P', 'O'};
    bool match = true;
    for (std::uint16_t i = 0; i < 4; ++i) {
        std::uint8_t value = 0;
        if (core.ReadASICRegister(static_cast<std::uint16_t>(kRegMarker + i), &value) != S_OK || value != kMarker[i]) {
            match = false;
        }
    }
    return match;
}

}  // namespace cores
