// Monikers, capture filters and their kernel-streaming interfaces over
// video4linux nodes (private to the backend).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/linux_backend.h"
#include "platform/linux/sysfs_devices.h"
#include "platform/linux/uvc_descriptors.h"

namespace platform::linux_uvc {

// What every object of one backend shares: where to look, how to open, and
// the record of denied nodes.
struct BackendShared {
    std::string sysfsRoot;
    std::string devRoot;
    std::shared_ptr<UvcOpener> opener;
    std::vector<Guid> unitSets;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> modelIdentities;  // property sets of the extension units worth opening a node for

    mutable std::mutex mutex;
    std::vector<AccessDenial> denials;

    std::function<SessionFacts()> session;
    std::function<NodeFacts(const std::string&)> nodeFacts;

    bool OfTheModel(const UsbDevice& usb) const;
    void RecordDenial(const VideoNode& node);
    void ClearDenial(const std::string& devPath);
    void ClearDenials();
};

class LinuxDeviceEnumerator final : public DeviceEnumerator {
public:
    explicit LinuxDeviceEnumerator(std::shared_ptr<BackendShared> shared) : shared_(std::move(shared)) {}
    HRESULT CreateClassEnumerator(const Guid& category, std::shared_ptr<MonikerEnum>* out) override;

private:
    std::shared_ptr<BackendShared> shared_;
};

}  // namespace platform::linux_uvc
