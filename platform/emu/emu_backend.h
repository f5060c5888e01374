// The emulated platform backend: a simulated camera bus behind the platform
// interfaces, so the library runs unchanged on cameras that exist only in
// the simulator.
//
// Usage (a test):
//
//   #include "platform/emu/emu_backend.h"
//
//   auto emu = emu::EmuBackend::Make();                  // default scenario, instant clock
//   platform::InstallBackend(emu);
//   sim::Camera& cam = *emu->GetBus().At(1, 1);          // the KLM-TR4410C at hub 1 port 1
//   ... run library code (search, update) ...
//   EXPECT_EQ(cam.Identity().rev, 0x0708);               // the camera now runs the new firmware
//   EXPECT_EQ(cam.TranscriptLines()[0], "SIZE sel=2 -> 2");
//   platform::InstallBackend(nullptr);                   // or install the next test's backend
//
// Other buses:
//   emu::EmuBackend::Make(sim::MakeBus(scenario));       // a scenario built in code
//   emu::EmuBackend::FromScenarioFile("scenarios/three_cameras.json", &error);
//   emu::EmuBackend::Make(bus, emu::MakeClock(emu::ClockMode::Scaled, 0.1));  // demo speed
//
// Time: the backend's clock (GetClock) is also the simulator's device time.
// With the instant clock every protocol pause and every device cost advances
// virtual time at once; `platform::NowMillis()` after an update is the
// protocol time the update would take on a real camera.
//
// What the platform sees:
// - Capture devices in bus order (see sim/bus.h). A device path is
//   \\?\usb#vid_2588&pid_f401&mi_00#7&<unique>&0&0000#{e5323777-f976-4f5b-9b55-b94699c46e44}\global
//   (lower case), a virtual camera's \\?\root#image#<n>#{...}\global.
// - Device installation: each USB capture interface is a present device of
//   the still-image or camera class (per camera) with instance identifier
//   USB\VID_2588&PID_F401&MI_00\7&<UNIQUE>&0&0000, bus address = port,
//   location "Port_#000P.Hub_#000H", hardware identifiers
//   "USB\VID_2588&PID_F401&REV_0428&MI_00", "USB\VID_2588&PID_F401&MI_00",
//   friendly name; its parent is the composite USB device
//   (USB\VID_2588&PID_F401\<unique>) and its grandparent the hub
//   (USB\ROOT_HUB30\4&<hub>&0&0). <unique> is stable for a camera at one
//   hub and port with one identity.
// - KsControl requests go to the camera; a device that left the bus (unplug,
//   restart) answers 0x8007001F on its old filters. The backend does not
//   check the cancellation token: the library does.
#pragma once

#include <memory>
#include <string>

#include "platform/platform.h"
#include "sim/bus.h"
#include "sim/scenario.h"

namespace emu {

enum class ClockMode { Instant, Real, Scaled };

// Instant: platform::InstantClock. Real: RealClock(1). Scaled: RealClock(factor).
std::shared_ptr<platform::Clock> MakeClock(ClockMode mode, double factor = 1.0);

// The clock a front end's --clock names: "instant", "real" or a factor in
// (0, 100] that scales every pause; null for anything else.
inline constexpr const char* kClockChoices = "instant, real or a factor in (0, 100]";
std::shared_ptr<platform::Clock> ParseClock(const std::string& text);

class EmuBackend : public platform::HostBackend {
public:
    // bus: null gives the default scenario; clock: null gives an InstantClock.
    EmuBackend(std::shared_ptr<sim::Bus> bus, std::shared_ptr<platform::Clock> clock);
    ~EmuBackend() override;

    static std::shared_ptr<EmuBackend> Make(std::shared_ptr<sim::Bus> bus = nullptr,
                                            std::shared_ptr<platform::Clock> clock = nullptr);
    static std::shared_ptr<EmuBackend> Make(std::unique_ptr<sim::Bus> bus,
                                            std::shared_ptr<platform::Clock> clock = nullptr);
    // Null with a message in *error when the file cannot be read or parsed.
    static std::shared_ptr<EmuBackend> FromScenarioFile(const std::string& path, std::string* error,
                                                        std::shared_ptr<platform::Clock> clock = nullptr);

    sim::Bus& GetBus() { return *bus_; }
    std::shared_ptr<sim::Bus> BusPtr() { return bus_; }

    HRESULT CreateSystemDeviceEnumerator(std::shared_ptr<platform::DeviceEnumerator>* out) override;
    platform::DeviceInstallation& Devices() override;
    // "HUB-PORT" of the simulated camera; no device node.
    platform::DeviceLocation Locate(const std::string& devicePath) override;

    // The texts the backend presents for a camera (also useful in tests).
    static std::string DevicePath(sim::Camera& camera);
    static std::string InstanceId(sim::Camera& camera);
    static std::string HubInstanceId(int hub);

private:
    EmuBackend(std::shared_ptr<sim::Bus> bus, std::shared_ptr<platform::Clock> clock, int);
    std::shared_ptr<sim::Bus> bus_;
    std::unique_ptr<platform::DeviceInstallation> devices_;
};

}  // namespace emu
