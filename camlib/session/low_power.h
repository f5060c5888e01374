// LPML1: one customer camera boots in a low-power mode that stalls the flash
// engine. Initialisation and the preparation of the 058 family switch it off.
#pragma once

#include "camlib/session/camera.h"

// The camera that boots in that mode: vendor 0x1BCF, products 0x0B00..0x0BFF.
[[nodiscard]] bool BootsInLowPowerMode(const Information_OS& info);

struct LowPowerClear {
    HRESULT access = S_OK;  // the register read, or the write when the register was set
    HRESULT pause = S_OK;   // the pause after the write
};

// Clears the low-power register (0x2501) when it reads non-zero, then pauses
// 10 ms whatever the write answered.
[[nodiscard]] LowPowerClear ClearLowPowerRegister(camera& cam);
