#include "camlib/session/recognize.h"

#include "camlib/diag/log.h"
#include "camlib/diag/settings.h"
#include "camlib/session/camera.h"
#include "camlib/xu/ext_unit.h"
#include "camlib/xu/registers.h"
#include "platform/platform.h"

namespace {

// Cameras of these customers carry a 2120-family chip that must be served as
// the 't' sub-type whatever register 0x20A1 says. revision 0 = any revision.
struct CustomerOverride {
    std::uint16_t vendor;
    std::uint16_t product;
    std::uint16_t revision;
};
constexpr CustomerOverride kCustomerOverrides[] = {
    {0x0408, 0x5349, 0},
    {0x04F2, 0xB6C8, 0},
    {0x1BCF, 0x0B19, 0x0100},
    {0x212D, 0x5986, 0},
    {0x5423, 0x13D3, 0},
};

bool IsCustomerOverride(std::uint16_t vendor, std::uint16_t product, std::uint16_t revision) {
    for (const auto& o : kCustomerOverrides)
        if (o.vendor == vendor && o.product == product && (o.revision == 0 || o.revision == revision)) return true;
    return false;
}

// Chip types chosen through the settings ("ICT" | "ICType"); 10 is handled
// apart because its sub-type comes from the chip.
struct SettingsChoice {
    int value;
    char type;
    char subType;
    const char* logLine;
};
constexpr SettingsChoice kSettingsChoices[] = {
    {1, 'h', 'h', "Select 2080\r\n"},     {2, 'i', 'i', "Select 2088\r\n"},
    {3, 'j', 'j', "Select 2082\r\n"},     {4, 'k', 'k', "Select 2085\r\n"},
    {5, 'm', 'm', "Select 2610\r\n"},     {6, 'n', 'h', "Select 2650\r\n"},
    {7, 'o', 'o', "Select 2720\r\n"},     {8, 'o', 'q', "Select 2720 car\r\n"},
    {9, 'p', 's', "Select 2110\r\n"},
};

// Letters from the identification byte alone (the 0xA_ family is decided by
// register 0x20D0 and the 0xC_ family by register 0x2051 in the caller).
void TypeFromChipId(std::uint8_t id, char* type, char* subType) {
    char t;
    char s = 0;
    switch (id >> 4) {
        case 0x6: t = 'f'; break;
        case 0x8: t = 'h'; break;
        case 0x9: t = 'g'; break;
        case 0xB: t = 'j'; break;
        case 0xD: t = 'm'; break;
        case 0xE: t = 'k'; break;
        default:
            if (id == 0x00 || id == 0x0E || id == 0x0F)
                t = 'n';
            else if (id & 1) {
                t = 'p';
                s = 's';
            } else
                t = 'n';
            break;
    }
    *type = t;
    *subType = s ? s : t;
}

}  // namespace

HRESULT camera::kData::RecognizeChip(std::uint8_t chipId, std::uint16_t vendor, std::uint16_t product,
                                     std::uint16_t revision) {
    KLOG_SCOPE("camera::kData::RecognizeChip");
    ExtUnitDevice* ext = session.pExt;
    if (!ext) return KLOG_MISSING_EXT();
    auto set = [ext](char type, char subType) {
        ext->ChipType = type;
        ext->ChipSubType = subType;
    };
    set(chip::kUnknown, chip::kUnknown);
    ext->spiCsActive = 0;
    session.vendorId = vendor;
    session.productId = product;
    session.revision = revision;

    // A chip without an identification register fails its read every time;
    // a device that stalled a request passes a later one. Taken for the
    // former, the latter would be updated by the default core, which writes
    // another family's layout over its flash. One read is two requests (the
    // address, then the value), and either may stall: a failed read is asked
    // again, after a pause, before it counts. A camera that stopped answering
    // (or a cancelled run) is not asked again.
    const auto readId = [this](std::uint16_t address, std::uint8_t* out) {
        HRESULT hr = S_OK;
        for (unsigned attempt = 1;; ++attempt) {
            hr = ReadASICRegister(address, out);
            if (hr == S_OK || hr == E_DEVICE_NOT_FUNCTIONING || hr == E_CANCELLED) return hr;
            if (attempt == chip::kIdentificationReadAttempts) break;
            KLOG_DBG("Identification register 0x%04X unreadable (0x%08X), asking again\r\n", address,
                     static_cast<unsigned>(hr));
            if (const HRESULT paused = platform::Sleep(chip::kIdentificationRetryPauseMs); paused != S_OK)
                return paused;
        }
        return hr;
    };

    HRESULT result = S_OK;
    std::uint8_t value = 0;
    do {
        if ((result = readId(chip::kRegFamily2120, &value)) != S_OK) break;
        if (value == 0x3E) {
            ext->ChipType = 'q';
            if ((result = readId(chip::kRegSubType2120, &value)) != S_OK) break;
            ext->ChipSubType = (value & 0x80) ? 'u' : 't';
            if ((result = readId(chip::kRegCustomer2120, &value)) != S_OK) break;
            if (value == 0 && vendor != 0 && product != 0 && IsCustomerOverride(vendor, product, revision))
                set('q', 't');
            break;
        }

        std::uint8_t variant = 0;
        if ((result = readId(chip::kRegVariant, &variant)) != S_OK) break;
        if (variant == 5) {
            set('p', 's');
            break;
        }
        if (variant == 6) {
            set('q', 't');
            break;
        }
        // Registers 0x041B/0x04D2 reading 13 and 8 (or identification byte
        // 0x1F) mark the car variant of the 2720, but the identification byte
        // below always decides the letters, so these reads only have to
        // succeed.
        std::uint8_t carA = 0;
        std::uint8_t carB = 0;
        if ((result = readId(chip::kRegCarA, &carA)) != S_OK) break;
        if ((result = readId(chip::kRegCarB, &carB)) != S_OK) break;

        std::uint32_t size17 = 0;
        if (ext->GetSize(xu::SEL_VARIANT, &size17) == S_OK && size17 == 4) {
            set('o', 'q');
            break;
        }

        char type = 0;
        char subType = 0;
        switch (chipId >> 4) {
            case 0xA: {
                std::uint8_t mcm = 0;
                // Asked as often as the identification registers: a stall
                // taken for the plain 2088 would send a 2089MCM chip to the
                // other core.
                HRESULT hr = readId(chip::kRegMcm, &mcm);
                if (hr == E_DEVICE_NOT_FUNCTIONING || hr == E_CANCELLED) {
                    result = hr;
                    break;
                }
                if (hr != S_OK) KLOG_HR_DBG(hr);  // an unreadable marker is taken as the plain 2088
                type = subType = (hr == S_OK && mcm == 16) ? 'l' : 'i';
                break;
            }
            case 0xC:
                if (variant == 4) {
                    type = 'o';
                    subType = 'q';
                } else {
                    type = subType = 'k';
                }
                break;
            default:
                TypeFromChipId(chipId, &type, &subType);
                break;
        }
        if (result != S_OK) break;  // the camera stopped answering at the marker
        set(type, subType);
    } while (false);

    // A chip whose identification could not be read at all is served by the
    // default core. A camera that stopped answering (or a cancelled run) is
    // not such a chip: taken for one, its update would go to the default
    // core, which writes another family's layout over its flash.
    const bool stopped = result == E_DEVICE_NOT_FUNCTIONING || result == E_CANCELLED;
    if (ext->ChipType == chip::kUnknown && !stopped) {
        set(chip::kGeneric, chip::kGeneric);
        result = S_OK;
    }

    // The chip select level belongs to the chip found on the bus: the flash of
    // a 6x or 9x chip is selected at level 2 whatever letters the settings
    // below force (they choose a core, not the wiring).
    ext->spiCsActive = chip::FamilyFor(ext->ChipType).spiChipSelect;

    if (diag::ReadSettingInt("TEST", "ForceMCM") == 1) {
        KLOG_WRN("Force 2089MCM mode!\r\n");
        set('l', 'l');
    }
    int choice = diag::ReadSettingInt("SETTING", "ICT") | diag::ReadSettingInt("DEBUG", "ICType");
    for (const auto& c : kSettingsChoices) {
        if (c.value != choice) continue;
        KLOG_DBG("%s", c.logLine);
        set(c.type, c.subType);
    }
    if (choice == 10) {
        KLOG_DBG("Select 2120\r\n");
        ext->ChipType = 'q';
        HRESULT hr = ReadASICRegister(chip::kRegSubType2120, &value);
        if (hr != S_OK) return hr;
        ext->ChipSubType = (value & 0x80) ? 'u' : 't';
    }

    if (diag::ReadSettingInt("DEBUG", "whoareyou") != 0) {
        if (const char* name = chip::FamilyName(ext->ChipType)) KLOG_DBG("%s\r\n", name);
    }
    return result;
}
