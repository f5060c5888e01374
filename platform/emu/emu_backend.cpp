/*
 * Emulates the system's camera services over a simulated bus of cameras: device enumeration,
 * capture filters with kernel-streaming property access, property bags and the device-installation
 * tree. Each moniker, filter and control holds the shared bus, a raw camera pointer and the camera
 * generation seen at enumeration, so binding through a moniker fails once its camera is gone or
 * has a newer generation. Device nodes pack a kind in the top byte and a camera or hub number
 * below it. Identifiers and paths are built from each camera's identity, hub and port. EmuBackend
 * ties these together with a clock that also drives the bus's timing.
 */
#include "platform/emu/emu_backend.h"

#include <cerrno>
#include <cstdlib>

#include <cstdio>
#include <cstring>

#include "platform/driver_answer.h"

namespace emu {
namespace {

// GetParent returns this for every kind it has no rule for, including controller and software
// nodes.
constexpr std::uint32_t kErrorNotFound = 1168;  // ERROR_NOT_FOUND: no parent above the root

// The device-interface class of capture devices, as it appears in paths.
constexpr const char* kCaptureInterfaceClass = "{e5323777-f976-4f5b-9b55-b94699c46e44}";

// The two GUID types have the same four fields, copied one to one.
sim::Guid ToSim(const platform::Guid& g) { return sim::Guid{g.data1, g.data2, g.data3, g.data4}; }
platform::Guid ToPlatform(const sim::Guid& g) { return platform::Guid{g.data1, g.data2, g.data3, g.data4}; }

// The bus clock is the platform clock: a device that takes time to answer
// makes the clock advance (instant clock) or really waits (real clock).
class ClockTime final : public sim::TimeSource {
public:
    explicit ClockTime(std::shared_ptr<platform::Clock> clock) : clock_(std::move(clock)) {}
    // The clock is shared with the host backend, so bus delays and protocol timestamps run on one
    // time line.
    std::uint64_t NowMicros() override { return clock_->NowMicros(); }
    // How long the thread really waits depends on the clock; for example, a RealClock with factor
    // 0.5 halves each sleep.
    void Spend(std::uint64_t micros) override { clock_->SleepMicros(micros); }

private:
    std::shared_ptr<platform::Clock> clock_;
};

// What the camera driver makes of the device's answer: the events uvcvideo
// reports (measured against the real kernel), then the shared table.
HRESULT ResultOf(sim::Answer answer) {
    using A = sim::Answer;
    using D = platform::DriverAnswer;
    // Each simulator answer is mapped to a DriverAnswer and then through the shared table. For
    // example, Stall becomes Stalled and so E_IO_DEVICE, while StallOutOfRange becomes
    // E_INVALIDARG.
    switch (answer) {
        case A::Ok: return S_OK;
        case A::NoControl: return platform::HresultFromDriverAnswer(D::NoSuchControl);
        case A::WrongLength: return platform::HresultFromDriverAnswer(D::WrongLength);
        case A::NotOffered: return platform::HresultFromDriverAnswer(D::RequestNotOffered);
        case A::Stall: return platform::HresultFromDriverAnswer(D::Stalled);
        case A::StallNotReady: return platform::HresultFromDriverAnswer(D::NotReady);
        case A::StallWrongState: return platform::HresultFromDriverAnswer(D::WrongState);
        case A::StallOutOfRange: return platform::HresultFromDriverAnswer(D::OutOfRange);
        case A::StallInvalid: return platform::HresultFromDriverAnswer(D::InvalidRequest);
        case A::Timeout: return platform::HresultFromDriverAnswer(D::TimedOut);
        case A::Short: return platform::HresultFromDriverAnswer(D::ShortAnswer);
        case A::Gone: return platform::HresultFromDriverAnswer(D::Gone);
    }
    // Reached only for a value outside the answers listed above.
    return E_FAIL;
}

std::string Format(const char* fmt, auto... args) {
    // Output goes into a fixed 512-byte buffer, so longer text is cut at 511 characters.
    char buf[512];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

std::string Lower(std::string s) {
    // The case change covers ASCII letters only; every other byte passes through unchanged.
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::uint32_t Fnv(std::initializer_list<std::uint32_t> values) {
    std::uint32_t h = 2166136261u;
    // This is FNV-1a over each value's four bytes, lowest byte first, with all values in one
    // running hash, so their order matters.
    for (std::uint32_t v : values)
        for (int i = 0; i < 4; ++i) h = (h ^ ((v >> (8 * i)) & 0xFF)) * 16777619u;
    return h;
}

// Appends `value` in lower-case hexadecimal with at least `width` digits, as
// "%0*x" would: the device path is made at every bind of every capture
// device, and a search binds each one once per camera.
void AppendHex(std::string& out, std::uint32_t value, int width) {
    char digits[8];
    int n = 0;
    // The do/while makes zero still yield one digit. The width only pads on the left, so
    // AppendHex(out, 0x1a, 4) appends "001a" and a wider value is never cut.
    do {
        digits[n++] = "0123456789abcdef"[value & 0xF];
        value >>= 4;
    } while (value != 0);
    for (int i = n; i < width; ++i) out.push_back('0');
    while (n > 0) out.push_back(digits[--n]);
}

// Unique part of a camera's instance identifier: the configured serial, or a
// value stable for one identity at one hub and port.
std::string Unique(sim::Camera& cam) {
    // A configured serial is lowered here, and InstanceId and composite ids upper-case it again.
    if (cam.Config().serial) return Lower(*cam.Config().serial);
    const sim::UsbIdentity id = cam.Identity();
    std::string out;
    // Without a serial, the id is the hash of hub, port, vendor and product as eight hex digits,
    // so the same model at another port gets a different identifier.
    AppendHex(out, Fnv({static_cast<std::uint32_t>(cam.Hub()), static_cast<std::uint32_t>(cam.Port()), id.vid, id.pid}),
              8);
    return out;
}

// ---------------------------------------------------------------------------
// Kernel streaming.

class EmuKsControl final : public platform::KsControl {
public:
    EmuKsControl(std::shared_ptr<sim::Bus> bus, sim::Camera* cam, std::uint64_t generation)
        : bus_(std::move(bus)), cam_(cam), generation_(generation) {}
    HRESULT KsProperty(const platform::KsNodeRequest& r, void* data, std::uint32_t length,
                       std::uint32_t* returned) override {
        // The count is cleared first, so a caller sees 0 after every early error.
        if (returned) *returned = 0;
        // The checks the driver makes before any traffic, as on Linux.
        const bool get = (r.flags & sim::kFlagGet) != 0;
        const bool set = (r.flags & sim::kFlagSet) != 0;
        // Exactly one of get and set must be requested; both or neither is an invalid argument.
        if (get == set) return E_INVALIDARG;
        // Only topology-node requests are served, and any other request is reported as not found.
        if ((r.flags & sim::kFlagTopology) == 0) return E_NOT_FOUND;
        std::uint32_t count = 0;
        const sim::Answer answer = cam_->Property(generation_, ToSim(r.set), r.id, r.flags, r.nodeId,
                                                  static_cast<std::uint8_t*>(data), length, &count);
        if (returned) *returned = count;
        // A get with no buffer and zero length is a size query: success then means the needed size
        // is in returned, reported as E_MORE_DATA.
        if (answer == sim::Answer::Ok && get && data == nullptr && length == 0) return E_MORE_DATA;
        return ResultOf(answer);
    }

private:
    std::shared_ptr<sim::Bus> bus_;
    sim::Camera* cam_;
    std::uint64_t generation_;
};

class EmuTopology final : public platform::KsTopologyInfo {
public:
    // The topology holds its own copies of the node types and names, taken when it was queried.
    EmuTopology(std::vector<sim::Guid> types, std::vector<std::string> names) : types_(std::move(types)), names_(std::move(names)) {}
    HRESULT get_NumNodes(std::uint32_t* count) override {
        if (!count) return E_POINTER;
        *count = static_cast<std::uint32_t>(types_.size());
        return S_OK;
    }
    HRESULT get_NodeType(std::uint32_t index, platform::Guid* type) override {
        if (!type) return E_POINTER;
        // Types and names are bounded separately, so if the two lists differ in length, one index
        // can succeed for a type and fail for a name.
        if (index >= types_.size()) return E_INVALIDARG;
        *type = ToPlatform(types_[index]);
        return S_OK;
    }
    HRESULT get_NodeName(std::uint32_t index, std::string* name) override {
        if (!name) return E_POINTER;
        if (index >= names_.size()) return E_INVALIDARG;
        *name = names_[index];
        return S_OK;
    }

private:
    std::vector<sim::Guid> types_;
    std::vector<std::string> names_;
};

class EmuFilter final : public platform::CaptureFilter {
public:
    EmuFilter(std::shared_ptr<sim::Bus> bus, sim::Camera* cam, std::uint64_t generation)
        : bus_(std::move(bus)), cam_(cam), generation_(generation) {}
    HRESULT QueryKsControl(std::shared_ptr<platform::KsControl>* out) override {
        if (!out) return E_POINTER;
        // Virtual cameras offer neither the control nor the topology interface, and answer
        // E_NOINTERFACE.
        if (cam_->Kind() == sim::CameraKind::Virtual) return E_NOINTERFACE;
        *out = std::make_shared<EmuKsControl>(bus_, cam_, generation_);
        return S_OK;
    }
    HRESULT QueryKsTopologyInfo(std::shared_ptr<platform::KsTopologyInfo>* out) override {
        if (!out) return E_POINTER;
        if (cam_->Kind() == sim::CameraKind::Virtual) return E_NOINTERFACE;
        *out = std::make_shared<EmuTopology>(cam_->NodeTypes(), cam_->NodeNames());
        return S_OK;
    }
    HRESULT QueryCustomCameraProp() override {
        // Only the camera's configuration decides the answer, and no object is handed out.
        return cam_->Config().customCameraProp ? S_OK : E_NOINTERFACE;
    }

private:
    std::shared_ptr<sim::Bus> bus_;
    sim::Camera* cam_;
    std::uint64_t generation_;
};

class EmuPropertyBag final : public platform::PropertyBag {
public:
    EmuPropertyBag(std::string path, std::string friendly) : path_(std::move(path)), friendly_(std::move(friendly)) {}
    HRESULT Read(const std::string& name, std::string* value) override {
        if (!value) return E_POINTER;
        // Only these two names are known; any other property gives E_INVALIDARG.
        if (name == "DevicePath") {
            *value = path_;
            return S_OK;
        }
        if (name == "FriendlyName") {
            *value = friendly_;
            return S_OK;
        }
        return E_INVALIDARG;
    }

private:
    std::string path_, friendly_;
};

class EmuMoniker final : public platform::Moniker {
public:
    EmuMoniker(std::shared_ptr<sim::Bus> bus, sim::Camera* cam, std::uint64_t generation)
        : bus_(std::move(bus)), cam_(cam), generation_(generation) {}
    HRESULT BindToFilter(std::shared_ptr<platform::CaptureFilter>* out) override {
        if (!out) return E_POINTER;
        // If the camera was removed, or removed and reattached under a new generation, the bind
        // fails.
        if (!Alive()) return E_DEVICE_NOT_FUNCTIONING;
        *out = std::make_shared<EmuFilter>(bus_, cam_, generation_);
        return S_OK;
    }
    HRESULT BindToPropertyBag(std::shared_ptr<platform::PropertyBag>* out) override {
        if (!out) return E_POINTER;
        if (!Alive()) return E_DEVICE_NOT_FUNCTIONING;
        *out = std::make_shared<EmuPropertyBag>(EmuBackend::DevicePath(*cam_), cam_->Config().friendlyName);
        return S_OK;
    }

private:
    bool Alive() { return cam_->Present() && cam_->Generation() == generation_; }
    std::shared_ptr<sim::Bus> bus_;
    sim::Camera* cam_;
    std::uint64_t generation_;
};

class EmuMonikerEnum final : public platform::MonikerEnum {
public:
    explicit EmuMonikerEnum(std::vector<std::shared_ptr<platform::Moniker>> items) : items_(std::move(items)) {}
    HRESULT Next(std::shared_ptr<platform::Moniker>* out) override {
        if (!out) return E_POINTER;
        // Once the list is exhausted this returns S_FALSE and leaves out untouched; Reset starts
        // again from the first moniker.
        if (next_ >= items_.size()) return S_FALSE;
        *out = items_[next_++];
        return S_OK;
    }
    void Reset() override { next_ = 0; }

private:
    std::vector<std::shared_ptr<platform::Moniker>> items_;
    std::size_t next_ = 0;
};

class EmuDeviceEnumerator final : public platform::DeviceEnumerator {
public:
    explicit EmuDeviceEnumerator(std::shared_ptr<sim::Bus> bus) : bus_(std::move(bus)) {}
    HRESULT CreateClassEnumerator(const platform::Guid& category, std::shared_ptr<platform::MonikerEnum>* out) override {
        if (!out) return E_POINTER;
        // out is cleared first, so every non-S_OK return leaves it empty.
        out->reset();
        // Any other category is answered like a category with no devices: S_FALSE and no
        // enumerator.
        if (!(category == platform::CLSID_VideoInputDeviceCategory)) return S_FALSE;
        std::vector<std::shared_ptr<platform::Moniker>> items;
        // The bus lock covers the snapshot of present cameras and their generations together.
        std::lock_guard lock(bus_->Mutex());
        for (sim::Camera* cam : bus_->Present()) items.push_back(std::make_shared<EmuMoniker>(bus_, cam, cam->Generation()));
        // No present camera means S_FALSE with out still empty, not an empty enumerator.
        if (items.empty()) return S_FALSE;
        *out = std::make_shared<EmuMonikerEnum>(std::move(items));
        return S_OK;
    }

private:
    std::shared_ptr<sim::Bus> bus_;
};

// ---------------------------------------------------------------------------
// Device installation. A node is (kind << 56) | value.

enum NodeKind : std::uint64_t { kInterface = 1, kComposite = 2, kHub = 3, kController = 4, kSoftware = 5 };

// The kind sits in the top 8 bits and the value in the low 56; for example, Node(kHub, 2) is
// 0x0300000000000002.
platform::DevNode Node(std::uint64_t kind, std::uint64_t value) { return (kind << 56) | value; }
std::uint64_t KindOf(platform::DevNode n) { return n >> 56; }
std::uint64_t ValueOf(platform::DevNode n) { return n & ((1ull << 56) - 1); }

class EmuDeviceList final : public platform::DeviceInfoList {
public:
    explicit EmuDeviceList(std::vector<platform::DevNode> nodes) : nodes_(std::move(nodes)) {}
    std::uint32_t EnumDevice(std::uint32_t index, platform::DevNode* node) override {
        // Indices run from 0. Past the end, the list reports no more items and leaves node
        // unchanged.
        if (index >= nodes_.size()) return ERROR_NO_MORE_ITEMS_CODE;
        if (node) *node = nodes_[index];
        return ERROR_SUCCESS_CODE;
    }

private:
    std::vector<platform::DevNode> nodes_;
};

class EmuDevices final : public platform::DeviceInstallation {
public:
    explicit EmuDevices(std::shared_ptr<sim::Bus> bus) : bus_(std::move(bus)) {}

    std::uint32_t GetPresentDevices(const platform::Guid& cls, std::unique_ptr<platform::DeviceInfoList>* out) override {
        if (!out) return 87;  // ERROR_INVALID_PARAMETER
        std::vector<platform::DevNode> nodes;
        // Only the image and camera classes match, each against the camera's configured class
        // text. Any other class gives an empty list with success.
        const bool image = cls == platform::GUID_DEVCLASS_IMAGE;
        const bool camera = cls == platform::GUID_DEVCLASS_CAMERA;
        std::lock_guard lock(bus_->Mutex());
        for (sim::Camera* cam : bus_->Present()) {
            const std::string& c = cam->Config().deviceClass;
            // A virtual camera becomes a software node and any other camera an interface node,
            // both keyed by camera id.
            if ((image && c == "image") || (camera && c == "camera"))
                nodes.push_back(Node(cam->Kind() == sim::CameraKind::Virtual ? kSoftware : kInterface,
                                     static_cast<std::uint64_t>(cam->Id())));
        }
        *out = std::make_unique<EmuDeviceList>(std::move(nodes));
        return ERROR_SUCCESS_CODE;
    }

    std::uint32_t GetInstanceId(platform::DevNode node, std::string* id) override {
        if (!id) return 87;
        std::lock_guard lock(bus_->Mutex());
        switch (KindOf(node)) {
            case kInterface:
            case kSoftware:
            case kComposite: {
                sim::Camera* cam = bus_->ById(static_cast<int>(ValueOf(node)));
                if (!cam) return ERROR_INVALID_DATA_CODE;
                // The composite parent's id uses the 6& form and ends in the port number, unlike
                // the interface id that InstanceId builds.
                if (KindOf(node) == kComposite) {
                    const sim::UsbIdentity i = cam->Identity();
                    *id = Format("USB\\VID_%04X&PID_%04X\\6&%s&0&%d", i.vid, i.pid, Upper(Unique(*cam)).c_str(), cam->Port());
                } else {
                    *id = EmuBackend::InstanceId(*cam);
                }
                return ERROR_SUCCESS_CODE;
            }
            // Hub and controller ids need no bus lookup, so any hub number is accepted.
            case kHub:
                *id = EmuBackend::HubInstanceId(static_cast<int>(ValueOf(node)));
                return ERROR_SUCCESS_CODE;
            case kController:
                *id = "PCI\\CC_0C0330\\3&11583659&0&A0";
                return ERROR_SUCCESS_CODE;
            default:
                return ERROR_INVALID_DATA_CODE;
        }
    }

    std::uint32_t GetProperty(platform::DevNode node, platform::DeviceProperty property, void* buffer,
                              std::uint32_t size, std::uint32_t* required) override {
        std::vector<std::uint8_t> value;
        {
            std::lock_guard lock(bus_->Mutex());
            // Only the value lookup holds the lock; copying into the caller's buffer happens
            // afterwards.
            if (!Value(node, property, &value)) return ERROR_INVALID_DATA_CODE;
        }
        // Once the value is found, its size is reported before the buffer is checked, so a call
        // with no buffer learns the size to retry with.
        if (required) *required = static_cast<std::uint32_t>(value.size());
        // Nothing is written when the buffer is short; there is no partial copy.
        if (!buffer || size < value.size()) return ERROR_INSUFFICIENT_BUFFER_CODE;
        std::memcpy(buffer, value.data(), value.size());
        return ERROR_SUCCESS_CODE;
    }

    std::uint32_t GetParent(platform::DevNode node, platform::DevNode* parent) override {
        if (!parent) return 87;
        std::lock_guard lock(bus_->Mutex());
        switch (KindOf(node)) {
            case kInterface:
                *parent = Node(kComposite, ValueOf(node));
                return ERROR_SUCCESS_CODE;
            case kComposite: {
                sim::Camera* cam = bus_->ById(static_cast<int>(ValueOf(node)));
                if (!cam) return ERROR_INVALID_DATA_CODE;
                *parent = Node(kHub, static_cast<std::uint64_t>(cam->Hub()));
                return ERROR_SUCCESS_CODE;
            }
            case kHub:
                *parent = Node(kController, 0);
                return ERROR_SUCCESS_CODE;
            default:
                return kErrorNotFound;
        }
    }

private:
    // A text value ends in one NUL.
    static std::vector<std::uint8_t> TextValue(const std::string& s) {
        std::vector<std::uint8_t> v(s.begin(), s.end());
        v.push_back(0);
        return v;
    }
    // Each string ends in a NUL and the list ends in one more, so {"A"} gives the bytes 'A', 0, 0.
    static std::vector<std::uint8_t> MultiText(std::initializer_list<std::string> texts) {
        std::vector<std::uint8_t> v;
        for (const std::string& s : texts) {
            v.insert(v.end(), s.begin(), s.end());
            v.push_back(0);
        }
        v.push_back(0);
        return v;
    }
    // Four bytes, least significant first.
    static std::vector<std::uint8_t> Word(std::uint32_t x) {
        return {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(x >> 8), static_cast<std::uint8_t>(x >> 16),
                static_cast<std::uint8_t>(x >> 24)};
    }

    bool Value(platform::DevNode node, platform::DeviceProperty p, std::vector<std::uint8_t>* out) {
        using P = platform::DeviceProperty;
        const std::uint64_t kind = KindOf(node);
        // Each property test stands alone; a property with no test leaves out empty, and the
        // lookup fails.
        if (kind == kHub) {
            const int hub = static_cast<int>(ValueOf(node));
            if (p == P::Address) *out = Word(static_cast<std::uint32_t>(hub));
            if (p == P::LocationInformation) *out = TextValue(Format("Port_#%04d.Hub_#0000", hub));
            if (p == P::HardwareId) *out = MultiText({"USB\\ROOT_HUB30"});
            if (p == P::FriendlyName) *out = TextValue("USB Root Hub (USB 3.0)");
            return !out->empty();
        }
        if (kind == kController) {
            if (p == P::HardwareId) *out = MultiText({"PCI\\CC_0C0330"});
            if (p == P::FriendlyName) *out = TextValue("USB xHCI Compliant Host Controller");
            return !out->empty();
        }
        // The remaining kinds name a camera, and an id with no camera on the bus fails the lookup.
        sim::Camera* cam = bus_->ById(static_cast<int>(ValueOf(node)));
        if (!cam) return false;
        const sim::UsbIdentity i = cam->Identity();
        if (kind == kSoftware) {
            if (p == P::HardwareId) *out = MultiText({"ROOT\\IMAGE"});
            if (p == P::FriendlyName) *out = TextValue(cam->Config().friendlyName);
            return !out->empty();
        }
        const std::string location = Format("Port_#%04d.Hub_#%04d", cam->Port(), cam->Hub());
        // Interface and composite nodes share the address and location, both taken from the
        // camera's port and hub.
        switch (p) {
            case P::Address:
                *out = Word(static_cast<std::uint32_t>(cam->Port()));
                break;
            case P::LocationInformation:
                *out = TextValue(location);
                break;
            case P::HardwareId:
                // Hardware ids run from most to least specific: first with the revision, then
                // without it.
                if (kind == kInterface)
                    *out = MultiText({Format("USB\\VID_%04X&PID_%04X&REV_%04X&MI_%02X", i.vid, i.pid, i.rev,
                                             cam->Config().interfaceNumber),
                                      Format("USB\\VID_%04X&PID_%04X&MI_%02X", i.vid, i.pid, cam->Config().interfaceNumber)});
                else
                    *out = MultiText({Format("USB\\VID_%04X&PID_%04X&REV_%04X", i.vid, i.pid, i.rev),
                                      Format("USB\\VID_%04X&PID_%04X", i.vid, i.pid)});
                break;
            case P::FriendlyName:
                *out = TextValue(kind == kInterface ? cam->Config().friendlyName : std::string("USB Composite Device"));
                break;
        }
        // A property not handled in the switch leaves out empty and fails.
        return !out->empty();
    }

    std::shared_ptr<sim::Bus> bus_;
};

}  // namespace

// Real is a RealClock at factor 1, while Scaled passes factor on; RealClock itself replaces a
// non-positive factor with 1.
std::shared_ptr<platform::Clock> MakeClock(ClockMode mode, double factor) {
    switch (mode) {
        case ClockMode::Instant: return std::make_shared<platform::InstantClock>();
        case ClockMode::Real: return std::make_shared<platform::RealClock>(1.0);
        case ClockMode::Scaled: return std::make_shared<platform::RealClock>(factor);
    }
    return std::make_shared<platform::InstantClock>();
}

std::shared_ptr<platform::Clock> ParseClock(const std::string& text) {
    if (text == "instant") return MakeClock(ClockMode::Instant);
    if (text == "real") return MakeClock(ClockMode::Real);
    char* end = nullptr;
    errno = 0;
    const double factor = std::strtod(text.c_str(), &end);
    // Only a whole-string number in (0, 100] is accepted: "2.5" gives a clock with factor 2.5,
    // while "0", "abc", "3x" and "150" all give null.
    if (errno != 0 || end == text.c_str() || *end != '\0' || !(factor > 0.0) || factor > 100.0) return nullptr;
    return MakeClock(ClockMode::Scaled, factor);
}

namespace {
// A missing clock becomes an instant clock before the backend and the bus share it.
std::shared_ptr<platform::Clock> OrInstant(std::shared_ptr<platform::Clock> clock) {
    return clock ? std::move(clock) : std::make_shared<platform::InstantClock>();
}
}  // namespace

EmuBackend::EmuBackend(std::shared_ptr<sim::Bus> bus, std::shared_ptr<platform::Clock> clock)
    : EmuBackend(std::move(bus), OrInstant(std::move(clock)), 0) {}

EmuBackend::EmuBackend(std::shared_ptr<sim::Bus> bus, std::shared_ptr<platform::Clock> clock, int)
    : platform::HostBackend(clock), bus_(bus ? std::move(bus) : std::shared_ptr<sim::Bus>(sim::MakeBus(sim::DefaultScenario()))) {
    // The time source is set here, so the bus's time follows this backend's clock from
    // construction on.
    bus_->SetTimeSource(std::make_shared<ClockTime>(std::move(clock)));
    devices_ = std::make_unique<EmuDevices>(bus_);
}

EmuBackend::~EmuBackend() = default;

std::shared_ptr<EmuBackend> EmuBackend::Make(std::shared_ptr<sim::Bus> bus, std::shared_ptr<platform::Clock> clock) {
    return std::make_shared<EmuBackend>(std::move(bus), std::move(clock));
}

std::shared_ptr<EmuBackend> EmuBackend::Make(std::unique_ptr<sim::Bus> bus, std::shared_ptr<platform::Clock> clock) {
    // The unique bus becomes shared, so the backend, its enumerators and its device objects can
    // all hold it.
    return std::make_shared<EmuBackend>(std::shared_ptr<sim::Bus>(std::move(bus)), std::move(clock));
}

std::shared_ptr<EmuBackend> EmuBackend::FromScenarioFile(const std::string& path, std::string* error,
                                                         std::shared_ptr<platform::Clock> clock) {
    sim::Scenario scenario;
    // A load error is reported through error and gives null; no default bus is built in its place.
    if (!sim::LoadScenarioFile(path, &scenario, error)) return nullptr;
    return Make(sim::MakeBus(scenario), std::move(clock));
}

HRESULT EmuBackend::CreateSystemDeviceEnumerator(std::shared_ptr<platform::DeviceEnumerator>* out) {
    if (!out) return E_POINTER;
    *out = std::make_shared<EmuDeviceEnumerator>(bus_);
    return S_OK;
}

platform::DeviceInstallation& EmuBackend::Devices() { return *devices_; }

// Every camera on the bus is searched, not just present ones, and a match gives the location
// "hub-port", for example "1-3".
platform::DeviceLocation EmuBackend::Locate(const std::string& devicePath) {
    for (sim::Camera* cam : bus_->All())
        if (cam->Kind() != sim::CameraKind::Virtual && DevicePath(*cam) == devicePath)
            return {Format("%d-%d", cam->Hub(), cam->Port()), {}};
    // Virtual cameras and unknown paths give an empty location.
    return {};
}

std::string EmuBackend::DevicePath(sim::Camera& cam) {
    // A virtual camera gets a root path numbered by its id in four digits.
    if (cam.Kind() == sim::CameraKind::Virtual)
        return Format("\\\\?\\root#image#%04d#%s\\global", cam.Id(), kCaptureInterfaceClass);
    // "\\?\usb#vid_%04x&pid_%04x&mi_%02x#7&%s&0&%04x#%s\global"
    const sim::UsbIdentity i = cam.Identity();
    const auto iface = static_cast<std::uint32_t>(cam.Config().interfaceNumber);
    std::string path = "\\\\?\\usb#vid_";
    // The path is built by hand with one reserved buffer, avoiding a formatted string per part.
    path.reserve(128);
    AppendHex(path, i.vid, 4);
    path += "&pid_";
    AppendHex(path, i.pid, 4);
    path += "&mi_";
    AppendHex(path, iface, 2);
    path += "#7&";
    path += Unique(cam);
    path += "&0&";
    // The interface number appears twice: as two hex digits after mi_ and as four after 0&.
    AppendHex(path, iface, 4);
    path += '#';
    path += kCaptureInterfaceClass;
    path += "\\global";
    return path;
}

std::string EmuBackend::InstanceId(sim::Camera& cam) {
    if (cam.Kind() == sim::CameraKind::Virtual) return Format("ROOT\\IMAGE\\%04d", cam.Id());
    const sim::UsbIdentity i = cam.Identity();
    // Uses the same parts as DevicePath but with upper-case hex and backslashes; interface 0 gives
    // MI_00 and a final 0000.
    return Format("USB\\VID_%04X&PID_%04X&MI_%02X\\7&%s&0&%04X", i.vid, i.pid, cam.Config().interfaceNumber,
                  Upper(Unique(cam)).c_str(), cam.Config().interfaceNumber);
}

std::string EmuBackend::HubInstanceId(int hub) {
    // Hub ids hash the hub number together with a fixed constant, so each hub gets a stable
    // eight-digit id.
    return Format("USB\\ROOT_HUB30\\4&%08X&0&0", Fnv({0x48554200u, static_cast<std::uint32_t>(hub)}));
}

}  // namespace emu
