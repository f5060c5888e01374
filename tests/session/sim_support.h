// Simulated buses for the session tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/emu/emu_backend.h"
#include "sim/scenario.h"
#include "tests/session/support.h"

namespace session_test {

using EmuCapture = Capturing<emu::EmuBackend>;

// Starts from the simulator's default camera and changes only its hub, port and chip letter, so
// every other default setting stays as it is.
inline sim::CameraConfig Quorran(int hub, int port, char letter = 'k') {
    sim::CameraConfig c = sim::DefaultCamera();
    c.hub = hub;
    c.port = port;
    c.chip.letter = letter;
    return c;
}

inline sim::CameraConfig OtherKind(sim::CameraKind kind, int hub, int port) {
    // Built from an empty config, not the default camera: only kind, position, name and a fixed
    // USB identity are set.
    sim::CameraConfig c;
    c.kind = kind;
    c.hub = hub;
    c.port = port;
    // Webcam gets "USB Webcam", and every other kind gets "Virtual Camera".
    c.friendlyName = kind == sim::CameraKind::Webcam ? "USB Webcam" : "Virtual Camera";
    c.fixedIdentity = {0x046D, 0x0825, 0x0010};
    return c;
}

// A bus with these devices behind the emulated backend, on an instant clock.
inline std::shared_ptr<EmuCapture> MakeEmu(std::vector<sim::CameraConfig> cameras) {
    sim::Scenario scenario;
    scenario.cameras = std::move(cameras);
    std::shared_ptr<sim::Bus> bus = sim::MakeBus(scenario);
    // Constructing the capture wrapper writes its verbose setting.ini.
    return std::make_shared<EmuCapture>(bus, std::make_shared<platform::InstantClock>());
}

}  // namespace session_test
