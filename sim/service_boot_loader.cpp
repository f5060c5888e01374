// The boot-loader family ('l'): the flash holds an 8 KiB boot loader at 0
// and the camera firmware behind it (the layout firmware_image.h describes),
// and the chip boots in one of three stages:
//
//   boot ROM        the boot loader is damaged or missing; the chip
//                   enumerates as 1BCF:0B01 rev 0x0100
//   update mode     the boot loader is intact but the firmware is not, or the
//                   firmware asked for the update mode; the boot loader
//                   enumerates with its own descriptor (1BCF:2089, rev 0xBEEF
//                   or more) and serves the download
//   firmware        both are intact; the firmware's descriptor names it
//
// The ROM starts the boot loader when its descriptor is in its first 8 KiB,
// its version words are written and the XOR of its 8 KiB is 0. The boot
// loader starts the firmware when it starts with "KUN", its length fits the
// flash, the XOR of its bytes is 0 and its descriptor lies in its first
// 8 KiB. A stage that fails these checks is not started: the chip falls back
// a stage. A download cut anywhere leaves one of the two damaged that way.
//
// Those checks are all the silicon does: a stage that passes them is jumped
// into, whatever its bytes are. The simulator knows more: a stage runs only
// when it is complete (it carries the check value of the test images,
// firmware_image/boot_check.h, or holds the matching part of an image the
// scenario names as complete). Anything else that passes the checks (bytes
// that never were a boot loader or a firmware, with a balance fixed up)
// hangs the chip: the camera is dead.
//
// Selector 9 = 1 in the running firmware restarts the chip into the update
// mode. Register 0x004F reads 0x20 in the update mode and the firmware (a
// boot loader is present: downloads start behind it) and 0 in the ROM,
// unless the scenario sets it.
#include <algorithm>
#include <cstring>

#include "firmware_image/boot_check.h"
#include "sim/device.h"

namespace sim {
namespace {

constexpr std::uint32_t kBootLoaderSize = 0x2000;
constexpr UsbIdentity kRomIdentity{0x1BCF, 0x0B01, 0x0100};
constexpr std::uint8_t kStateBehindBootLoader = 0x20;

std::optional<UsbIdentity> DescriptorIn(std::span<const std::uint8_t> data) {
    static constexpr std::uint8_t head[8] = {0x12, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40};
    for (std::size_t i = 0; i + 14 <= data.size(); ++i) {
        if (std::memcmp(data.data() + i, head, 8) != 0) continue;
        return UsbIdentity{static_cast<std::uint16_t>(data[i + 8] | (data[i + 9] << 8)),
                           static_cast<std::uint16_t>(data[i + 10] | (data[i + 11] << 8)),
                           static_cast<std::uint16_t>(data[i + 12] | (data[i + 13] << 8))};
    }
    return std::nullopt;
}

std::uint8_t Xor(std::span<const std::uint8_t> data) {
    std::uint8_t x = 0;
    for (std::uint8_t b : data) x ^= b;
    return x;
}

using NamedImages = std::vector<std::shared_ptr<const std::vector<std::uint8_t>>>;

// A boot loader the ROM's checks passed: its own check value, or the first
// 0x2000 bytes of a named image.
bool CompleteBootLoader(std::span<const std::uint8_t> flash, const NamedImages& named) {
    const auto region = flash.first(kBootLoaderSize);
    if (klm::firmware::CarriesValidCheck(klm::firmware::CheckFormat::BootLoader, region)) return true;
    return std::any_of(named.begin(), named.end(), [&](const auto& image) {
        return image && image->size() >= kBootLoaderSize && std::equal(region.begin(), region.end(), image->begin());
    });
}

// A firmware the boot loader's checks passed: its own check value, or the
// bytes a named whole image holds from 0x2000 (the tag aside, which the host
// writes on its own).
bool CompleteFirmware(std::span<const std::uint8_t> flash, const NamedImages& named) {
    const auto code = flash.subspan(kBootLoaderSize);
    constexpr auto format = klm::firmware::CheckFormat::BootLoaderFirmware;
    if (klm::firmware::CarriesValidCheck(format, code)) return true;
    return std::any_of(named.begin(), named.end(), [&](const auto& image) {
        return image && image->size() > kBootLoaderSize &&
               klm::firmware::HoldsImage(format, code, std::span(*image).subspan(kBootLoaderSize));
    });
}

std::optional<UsbIdentity> IntactBootLoader(std::span<const std::uint8_t> flash) {
    if (flash.size() < kBootLoaderSize) return std::nullopt;
    const auto region = flash.first(kBootLoaderSize);
    const bool versions = !std::all_of(region.end() - 4, region.end(), [](std::uint8_t b) { return b == 0xFF; });
    auto id = DescriptorIn(region);
    if (!id || id->vid != 0x1BCF || id->pid != 0x2089 || id->rev < 0xBEEF || !versions || Xor(region) != 0)
        return std::nullopt;
    return id;
}

std::optional<UsbIdentity> IntactFirmware(std::span<const std::uint8_t> flash) {
    if (flash.size() < kBootLoaderSize + 0x10) return std::nullopt;
    const std::uint8_t* f = flash.data() + kBootLoaderSize;
    if (std::memcmp(f, "KUN", 3) != 0) return std::nullopt;
    const std::uint32_t length = (static_cast<std::uint32_t>(f[4]) << 24) | (static_cast<std::uint32_t>(f[5]) << 16) |
                                 (static_cast<std::uint32_t>(f[6]) << 8) | f[7];
    if (length < 0x10 || length > flash.size() - kBootLoaderSize) return std::nullopt;
    const auto firmware = flash.subspan(kBootLoaderSize, length);
    if (Xor(firmware) != 0) return std::nullopt;
    return DescriptorIn(firmware.first(std::min<std::size_t>(length, 0x2000)));
}

class BootLoaderFamily final : public FamilyService {
public:
    using FamilyService::FamilyService;

    std::optional<BootOutcome> DecideBoot(std::span<const std::uint8_t> flash, bool intoRom) override {
        const bool askedForUpdateMode = updateModeNext_;
        updateModeNext_ = false;
        const auto bootLoader = intoRom ? std::nullopt : IntactBootLoader(flash);
        SetState(bootLoader ? kStateBehindBootLoader : 0);
        if (!bootLoader) {
            stage_ = Stage::Rom;
            return BootOutcome{kRomIdentity, BootState::Rom};
        }
        const NamedImages& named = chip_.config.completeImages;
        // The ROM jumps into whatever passed its checks.
        if (!CompleteBootLoader(flash, named)) return Dead();
        const auto firmware = IntactFirmware(flash);
        if (askedForUpdateMode || !firmware) {
            stage_ = Stage::UpdateMode;
            return BootOutcome{*bootLoader, BootState::UpdateMode};
        }
        // So does the boot loader.
        if (!CompleteFirmware(flash, named)) return Dead();
        stage_ = Stage::Firmware;
        return BootOutcome{*firmware, BootState::Firmware};
    }

    bool ProgrammingMode(bool on) override {
        if (!on || stage_ != Stage::Firmware) return false;
        updateModeNext_ = true;
        chip_.RequestRestart(false);
        return true;
    }

private:
    // A hung chip: it never enumerates, so no identity is shown.
    BootOutcome Dead() {
        stage_ = Stage::Rom;
        return BootOutcome{kRomIdentity, BootState::Dead};
    }

    // A scenario that sets the register keeps its value.
    void SetState(std::uint8_t value) {
        if (chip_.config.chip.registers.count(0x004F) == 0) chip_.regs[0x004F] = value;
    }

    enum class Stage { Rom, UpdateMode, Firmware };
    Stage stage_ = Stage::Rom;
    // Survives the restart it causes, as the request does on the chip.
    bool updateModeNext_ = false;
};

}  // namespace

std::unique_ptr<FamilyService> MakeBootLoaderFamily(Camera::Impl& chip) {
    return std::make_unique<BootLoaderFamily>(chip);
}

}  // namespace sim
