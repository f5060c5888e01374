// Property-set and node-type identifiers, and which set each kind of node
// carries.
#include <cstdio>

#include "sim/device.h"

namespace sim {
namespace {

// Builds a Guid from its four fields in the struct's member order, so each table entry below reads
// in the grouping that ToString prints.
constexpr Guid G(std::uint32_t d1, std::uint16_t d2, std::uint16_t d3, std::array<std::uint8_t, 8> d4) {
    return Guid{d1, d2, d3, d4};
}

// A vendor unit of some other maker: a node our sets are never found on.
const Guid kOtherVendorSet = G(0x2A1C4C3E, 0x91B7, 0x4E5D, {0xA0, 0x6F, 0x31, 0x55, 0x0C, 0x8D, 0x7E, 0x12});

}  // namespace

// Returns the property set found on a node of the given kind; any kind not listed, such as the
// camera terminal or processing unit, carries none and gives nullopt.
std::optional<Guid> SetOfNode(NodeKind kind) {
    switch (kind) {
        case NodeKind::MainUnit: return MainUnitSet();
        case NodeKind::MainUnitSecond: return MainUnitSetSecond();
        case NodeKind::Uart: return UartUnitSet();
        case NodeKind::I2c: return I2cUnitSet();
        case NodeKind::OtherVendor: return kOtherVendorSet;
        default: return std::nullopt;
    }
}

// Accepts the 36-character dashed form, either bare or wrapped in one pair of braces, with hex
// digits in either case; anything else gives nullopt.
std::optional<Guid> Guid::Parse(const std::string& input) {
    std::string text = input;
    if (!text.empty() && text.front() == '{') {
        // An opening brace without a closing one, as in "{abc", is rejected before the length is
        // checked.
        if (text.back() != '}') return std::nullopt;
        text = text.substr(1, text.size() - 2);
    }
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return std::nullopt;
    // Reads `digits` hex characters from `pos`, most significant first, into *v; any other
    // character fails the whole parse. The dash positions were checked above, so they are never
    // read as digits.
    auto hex = [&](std::size_t pos, std::size_t digits, std::uint64_t* v) {
        *v = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            const char c = text[pos + i];
            int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (d < 0) return false;
            *v = (*v << 4) | static_cast<std::uint64_t>(d);
        }
        return true;
    };
    Guid g;
    std::uint64_t v = 0;
    if (!hex(0, 8, &v)) return std::nullopt;
    g.data1 = static_cast<std::uint32_t>(v);
    if (!hex(9, 4, &v)) return std::nullopt;
    g.data2 = static_cast<std::uint16_t>(v);
    if (!hex(14, 4, &v)) return std::nullopt;
    g.data3 = static_cast<std::uint16_t>(v);
    // Offsets of the eight data4 bytes: two pairs before the fourth dash and six pairs after it.
    const std::size_t pos4[8] = {19, 21, 24, 26, 28, 30, 32, 34};
    for (int i = 0; i < 8; ++i) {
        if (!hex(pos4[i], 2, &v)) return std::nullopt;
        g.data4[i] = static_cast<std::uint8_t>(v);
    }
    return g;
}

// Prints uppercase hex in braces, 38 characters plus the terminator, a form that Parse reads back
// to the same value.
std::string Guid::ToString() const {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", data1, data2, data3, data4[0],
                  data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
    return buf;
}

Guid MainUnitSet() { return G(0x63610682, 0x5070, 0x49AB, {0xB8, 0xCC, 0xB3, 0x85, 0x5E, 0x8D, 0x22, 0x1D}); }
Guid MainUnitSetSecond() { return G(0x7D5A1D99, 0x5B32, 0x428B, {0x8C, 0xAD, 0x67, 0x1B, 0x8A, 0x65, 0xF3, 0x7A}); }
Guid UartUnitSet() { return G(0xD5C2F42C, 0x1808, 0x4D9F, {0xBE, 0x56, 0x75, 0x3E, 0x27, 0x1C, 0x92, 0x44}); }
Guid I2cUnitSet() { return G(0xB726ABEA, 0x8E72, 0x4154, {0xBD, 0xEA, 0xEA, 0xA0, 0x94, 0x0F, 0x79, 0xC8}); }
Guid DevSpecificNodeType() { return G(0x941C7AC0, 0xC559, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}); }
Guid CameraTerminalNodeType() { return G(0xDFF229E1, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}); }
Guid ProcessingUnitNodeType() { return G(0xDFF229E5, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}); }

}  // namespace sim
