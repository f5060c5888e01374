// AES-192 deciphering in CBC mode with an all-zero initialisation vector, the
// only AES use of the system (firmware images and flash description files).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/hresult.h"

namespace crypto {

inline constexpr std::size_t kAesBlockSize = 16;
inline constexpr std::size_t kAes192KeySize = 24;

// Bytes covered by the blocks that hold `length` bytes: ceil(length / 16) * 16.
[[nodiscard]] constexpr std::size_t AesPaddedLength(std::size_t length) {
    return (length / kAesBlockSize + (length % kAesBlockSize != 0 ? 1 : 0)) * kAesBlockSize;
}

// Deciphers ceil(length / 16) blocks of `source` into `destination` with `key`
// (CBC, zero IV, no padding). Both buffers hold AesPaddedLength(length) bytes;
// they may be the same buffer. E_OUTOFMEMORY / E_FAIL only when the cipher
// library cannot run at all.
[[nodiscard]] HRESULT AesDecryptCbcZeroIv(const std::array<std::uint8_t, kAes192KeySize>& key,
                                          const std::uint8_t* source, std::size_t length,
                                          std::uint8_t* destination);

// The inverse, for the tools and tests that make enciphered data; the programs
// only decipher.
[[nodiscard]] HRESULT AesEncryptCbcZeroIv(const std::array<std::uint8_t, kAes192KeySize>& key,
                                          const std::uint8_t* source, std::size_t length,
                                          std::uint8_t* destination);

}  // namespace crypto

// AesDecryptCbcZeroIv with the product key. Callers pad a partial last block
// with zeros: both buffers hold AesPaddedLength(length) bytes.
[[nodiscard]] HRESULT AesDecryptBuffer(const std::uint8_t* source, std::size_t length, std::uint8_t* destination);
