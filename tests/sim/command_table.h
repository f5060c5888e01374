// What a host sends before it touches the flash through the firmware: the
// class-0 command table (slots 1 to 12 with selectors 7 and 8, the attribute
// with selector 16). The firmware knows no flash command without it.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/camera.h"

namespace sim {

inline Answer LoadClass0Table(Camera& cam, std::uint32_t node = 3) {
    static constexpr std::uint8_t kTable[12] = {0x03, 0x0B, 0x05, 0x06, 0x04, 0x20, 0xD8, 0xC7, 0x02, 0xFF, 0xFF, 0x01};
    auto set = [&](std::uint32_t sel, std::uint8_t value) {
        return cam.Property(cam.Generation(), MainUnitSet(), sel, kFlagSet | kFlagTopology, node, &value, 1, nullptr);
    };
    for (std::uint8_t slot = 1; slot <= 12; ++slot) {
        if (const Answer a = set(7, slot); a != Answer::Ok) return a;
        if (const Answer a = set(8, kTable[slot - 1]); a != Answer::Ok) return a;
    }
    return set(16, 0x00);
}

}  // namespace sim
