// Request dispatch: a property request finds its node, its property set and
// its control, is checked for direction and length, and reaches the main
// unit's firmware; every request costs bus time and lands in the transcript.
#include <algorithm>
#include <cstdio>

#include "sim/device.h"

namespace sim {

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
    if (op == Op::Size) {
        if (result == kMoreData)
            std::snprintf(buf, sizeof buf, " -> %u", returned);
        else
            std::snprintf(buf, sizeof buf, " -> 0x%08X", result);
        return s + buf;
    }
    if (result == kOk) {
        s += " -> ok";
        if (op == Op::Get) bytes();
    } else {
        std::snprintf(buf, sizeof buf, " -> 0x%08X", result);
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

std::uint32_t Camera::Impl::Handle(const Guid& set, std::uint32_t id, std::uint32_t flags, std::uint32_t node,
                                   std::uint8_t* data, std::uint32_t length, std::uint32_t* returned, Request& rec) {
    if (node >= nodes.size()) return kNoControl;
    const NodeKind kind = nodes[node];
    const std::optional<Guid> unitSet = SetOfNode(kind);
    if (!unitSet || !(set == *unitSet)) return kSetNotFound;
    const bool get = (flags & kFlagGet) != 0;
    const bool put = (flags & kFlagSet) != 0;
    if (!(flags & kFlagTopology) || get == put) return kBadLength;
    if (id > 255) return kNoControl;
    const std::uint8_t sel = static_cast<std::uint8_t>(id);
    const auto size = ControlSize(kind, sel);
    if (get && data == nullptr && length == 0) {
        rec.op = Request::Op::Size;
        if (notReadyLeft > 0) {
            --notReadyLeft;
            return kNotReady;
        }
        if (!size) return kNoControl;
        if (returned) *returned = *size;
        rec.returned = *size;
        return kMoreData;
    }
    if (!size) return kNoControl;
    if (data == nullptr || !LengthAccepted(sel, put, length, *size)) return kBadLength;
    if (kind != NodeKind::MainUnit && kind != NodeKind::MainUnitSecond) {
        if (get) std::fill_n(data, length, 0);
        return kOk;
    }
    return MainUnit(sel, put, data, length);
}

std::uint32_t Camera::Property(std::uint64_t generation, const Guid& set, std::uint32_t id, std::uint32_t flags,
                               std::uint32_t node, std::uint8_t* data, std::uint32_t length, std::uint32_t* returned) {
    std::lock_guard lock(bus_.Mutex());
    Impl& m = *impl_;
    bus_.Poll();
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

    std::uint32_t result = kOk;
    bool unplugAfter = false;
    std::optional<std::uint64_t> replugAfter;
    if (!m.present || generation != m.generation) {
        result = kStalled;  // the device this handle was opened on is gone
    } else {
        const std::optional<Impl::Scripted> scripted = m.ScriptedAnswer(rec.number);
        const bool faulted = scripted.has_value();
        if (scripted) {
            result = scripted->code;
            unplugAfter = scripted->unplug;
            replugAfter = scripted->replugAfter;
        }
        if (scripted && scripted->carriedOut) {
            m.restartPending = false;
            (void)m.Handle(set, id, flags, node, data, length, returned, rec);
        }
        if (!faulted) {
            m.restartPending = false;
            result = m.Handle(set, id, flags, node, data, length, returned, rec);
        }
    }
    // A refused or failed request still occupies the bus.
    m.Spend(TransferCostUs(length));
    // Power went while the request ran: whatever it did stops there, and the
    // host gets no answer.
    if (m.PowerCutDue()) result = kStalled;
    if (unplugAfter) {
        m.CutPower(m.Now(), replugAfter);
        (void)m.PowerCutDue();
    }
    if (result == kOk) {
        if (returned) *returned = length;
        rec.returned = length;
        if (rec.op == Request::Op::Get && data) rec.data.assign(data, data + length);
    }
    rec.result = result;
    m.transcript.push_back(std::move(rec));

    if (m.restartPending) {
        m.restartPending = false;
        m.Restart(m.restartIntoRom);
    }
    return result;
}

}  // namespace sim
