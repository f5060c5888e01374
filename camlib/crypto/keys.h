// Key material built into the program: the AES product key (the program must
// hold it to decipher) and the public half of the RSA key. The RSA private key
// never enters a program; the tools that make test data keep it under
// tools/keys.
#pragma once

#include <array>
#include <cstdint>

namespace crypto {

// The product key: every enciphered firmware image and description file is
// AES-192 enciphered with it (CBC, zero initialisation vector).
extern const std::array<std::uint8_t, 24> kProductAesKey;

// The 256-bit RSA public modulus, least significant byte first, and its
// public exponent.
extern const std::array<std::uint8_t, 32> kRsaModulus;
inline constexpr std::uint32_t kRsaPublicExponent = 65537;

}  // namespace crypto
