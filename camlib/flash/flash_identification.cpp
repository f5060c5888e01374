// Reading the flash identification through the device and naming the part.

#include <algorithm>
#include <cstring>

#include "camlib/diag/log.h"
#include "camlib/flash/command_table.h"
#include "camlib/flash/custom_flash.h"
#include "camlib/flash/flash_catalogue.h"
#include "camlib/flash/flash_identification.h"
#include "camlib/xu/core_base.h"
#include "camlib/xu/ext_unit.h"
#include "camlib/xu/registers.h"

namespace {

constexpr std::uint16_t kRegChipRevision = 0x20FF;
constexpr std::uint8_t kIdentificationSlot = 13;
constexpr std::size_t kNameBufferSize = 30;
constexpr std::uint32_t kDefaultCustomSize = 0x20000;

void CopyName(char* name, std::string_view text) {
    if (name == nullptr) return;
    const std::size_t n = std::min(text.size(), kNameBufferSize - 1);
    std::memcpy(name, text.data(), n);
    name[n] = '\0';
}

void StoreCachedId(MyCoreExtBase& core, const FlashId& id) { std::copy(id.begin(), id.end(), core.flashId.begin()); }

FlashId CachedId(const MyCoreExtBase& core) { return {core.flashId[0], core.flashId[1], core.flashId[2]}; }

// The register path: the host clocks the identification command and three
// answer bytes through the SPI master registers itself.
HRESULT ReadFlashIdByRegisters(MyCoreExtBase& core, FlashId* id, std::uint8_t command) {
    const std::uint8_t select = core.session.pExt ? core.session.pExt->spiCsActive : 0;
    const std::uint8_t release = static_cast<std::uint8_t>(2 - select);
    (void)core.SpiWriteDisable();
    HRESULT hr = core.WriteASICRegister(xu::REG_SPI_CS, select);
    if (hr == S_OK) hr = core.WriteASICRegister(xu::REG_SPI_DATA_OUT, command);
    if (hr == S_OK && command != kCmdReadJedecId) {
        for (int i = 0; i < 3 && hr == S_OK; ++i) {
            (void)core.SpiWaitIdle();
            hr = core.WriteASICRegister(xu::REG_SPI_DATA_OUT, 0x00);
        }
        if (hr == S_OK) (void)core.SpiWaitIdle();
    }
    for (std::size_t i = 0; i < id->size() && hr == S_OK; ++i) {
        hr = core.ReadASICRegister(xu::REG_SPI_RX_STROBE, &(*id)[i]);
        if (hr != S_OK) break;
        (void)core.SpiWaitIdle();
        hr = core.ReadASICRegister(xu::REG_SPI_DATA_IN, &(*id)[i]);
        if (hr != S_OK) break;
        (void)core.SpiWaitIdle();
    }
    // Release chip select even after a failure, so the flash is not left
    // mid-command; the first failure is the answer.
    HRESULT releaseHr = core.WriteASICRegister(xu::REG_SPI_CS, release);
    return hr != S_OK ? hr : releaseHr;
}

}  // namespace

HRESULT ReadFlashId(MyCoreExtBase& core, FlashId* id, std::uint8_t command) {
    ExtUnitDevice* ext = core.session.pExt;
    if (ext == nullptr) return KLOG_MISSING_EXT();
    if (id == nullptr) return KLOG_MISSING_PARAMETER();
    std::uint8_t revision = 0;
    if (core.ReadASICRegister(kRegChipRevision, &revision) != S_OK) revision = 0;

    // Firmware path. A request that fails leaves no answer behind, so stale
    // bytes from an earlier read are never taken for this one.
    id->fill(0);
    const std::uint8_t slot = kIdentificationSlot;
    if (ext->Set(xu::SEL_CMD_SLOT, 1, &slot) == S_OK) {
        (void)ext->Set(xu::SEL_CMD_SLOT, 1, &slot);
        (void)ext->Set(xu::SEL_CMD_BYTE, 1, &command);
        if (ext->Get(xu::SEL_FLASH_ID_DUMP, 3, id->data()) != S_OK) id->fill(0);
        // Only an answer that is all 0x00 (nothing answered) or all 0xFF
        // (the data line floats) is no answer: catalogue parts answer with
        // a 0x00 byte (1F 65 00, 00 62 06), and on the chips without a
        // register path refusing them would leave the part unknown.
        if (!IsInvalidFlashId(*id)) return S_OK;
    }

    const unsigned highNibble = revision >> 4;
    if (highNibble == 0xB || highNibble == 0xC || highNibble == 0xD) return kFlashIdNoRegisterPath;
    if (revision == 0x0E || revision == 0x0F || (revision % 2 == 0 && highNibble != 0xA)) {
        return ReadSF_Method_056(core, id, command);
    }
    id->fill(0);
    return ReadFlashIdByRegisters(core, id, command);
}

// The entry lines below keep the names these functions had as members of the
// base, so that logs read the same as before they moved here.
HRESULT ReadSF_ID(MyCoreExtBase& core, FlashId* id) {
    KLOG_IN("MyCoreExtBase::ReadSF_ID");
    if (id == nullptr) return KLOG_MISSING_PARAMETER();
    HRESULT hr = ReadFlashId(core, id, kCmdReadJedecId);
    if (hr == S_OK && !IsInvalidFlashId(*id)) return S_OK;
    if (hr == S_OK) {
        hr = ReadFlashId(core, id, kCmdReleasePowerDownId);
        if (hr == S_OK && !IsInvalidFlashId(*id)) return S_OK;
    }
    if (hr == S_OK) {
        hr = ReadFlashId(core, id, kCmdReadMfgDevId);
        if (hr == S_OK) return S_OK;
    }
    *id = kUnknownFlashId;
    return hr;
}

HRESULT StartEngineIdentification(MyCoreExtBase& core, std::uint8_t command) {
    HRESULT hr = core.WriteASICRegisters({{xu::REG_ENGINE_CONTROL, xu::ENGINE_PREPARE}, {xu::REG_ENGINE_DATA, command}});
    // 0x90 and 0xAB answer only after three address bytes; read right after
    // the command, the part is still listening and the line floats (0xFF),
    // so parts that answer only those two stayed unknown.
    for (int i = 0; i < 3 && hr == S_OK && command != kCmdReadJedecId; ++i) {
        hr = core.WriteASICRegister(xu::REG_ENGINE_DATA, 0x00);
    }
    if (hr != S_OK) return hr;
    return core.WriteASICRegisters({{xu::REG_ENGINE_COUNT, 3},
                                    {xu::REG_ENGINE_ZERO, 0},
                                    {xu::REG_ENGINE_POLL, 0},
                                    {xu::REG_ENGINE_CONTROL, xu::ENGINE_START}});
}

HRESULT ReadSF_Method_056(MyCoreExtBase& core, FlashId* id, std::uint8_t /*command*/) {
    KLOG_IN("MyCoreExtBase::ReadSF_Method_056");
    if (core.session.pExt == nullptr) return KLOG_MISSING_EXT();
    if (id == nullptr) return KLOG_MISSING_PARAMETER();
    static constexpr std::uint8_t kCommands[] = {kCmdReadJedecId, kCmdReadMfgDevId, kCmdReleasePowerDownId};
    for (std::size_t c = 0; c < std::size(kCommands); ++c) {
        if (c > 0 && !IsInvalidFlashId(*id)) break;
        const HRESULT hr = StartEngineIdentification(core, kCommands[c]);
        if (hr != S_OK) return hr;
        (void)core.SpiWaitIdle();
        for (std::uint8_t& byte : *id) {
            HRESULT hr = core.ReadASICRegister(xu::REG_ENGINE_DATA, &byte);
            if (hr != S_OK) return hr;
        }
    }
    return IsInvalidFlashId(*id) ? 1 : S_OK;
}

std::uint32_t Get_FlashType_By_ID(MyCoreExtBase& core, const FlashId& id, std::uint8_t command) {
    KLOG_IN("MyCoreExtBase::Get_FlashType_By_ID");
    FlashType type = kFlashTypeUnknown;
    if (command == kCmdReadJedecId || command == kCmdReadMfgDevId || command == kCmdReleasePowerDownId) {
        type = FlashTypeOfAnswer(command, id);
    }
    StoreCachedId(core, id);
    if (core.handsFlashToCamera) std::copy(id.begin(), id.end(), core.state.flash.flashId.begin());
    if (type == kFlashTypeUnknown) {
        if (core.extensionFiles.empty()) {
            (void)GetListAndDecrypt(&core.extensionFiles);
            if (core.handsFlashToCamera) core.state.flash.extensionFiles = core.extensionFiles;
        }
        FlashDescriptor descriptor;
        const FlashId cached = CachedId(core);
        if (ExtensionFlashCommandExplore(cached[0], cached[1], cached[2], &descriptor, &core.extensionFiles) == S_OK) {
            type = kFlashTypeCustom;
        }
    }
    // A flash that could not be read is left to the custom descriptions.
    if (id == kUnknownFlashId) type = kFlashTypeCustom;
    return type;
}

HRESULT GetFlashSizeAndName(MyCoreExtBase& core, FlashType flashType, std::uint32_t* size, char* name) {
    KLOG_IN("MyCoreExtBase::GetFlashSizeAndName");
    if (core.session.pExt == nullptr) return KLOG_MISSING_EXT();
    if (size == nullptr) return KLOG_MISSING_PARAMETER();
    if (const FlashPart* part = FindFlashPart(flashType)) {
        CopyName(name, part->name);
        *size = part->size;
        return S_OK;
    }
    CopyName(name, "UNDEFINED");
    *size = kDefaultCustomSize;
    if (flashType != kFlashTypeUnknown && flashType != kFlashTypeCustom) return E_NOINTERFACE;

    if (core.flashId[0] == 0 || core.flashId[1] == 0) {
        FlashId id{};
        HRESULT hr = ReadSF_ID(core, &id);
        StoreCachedId(core, id);
        if (hr != S_OK) {
            KLOG_HR_FAILURE(hr);
            return hr;
        }
    }
    if (core.extensionFiles.empty()) (void)GetListAndDecrypt(&core.extensionFiles);
    FlashDescriptor descriptor;
    HRESULT hr =
        ExtensionFlashCommandExplore(core.flashId[0], core.flashId[1], core.flashId[2], &descriptor, &core.extensionFiles);
    if (hr != S_OK) {
        KLOG_HR_FAILURE(hr);
        return hr;
    }
    *size = descriptor.flashSize;
    CopyName(name, "*" + descriptor.name);
    return S_OK;
}
