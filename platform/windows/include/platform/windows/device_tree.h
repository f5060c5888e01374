// The device-installation services behind the seam: present devices of a
// class, their registry properties, instance identifiers and parents, from
// SetupAPI and the configuration manager. The system calls sit behind
// DeviceTreeApi so that tests can give the adapter a device tree of their own.
#pragma once

#include "platform/win32.h"

#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform::win {

class DeviceTreeApi {
public:
    virtual ~DeviceTreeApi() = default;
    // Present devices of a setup class (SetupDiGetClassDevs with DIGCF_PRESENT,
    // then SetupDiEnumDeviceInfo): ERROR_SUCCESS, or the Win32 error.
    virtual DWORD PresentDevices(const GUID& setupClass, std::vector<DEVINST>* devices) = 0;
    // CM_Get_Device_IDW.
    virtual CONFIGRET DeviceId(DEVINST device, std::wstring* id) = 0;
    // CM_Get_DevNode_Registry_PropertyW (CM_DRP_*): two-call, length in bytes.
    virtual CONFIGRET RegistryProperty(DEVINST device, ULONG property, ULONG* type, void* buffer, ULONG* length) = 0;
    // CM_Get_Parent.
    virtual CONFIGRET Parent(DEVINST device, DEVINST* parent) = 0;
};

// The system's own.
std::unique_ptr<DeviceTreeApi> MakeSystemDeviceTree();

// The seam's DeviceInstallation on a device tree. Text properties come back
// in UTF-8 (multi-strings as UTF-8 texts, each NUL-terminated, a final NUL).
std::unique_ptr<DeviceInstallation> MakeDeviceInstallation(std::unique_ptr<DeviceTreeApi> api);

// A configuration-manager result as the Win32 error the seam speaks.
std::uint32_t Win32FromConfigRet(CONFIGRET result);

}  // namespace platform::win
