/*
 * Recognises the camera that boots in low-power mode by vendor and product, and clears its
 * low-power register by reading it and, only when set, writing zero and pausing.
 */
#include "camlib/session/low_power.h"

#include "camlib/session/recognize.h"
#include "platform/platform.h"

namespace {

constexpr std::uint32_t kLowPowerPauseMs = 10;

}  // namespace

// Only the product's high byte is compared: 0x0B12 >> 8 gives 0x0B, so it matches.
bool BootsInLowPowerMode(const Information_OS& info) { return info.VID == 0x1BCF && (info.PID >> 8) == 0x0B; }

LowPowerClear ClearLowPowerRegister(camera& cam) {
    LowPowerClear result;
    std::uint8_t value = 0;
    result.access = cam.ReadASICRegister(chip::kRegLowPower, &value);
    // A failed read or an already-zero register skips both write and pause, leaving pause at S_OK.
    if (result.access == S_OK && value != 0) {
        result.access = cam.WriteASICRegister(chip::kRegLowPower, 0);
        result.pause = platform::Sleep(kLowPowerPauseMs);
    }
    return result;
}
