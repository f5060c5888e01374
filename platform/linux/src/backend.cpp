#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "capture.h"
#include "device_installation.h"
#include "platform/linux/linux_backend.h"

namespace platform {

namespace {

constexpr const char* kAccessGroup = "video";

std::string GroupName(gid_t gid) {
    if (const struct group* g = ::getgrgid(gid)) return g->gr_name;
    return std::to_string(gid);
}

// Whether the calling process carries the group, by its id.
bool ProcessHasGroup(gid_t gid) {
    if (::getegid() == gid) return true;
    int n = ::getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    n = ::getgroups(n, groups.data());
    for (int i = 0; i < n; ++i)
        if (groups[static_cast<std::size_t>(i)] == gid) return true;
    return false;
}

}  // namespace

LinuxBackendOptions LinuxBackendOptions::FromEnvironment() {
    LinuxBackendOptions options;
    if (const char* root = std::getenv("KLM_SYSFS_ROOT"); root != nullptr && *root != '\0') options.sysfsRoot = root;
    if (const char* root = std::getenv("KLM_DEV_ROOT"); root != nullptr && *root != '\0') options.devRoot = root;
    return options;
}

LinuxBackend::LinuxBackend(LinuxBackendOptions options)
    : HostBackend(std::move(options.clock)), shared_(std::make_shared<linux_uvc::BackendShared>()) {
    shared_->sysfsRoot = std::move(options.sysfsRoot);
    shared_->devRoot = std::move(options.devRoot);
    shared_->opener = options.opener ? std::move(options.opener) : linux_uvc::MakeSystemOpener();
    devices_ = std::make_unique<linux_uvc::SysfsDeviceInstallation>(shared_->sysfsRoot, shared_->devRoot);
}

LinuxBackend::~LinuxBackend() = default;

HRESULT LinuxBackend::CreateSystemDeviceEnumerator(std::shared_ptr<DeviceEnumerator>* out) {
    if (out == nullptr) return E_POINTER;
    *out = std::make_shared<linux_uvc::LinuxDeviceEnumerator>(shared_);
    return S_OK;
}

DeviceInstallation& LinuxBackend::Devices() { return *devices_; }

std::vector<AccessDenial> LinuxBackend::AccessDenials() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->denials;
}

std::string LinuxBackend::PermissionDiagnostic(const std::string& printRuleCommand) const {
    auto denials = AccessDenials();
    if (denials.empty()) return {};

    const struct group* video = ::getgrnam(kAccessGroup);
    const bool inVideo = video != nullptr && ProcessHasGroup(video->gr_gid);
    std::string text;
    char line[512];
    for (const auto& d : denials) {
        std::snprintf(line, sizeof line, "Permission denied opening %s (USB %04x:%04x at %s)", d.devPath.c_str(),
                      d.vendor, d.product, d.location.c_str());
        text += line;
        struct stat st {};
        if (::stat(d.devPath.c_str(), &st) == 0) {
            std::snprintf(line, sizeof line, ": the node belongs to group \"%s\" with mode %04o",
                          GroupName(st.st_gid).c_str(), static_cast<unsigned>(st.st_mode & 07777));
            text += line;
        }
        text += ".\n";
    }
    if (video == nullptr)
        text += "This system has no \"video\" group; the udev rule below still gives the user at the seat access.\n";
    else if (inVideo)
        text += "You are in the \"video\" group, so the node's group or mode is wrong: the udev rule " +
                UdevRuleFileName() + " is missing or was not applied.\n";
    else
        text += "You are not in the \"video\" group and no udev rule gave you access.\n";
    text += "Install the udev rule and plug the camera in again:\n";
    text += "  " + printRuleCommand + " | sudo tee /etc/udev/rules.d/" + UdevRuleFileName() + "\n";
    text += "  sudo udevadm control --reload-rules && sudo udevadm trigger --subsystem-match=video4linux\n";
    if (video != nullptr && !inVideo)
        text += "or join the group (then log out and in again):\n  sudo usermod -aG video \"$USER\"\n";
    return text;
}

}  // namespace platform
