/*
 * Answers device-tree queries for the backend from sysfs by handing out numeric DevNode handles
 * for sysfs directories. GetPresentDevices scans the video4linux capture nodes and registers the
 * USB interface directory of each one. GetParent reads the USB device directory above an entry and
 * registers it too, so repeated calls climb from interface to device, through hubs, to the root
 * hub. Register and Find share dirs_ and entries_ under mutex_. The other queries format their
 * answers from the stored UsbDevice through the sysfs_devices helpers.
 */
#include "device_installation.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace platform::linux_uvc {

namespace {

// Fixed snapshot of the handles found by GetPresentDevices, indexed from 0; an index at or past
// the count reports no more items.
class NodeList final : public DeviceInfoList {
public:
    explicit NodeList(std::vector<DevNode> nodes) : nodes_(std::move(nodes)) {}
    std::uint32_t EnumDevice(std::uint32_t index, DevNode* node) override {
        if (node == nullptr) return ERROR_INVALID_DATA_CODE;
        if (index >= nodes_.size()) return ERROR_NO_MORE_ITEMS_CODE;
        *node = nodes_[index];
        return ERROR_SUCCESS_CODE;
    }

private:
    std::vector<DevNode> nodes_;
};

// Copies a property value with the two-call idiom of the interface.
std::uint32_t Answer(const std::string& value, void* buffer, std::uint32_t size, std::uint32_t* required) {
    // The required size is reported even on failure, so a caller can pass a null buffer to learn
    // the byte count and then call again; the bytes are copied as they are, since Text and
    // MultiText already add their nulls.
    const auto needed = static_cast<std::uint32_t>(value.size());
    if (required != nullptr) *required = needed;
    if (buffer == nullptr || size < needed) return ERROR_INSUFFICIENT_BUFFER_CODE;
    std::memcpy(buffer, value.data(), value.size());
    return ERROR_SUCCESS_CODE;
}

// One terminating null is appended, so "ab" answers with 3 bytes.
std::string Text(const std::string& s) { return s + '\0'; }

// Each string gets its own null plus one final null; {"A","B"} becomes "A\0B\0\0", 5 bytes, and an
// empty list becomes a single null.
std::string MultiText(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) out += t + '\0';
    return out + '\0';
}

}  // namespace

// A directory already known keeps its handle and only its data is replaced; a new one is appended,
// so its handle is its 1-based position in dirs_, never 0, and no shown method removes or reuses
// one.
DevNode SysfsDeviceInstallation::Register(const std::string& dir, Entry entry) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(dir);
    if (it != entries_.end()) {
        it->second.second = std::move(entry);
        return it->second.first;
    }
    dirs_.push_back(dir);
    DevNode node = dirs_.size();
    entries_.emplace(dir, std::make_pair(node, std::move(entry)));
    return node;
}

// Handle 0 and handles past the end give null; handle n maps to dirs_[n - 1] and then to its map
// entry.
const SysfsDeviceInstallation::Entry* SysfsDeviceInstallation::Find(DevNode node) const {
    // Callers hold mutex_.
    if (node == 0 || node > dirs_.size()) return nullptr;
    auto it = entries_.find(dirs_[node - 1]);
    return it == entries_.end() ? nullptr : &it->second.second;
}

std::uint32_t SysfsDeviceInstallation::GetPresentDevices(const Guid& deviceClass,
                                                         std::unique_ptr<DeviceInfoList>* out) {
    if (out == nullptr) return ERROR_INVALID_DATA_CODE;
    std::vector<DevNode> nodes;
    // Only the image and camera classes list anything; any other class gets an empty list with
    // success.
    if (deviceClass == GUID_DEVCLASS_IMAGE || deviceClass == GUID_DEVCLASS_CAMERA) {
        // The scan runs without holding mutex_, and Register takes the lock once per node.
        for (auto& video : ScanVideoNodes(sysfsRoot_, devRoot_)) {
            Entry entry{true, video.interfaceNumber, video.usb, video.friendlyName};
            DevNode node = Register(video.interfaceDir, std::move(entry));
            // Two video nodes under one interface directory get the same handle, and this check
            // lists that handle once.
            if (std::find(nodes.begin(), nodes.end(), node) == nodes.end()) nodes.push_back(node);
        }
    }
    *out = std::make_unique<NodeList>(std::move(nodes));
    return ERROR_SUCCESS_CODE;
}

std::uint32_t SysfsDeviceInstallation::GetInstanceId(DevNode node, std::string* id) {
    if (id == nullptr) return ERROR_INVALID_DATA_CODE;
    std::lock_guard lock(mutex_);
    const Entry* e = Find(node);
    if (e == nullptr) return ERROR_INVALID_HANDLE_CODE;
    *id = e->isInterface ? InterfaceInstanceId(e->usb, e->interfaceNumber) : DeviceInstanceId(e->usb);
    return ERROR_SUCCESS_CODE;
}

std::uint32_t SysfsDeviceInstallation::GetProperty(DevNode node, DeviceProperty property, void* buffer,
                                                   std::uint32_t size, std::uint32_t* required) {
    // The value is built under the lock and copied to the caller only after the lock is released.
    std::string value;
    {
        std::lock_guard lock(mutex_);
        const Entry* e = Find(node);
        if (e == nullptr) return ERROR_INVALID_HANDLE_CODE;
        switch (property) {
            case DeviceProperty::Address: {
                // The port on the parent hub; a root hub has none.
                std::uint32_t port = e->usb.position.ports.empty() ? 0 : e->usb.position.ports.back();
                // The port is stored as four little-endian bytes, so port 3 gives 03 00 00 00 and
                // a root hub gives four zero bytes.
                value.resize(4);
                for (int i = 0; i < 4; ++i) value[i] = static_cast<char>((port >> (8 * i)) & 0xFF);
                break;
            }
            case DeviceProperty::LocationInformation:
                value = Text(LocationText(e->usb.position));
                break;
            case DeviceProperty::HardwareId:
                value = MultiText(e->isInterface ? InterfaceHardwareIds(e->usb, e->interfaceNumber)
                                                 : DeviceHardwareIds(e->usb));
                break;
            case DeviceProperty::FriendlyName:
                // A node without a name reports invalid data instead of answering with an empty
                // string.
                if (e->friendlyName.empty()) return ERROR_INVALID_DATA_CODE;
                value = Text(e->friendlyName);
                break;
            default:
                return ERROR_INVALID_DATA_CODE;
        }
    }
    return Answer(value, buffer, size, required);
}

std::uint32_t SysfsDeviceInstallation::GetParent(DevNode node, DevNode* parent) {
    if (parent == nullptr) return ERROR_INVALID_DATA_CODE;
    std::string dir;
    {
        std::lock_guard lock(mutex_);
        const Entry* e = Find(node);
        if (e == nullptr) return ERROR_INVALID_HANDLE_CODE;
        // An interface's parent is the USB device already stored in its entry; a device's parent
        // is the sysfs directory that contains it.
        if (e->isInterface) {
            dir = e->usb.dir;
        } else {
            // Above a root hub is the host controller, outside the USB tree shown here.
            if (e->usb.rootHub) return ERROR_NOT_FOUND_CODE;
            dir = std::filesystem::path(e->usb.dir).parent_path().string();
        }
    }
    // The parent is read again from sysfs on every call, which refreshes its entry; if it does not
    // parse as a USB device, the call reports not found.
    auto usb = ReadUsbDevice(dir);
    if (!usb) return ERROR_NOT_FOUND_CODE;
    Entry entry;
    entry.usb = std::move(*usb);
    // A default-built Entry leaves isInterface false; when the device has no product string, the
    // name falls back on whether it is a root hub.
    entry.friendlyName = !entry.usb.productName.empty() ? entry.usb.productName
                         : entry.usb.rootHub            ? "USB Root Hub"
                                                        : "USB Composite Device";
    *parent = Register(dir, std::move(entry));
    return ERROR_SUCCESS_CODE;
}

}  // namespace platform::linux_uvc
