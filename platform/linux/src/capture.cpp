#include "capture.h"

#include <linux/usb/video.h>

#include <cerrno>
#include <optional>

#include "platform/linux/errno_map.h"

namespace platform::linux_uvc {

namespace {

// Largest "descriptors" file read: a device descriptor and configurations of
// at most 64 KiB each, a few of them.
constexpr std::size_t kDescriptorsLimit = 1u << 20;

using Entities = std::vector<UvcEntity>;

bool CarriesKnownUnit(const Entities& entities, const std::vector<Guid>& sets) {
    for (const auto& e : entities)
        if (e.kind == EntityKind::ExtensionUnit)
            for (const auto& g : sets)
                if (e.guid == g) return true;
    return false;
}

// Whether the unit's descriptor names the selector (bmControls bit n is
// selector n + 1).
bool Describes(const UvcEntity& unit, std::uint8_t selector) {
    if (selector == 0) return false;
    const std::size_t bit = selector - 1u;
    return bit / 8 < unit.controls.size() && ((unit.controls[bit / 8] >> (bit % 8)) & 1u) != 0;
}

// uvcvideo learns a control's size and capabilities from the camera
// (GET_LEN, then GET_INFO) the first time the control is used. When the
// camera refuses either, the driver answers ENOENT, the errno of a control
// that does not exist, keeps nothing of the attempt and asks the camera again
// on the next request. ENOENT therefore means one of two things for a
// control the unit's descriptor names: the camera is not ready yet (just
// after it enumerated), or it refuses this control for good (a descriptor
// that lists more selectors than the firmware serves). A refusal never turns
// into an answer, so it must not be reported as "not ready", which callers
// retry.
//
// Readiness belongs to the camera, refusal to one control: once any control
// of the node has answered, the camera is ready and ENOENT is a refusal. Until
// then ENOENT counts as "not ready" for a while after the node's first
// refusal, measured on the backend's clock (the time the callers' retry
// pauses take, not how often they ask), then as a refusal too. The answers
// are capped as well, for a caller that retries without pausing.
inline constexpr std::uint64_t kNotReadyWindowMs = 1000;
inline constexpr int kNotReadyAnswers = 100;

// The open node and what its answers taught: shared by every control and
// filter made from one bind.
class NodeState {
public:
    explicit NodeState(std::unique_ptr<UvcNode> node) : node_(std::move(node)) {}

    HRESULT Query(uvc_xu_control_query& query, const UvcEntity& unit) {
        const IoResult result = node_->ControlQuery(query);
        std::lock_guard lock(mutex_);
        if (result.value == 0) {
            answered_ = true;
            return S_OK;
        }
        // Bytes that came, if fewer than asked, are an answer of a camera
        // that is up; the request itself failed.
        if (result.value > 0) answered_ = true;
        if (result.value < 0 && result.error == ENOENT && Describes(unit, query.selector)) {
            if (answered_ || notReadyLeft_ <= 0) return E_NOT_FOUND;
            const std::uint64_t now = NowMillis();
            if (!firstRefusalMs_) firstRefusalMs_ = now;
            if (now - *firstRefusalMs_ >= kNotReadyWindowMs) return E_NOT_FOUND;
            --notReadyLeft_;
            return E_DEVICE_NOT_READY;
        }
        return HresultFromControlQuery(result);
    }

private:
    std::unique_ptr<UvcNode> node_;
    std::mutex mutex_;
    bool answered_ = false;
    int notReadyLeft_ = kNotReadyAnswers;
    std::optional<std::uint64_t> firstRefusalMs_;
};

class UvcKsControl final : public KsControl {
public:
    UvcKsControl(std::shared_ptr<NodeState> node, std::shared_ptr<const Entities> entities)
        : node_(std::move(node)), entities_(std::move(entities)) {}

    HRESULT KsProperty(const KsNodeRequest& request, void* data, std::uint32_t length,
                       std::uint32_t* returned) override {
        if (returned != nullptr) *returned = 0;
        if (CancellationRequested()) return E_CANCELLED;

        constexpr std::uint32_t kKnownFlags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY;
        if ((request.flags & ~kKnownFlags) != 0) return E_NOTIMPL;  // support queries are not offered
        const bool get = (request.flags & KSPROPERTY_TYPE_GET) != 0;
        const bool set = (request.flags & KSPROPERTY_TYPE_SET) != 0;
        if (get == set) return E_INVALIDARG;
        // Without the topology flag the request addresses the filter, which
        // carries no extension-unit property set.
        if ((request.flags & KSPROPERTY_TYPE_TOPOLOGY) == 0) return E_NOT_FOUND;
        if (request.nodeId >= entities_->size()) return E_INVALIDARG;
        const UvcEntity& unit = (*entities_)[request.nodeId];
        if (unit.kind != EntityKind::ExtensionUnit || !(unit.guid == request.set)) return E_NOT_FOUND;
        if (request.id > 0xFF) return E_NOT_FOUND;  // selectors are one byte
        if (length > 0xFFFF) return E_INVALIDARG;   // the driver's size field is 16 bits
        if (data == nullptr && length != 0) return E_POINTER;
        // A node opened for no unit this program knows (see BindToFilter).
        if (!node_) return E_NOT_FOUND;

        uvc_xu_control_query query{};
        query.unit = unit.id;
        query.selector = static_cast<std::uint8_t>(request.id);

        if (get && length == 0) {
            std::uint8_t size[2] = {0, 0};
            query.query = UVC_GET_LEN;
            query.size = sizeof size;
            query.data = size;
            HRESULT hr = node_->Query(query, unit);
            if (Failed(hr)) return hr;
            if (returned != nullptr) *returned = static_cast<std::uint32_t>(size[0] | (size[1] << 8));
            return E_MORE_DATA;
        }

        // uvcvideo carries exactly the size the camera gave on first use and
        // answers ENOBUFS to any other length, without traffic. The only
        // other lengths the protocol uses on a selector (a 4-byte dump start
        // beside the 64-byte window write on 22, a 3-byte identification
        // beside the dump block on 23) are other requests to the camera: a
        // padded window write would program the flash, a padded read would
        // be a dump block and move the dump address. So nothing is padded or
        // split here: the request fails with its own code
        // (E_LENGTH_FIXED_BY_DRIVER), which says that nothing was sent, and
        // the buffer is not the camera's answer.
        query.query = get ? UVC_GET_CUR : UVC_SET_CUR;
        query.size = static_cast<std::uint16_t>(length);
        query.data = static_cast<std::uint8_t*>(data);
        HRESULT hr = node_->Query(query, unit);
        if (Failed(hr)) return hr;
        if (returned != nullptr) *returned = length;
        return S_OK;
    }

private:
    std::shared_ptr<NodeState> node_;
    std::shared_ptr<const Entities> entities_;
};

class UvcTopology final : public KsTopologyInfo {
public:
    explicit UvcTopology(std::shared_ptr<const Entities> entities) : entities_(std::move(entities)) {}

    HRESULT get_NumNodes(std::uint32_t* count) override {
        if (count == nullptr) return E_POINTER;
        *count = static_cast<std::uint32_t>(entities_->size());
        return S_OK;
    }
    HRESULT get_NodeType(std::uint32_t index, Guid* type) override {
        if (type == nullptr) return E_POINTER;
        if (index >= entities_->size()) return E_INVALIDARG;
        *type = NodeTypeOf((*entities_)[index].kind);
        return S_OK;
    }
    HRESULT get_NodeName(std::uint32_t index, std::string* name) override {
        if (name == nullptr) return E_POINTER;
        if (index >= entities_->size()) return E_INVALIDARG;
        *name = NodeNameOf((*entities_)[index]);
        return S_OK;
    }

private:
    std::shared_ptr<const Entities> entities_;
};

class UvcCaptureFilter final : public CaptureFilter {
public:
    UvcCaptureFilter(std::shared_ptr<NodeState> node, std::shared_ptr<const Entities> entities)
        : node_(std::move(node)), entities_(std::move(entities)) {}

    HRESULT QueryKsControl(std::shared_ptr<KsControl>* out) override {
        if (out == nullptr) return E_POINTER;
        *out = std::make_shared<UvcKsControl>(node_, entities_);
        return S_OK;
    }
    HRESULT QueryKsTopologyInfo(std::shared_ptr<KsTopologyInfo>* out) override {
        if (out == nullptr) return E_POINTER;
        *out = std::make_shared<UvcTopology>(entities_);
        return S_OK;
    }
    HRESULT QueryCustomCameraProp(std::shared_ptr<CustomCameraProp>* out) override {
        if (out == nullptr) return E_POINTER;
        out->reset();
        return E_NOINTERFACE;  // uvcvideo has no such private interface
    }

private:
    std::shared_ptr<NodeState> node_;
    std::shared_ptr<const Entities> entities_;
};

class NodePropertyBag final : public PropertyBag {
public:
    NodePropertyBag(std::string devicePath, std::string friendlyName)
        : devicePath_(std::move(devicePath)), friendlyName_(std::move(friendlyName)) {}

    HRESULT Read(const std::string& name, std::string* value) override {
        if (value == nullptr) return E_POINTER;
        if (name == "DevicePath") {
            *value = devicePath_;
            return S_OK;
        }
        if (name == "FriendlyName") {
            *value = friendlyName_;
            return S_OK;
        }
        return E_NOT_FOUND;
    }

private:
    std::string devicePath_;
    std::string friendlyName_;
};

class NodeMoniker final : public Moniker {
public:
    NodeMoniker(std::shared_ptr<BackendShared> shared, VideoNode node)
        : shared_(std::move(shared)), node_(std::move(node)) {}

    HRESULT BindToFilter(std::shared_ptr<CaptureFilter>* out) override {
        if (out == nullptr) return E_POINTER;
        out->reset();
        // The camera may have been unplugged (or replaced) since enumeration.
        auto current = RereadVideoNode(shared_->sysfsRoot, shared_->devRoot, node_.name, node_.interfaceDir);
        if (!current || current->usb.vendor != node_.usb.vendor || current->usb.product != node_.usb.product)
            return E_DEVICE_NOT_FUNCTIONING;

        auto raw = ReadSysfsFile(current->usb.dir + "/descriptors", kDescriptorsLimit);
        if (!raw) return E_DEVICE_NOT_FUNCTIONING;
        std::vector<VideoControlInterface> interfaces;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(raw->data());
        HRESULT hr = ParseUsbDescriptors(std::span<const std::uint8_t>(bytes, raw->size()), &interfaces);
        if (Failed(hr)) return hr;
        int configuration = current->configuration >= 0 ? current->configuration : current->usb.configuration;
        const VideoControlInterface* vc = FindVideoControl(interfaces, configuration, current->interfaceNumber);
        auto entities = std::make_shared<const Entities>(vc != nullptr ? vc->entities : Entities{});

        // Another camera (a webcam, a capture card) carries none of the units
        // this program talks to. Opening its node read-write would wake it
        // from autosuspend and may be denied for no reason of ours, so it
        // gets a filter whose topology can be read and whose requests find
        // no unit, without an open.
        if (!CarriesKnownUnit(*entities, shared_->unitSets)) {
            *out = std::make_shared<UvcCaptureFilter>(nullptr, std::move(entities));
            return S_OK;
        }

        std::unique_ptr<UvcNode> opened;
        int error = shared_->opener->Open(current->devPath, current->devNumber, &opened);
        if (error != 0 || !opened) {
            if (error == 0) error = ENODEV;
            // Other cameras' denials are none of this program's business.
            if ((error == EACCES || error == EPERM) && shared_->OfTheModel(current->usb))
                shared_->RecordDenial(*current);
            // A node that vanished is a camera that went away, not a missing control.
            if (error == ENOENT) error = ENODEV;
            return HresultFromErrno(error);
        }
        // A denial of this node (udev not yet done with a re-enumerated
        // camera's node) is over.
        shared_->ClearDenial(current->devPath);
        *out = std::make_shared<UvcCaptureFilter>(std::make_shared<NodeState>(std::move(opened)), std::move(entities));
        return S_OK;
    }

    HRESULT BindToPropertyBag(std::shared_ptr<PropertyBag>* out) override {
        if (out == nullptr) return E_POINTER;
        *out = std::make_shared<NodePropertyBag>(DevicePath(node_.usb, node_.interfaceNumber), node_.friendlyName);
        return S_OK;
    }

private:
    std::shared_ptr<BackendShared> shared_;
    VideoNode node_;
};

class NodeMonikerEnum final : public MonikerEnum {
public:
    NodeMonikerEnum(std::shared_ptr<BackendShared> shared, std::vector<VideoNode> nodes)
        : shared_(std::move(shared)), nodes_(std::move(nodes)) {}

    HRESULT Next(std::shared_ptr<Moniker>* out) override {
        if (out == nullptr) return E_POINTER;
        if (next_ >= nodes_.size()) {
            out->reset();
            return S_FALSE;
        }
        *out = std::make_shared<NodeMoniker>(shared_, nodes_[next_++]);
        return S_OK;
    }
    void Reset() override { next_ = 0; }

private:
    std::shared_ptr<BackendShared> shared_;
    std::vector<VideoNode> nodes_;
    std::size_t next_ = 0;
};

}  // namespace

bool BackendShared::OfTheModel(const UsbDevice& usb) const {
    for (const auto& [vendor, product] : modelIdentities)
        if (usb.vendor == vendor && usb.product == product) return true;
    return false;
}

void BackendShared::ClearDenial(const std::string& devPath) {
    std::lock_guard lock(mutex);
    std::erase_if(denials, [&](const AccessDenial& d) { return d.devPath == devPath; });
}

void BackendShared::ClearDenials() {
    std::lock_guard lock(mutex);
    denials.clear();
}

void BackendShared::RecordDenial(const VideoNode& node) {
    std::lock_guard lock(mutex);
    for (const auto& d : denials)
        if (d.devPath == node.devPath) return;
    denials.push_back(AccessDenial{node.devPath, LocationText(node.usb.position), node.usb.vendor, node.usb.product});
}

HRESULT LinuxDeviceEnumerator::CreateClassEnumerator(const Guid& category, std::shared_ptr<MonikerEnum>* out) {
    if (out == nullptr) return E_POINTER;
    out->reset();
    if (!(category == CLSID_VideoInputDeviceCategory)) return S_FALSE;
    // A new look at the cameras: what was denied before is judged afresh.
    shared_->ClearDenials();
    auto nodes = ScanVideoNodes(shared_->sysfsRoot, shared_->devRoot);
    if (nodes.empty()) return S_FALSE;
    *out = std::make_shared<NodeMonikerEnum>(shared_, std::move(nodes));
    return S_OK;
}

}  // namespace platform::linux_uvc
