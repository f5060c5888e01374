// The Windows backend: DirectShow's system device enumerator for capture
// devices, SetupAPI and the configuration manager for the device tree, and
// the host services of HostBackend.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/platform.h"

namespace platform {

namespace win {

// Makes System32 the only place the process loads DLLs from by name (the
// program's own folder, the current directory and PATH are searched no
// more), so that a DLL planted beside the program in Downloads is never
// loaded. Called first thing by each program; false when the system refused.
bool RestrictDllSearch();

// How many capture-filter binds the system has refused with E_ACCESSDENIED
// in this process: what a device answers when Windows' camera privacy
// setting keeps desktop programs from the camera. A front end compares the
// count before and after a search.
std::uint64_t CameraAccessDenials();

}  // namespace win

class WindowsBackend : public HostBackend {
public:
    explicit WindowsBackend(std::shared_ptr<Clock> clock = nullptr);
    ~WindowsBackend() override;
    // CoCreateInstance of the system device enumerator; its failure passes through.
    HRESULT CreateSystemDeviceEnumerator(std::shared_ptr<DeviceEnumerator>* out) override;
    DeviceInstallation& Devices() override;

private:
    std::unique_ptr<DeviceInstallation> devices_;
};

}  // namespace platform
