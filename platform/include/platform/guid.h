// A 128-bit interface / property-set identifier in its textual and binary forms.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};

    friend constexpr bool operator==(const Guid&, const Guid&) = default;

    // Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces optional) at compile time.
    // A malformed literal is a compile error when used in a constant expression.
    static constexpr Guid Parse(std::string_view text) {
        // A leading brace drops both the first and last character, so "{...}" leaves the
        // 36-character body the length check expects.
        if (!text.empty() && text.front() == '{') text = text.substr(1, text.size() - 2);
        // Hyphens must sit at 8, 13, 18 and 23, giving groups of 8, 4, 4, 4 and 12 hex digits.
        if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
            throw "malformed GUID literal";
        // Reads `digits` hex characters from `pos`, in either case; a throw here makes constant
        // evaluation fail.
        auto hex = [&](std::size_t pos, std::size_t digits) {
            std::uint64_t v = 0;
            for (std::size_t i = 0; i < digits; ++i) {
                char c = text[pos + i];
                int d = (c >= '0' && c <= '9') ? c - '0'
                        : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                        : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                 : -1;
                if (d < 0) throw "malformed GUID literal";
                // Each digit shifts in four bits: "1A" gives 0x1, then 0x1A.
                v = (v << 4) | static_cast<std::uint64_t>(d);
            }
            return v;
        };
        Guid g;
        g.data1 = static_cast<std::uint32_t>(hex(0, 8));
        g.data2 = static_cast<std::uint16_t>(hex(9, 4));
        g.data3 = static_cast<std::uint16_t>(hex(14, 4));
        // The fourth group (positions 19 to 22) fills the first two bytes of data4.
        g.data4[0] = static_cast<std::uint8_t>(hex(19, 2));
        g.data4[1] = static_cast<std::uint8_t>(hex(21, 2));
        // The last twelve digits, read in pairs from 24 through 34, fill data4[2] to data4[7].
        for (std::size_t i = 0; i < 6; ++i) g.data4[2 + i] = static_cast<std::uint8_t>(hex(24 + 2 * i, 2));
        return g;
    }

    // Upper-case "{...}" form.
    std::string ToString() const;
};

}  // namespace platform
