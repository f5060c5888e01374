// SHA-256 digests (most significant byte first, the standard order).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/hresult.h"

namespace crypto {
inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;
}  // namespace crypto

// Digest of data[0..length) into out[0..32). `data` may be null when length is
// 0. E_OUTOFMEMORY / E_FAIL only when the hash library cannot run at all.
[[nodiscard]] HRESULT Sha256(std::uint8_t* out, const std::uint8_t* data, std::size_t length);
