// SHA-256 for the test side (image generator, simulated camera, signing of
// test images), from the system's hash service: OpenSSL on Linux, CNG on
// Windows. The updater has its own, behind its crypto interface; the two are
// kept apart so that the simulated camera never shares code with the library
// it checks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace klm::firmware {

using Sha256Digest = std::array<std::uint8_t, 32>;

// False only when the system's hash service fails.
[[nodiscard]] bool Sha256(const std::uint8_t* data, std::size_t size, Sha256Digest* digest);

}  // namespace klm::firmware
