// The platform backend for real cameras on Linux: video4linux nodes of the
// uvcvideo driver for enumeration and extension-unit requests, sysfs for the
// device-installation queries, the POSIX host services for the rest.
//
// Use:
//   platform::InstallBackend(std::make_shared<platform::LinuxBackend>());
// and, when no camera was found or a request was denied, print
// backend->PermissionDiagnostic("klm-tool udev-rule") if it is not empty.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/uvc_io.h"
#include "platform/platform.h"

namespace platform {

struct LinuxBackendOptions {
    std::string sysfsRoot = "/sys";
    std::string devRoot = "/dev";
    // Opens the nodes; null for the running system's open(2) and ioctl(2).
    std::shared_ptr<linux_uvc::UvcOpener> opener;
    // The clock handed out; null for a RealClock.
    std::shared_ptr<Clock> clock;

    // Defaults, with the roots taken from KLM_SYSFS_ROOT and KLM_DEV_ROOT when
    // set (a copied sysfs tree for demonstrations and tests of the front ends).
    static LinuxBackendOptions FromEnvironment();
};

// A node that could not be opened for lack of permission.
struct AccessDenial {
    std::string devPath;
    std::string location;  // bus-port path, "1-1.3"
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
};

namespace linux_uvc {
class SysfsDeviceInstallation;
struct BackendShared;
}  // namespace linux_uvc

class LinuxBackend : public HostBackend {
public:
    explicit LinuxBackend(LinuxBackendOptions options = {});
    ~LinuxBackend() override;

    // The video input category lists every capture node of a USB function;
    // S_FALSE when there is none (and for any other category).
    [[nodiscard]] HRESULT CreateSystemDeviceEnumerator(std::shared_ptr<DeviceEnumerator>* out) override;
    // Both the still-image and the camera device class list the VideoControl
    // interfaces of the capture nodes.
    DeviceInstallation& Devices() override;

    // Nodes this backend was denied since it was made, oldest first.
    std::vector<AccessDenial> AccessDenials() const;
    // Text for the user when a node was denied: which node, which group owns
    // it, whether the user is in the video group, and how to install the rule
    // (printRuleCommand is the command of the front end that prints it).
    // Empty when nothing was denied.
    std::string PermissionDiagnostic(const std::string& printRuleCommand) const;

private:
    std::shared_ptr<linux_uvc::BackendShared> shared_;
    std::unique_ptr<linux_uvc::SysfsDeviceInstallation> devices_;
};

// The udev rule that gives the video group and the user at the seat access to
// the camera's nodes, as shipped in platform/linux/udev, and the file name it
// is installed under (in /etc/udev/rules.d).
std::string UdevRuleText();
std::string UdevRuleFileName();

}  // namespace platform
