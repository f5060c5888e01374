// The Windows backend: DirectShow's system device enumerator for capture
// devices, SetupAPI and the configuration manager for the device tree, and
// the host services of HostBackend.
#pragma once

#include <memory>

#include "platform/platform.h"

namespace platform {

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
