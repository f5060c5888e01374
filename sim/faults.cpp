// Scripted faults: answers a scenario or a test sets for chosen requests,
// unplugs, a part that stays busy, flipped bits, the write-protect pin and
// controls of another size.
#include <algorithm>

#include "sim/device.h"

namespace sim {

std::optional<Camera::Impl::Scripted> Camera::Impl::ScriptedAnswer(std::uint64_t number) const {
    for (const Fault& f : faults) {
        if (f.kind == Fault::Kind::FailRequest && number >= f.request &&
            number < f.request + static_cast<std::uint64_t>(std::max(f.count, 1)))
            return Scripted{f.answer, false, false, std::nullopt};
        if (f.kind == Fault::Kind::UnplugAtRequest && number == f.request)
            return Scripted{Answer::Gone, true, false, f.replugAfterUs};
        if (f.kind == Fault::Kind::LoseAnswerAtRequest && number == f.request)
            return Scripted{Answer::Gone, true, true, f.replugAfterUs};
    }
    return std::nullopt;
}

void Camera::Impl::CutPower(std::uint64_t at, std::optional<std::uint64_t> replug) {
    if (powerCut && powerCut->at <= at) return;  // an earlier cut wins
    if (flash) flash->CutPower(at);
    powerCut = PowerCut{at, replug};
    bus.Schedule(at, [this] { (void)PowerCutDue(); });
}

bool Camera::Impl::PowerCutDue() {
    if (!powerCut || Now() < powerCut->at) return false;
    const std::optional<std::uint64_t> replug = powerCut->replug;
    powerCut.reset();
    if (flash) (void)flash->Powered(Now());
    restartPending = false;  // the chip has no power to restart with
    Detach();
    if (replug) ReattachAfter(*replug);
    return true;
}

void Camera::AddFault(const Fault& f) {
    std::lock_guard lock(bus_.Mutex());
    Impl& m = *impl_;
    switch (f.kind) {
        case Fault::Kind::FailRequest:
        case Fault::Kind::UnplugAtRequest:
        case Fault::Kind::LoseAnswerAtRequest:
            m.faults.push_back(f);
            break;
        case Fault::Kind::UnplugAtTime:
            m.CutPower(f.timeUs, f.replugAfterUs);
            break;
        case Fault::Kind::NotReadyProbes:
            m.notReadyLeft += std::max(f.count, 0);
            break;
        case Fault::Kind::StuckBusy:
            if (f.target == "spi")
                m.stuckSpi = true;
            else if (f.target == "spi2")
                m.stuckSpi2 = true;
            else if (f.target == "handshake")
                m.stuckHandshake = true;
            else if (m.flash)
                m.flash->SetStuckBusy(true);
            break;
        case Fault::Kind::BitFlip:
            if (m.flash) m.flash->AddBitFlip(f.address, f.mask, f.onRead, f.count == 0 ? -1 : f.count);
            break;
        case Fault::Kind::WriteProtectPin:
            m.wpPin = true;
            if (m.flash) m.flash->SetWriteProtectPin(true);
            break;
        case Fault::Kind::ControlSize:
            m.sizeOverride[f.selector] = f.size;
            break;
        case Fault::Kind::CorruptBlock:
            m.corruptRunsLeft += std::max(f.count, 0);
            m.corruptMask = f.mask;
            break;
        case Fault::Kind::DeviceChecksum:
            m.checksumSkew = f.mask;
            break;
    }
}

void Camera::ClearFaults() {
    std::lock_guard lock(bus_.Mutex());
    Impl& m = *impl_;
    m.faults.clear();
    m.notReadyLeft = 0;
    m.stuckSpi = m.stuckSpi2 = m.stuckHandshake = false;
    m.wpPin = false;
    m.sizeOverride.clear();
    m.corruptRunsLeft = 0;
    m.checksumSkew = 0;
    if (m.flash) {
        m.flash->SetStuckBusy(false);
        m.flash->SetWriteProtectPin(false);
    }
}

}  // namespace sim
