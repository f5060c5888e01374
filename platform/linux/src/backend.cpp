/*
 * Builds the Linux backend from its options and answers host questions by looking at sysfs afresh
 * on each call. The options are moved into a shared state that enumerators and monikers also hold.
 * Locate and CamerasWithoutNode rescan the video nodes for the current picture.
 * PermissionDiagnostic turns the access denials recorded by the monikers into advice. It draws on
 * node facts (stat, groups, the POSIX ACL xattr) and session facts (loginctl), or on the callbacks
 * the options inject in their place.
 */
#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "capture.h"
#include "device_installation.h"
#include "platform/linux/linux_backend.h"

namespace platform {

namespace {

// The group the udev rule gives camera nodes; used as the default group name and as the group to
// join when a node has only root.
constexpr const char* kAccessGroup = "video";

// Falls back to the numeric id when the group database has no entry, so gid 44 without a name
// reads "44".
std::string GroupName(gid_t gid) {
    if (const struct group* g = ::getgrgid(gid)) return g->gr_name;
    return std::to_string(gid);
}

// Whether the calling process carries the group, by its id.
bool ProcessHasGroup(gid_t gid) {
    // The effective group counts as well as the supplementary list; the second getgroups call
    // returns the real count, and -1 on failure leaves the loop empty and the answer false.
    if (::getegid() == gid) return true;
    int n = ::getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    n = ::getgroups(n, groups.data());
    for (int i = 0; i < n; ++i)
        if (groups[static_cast<std::size_t>(i)] == gid) return true;
    return false;
}

// Whether the group database lists the user (by name) as a member of gid.
bool GroupListsUser(gid_t gid) {
    // Reads the group database, not the process, so a user added to the group after login is found
    // here but not by ProcessHasGroup; the primary group of the passwd entry counts too.
    const struct passwd* pw = ::getpwuid(::getuid());
    if (pw == nullptr) return false;
    if (pw->pw_gid == gid) return true;
    const struct group* g = ::getgrgid(gid);
    if (g == nullptr || g->gr_mem == nullptr) return false;
    for (char** m = g->gr_mem; *m != nullptr; ++m)
        if (std::strcmp(*m, pw->pw_name) == 0) return true;
    return false;
}

// Whether the node's POSIX access ACL (the extended attribute the kernel
// keeps it in: a version word, then tag, permission and id per entry) has an
// entry for this user that allows reading and writing.
bool AclNamesUser(const std::string& path) {
    // Room for the header and 64 entries; a longer ACL makes getxattr fail with n = -1, which the
    // next check rejects.
    std::uint8_t buffer[4 + 8 * 64];
    const ssize_t n = ::getxattr(path.c_str(), "system.posix_acl_access", buffer, sizeof buffer);
    // Anything not a 4-byte header plus whole 8-byte entries is rejected rather than partly read.
    if (n < 4 || (n - 4) % 8 != 0) return false;
    const auto le16 = [&](std::size_t at) { return static_cast<unsigned>(buffer[at] | (buffer[at + 1] << 8)); };
    const auto le32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(le16(at)) | (static_cast<std::uint32_t>(le16(at + 2)) << 16);
    };
    // Fields are little-endian; version word 2 is required.
    if (le32(0) != 2) return false;
    constexpr unsigned kAclUser = 0x02, kRead = 4, kWrite = 2;
    // Only named-user entries (tag 0x02) count, not the owner entry. For example, tag 0x0002,
    // permission 6 and id 1000 matches for uid 1000. The ACL mask is not applied here.
    for (std::size_t at = 4; at + 8 <= static_cast<std::size_t>(n); at += 8)
        if (le16(at) == kAclUser && le32(at + 4) == ::getuid() && (le16(at + 2) & (kRead | kWrite)) == (kRead | kWrite))
            return true;
    return false;
}

NodeFacts SystemNodeFacts(const std::string& path) {
    NodeFacts facts;
    struct stat st {};
    // A node stat cannot reach yields default facts with exists false, which the diagnostic skips.
    if (::stat(path.c_str(), &st) != 0) return facts;
    facts.exists = true;
    facts.group = GroupName(st.st_gid);
    // Keeps the full st_mode including the file type bits; the diagnostic masks it to 07777.
    facts.mode = static_cast<unsigned>(st.st_mode);
    facts.accessibleNow = ::access(path.c_str(), R_OK | W_OK) == 0;
    facts.aclNamesUser = AclNamesUser(path);
    facts.inGroup = ProcessHasGroup(st.st_gid);
    facts.groupListsUser = GroupListsUser(st.st_gid);
    return facts;
}

// logind's view of this process's session, through loginctl: the session
// named by XDG_SESSION_ID, else the caller's own ("auto").
SessionFacts SystemSessionFacts() {
    SessionFacts facts;
    std::string id = "auto";
    if (const char* env = std::getenv("XDG_SESSION_ID"); env != nullptr && *env != '\0') id = env;
    // The id is placed into a shell command line, so any character other than letters, digits, '-'
    // and '_' ends the lookup with unknown facts.
    for (char c : id)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return facts;
    const std::string command = "loginctl show-session " + id + " -p Remote -p Active -p Seat 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return facts;
    char line[256];
    int fields = 0;
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (text.rfind("Remote=", 0) == 0) {
            facts.remote = text.substr(7) == "yes";
            ++fields;
        } else if (text.rfind("Active=", 0) == 0) {
            facts.active = text.substr(7) == "yes";
            ++fields;
        } else if (text.rfind("Seat=", 0) == 0) {
            facts.seat = text.substr(5);
        }
    }
    // Facts count as known only when loginctl exits 0 and both Remote and Active were read; Seat
    // may stay empty.
    facts.known = ::pclose(pipe) == 0 && fields == 2;
    return facts;
}

}  // namespace

LinuxBackendOptions LinuxBackendOptions::FromEnvironment() {
    LinuxBackendOptions options;
    // Empty variables are ignored, keeping the option defaults.
    if (const char* root = std::getenv("KLM_SYSFS_ROOT"); root != nullptr && *root != '\0') options.sysfsRoot = root;
    if (const char* root = std::getenv("KLM_DEV_ROOT"); root != nullptr && *root != '\0') options.devRoot = root;
    return options;
}

std::vector<Guid> LinuxBackendOptions::DefaultUnitSets() {
    // The default extension-unit GUIDs that BindToFilter compares a camera's units against before
    // opening its node.
    return {Guid::Parse("{63610682-5070-49AB-B8CC-B3855E8D221D}"), Guid::Parse("{7D5A1D99-5B32-428B-8CAD-671B8A65F37A}"),
            Guid::Parse("{D5C2F42C-1808-4D9F-BE56-753E271C9244}"), Guid::Parse("{B726ABEA-8E72-4154-BDEA-EAA0940F79C8}")};
}

LinuxBackend::LinuxBackend(LinuxBackendOptions options)
    : HostBackend(std::move(options.clock)), shared_(std::make_shared<linux_uvc::BackendShared>()) {
    shared_->sysfsRoot = std::move(options.sysfsRoot);
    shared_->devRoot = std::move(options.devRoot);
    // Without an injected opener the system one is used.
    shared_->opener = options.opener ? std::move(options.opener) : linux_uvc::MakeSystemOpener();
    shared_->unitSets = std::move(options.unitSets);
    shared_->modelIdentities = std::move(options.modelIdentities);
    shared_->session = std::move(options.session);
    shared_->nodeFacts = std::move(options.nodeFacts);
    // Uses the roots already moved into shared_, because options' strings are empty by now.
    devices_ = std::make_unique<linux_uvc::SysfsDeviceInstallation>(shared_->sysfsRoot, shared_->devRoot);
}

LinuxBackend::~LinuxBackend() = default;

HRESULT LinuxBackend::CreateSystemDeviceEnumerator(std::shared_ptr<DeviceEnumerator>* out) {
    if (out == nullptr) return E_POINTER;
    *out = std::make_shared<linux_uvc::LinuxDeviceEnumerator>(shared_);
    return S_OK;
}

DeviceInstallation& LinuxBackend::Devices() { return *devices_; }

DeviceLocation LinuxBackend::Locate(const std::string& devicePath) {
    // Device paths compare without case, so "\\?\USB#VID_2588..." matches the lowercase form
    // DevicePath builds.
    const auto same = [](const std::string& a, const std::string& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
               });
    };
    // A camera that has left the bus matches nothing and gets an empty location.
    for (const auto& node : linux_uvc::ScanVideoNodes(shared_->sysfsRoot, shared_->devRoot))
        if (same(linux_uvc::DevicePath(node.usb, node.interfaceNumber), devicePath))
            return {linux_uvc::LocationText(node.usb.position), node.devPath};
    return {};
}

std::vector<AccessDenial> LinuxBackend::CamerasWithoutNode() const {
    namespace fs = std::filesystem;
    std::set<std::string> withNode;
    // Both sides use canonical directories, so a camera with a capture node is recognised by
    // string equality.
    for (const auto& node : linux_uvc::ScanVideoNodes(shared_->sysfsRoot, shared_->devRoot)) withNode.insert(node.usb.dir);

    // USB devices: the bus's list of links where there is one, else a walk of
    // the device tree (bounded in depth, links not followed).
    std::vector<std::string> dirs;
    std::error_code ec;
    // This directory links to every USB device and interface; interfaces drop out below because
    // ReadUsbDevice returns nullopt for them.
    const fs::path bus = shared_->sysfsRoot + "/bus/usb/devices";
    if (fs::is_directory(bus, ec)) {
        for (fs::directory_iterator it(bus, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code rc;
            fs::path dir = fs::canonical(it->path(), rc);
            if (!rc) dirs.push_back(dir.string());
        }
    } else {
        fs::recursive_directory_iterator it(shared_->sysfsRoot + "/devices", ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code lc;
            // Symlinks and depths past 16 are pruned so the walk cannot loop or run away; an
            // idVendor file marks a USB device.
            if (it.depth() > 16 || it->is_symlink(lc)) {
                it.disable_recursion_pending();
                continue;
            }
            std::error_code rc;
            if (it->is_directory(rc) && fs::exists(it->path() / "idVendor", rc)) {
                fs::path dir = fs::canonical(it->path(), rc);
                if (!rc) dirs.push_back(dir.string());
            }
        }
    }
    std::vector<AccessDenial> out;
    for (const auto& dir : dirs) {
        auto usb = linux_uvc::ReadUsbDevice(dir);
        // Root hubs and vanished devices are skipped; only cameras of the configured models
        // without a node are reported.
        if (!usb || usb->rootHub) continue;
        if (!shared_->OfTheModel(*usb) || withNode.count(usb->dir) != 0) continue;
        // No device path, as there is no node to name.
        out.push_back(AccessDenial{{}, linux_uvc::LocationText(usb->position), usb->vendor, usb->product});
    }
    return out;
}

std::vector<AccessDenial> LinuxBackend::AccessDenials() const {
    // Returns a copy under the mutex that the monikers' RecordDenial and ClearDenial also take.
    std::lock_guard lock(shared_->mutex);
    return shared_->denials;
}

std::string LinuxBackend::PermissionDiagnostic(const std::string& printRuleCommand) const {
    std::string text;
    // snprintf truncates any message longer than the buffer.
    char line[512];
    for (const auto& c : CamerasWithoutNode()) {
        std::snprintf(line, sizeof line,
                      "The camera USB %04x:%04x at %s is on the bus but has no video node: the uvcvideo driver is "
                      "not loaded or did not accept it.\n",
                      c.vendor, c.product, c.location.c_str());
        text += line;
    }
    if (!text.empty())
        text += "Load the driver with \"sudo modprobe uvcvideo\" and plug the camera in again; \"sudo dmesg\" "
                "shows why the driver refused a camera.\n";

    const auto denials = AccessDenials();
    if (denials.empty()) return text;

    // Injected callbacks take the place of loginctl and stat.
    const SessionFacts session = shared_->session ? shared_->session() : SystemSessionFacts();
    bool accessibleNow = false, joinedSinceLogin = false, inGroup = false;
    std::string group = kAccessGroup;
    // Facts are merged over all denials: the flags are OR'ed, and the group is that of the last
    // node that exists.
    for (const auto& d : denials) {
        const NodeFacts node = shared_->nodeFacts ? shared_->nodeFacts(d.devPath) : SystemNodeFacts(d.devPath);
        std::snprintf(line, sizeof line, "Permission denied opening %s (USB %04x:%04x at %s)", d.devPath.c_str(),
                      d.vendor, d.product, d.location.c_str());
        text += line;
        if (node.exists) {
            std::snprintf(line, sizeof line, ": the node belongs to group \"%s\" with mode %04o, %s ACL entry for you",
                          node.group.c_str(), node.mode & 07777u, node.aclNamesUser ? "with an" : "without an");
            text += line;
            group = node.group;
            inGroup = inGroup || node.inGroup;
            accessibleNow = accessibleNow || node.accessibleNow;
            // The database lists the user but the process lacks the group, which means the user
            // was added after this login began.
            joinedSinceLogin = joinedSinceLogin || (node.groupListsUser && !node.inGroup);
        }
        text += ".\n";
    }
    if (session.known)
        text += std::string("Your login session is ") + (session.remote ? "remote" : "local") + " and " +
                (session.active ? "active" : "not active") +
                (session.seat.empty() ? std::string(", without a seat") : " at " + session.seat) + ".\n";

    const std::string ruleSteps =
        "  " + printRuleCommand + " | sudo tee /etc/udev/rules.d/" + UdevRuleFileName() + "\n" +
        "  sudo udevadm control --reload-rules && sudo udevadm trigger --subsystem-match=video4linux\n";
    // A node left to root (no rule gave it a group) is never a reason to
    // join root: the rule gives the node to the video group, which is the
    // one to join then.
    const bool rootOnly = group.empty() || group == "root";
    const std::string joinGroup = rootOnly ? std::string(kAccessGroup) : group;
    const std::string join =
        (rootOnly ? "Install the udev rule, which gives the node to the group \"" + joinGroup + "\":\n" + ruleSteps +
                        "and join that group (then log in again):\n"
                  : "Join the group \"" + joinGroup + "\" (then log in again):\n") +
        "  sudo usermod -aG " + joinGroup + " \"$USER\"\n";
    // Only a node that opens now shows that udev was merely late; an ACL entry
    // that still does not let it open (its mask) says nothing of the kind.
    if (accessibleNow) {
        text += "You may open the node now: the camera had just come back on the bus and udev had not yet set up "
                "its node. Try again.\n";
    } else if (joinedSinceLogin) {
        text += "You were added to the group \"" + group +
                "\" after this login began: log out and in again (or reboot) for it to take effect.\n";
    } else if (session.known && session.remote) {
        text += "A remote login (SSH) gets no access to the seat's devices; only the local, active session "
                "does. " + join + "or run the program from the desktop session at the camera's computer.\n";
    } else if (session.known && !session.active) {
        text += "Your session is not the one in front at its seat (another user is switched in): the seat's "
                "devices belong to the active session. Switch back to your session, or:\n" + join;
    } else if (inGroup) {
        // In the group yet denied: the node's mode gives the group no read-write access.
        text += "You are in the group \"" + group + "\", so the node's mode does not give the group access: the "
                "udev rule " + UdevRuleFileName() + " is missing or was not applied. Install it and plug the "
                "camera in again:\n" + ruleSteps;
    } else {
        text += "Neither the node's group, nor an ACL for your session, gives you access. Install the udev rule "
                "and plug the camera in again:\n" + ruleSteps;
        // Joining the group is the other way only where the node has one.
        if (!rootOnly)
            text += "or join the group \"" + group + "\" (then log in again):\n  sudo usermod -aG " + group +
                    " \"$USER\"\n";
    }
    return text;
}

}  // namespace platform
