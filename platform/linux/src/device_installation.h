// Device-installation queries answered from sysfs (private to the backend).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/sysfs_devices.h"
#include "platform/platform.h"

namespace platform::linux_uvc {

// Win32 errors of the device-tree queries beyond those of hresult.h.
inline constexpr std::uint32_t ERROR_INVALID_HANDLE_CODE = 6;
inline constexpr std::uint32_t ERROR_NOT_FOUND_CODE = 1168;

// The device tree this backend shows: each capture function's VideoControl
// interface, its USB device, the hub above it and so on up to the root hub.
// A DevNode is a handle on one sysfs directory and stays valid for the life
// of the object; its data is refreshed whenever the directory is met again.
class SysfsDeviceInstallation final : public DeviceInstallation {
public:
    SysfsDeviceInstallation(std::string sysfsRoot, std::string devRoot)
        : sysfsRoot_(std::move(sysfsRoot)), devRoot_(std::move(devRoot)) {}

    std::uint32_t GetPresentDevices(const Guid& deviceClass, std::unique_ptr<DeviceInfoList>* out) override;
    std::uint32_t GetInstanceId(DevNode node, std::string* id) override;
    std::uint32_t GetProperty(DevNode node, DeviceProperty property, void* buffer, std::uint32_t size,
                              std::uint32_t* required) override;
    std::uint32_t GetParent(DevNode node, DevNode* parent) override;

private:
    struct Entry {
        bool isInterface = false;
        std::uint8_t interfaceNumber = 0;
        UsbDevice usb;  // the interface's device, or the device itself
        std::string friendlyName;
    };

    DevNode Register(const std::string& dir, Entry entry);
    const Entry* Find(DevNode node) const;

    std::string sysfsRoot_;
    std::string devRoot_;
    mutable std::mutex mutex_;
    std::vector<std::string> dirs_;  // DevNode n is dirs_[n - 1]
    std::map<std::string, std::pair<DevNode, Entry>> entries_;
};

}  // namespace platform::linux_uvc
