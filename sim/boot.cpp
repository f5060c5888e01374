// The boot code: after every attach the chip looks for its code mark in the
// flash and starts the firmware (enumerating with the USB identity of the
// device descriptor in the code), or runs its ROM. Restarts, re-enumeration
// and the bus state live here too.
#include <algorithm>
#include <cstring>

#include "sim/device.h"

namespace sim {
namespace {

constexpr std::array<std::uint8_t, 13> kDefaultTable = {0x03, 0x0B, 0x05, 0x06, 0x04, 0x20, 0xD8,
                                                         0xC7, 0x02, 0xFF, 0xFF, 0x01, 0x00};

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

}  // namespace

// What the firmware holds in RAM: gone at every boot.
void Camera::Impl::ResetFirmware() {
    regs = initialRegs;
    isp = false;
    slot = 0;
    table = kDefaultTable;
    idCommand = 0x9F;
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
        return;
    }
    const auto data = flash->Data();
    for (const auto& service : services) {
        if (auto outcome = service->DecideBoot(data, forceRom)) {
            forceRom = false;
            fromRom = outcome->fromRom;
            identity = outcome->identity;
            regs[0x0700] = regs[0x0701] = regs[0x0702] = regs[0x0703] = 0;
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
    std::optional<UsbIdentity> fw;
    if (marked && !forceRom) fw = FindDescriptor(data.subspan(std::min<std::size_t>(code.codeStart, data.size())));
    forceRom = false;
    fromRom = !fw.has_value();
    codeBase = fromRom ? 0 : code.codeBase;
    identity = fw ? *fw : config.romIdentity;
    const bool markers = config.chip.firmwareWpMarkers && !fromRom;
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
