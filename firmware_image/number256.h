// Arithmetic on unsigned 256-bit numbers for the test side: sealing test
// images with the private key and the simulated camera's public-key check.
// Numbers are 32 bytes, least significant byte first. Written for clarity,
// not speed (a modular product is 256 doublings), and deliberately unlike the
// updater's Montgomery arithmetic, so that the simulated camera never checks
// the updater with the updater's own code. Windows offers no service for a key
// this small, so the same code serves both systems; OpenSSL checks it on Linux.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace klm::firmware {

using Number256 = std::array<std::uint8_t, 32>;

// base ^ exponent mod modulus; none when the modulus is zero.
[[nodiscard]] std::optional<Number256> ModPow256(const Number256& base, const Number256& exponent,
                                                 const Number256& modulus);

// value mod modulus; none when the modulus is zero.
[[nodiscard]] std::optional<Number256> Mod256(const Number256& value, const Number256& modulus);

// a + b, none when the sum needs more than 256 bits.
[[nodiscard]] std::optional<Number256> Add256(const Number256& a, const Number256& b);

// Hexadecimal digits, most significant first (at most 64, at least one);
// none for anything else.
[[nodiscard]] std::optional<Number256> ParseHex256(std::string_view hex);

}  // namespace klm::firmware
