// The RSA public operation on the product's 256-bit key. Numbers at this
// interface are little-endian base-256 digit strings (least significant byte
// first), the order in which the signature blobs carry them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/hresult.h"

namespace crypto {

inline constexpr std::size_t kRsaBlockSize = 32;
// Of each 32-byte result of the public operation the callers keep this many
// low digits.
inline constexpr std::size_t kRsaPayloadSize = 30;

// A number of up to 768 digits with its digit count.
struct RsaNumber {
    static constexpr std::size_t kMaxDigits = 768;
    std::uint16_t count = 0;
    std::array<std::uint8_t, kMaxDigits> digits{};
};

// result = operand ^ exponent mod modulus for any odd modulus of up to 768
// digits; `result` receives modulus.size() digits. The product key's
// operation below is this one on the built-in modulus.
[[nodiscard]] HRESULT RsaPublicOperation(std::span<const std::uint8_t> modulus, std::uint32_t exponent,
                                         std::span<const std::uint8_t> operand, std::span<std::uint8_t> result);

}  // namespace crypto

// result = operand ^ 65537 mod n with the built-in 256-bit modulus n, computed
// in Montgomery form (R = 2^256). Operand and result are 32 digits.
// E_OUTOFMEMORY / E_FAIL only when the big-number library cannot run.
[[nodiscard]] HRESULT RsaPublicBlock(const std::uint8_t* operand, std::uint8_t* result);

// 1 when the 32-digit value is greater than the built-in modulus, else 0
// (equal gives 0).
[[nodiscard]] int RsaAboveModulus(const std::uint8_t* value);

// number += n. The digit count becomes that of the sum (one more than the
// longer operand on a final carry). E_INVALIDARG when the count is above 768
// or the sum would need more than 768 digits; the number is then unchanged.
[[nodiscard]] HRESULT RsaAddModulus(crypto::RsaNumber* number);
