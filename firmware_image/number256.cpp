/*
 * Bytes are widened into nine least-significant-first 32-bit words, worked on there and narrowed
 * back. Mod256 and ModPow256 both rest on MulMod, a double-and-add product that keeps its running
 * value below the modulus. ModPow256 squares and multiplies over all 256 exponent bits. Add256
 * reads overflow from the ninth word, and ParseHex256 fills bytes starting from the last digit.
 */
#include "firmware_image/number256.h"

#include <algorithm>

namespace klm::firmware {
namespace {

// 32-bit words, least significant first, with one word of headroom for the
// doubling step.
using Words = std::array<std::uint32_t, 9>;

Words ToWords(const Number256& n) {
    Words w{};
    // Byte i lands in word i / 4 at bit 8 * (i % 4), so byte 5 fills bits 8 to 15 of word 1. Word
    // 8 stays zero.
    for (std::size_t i = 0; i < 32; ++i) w[i / 4] |= std::uint32_t{n[i]} << (8 * (i % 4));
    return w;
}

Number256 ToBytes(const Words& w) {
    Number256 n{};
    for (std::size_t i = 0; i < 32; ++i) n[i] = static_cast<std::uint8_t>(w[i / 4] >> (8 * (i % 4)));
    return n;
}

bool IsZero(const Words& w) {
    return std::all_of(w.begin(), w.end(), [](std::uint32_t x) { return x == 0; });
}

bool AtLeast(const Words& a, const Words& b) {
    // Compares from the most significant word down; equal values count as at least.
    for (std::size_t i = a.size(); i-- > 0;)
        if (a[i] != b[i]) return a[i] > b[i];
    return true;
}

void Subtract(Words& a, const Words& b) {
    std::uint64_t borrow = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::uint64_t d = std::uint64_t{a[i]} - b[i] - borrow;
        a[i] = static_cast<std::uint32_t>(d);
        // A wrapped difference sets bit 32, so 0 - 1 leaves 0xFFFFFFFF with a borrow of 1.
        borrow = (d >> 32) & 1;
    }
}

void Add(Words& a, const Words& b) {
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::uint64_t s = std::uint64_t{a[i]} + b[i] + carry;
        a[i] = static_cast<std::uint32_t>(s);
        carry = s >> 32;
    }
}

void Double(Words& a) {
    std::uint32_t carry = 0;
    for (auto& word : a) {
        const std::uint32_t next = word >> 31;
        word = (word << 1) | carry;
        carry = next;
    }
}

bool Bit(const Words& w, std::size_t k) { return (w[k / 32] >> (k % 32)) & 1; }

// a * b mod n for a < n, any b: double and add over b's bits, most
// significant first, keeping the running value below n.
Words MulMod(const Words& a, const Words& b, const Words& n) {
    Words r{};
    for (std::size_t k = 256; k-- > 0;) {
        Double(r);
        // Doubling a value below n gives less than 2n, with bit 256 held by the ninth word, so one
        // subtraction brings it back below n.
        if (AtLeast(r, n)) Subtract(r, n);
        if (Bit(b, k)) {
            Add(r, a);
            if (AtLeast(r, n)) Subtract(r, n);
        }
    }
    return r;
}

}  // namespace

std::optional<Number256> Mod256(const Number256& value, const Number256& modulus) {
    const Words n = ToWords(modulus);
    if (IsZero(n)) return std::nullopt;
    Words one{};
    one[0] = 1;
    // With modulus 1 every result is zero, and MulMod's first operand must be below n, which 1 is
    // not here.
    if (AtLeast(one, n)) return Number256{};  // modulus 1
    return ToBytes(MulMod(one, ToWords(value), n));
}

std::optional<Number256> ModPow256(const Number256& base, const Number256& exponent, const Number256& modulus) {
    const auto reduced = Mod256(base, modulus);
    if (!reduced) return std::nullopt;
    const Words n = ToWords(modulus);
    const Words b = ToWords(*reduced);
    const Words e = ToWords(exponent);
    Words r = ToWords(*Mod256(Number256{1}, modulus));
    // Most significant bit first: exponent 5 (binary 101) takes r through 1, b, b^2, b^4 and b^5.
    for (std::size_t k = 256; k-- > 0;) {
        r = MulMod(r, r, n);
        if (Bit(e, k)) r = MulMod(b, r, n);
    }
    return ToBytes(r);
}

std::optional<Number256> Add256(const Number256& a, const Number256& b) {
    Words s = ToWords(a);
    Add(s, ToWords(b));
    // A carry out of bit 255 lands in the ninth word.
    if (s[8] != 0) return std::nullopt;
    return ToBytes(s);
}

std::optional<Number256> ParseHex256(std::string_view hex) {
    if (hex.empty() || hex.size() > 64) return std::nullopt;
    Number256 n{};
    for (std::size_t i = 0; i < hex.size(); ++i) {
        // Walks from the last digit: in "1A3", '3' and 'A' make byte 0 = 0xA3, and '1' makes byte
        // 1 = 0x01.
        const char c = hex[hex.size() - 1 - i];
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return std::nullopt;
        n[i / 2] |= static_cast<std::uint8_t>(digit << (4 * (i % 2)));
    }
    return n;
}

}  // namespace klm::firmware
