// The progress byte of a download: the download thread writes it while the
// application's watchdog polls it from its own thread, so every write is one
// atomic store (the reader loads it atomically too).
#pragma once

#include <atomic>
#include <cstdint>

namespace xu {

// Writes the byte when the caller gave one.
inline void StoreProgress(std::uint8_t* progressByte, std::uint8_t value) {
    if (progressByte != nullptr) std::atomic_ref<std::uint8_t>(*progressByte).store(value, std::memory_order_relaxed);
}

}  // namespace xu
