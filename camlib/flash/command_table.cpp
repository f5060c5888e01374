/*
 * Chooses the SPI command table for a flash type, loads it into the camera's extension unit and
 * stamps the type's class into a firmware image. FlashClassOf maps a type to a class, and
 * TableOfClass maps that class to a fixed table or, for the custom class, to the table held in the
 * camera's state. SetFlashType rebuilds that custom table from a matching description before
 * sending. LoadFlashCommandTable sends the custom table as it stands.
 */
#include "camlib/flash/command_table.h"

#include "camlib/chip/chip_families.h"
#include "camlib/diag/log.h"
#include "camlib/flash/custom_flash.h"
#include "camlib/flash/flash_catalogue.h"
#include "camlib/flash/flash_identification.h"
#include "camlib/xu/core_base.h"
#include "camlib/xu/ext_unit.h"
#include "camlib/xu/registers.h"

namespace {

// Class of the custom type: it selects the camera's own table instead of a kClassTables row.
constexpr std::uint8_t kCustomClass = 10;

// Classes 1..6; class 0 is kClassZeroDefaultTable.
constexpr std::array<FlashCommandTable, 7> kClassTables{{
    kClassZeroDefaultTable,
    {{0x03, 0xFF, 0x05, 0x06, 0x04, 0x20, 0x52, 0x60, 0x02, 0xAF, 0x50, 0x01}, 0x01},
    {{0x03, 0x0B, 0x05, 0x06, 0x04, 0xD7, 0xD8, 0xC7, 0x02, 0xFF, 0xFF, 0x01}, 0x00},
    {{0x03, 0x0B, 0x05, 0x06, 0x04, 0x20, 0xD8, 0xC7, 0x02, 0xFF, 0xFF, 0x01}, 0x00},
    {{0x03, 0x0B, 0x05, 0x06, 0x04, 0x20, 0xD8, 0xC7, 0x02, 0xFF, 0xFF, 0x01}, 0x00},
    {{0x03, 0x0B, 0x05, 0x06, 0x04, 0x20, 0xD8, 0xFF, 0x02, 0xFF, 0xFF, 0x01}, 0x00},
    {{0x03, 0x0B, 0x05, 0x06, 0x04, 0x20, 0xD8, 0xC7, 0x02, 0xFF, 0xFF, 0x01}, 0x02},
}};

// Class codes stamped into the image, by flash class 0..11.
constexpr std::array<std::uint8_t, 12> kStampTableA{0, 1, 4, 5, 6, 3, 7, 0, 0, 0, 0, 0};
// Index 10, the custom class, reads 0 from table A and 1 from table B; under C the custom case
// never reaches its table.
constexpr std::array<std::uint8_t, 12> kStampTableB{1, 2, 5, 6, 7, 4, 8, 1, 1, 1, 1, 1};
constexpr std::array<std::uint8_t, 12> kStampTableC{4, 1, 2, 9, 10, 8, 5, 4, 4, 4, 4, 4};

// The custom table of the camera that `core` belongs to. Kept apart from the
// class 0 table: a built-in class 0 part loaded after a custom one must still
// get its own commands, not the custom erase and program bytes.
FlashCommandTable& CustomTableOf(const MyCoreExtBase& core) { return *core.state.customFlashTable; }

// Classes 7..9 and 11, like 0, get the class 0 table.
const FlashCommandTable& TableOfClass(const MyCoreExtBase& core, std::uint8_t flashClass) {
    if (flashClass == kCustomClass) return CustomTableOf(core);
    if (flashClass >= 1 && flashClass <= 6) return kClassTables[flashClass];
    return kClassTables[0];
}

// Each slot number (1-based) is selected before its byte from commands[slot - 1] is set, so the
// byte lands in that slot. The first failed transfer ends the load and leaves later slots as the
// device held them. The size query's value is dropped and only its status is returned.
HRESULT SendTable(ExtUnitDevice& ext, const FlashCommandTable& table, bool verbose) {
    HRESULT hr = S_OK;
    for (std::uint8_t slot = 1; slot <= 12; ++slot) {
        hr = xu::SetLogged(ext, xu::SEL_CMD_SLOT, 1, &slot);
        if (hr != S_OK) return hr;
        hr = xu::SetLogged(ext, xu::SEL_CMD_BYTE, 1, &table.commands[slot - 1]);
        if (hr != S_OK) return hr;
    }
    if (verbose) KLOG_TRACE("Update special command for SST\r\n");
    hr = xu::SetLogged(ext, xu::SEL_FLASH_ATTR, 1, &table.attribute);
    if (hr != S_OK) return hr;
    if (verbose) KLOG_TRACE("Get XU 0x%02X length\r\n", xu::SEL_FLASH_DATA);
    std::uint32_t size = 0;
    return xu::GetSizeLogged(ext, xu::SEL_FLASH_DATA, &size);
}

// Finds the description of the cached identification and makes its commands
// the custom table. Slot 1 (READ) is never taken from a description: it keeps
// the 03 that every built-in table uses.
HRESULT PrepareCustomTable(MyCoreExtBase& core, std::vector<ExtensionFileEntry>* list) {
    // A zero in either of the first two cached bytes means no identification was read. The read
    // bytes overwrite the cache even when the read fails.
    if (core.flashId[0] == 0 || core.flashId[1] == 0) {
        FlashId id{};
        HRESULT hr = ReadSF_ID(core, &id);
        std::copy(id.begin(), id.end(), core.flashId.begin());
        if (hr != S_OK) {
            KLOG_HR_FAILURE(hr);
            return hr;
        }
    }
    // The core's own list is refreshed with GetListAndDecrypt, and its status is ignored; an empty
    // list surfaces as the lookup's E_NOTIMPL.
    if (list == nullptr) {
        list = &core.extensionFiles;
        (void)GetListAndDecrypt(list);
    }
    FlashDescriptor descriptor;
    HRESULT hr = ExtensionFlashCommandExplore(core.flashId[0], core.flashId[1], core.flashId[2], &descriptor, list);
    if (hr != S_OK) {
        KLOG_HR_FAILURE(hr);
        return hr;
    }
    // A description without CUSTOM_FLASH=1 carries the unknown marker; refusing it leaves the
    // custom table as it was.
    if (descriptor.Id() == kUnknownFlashId) return kFlashTypeRefused;
    FlashCommandTable& table = CustomTableOf(core);
    for (std::size_t i = kCmdFastRead; i <= kCmdWrsr; ++i) table.commands[i] = descriptor.commands[i];
    // The attribute byte is the description's PP32 entry.
    table.attribute = descriptor.commands[kCmdPp32];
    return S_OK;
}

}  // namespace

std::uint8_t FlashClassOf(FlashType flashType) {
    if (flashType == kFlashTypeCustom) return kCustomClass;
    const FlashPart* row = FindFlashPartRow(flashType);
    return row != nullptr ? row->flashClass : 0;
}

int CHKInputFlashType(std::uint8_t flashType) {
    if (flashType <= kFlashTypeLast) return 1;
    KLOG_DBG("CHKInputFlashType error.");
    return 0;
}

FlashCommandTable CurrentFlashCommandTable(const MyCoreExtBase& core, FlashType flashType) {
    return TableOfClass(core, FlashClassOf(flashType));
}

FlashCommandTable CustomFlashCommandTable(const MyCoreExtBase& core) { return CustomTableOf(core); }

HRESULT SetFlashType(MyCoreExtBase& core, FlashType flashType, std::vector<ExtensionFileEntry>* list) {
    ExtUnitDevice* ext = core.session.pExt;
    if (ext == nullptr) return KLOG_MISSING_EXT();
    // The table is rebuilt before CurrentFlashCommandTable reads it, so the new commands are sent;
    // if the rebuild fails, nothing reaches the device.
    if (FlashClassOf(flashType) == kCustomClass) {
        HRESULT hr = PrepareCustomTable(core, list);
        if (hr != S_OK) return hr;
    }
    KLOG_TRACE("Update flash command\r\n");
    return SendTable(*ext, CurrentFlashCommandTable(core, flashType), true);
}

HRESULT LoadFlashCommandTable(MyCoreExtBase& core, FlashType flashType) {
    ExtUnitDevice* ext = core.session.pExt;
    if (ext == nullptr) return KLOG_MISSING_EXT();
    return SendTable(*ext, CurrentFlashCommandTable(core, flashType), false);
}

int StampFlashClass(char chipType, std::span<std::uint8_t> image, FlashType flashType) {
    const std::uint8_t flashClass = FlashClassOf(flashType);
    const chip::ChipFamily& family = chip::FamilyFor(chipType);
    const std::size_t offset = family.stampOffset;
    std::uint8_t code = 0;
    // A class 3 part stamps 5 under codes A, 6 under B and 9 under C.
    switch (family.stampCodes) {
        case chip::StampCodes::A: code = kStampTableA[flashClass]; break;
        case chip::StampCodes::B: code = kStampTableB[flashClass]; break;
        case chip::StampCodes::C: code = flashClass == kCustomClass ? 'F' : kStampTableC[flashClass]; break;
        case chip::StampCodes::None: return 1;
    }
    // A too-short image is only logged, and the call still returns 1.
    if (offset < image.size()) {
        image[offset] = code;
    } else {
        KLOG_WRN("image too short for the flash class (%zu bytes)\r\n", image.size());
    }
    return 1;
}

int StampFlashClass(const MyCoreExtBase& core, std::span<std::uint8_t> image, FlashType flashType) {
    if (core.session.pExt == nullptr) return 1;
    return StampFlashClass(core.session.pExt->ChipType, image, flashType);
}
