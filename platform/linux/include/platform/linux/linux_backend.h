// The platform backend for real cameras on Linux: video4linux nodes of the
// uvcvideo driver for enumeration and extension-unit requests, sysfs for the
// device-installation queries, the POSIX host services for the rest.
//
// Use:
//   platform::InstallBackend(std::make_shared<platform::LinuxBackend>());
// and, when no camera was found or a request was denied, print
// backend->PermissionDiagnostic("klm-tool udev-rule") if it is not empty.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/uvc_io.h"
#include "platform/platform.h"

namespace platform {

// What systemd-logind says of the login session this program runs in.
struct SessionFacts {
    bool known = false;   // no logind, or no session (a cron job, a container)
    bool remote = false;  // a login over the network (SSH)
    bool active = false;  // the session in front at its seat
    std::string seat;     // empty: a session without a seat
};

// What the system says of one denied node, now.
struct NodeFacts {
    bool exists = false;
    bool accessibleNow = false;  // read and write would be granted now
    bool aclNamesUser = false;   // its access ACL has an entry for this user
    std::string group;           // owning group
    unsigned mode = 0;
    bool inGroup = false;        // this process carries the owning group
    bool groupListsUser = false; // the group database lists the user in it
};

struct LinuxBackendOptions {
    std::string sysfsRoot = "/sys";
    std::string devRoot = "/dev";
    // Opens the nodes; null for the running system's open(2) and ioctl(2).
    std::shared_ptr<linux_uvc::UvcOpener> opener;
    // The clock handed out; null for a RealClock.
    std::shared_ptr<Clock> clock;
    // Property sets of the extension units the program talks to. Only a
    // node whose function carries one of them is opened; other cameras are
    // listed but never opened (nor woken).
    std::vector<Guid> unitSets = DefaultUnitSets();

    // The session and node facts of the permission diagnosis; null for the
    // running system's (loginctl, stat, access, the node's ACL).
    std::function<SessionFacts()> session;
    std::function<NodeFacts(const std::string& devPath)> nodeFacts;

    // The main unit (both choices), the UART and the I2C unit of the camera.
    static std::vector<Guid> DefaultUnitSets();

    // USB identities (vendor, product) of the camera model: its firmware and
    // the boot ROM and boot-loader identities its chips enumerate with. One
    // of them on the bus without a video node is worth a word to the user.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> modelIdentities = {
        {0x2588, 0xF401}, {0x2588, 0x0058}, {0x1BCF, 0x0B01}, {0x1BCF, 0x2089}};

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
    // The USB port path from sysfs ("1-1.3") and the capture node's path.
    DeviceLocation Locate(const std::string& devicePath) override;

    // USB devices of the model's identities that sysfs shows without a
    // video4linux node: uvcvideo is not loaded or did not bind to them.
    std::vector<AccessDenial> CamerasWithoutNode() const;

    // Nodes of the model's cameras denied at the last enumeration and not
    // opened since, oldest first. Each enumeration of the video devices
    // starts afresh; other cameras' denials are not kept.
    std::vector<AccessDenial> AccessDenials() const;
    // Text for the user when a node was denied: which node, what the system
    // says of it and of the session, and the likely cause from these facts:
    // a remote login, an inactive session, a group joined since the login,
    // udev not done with a re-enumerated node, or a missing rule (with how to
    // install it; printRuleCommand is the command of the front end that
    // prints it).
    // Also names the cameras of the model that have no video node.
    // Empty when nothing was denied and every such camera has its node.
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
