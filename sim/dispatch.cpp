// Request dispatch: a property request finds its node, its property set and
// its control, is checked for direction and length, and reaches the main
// unit's firmware; every request costs bus time and lands in the transcript.
#include <algorithm>
#include <cstdio>

#include "sim/device.h"

namespace sim {

namespace {

constexpr std::pair<Answer, const char*> kAnswerNames[] = {
    {Answer::Ok, "ok"},
    {Answer::NoControl, "no_control"},
    {Answer::WrongLength, "wrong_length"},
    {Answer::NotOffered, "not_offered"},
    {Answer::Stall, "stall"},
    {Answer::StallNotReady, "not_ready"},
    {Answer::StallWrongState, "wrong_state"},
    {Answer::StallOutOfRange, "out_of_range"},
    {Answer::StallInvalid, "invalid_request"},
    {Answer::Timeout, "timeout"},
    {Answer::Short, "short"},
    {Answer::Gone, "gone"},
};

}  // namespace

const char* AnswerName(Answer answer) {
    for (const auto& [a, name] : kAnswerNames)
        if (a == answer) return name;
    return "?";
}

std::optional<Answer> AnswerFromName(const std::string& name) {
    for (const auto& [a, n] : kAnswerNames)
        if (name == n) return a;
    return std::nullopt;
}

std::string Request::Text() const {
    std::string s;
    char buf[64];
    const char* opName = op == Op::Get ? "GET" : op == Op::Set ? "SET" : "SIZE";
    if (op == Op::Size)
        std::snprintf(buf, sizeof buf, "SIZE sel=%u", selector);
    else
        std::snprintf(buf, sizeof buf, "%s sel=%u len=%u", opName, selector, length);
    s = buf;
    auto bytes = [&]() {
        if (data.size() > 16) return;
        for (std::uint8_t b : data) {
            std::snprintf(buf, sizeof buf, " %02X", b);
            s += buf;
        }
    };
    if (op == Op::Set) bytes();
    if (op == Op::Size && result == Answer::Ok) {
        std::snprintf(buf, sizeof buf, " -> %u", returned);
        return s + buf;
    }
    s += " -> ";
    s += AnswerName(result);
    if (result == Answer::Ok && op == Op::Get) bytes();
    if (result == Answer::Short) {
        std::snprintf(buf, sizeof buf, " %u", returned);
        s += buf;
    }
    return s;
}

std::optional<std::uint32_t> Camera::Impl::ControlSize(NodeKind kind, std::uint8_t selector) const {
    if (kind == NodeKind::Uart || kind == NodeKind::I2c || kind == NodeKind::OtherVendor) {
        if (selector == 0) return 16;
        return std::nullopt;
    }
    if (auto o = sizeOverride.find(selector); o != sizeOverride.end()) return o->second;
    if (auto s = sizes.find(selector); s != sizes.end()) return s->second;
    return std::nullopt;
}

bool Camera::Impl::LengthAccepted(std::uint8_t sel, bool set, std::uint32_t length, std::uint32_t size) const {
    if (length == size) return true;
    if (sizeOverride.count(sel)) return false;
    if (sel == 22 && set && length == 4) return true;   // dump start address
    if (sel == 23 && !set && length == 3) return true;  // flash identification
    return false;
}

Answer Camera::Impl::Handle(const Guid& set, std::uint32_t id, std::uint32_t flags, std::uint32_t node,
                                   std::uint8_t* data, std::uint32_t length, std::uint32_t* returned, Request& rec) {
    if (node >= nodes.size()) return Answer::NoControl;
    const NodeKind kind = nodes[node];
    const std::optional<Guid> unitSet = SetOfNode(kind);
    if (!unitSet || !(set == *unitSet)) return Answer::NoControl;
    const bool get = (flags & kFlagGet) != 0;
    const bool put = (flags & kFlagSet) != 0;
    if (!(flags & kFlagTopology) || get == put) return Answer::StallInvalid;
    if (id > 255) return Answer::NoControl;
    const std::uint8_t sel = static_cast<std::uint8_t>(id);
    const auto size = ControlSize(kind, sel);
    // While the firmware is busy with the flash, every control that reaches
    // the flash (its size query included) answers "not ready"; registers and
    // the command table are served.
    const bool mainUnit = kind == NodeKind::MainUnit || kind == NodeKind::MainUnitSecond;
    const bool flashControl = sel == 10 || sel == 13 || sel == 15 || sel == 22 || sel == 23 || sel == 24 || sel == 27;
    if (mainUnit && flashControl && size && Now() < notReadyUntil) return Answer::StallNotReady;
    if (get && data == nullptr && length == 0) {
        rec.op = Request::Op::Size;
        if (notReadyLeft > 0) {
            --notReadyLeft;
            return Answer::StallNotReady;
        }
        if (!size) return Answer::NoControl;
        if (returned) *returned = *size;
        rec.returned = *size;
        return Answer::Ok;
    }
    if (!size) return Answer::NoControl;
    if (data == nullptr || !LengthAccepted(sel, put, length, *size)) return Answer::WrongLength;
    if (kind != NodeKind::MainUnit && kind != NodeKind::MainUnitSecond) {
        if (get) std::fill_n(data, length, 0);
        return Answer::Ok;
    }
    return MainUnit(sel, put, data, length);
}

Answer Camera::Property(std::uint64_t generation, const Guid& set, std::uint32_t id, std::uint32_t flags,
                        std::uint32_t node, std::uint8_t* data, std::uint32_t length, std::uint32_t* returned) {
    std::lock_guard lock(bus_.Mutex());
    Impl& m = *impl_;
    bus_.Poll();
    // The request's own clock, for as long as it runs (see Impl::Now).
    struct RequestClock {
        Impl& m;
        explicit RequestClock(Impl& impl) : m(impl) { m.requestNow = m.bus.NowMicros(); }
        ~RequestClock() { m.requestNow.reset(); }
    } clock(m);
    if (returned) *returned = 0;
    Request rec;
    rec.number = ++m.requests;
    rec.timeUs = m.Now();
    rec.op = (flags & kFlagSet) ? Request::Op::Set : Request::Op::Get;
    if ((flags & kFlagGet) && data == nullptr && length == 0) rec.op = Request::Op::Size;
    rec.set = set;
    rec.node = node;
    rec.selector = id;
    rec.length = length;
    if (rec.op == Request::Op::Set && data) rec.data.assign(data, data + length);

    Answer result = Answer::Ok;
    bool unplugAfter = false;
    std::optional<std::uint64_t> replugAfter;
    if (!m.present || generation != m.generation) {
        result = Answer::Gone;  // the device this handle was opened on is gone
    } else if (const std::optional<Impl::Scripted> scripted = m.ScriptedAnswer(rec.number)) {
        result = scripted->answer;
        unplugAfter = scripted->unplug;
        replugAfter = scripted->replugAfter;
        if (scripted->cutInDataStage) {
            // Nothing reached the firmware; the power goes while the data flows.
            m.CutPower(rec.timeUs + TransferCostUs(length) / 2, replugAfter);
        } else if (scripted->garble) {
            m.restartPending = false;
            result = m.Handle(set, id, flags, node, data, length, returned, rec);
            if (result == Answer::Ok && rec.op == Request::Op::Get && data)
                m.Garble(*scripted->garble, rec, data, length);
        } else if (scripted->carriedOut) {
            // The device does the work; the power goes before its answer.
            m.restartPending = false;
            (void)m.Handle(set, id, flags, node, data, length, returned, rec);
            if (returned) *returned = 0;
        } else if (result == Answer::Short) {
            // The device does the work but its data stage ends early: a
            // get delivers only the first half of its bytes.
            m.restartPending = false;
            result = m.Handle(set, id, flags, node, data, length, returned, rec);
            if (result == Answer::Ok && rec.op == Request::Op::Get) {
                result = Answer::Short;
                if (returned) *returned = length / 2;
                rec.returned = length / 2;
            }
        }
        // A device that never answers holds the request until the host gives up.
        if (result == Answer::Timeout) m.Spend(kRequestTimeoutUs);
    } else {
        m.restartPending = false;
        result = m.Handle(set, id, flags, node, data, length, returned, rec);
    }
    // A refused or failed request still occupies the bus.
    m.Spend(TransferCostUs(length));
    // Power went while the request ran: whatever it did stops there, and the
    // host gets no answer.
    if (m.PowerCutDue()) result = Answer::Gone;
    if (unplugAfter) {
        m.CutPower(m.Now(), replugAfter);
        (void)m.PowerCutDue();
    }
    if (result == Answer::Ok && rec.op != Request::Op::Size) {
        if (returned) *returned = length;
        rec.returned = length;
        if (rec.op == Request::Op::Get && data) rec.data.assign(data, data + length);
    }
    rec.result = result;
    m.transcript.push_back(std::move(rec));

    if (m.restartPending) {
        m.restartPending = false;
        m.bus.Poll();  // what the device began before the restart has begun
        m.Restart(m.restartIntoRom);
    }
    return result;
}

}  // namespace sim
