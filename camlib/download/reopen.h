// Finding a camera again after it restarted (a reset, a start-mode change):
// it drops off the bus and comes back at the same hub and port, possibly
// under another identity.
#pragma once

#include <cstdint>

#include "camlib/session/camera.h"

namespace download {

inline constexpr unsigned kReopenAttempts = 10;
inline constexpr std::uint32_t kReopenPauseMs = 500;

// Up to ten attempts of QuorranCam_Init_Hub_Port with the record's hub and
// port, 500 ms apart. 0, the last attempt's code, or E_CANCELLED. Logs the
// time from the restart (settledMs before the call) to the first match, or
// that there was none: a first plug-in under a new identity waits for
// Windows to install the driver, and the log shows how long that took.
[[nodiscard]] HRESULT ReopenLoop(camera& cam, const Information_OS& info, std::uint32_t settledMs = 0);

// Releases the camera's data, waits `settleMs` and runs ReopenLoop.
[[nodiscard]] HRESULT ReopenCamera(camera& cam, const Information_OS& info, std::uint32_t settleMs);

}  // namespace download
