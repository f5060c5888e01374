// The boot code: after every attach the chip looks for its code mark in the
// flash. Without the mark it runs its ROM. With the mark it jumps into the
// code behind it, as the silicon does without looking further: a complete
// firmware enumerates with the USB identity of the device descriptor in it,
// anything else (code partly programmed or partly erased, bytes that never
// were a firmware) hangs the chip, which then never enumerates. Restarts,
// re-enumeration and the bus state live here too.
//
// "Complete" is the simulator's own knowledge, not the chip's: the code
// carries the check value of the test images (firmware_image/boot_check.h),
// or holds an image the scenario names as complete, or the family's boot
// code has verified it itself (the 062 slot digest).
#include <algorithm>
#include <cstring>

#include "firmware_image/boot_check.h"
#include "sim/device.h"

namespace sim {
namespace {

// The firmware does not know the commands of the flash it is wired to: after
// every boot its table holds nothing a part answers to (0xFF in every slot,
// the identification slot included) until the host loads one with selectors
// 7, 8 and 16. A read then clocks out 0xFF and an erase or a program waits
// for a status that never reads ready.
constexpr std::array<std::uint8_t, 13> kUnloadedTable = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// The commands of the part the chip boots from, as a boot stage that drives
// the flash on its own carries them.
std::array<std::uint8_t, 13> OwnTable(const FlashPart& part) {
    std::array<std::uint8_t, 13> t = {0x03, 0x0B, 0x05, 0x06, 0x04, 0x20, 0xD8, 0xC7, 0x02, 0xFF, 0xFF, 0x01, 0x00};
    switch (part.family) {
        case FlashFamily::ByteAai: t = {0x03, 0xFF, 0x05, 0x06, 0x04, 0x20, 0x52, 0x60, 0x02, 0xAF, 0x50, 0x01, 0x01}; break;
        case FlashFamily::SectorD7: t[5] = 0xD7; break;
        case FlashFamily::NoChipErase: t[7] = 0xFF; break;
        case FlashFamily::Page32: t[12] = 0x02; break;
        case FlashFamily::Standard: break;
    }
    return t;
}

std::optional<UsbIdentity> FindDescriptor(std::span<const std::uint8_t> data) {
    static constexpr std::uint8_t head[8] = {0x12, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40};
    const std::size_t limit = std::min<std::size_t>(data.size(), 0x10000);
    for (std::size_t i = 0; i + 14 <= limit; ++i) {
        if (std::memcmp(data.data() + i, head, 8) != 0) continue;
        UsbIdentity id;
        id.vid = static_cast<std::uint16_t>(data[i + 8] | (data[i + 9] << 8));
        id.pid = static_cast<std::uint16_t>(data[i + 10] | (data[i + 11] << 8));
        id.rev = static_cast<std::uint16_t>(data[i + 12] | (data[i + 13] << 8));
        return id;
    }
    return std::nullopt;
}

// The image format of a chip letter's code.
klm::firmware::CheckFormat FormatOf(char letter) {
    return letter == 'q' ? klm::firmware::CheckFormat::Code062 : klm::firmware::CheckFormat::Image058;
}

bool CompleteFirmware(std::span<const std::uint8_t> code, char letter,
                      const std::vector<std::shared_ptr<const std::vector<std::uint8_t>>>& named) {
    const klm::firmware::CheckFormat format = FormatOf(letter);
    if (klm::firmware::CarriesValidCheck(format, code)) return true;
    return std::any_of(named.begin(), named.end(),
                       [&](const auto& image) { return image && klm::firmware::HoldsImage(format, code, *image); });
}

}  // namespace

// What the firmware holds in RAM: gone at every boot.
void Camera::Impl::ResetFirmware() {
    regs = initialRegs;
    isp = false;
    notReadyUntil = 0;
    slot = 0;
    table = kUnloadedTable;
    idCommand = 0xFF;
    regAddr = 0;
    flashAddr = dumpAddr = asicAddr = 0;
    tx.clear();
    rx.clear();
    engineStuck = false;
    engineBusyUntil = 0;
    for (const auto& service : services) service->Reset();
}

void Camera::Impl::Boot() {
    ResetFirmware();
    if (flash) {
        flash->Deselect(Now());
        flash->SetWriteProtectPin(wpPin);
    }
    if (config.kind != CameraKind::Quorran) {
        identity = config.fixedIdentity;
        fromRom = false;
        state = BootState::Firmware;
        return;
    }
    const auto data = flash->Data();
    for (const auto& service : services) {
        if (auto outcome = service->DecideBoot(data, forceRom)) {
            forceRom = false;
            state = outcome->state;
            fromRom = state == BootState::Rom;
            identity = outcome->identity;
            regs[0x0700] = regs[0x0701] = regs[0x0702] = regs[0x0703] = 0;
            // The boot-loader family's ROM and boot loader serve the
            // download themselves: they carry their part's commands.
            if (state != BootState::Firmware && flash) table = OwnTable(flash->Part());
            return;
        }
    }
    BootCode code;
    code.markAt = sigOffset;
    code.marks.push_back(signature);
    for (const auto& service : services) service->LocateCode(data, code);
    const std::uint32_t at = code.markAt;
    const bool marked = std::any_of(code.marks.begin(), code.marks.end(), [&](const auto& mark) {
        return at + 1 < data.size() && data[at] == mark[0] && data[at + 1] == mark[1];
    });
    const bool jumps = marked && !forceRom;
    forceRom = false;
    std::optional<UsbIdentity> fw;
    if (jumps) {
        const auto start = data.subspan(std::min<std::size_t>(code.codeStart, data.size()));
        if (code.verified || CompleteFirmware(start, letter, config.completeImages)) fw = FindDescriptor(start);
    }
    // A firmware without a device descriptor cannot enumerate either.
    state = !jumps ? BootState::Rom : fw ? BootState::Firmware : BootState::Dead;
    fromRom = state == BootState::Rom;
    codeBase = fw ? code.codeBase : 0;
    if (state != BootState::Dead) identity = fw ? *fw : config.romIdentity;
    const bool markers = config.chip.firmwareWpMarkers && state == BootState::Firmware;
    regs[0x0700] = markers ? 'F' : 0;
    regs[0x0701] = markers ? 'W' : 0;
    regs[0x0702] = markers ? 'P' : 0;
    regs[0x0703] = markers ? 'O' : 0;
}

void Camera::Impl::Attach() {
    if (flash) flash->PowerOn(Now());
    present = true;
    ++generation;
    Boot();
    // A hung chip never answers the host's enumeration.
    if (state == BootState::Dead) present = false;
    if (present) ApplyEnumerationFaults();
}

void Camera::Impl::Detach() {
    if (present) ++generation;
    present = false;
    ++attachToken;  // cancels a pending re-enumeration
}

void Camera::Impl::ReattachAfter(std::uint64_t delay) {
    const std::uint64_t token = attachToken;
    bus.Schedule(Now() + delay, [this, token] {
        if (token == attachToken && !present) Attach();
    });
}

void Camera::Impl::Restart(bool intoRom) {
    // The chip's reset takes its flash through a power cycle: an operation
    // still running is cut, the write-enable latch goes and a part that
    // protects itself at power-up does so again. A later cut still pending
    // stays pending.
    if (flash) {
        flash->CutPower(Now());
        (void)flash->Powered(Now());
        flash->PowerOn(Now());
        if (powerCut) flash->CutPower(powerCut->at);
    }
    Detach();
    ++restarts;
    forceRom = intoRom;
    ReattachAfter(config.reenumerateDelayUs);
}

// Register writes and controls that restart the chip do so once their
// request has been answered.
void Camera::Impl::RequestRestart(bool intoRom) {
    restartPending = true;
    restartIntoRom = intoRom;
}

}  // namespace sim
