/*
 * Parses hexadecimal text into bytes, pairing digits in text order and skipping every character
 * that is not a hex digit.
 */
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// Bytes of a hexadecimal text (spaces ignored), in text order.
inline std::vector<std::uint8_t> Hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    // Holds the first digit of a pending pair, or -1 when there is none; a lone trailing digit is
    // dropped, so "ab c" gives only 0xAB.
    int high = -1;
    for (char ch : text) {
        int v = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}
