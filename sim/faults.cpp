// Scripted faults: answers a scenario or a test sets for chosen requests
// (failed, carried out behind an error, garbled, cut), unplugs, a part that
// stays busy, flipped bits, the write-protect pin, controls of another size
// and faults of the enumeration that follows an attach.
#include <algorithm>

#include "sim/device.h"

namespace sim {

// Faults are tried in the order they were added, and the first one that matches the request number
// wins. A FailRequest covers max(count, 1) requests from its own number: request 5 with count 3
// answers requests 5, 6 and 7, and count 0 still covers request 5. The two unplugging kinds answer
// Gone and unplug afterwards; LoseAnswerAtRequest also marks the work as carried out, so the
// firmware acts but the host sees Gone.
std::optional<Camera::Impl::Scripted> Camera::Impl::ScriptedAnswer(std::uint64_t number) const {
    const auto scripted = [](Answer answer, bool unplug, bool carriedOut, std::optional<std::uint64_t> replug) {
        Scripted s;
        s.answer = answer;
        s.unplug = unplug;
        s.carriedOut = carriedOut;
        s.replugAfter = replug;
        return s;
    };
    for (const Fault& f : faults) {
        if (f.kind == Fault::Kind::FailRequest && number >= f.request &&
            number < f.request + static_cast<std::uint64_t>(std::max(f.count, 1)))
            return scripted(f.answer, false, false, std::nullopt);
        if (f.kind == Fault::Kind::UnplugAtRequest && number == f.request)
            return scripted(Answer::Gone, true, false, f.replugAfterUs);
        if (f.kind == Fault::Kind::LoseAnswerAtRequest && number == f.request)
            return scripted(Answer::Gone, true, true, f.replugAfterUs);
        // The kinds below this line match only their exact request number.
        if (number != f.request) continue;
        if (f.kind == Fault::Kind::CarriedOutAtRequest) return scripted(f.answer, false, true, std::nullopt);
        if (f.kind == Fault::Kind::CutInDataStage) {
            Scripted s = scripted(Answer::Gone, false, false, f.replugAfterUs);
            s.cutInDataStage = true;
            return s;
        }
        if (f.kind == Fault::Kind::GarbledAnswer) {
            Scripted s = scripted(Answer::Ok, false, false, std::nullopt);
            s.garble = f;
            return s;
        }
    }
    return std::nullopt;
}

void Camera::Impl::Garble(const Fault& fault, const Request& rec, std::uint8_t* data, std::uint32_t length) const {
    // "stale" answers with the bytes of the latest earlier successful get of the same selector and
    // the same length. The current request is not yet in the transcript, so it can never match
    // itself. If there is no such get, the answer is all zeros.
    if (fault.target == "stale") {
        std::fill_n(data, length, 0);
        for (auto q = transcript.rbegin(); q != transcript.rend(); ++q) {
            if (q->op == Request::Op::Get && q->selector == rec.selector && q->result == Answer::Ok &&
                q->data.size() == length) {
                std::copy(q->data.begin(), q->data.end(), data);
                break;
            }
        }
        return;
    }
    // splitmix64 over the seed and the request number: repeatable, and
    // unlike anything the device holds.
    std::uint64_t x = (std::uint64_t{fault.mask} << 32) ^ rec.number;
    // Each group of 8 bytes draws one 64-bit value, and byte i takes byte i % 8 of it, lowest
    // first. For a length of 10, bytes 0 to 7 come from the first draw and bytes 8 and 9 from the
    // second.
    for (std::uint32_t i = 0; i < length; ++i) {
        if (i % 8 == 0) {
            x += 0x9E3779B97F4A7C15ull;
            std::uint64_t z = x;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            x = z ^ (z >> 31);
        }
        data[i] = static_cast<std::uint8_t>(x >> (8 * (i % 8)));
    }
}

// Taking the device off the bus bumps the generation, so handles opened before it get Gone. The
// token lets only the latest scheduled attach act. The attach bumps the generation again and runs
// the enumeration faults, which may hold the device off once more.
void Camera::Impl::HoldOffBus(std::uint64_t delay) {
    present = false;
    ++generation;
    const std::uint64_t token = ++attachToken;
    bus.Schedule(Now() + delay, [this, token] {
        if (token != attachToken || present) return;
        present = true;
        ++generation;
        ApplyEnumerationFaults();
    });
}

// The chip runs all along; only the host's view of the bus changes.
void Camera::Impl::ApplyEnumerationFaults() {
    EnumerationFaults& e = enumeration;
    // The camera's first appearance is the scenario's starting point: the
    // faults are those of the enumerations after it.
    const bool again = e.lastIdentity.has_value();
    const bool newIdentity = again && *e.lastIdentity != identity;
    e.lastIdentity = identity;
    if (!again) return;
    // Faults take precedence in this order: a descriptor failure first, then a bind delay (only
    // when the identity changed), then a double. Each fault consumes one of its count.
    if (e.descriptorFailures > 0) {
        --e.descriptorFailures;
        HoldOffBus(e.descriptorRetryUs);
        return;
    }
    if (newIdentity && e.bindDelays > 0) {
        --e.bindDelays;
        HoldOffBus(e.bindDelayUs);
        return;
    }
    // After the gap the device drops off and comes back after the same gap, which runs this
    // function again. The drop is skipped if another attach or detach moved the token, or if the
    // device is already gone.
    if (e.doubles > 0) {
        --e.doubles;
        const std::uint64_t token = attachToken;
        const std::uint64_t gap = e.doubleAfterUs;
        bus.Schedule(Now() + gap, [this, token, gap] {
            if (token != attachToken || !present) return;
            HoldOffBus(gap);
        });
    }
}

void Camera::Impl::CutPower(std::uint64_t at, std::optional<std::uint64_t> replug) {
    // A cut at the same time as the pending one also keeps the pending one. The flash learns the
    // cut time right away; the scheduled event detaches the device once the bus reaches that time.
    if (powerCut && powerCut->at <= at) return;  // an earlier cut wins
    if (flash) flash->CutPower(at);
    powerCut = PowerCut{at, replug};
    bus.Schedule(at, [this] { (void)PowerCutDue(); });
}

bool Camera::Impl::PowerCutDue() {
    // Before the cut time nothing happens and the result is false.
    if (!powerCut || Now() < powerCut->at) return false;
    // What the device set itself to do before the cut (a block it programs
    // after answering) happens first; the cut's own event may come with it.
    bus.Poll();
    // Poll can run the scheduled event, which calls this method again and does the detach itself.
    // That clears the pending cut, so here the result is just true, with no second detach.
    if (!powerCut) return true;
    const std::optional<std::uint64_t> replug = powerCut->replug;
    powerCut.reset();
    if (flash) (void)flash->Powered(Now());
    restartPending = false;  // the chip has no power to restart with
    Detach();
    if (replug) ReattachAfter(*replug);
    return true;
}

// Faults keyed to a request number are queued for ScriptedAnswer; the other kinds change the
// device state right away. Counts below zero count as zero and add to any count already set, while
// a new delay replaces the old one.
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
            // Any target other than the three named parts makes the flash itself stay busy.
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
            // Once a selector has an override, LengthAccepted takes only that exact length and no
            // longer allows the dump and identification lengths.
            m.sizeOverride[f.selector] = f.size;
            break;
        case Fault::Kind::CorruptBlock:
            m.corruptRunsLeft += std::max(f.count, 0);
            m.corruptMask = f.mask;
            break;
        case Fault::Kind::DeviceChecksum:
            m.checksumSkew = f.mask;
            break;
        case Fault::Kind::CarriedOutAtRequest:
        case Fault::Kind::GarbledAnswer:
        case Fault::Kind::CutInDataStage:
            m.faults.push_back(f);
            break;
        case Fault::Kind::BindDelay:
            m.enumeration.bindDelays += std::max(f.count, 0);
            m.enumeration.bindDelayUs = f.timeUs;
            break;
        case Fault::Kind::DoubleEnumeration:
            m.enumeration.doubles += std::max(f.count, 0);
            m.enumeration.doubleAfterUs = f.timeUs;
            break;
        case Fault::Kind::DescriptorReadFails:
            // This sets one failure rather than adding to a count, so repeated faults still give a
            // single failed descriptor read.
            m.enumeration.descriptorFailures = 1;
            m.enumeration.descriptorRetryUs = f.timeUs;
            break;
    }
}

// This does not cancel a power cut that is already scheduled, or an attach already on the bus.
// Only the enumeration counts are zeroed; their delays stay as they were.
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
    m.enumeration.bindDelays = m.enumeration.doubles = m.enumeration.descriptorFailures = 0;
    if (m.flash) {
        m.flash->SetStuckBusy(false);
        m.flash->SetWriteProtectPin(false);
    }
}

}  // namespace sim
