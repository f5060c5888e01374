// The generator behind every seeded byte of the test images: splitmix64,
// small, well-mixed and identical on every platform.
#pragma once

#include <cstdint>

namespace klm::firmware {

inline std::uint64_t NextSeeded(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace klm::firmware
