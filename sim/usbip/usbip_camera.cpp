/*
 * Serves one simulated camera to a USB/IP host over a socket already attached to vhci-hcd. Serve
 * reads each 48-byte command header, answers control transfers on endpoint 0 through
 * UsbDevice::Control, and holds every other transfer until the host unlinks it. UsbDevice builds
 * the device, configuration and string descriptors from the camera's identity and nodes. It routes
 * class requests either to a local probe/commit buffer or to Camera::Property under the bus mutex.
 * A UsbDevice stays bound to the camera generation it saw when it was built, so a restart or
 * unplug ends Serve with Detached and the caller must build a new UsbDevice for the next
 * attachment.
 */
#include "sim/usbip/usbip_camera.h"

#include <algorithm>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

namespace sim::usbip {

namespace {

// USB/IP commands (every field big-endian, headers 48 bytes).
constexpr std::uint32_t kCmdSubmit = 1;
constexpr std::uint32_t kCmdUnlink = 2;
constexpr std::uint32_t kRetSubmit = 3;
constexpr std::uint32_t kRetUnlink = 4;
constexpr std::size_t kHeaderSize = 48;
// Serve compares the direction field with this value only; any other value is handled as OUT,
// whose data follows the header.
constexpr std::uint32_t kDirIn = 1;
// Status values of a completed URB (negative errno).
constexpr std::int32_t kStatusStall = -32;       // -EPIPE
// Sent as the RET_UNLINK status only when the unlinked transfer was still held in Serve's pending
// set.
constexpr std::int32_t kStatusUnlinked = -104;   // -ECONNRESET
// Largest transfer taken: the biggest control is 4096 bytes; a control
// transfer's length field is 16 bits.
constexpr std::uint32_t kTransferLimit = 0xFFFF;
// How often the bus runs its timed events while no command arrives.
constexpr int kIdlePollMs = 20;

// Standard requests.
constexpr std::uint8_t kGetStatus = 0x00;
constexpr std::uint8_t kClearFeature = 0x01;
constexpr std::uint8_t kSetFeature = 0x03;
constexpr std::uint8_t kGetDescriptor = 0x06;
constexpr std::uint8_t kGetConfiguration = 0x08;
constexpr std::uint8_t kSetConfiguration = 0x09;
constexpr std::uint8_t kGetInterface = 0x0A;
constexpr std::uint8_t kSetInterface = 0x0B;

// Video class requests.
constexpr std::uint8_t kSetCur = 0x01;
constexpr std::uint8_t kGetCur = 0x81;
constexpr std::uint8_t kGetMin = 0x82;
constexpr std::uint8_t kGetMax = 0x83;
constexpr std::uint8_t kGetLen = 0x85;
constexpr std::uint8_t kGetInfo = 0x86;
constexpr std::uint8_t kGetDef = 0x87;
// Selector on unit 0, the interface itself; GET_CUR on it returns lastError_, the code of the last
// stall.
constexpr std::uint8_t kRequestErrorCodeControl = 0x02;
constexpr std::uint8_t kProbeControl = 0x01;
constexpr std::uint8_t kCommitControl = 0x02;
// The GET_INFO answer for every control offered here: bits 0 and 1 set, so both get and set are
// supported.
constexpr std::uint8_t kInfoGetSet = 0x03;

// Control routes class requests by the low byte of wIndex to one of these two interface numbers,
// which also appear in ConfigurationDescriptor.
constexpr std::uint8_t kVideoControlInterface = 0;
constexpr std::uint8_t kVideoStreamingInterface = 1;
constexpr std::size_t kProbeSize = 26;  // UVC 1.0 probe and commit

// The stream's one frame: 160x120 YUY2 at 30 frames per second.
constexpr std::uint16_t kWidth = 160;
constexpr std::uint16_t kHeight = 120;
// 160 * 120 * 2 = 38400 bytes, since YUY2 stores two bytes per pixel.
constexpr std::uint32_t kFrameBytes = kWidth * kHeight * 2;
constexpr std::uint32_t kFrameInterval = 333333;  // 100 ns units

// Appends little-endian, the byte order of USB descriptors and UVC control data.
void Put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

void Put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Patches a little-endian 16-bit length in place once the bytes it covers are known; v is
// truncated to 16 bits.
void Set16(std::vector<std::uint8_t>& b, std::size_t at, std::size_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void Set32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// USB/IP header fields are big-endian, unlike the descriptors.
std::uint32_t Be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

void PutBe32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// The selectors a node's controls answer to. The main units take the chip's
// selector sizes (and any size a fault gives a selector); the other vendor
// units answer on selector 0 only, which a UVC control bitmap cannot name.
std::set<std::uint8_t> SelectorsOf(const Camera& camera, const std::optional<Guid>& set) {
    std::set<std::uint8_t> selectors;
    // A node with no set, or with a set other than the two main-unit sets, gets an empty set and
    // so advertises no controls.
    if (!set || !(*set == MainUnitSet() || *set == MainUnitSetSecond())) return selectors;
    const CameraConfig& config = camera.Config();
    // A non-empty selector map in the config replaces the chip letter's defaults entirely; the two
    // are not merged.
    const auto sizes =
        config.selectorSizes.empty() ? DefaultSelectorSizes(config.chip.letter) : config.selectorSizes;
    for (const auto& [selector, size] : sizes) selectors.insert(selector);
    // A ControlSize fault adds its selector even when the chip's size map lacks it, so the host
    // still finds the control.
    for (const Fault& f : config.faults)
        if (f.kind == Fault::Kind::ControlSize) selectors.insert(f.selector);
    return selectors;
}

// The per-node facts the configuration descriptor needs; a node with neither flag is written as an
// extension unit.
struct Node {
    bool cameraTerminal = false;
    bool processingUnit = false;
    std::optional<Guid> set;
};

std::vector<Node> NodesOf(const Camera& camera) {
    const auto types = camera.NodeTypes();
    const auto sets = camera.NodeSets();
    std::vector<Node> nodes(types.size());
    for (std::size_t i = 0; i < types.size(); ++i) {
        nodes[i].cameraTerminal = types[i] == CameraTerminalNodeType();
        nodes[i].processingUnit = types[i] == ProcessingUnitNodeType();
        // When NodeSets is shorter than NodeTypes, the trailing nodes keep an empty set.
        if (i < sets.size()) nodes[i].set = sets[i];
    }
    return nodes;
}

// Writes each byte of text as one 16-bit code unit with a zero high byte. Capping at 126
// characters keeps the length byte at most 2 + 252 = 254.
std::vector<std::uint8_t> StringDescriptor(const std::string& text) {
    std::vector<std::uint8_t> d = {0, 0x03};
    for (char c : text.substr(0, 126)) {
        d.push_back(static_cast<std::uint8_t>(c));
        d.push_back(0);
    }
    d[0] = static_cast<std::uint8_t>(d.size());
    return d;
}

// Only truncates to the host's wLength; shorter data is returned as it is, which ends the data
// stage early.
std::vector<std::uint8_t> Clip(std::vector<std::uint8_t> data, std::uint16_t length) {
    if (data.size() > length) data.resize(length);
    return data;
}

}  // namespace

// Turns a camera Answer into the UVC request error code kept in lastError_; StallOutOfRange and
// WrongLength share a code, as do StallInvalid and NotOffered, and any unlisted Answer gets
// kErrUnknown.
std::uint8_t ErrorCodeFor(Answer answer) {
    switch (answer) {
        case Answer::StallNotReady: return kErrNotReady;
        case Answer::StallWrongState: return 0x02;
        case Answer::StallOutOfRange:
        case Answer::WrongLength: return kErrOutOfRange;
        case Answer::NoControl: return kErrInvalidControl;
        case Answer::StallInvalid:
        case Answer::NotOffered: return kErrInvalidRequest;
        default: return kErrUnknown;
    }
}

// Without a configured serial, the low bytes of hub and port become four hex digits, e.g. hub 1
// port 3 gives "0103".
std::string SerialOf(const Camera& camera) {
    if (camera.Config().serial) return *camera.Config().serial;
    char text[32];
    std::snprintf(text, sizeof text, "%02X%02X", camera.Hub() & 0xFF, camera.Port() & 0xFF);
    return text;
}

// Built on every request from the current identity, unlike the configuration descriptor, which
// UsbDevice caches when it is constructed.
std::vector<std::uint8_t> DeviceDescriptor(const Camera& camera) {
    const UsbIdentity id = camera.Identity();
    // USB 2.0, miscellaneous class with interface association, 64-byte EP0.
    std::vector<std::uint8_t> d = {18, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 64};
    Put16(d, id.vid);
    Put16(d, id.pid);
    Put16(d, id.rev);
    // These string indexes match the string cases 1, 2 and 3 in Standard.
    d.insert(d.end(), {1, 2, 3, 1});  // manufacturer, product, serial strings; one configuration
    return d;
}

// The units form one chain: each node takes the previous node's unit id as its source, and the
// streaming output terminal takes the last one, with the id UnitIdOfNode gives for the index one
// past the last node.
std::vector<std::uint8_t> ConfigurationDescriptor(const Camera& camera) {
    const auto nodes = NodesOf(camera);
    const auto outputId = UnitIdOfNode(static_cast<std::uint32_t>(nodes.size()));
    // Bytes 2 and 3 (total length) are zero here and filled in at the end.
    std::vector<std::uint8_t> c = {9, 0x02, 0, 0, 2, 1, 0, 0x80, 250};
    c.insert(c.end(), {8, 0x0B, 0, 2, 0x0E, 0x03, 0x00, 0});           // interface association
    c.insert(c.end(), {9, 0x04, kVideoControlInterface, 0, 0, 0x0E, 0x01, 0x00, 0});

    // Offset of the class-specific header, whose total-length field at +5 must span every unit and
    // terminal written after it.
    const std::size_t header = c.size();
    c.insert(c.end(), {13, 0x24, 0x01, 0x00, 0x01, 0, 0});  // UVC 1.0 header; total length set below
    // Clock frequency field of the UVC header.
    Put32(c, 48'000'000);
    // One streaming interface in the collection: the interface number kVideoStreamingInterface.
    c.insert(c.end(), {1, kVideoStreamingInterface});
    std::uint8_t source = 0;
    for (std::uint32_t i = 0; i < nodes.size(); ++i) {
        const std::uint8_t id = UnitIdOfNode(i);
        const Node& n = nodes[i];
        if (n.cameraTerminal) {
            // No standard controls: the driver then asks the camera nothing about them.
            c.insert(c.end(), {18, 0x24, 0x02, id, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0});
        } else if (n.processingUnit) {
            // Processing unit with a control size of 2 and an all-zero control bitmap, so like the
            // camera terminal it offers no controls.
            c.insert(c.end(), {11, 0x24, 0x05, id, source, 0, 0, 2, 0, 0, 0});
        } else {
            // A node without a set is written with a default Guid; SelectorsOf gives it no
            // selectors, so its bitmap stays empty.
            const Guid g = n.set.value_or(Guid{});
            auto selectors = SelectorsOf(camera, n.set);
            // The controls are numbered without gaps, from selector 1 to the
            // highest the firmware serves, as on a camera that works with
            // Windows' class driver, which hides every control after a gap.
            // A request to a listed selector the firmware does not serve is
            // refused by the camera as always.
            if (!selectors.empty()) {
                // Worked example: selectors {2, 5, 40} give top 5 and become {1, 2, 3, 4, 5, 40}.
                // The control count below is then 6, but only bits 1..5 are set, as the bitmap
                // covers 1..32.
                std::uint8_t top = 0;
                for (std::uint8_t sel : selectors)
                    if (sel <= 32) top = std::max(top, sel);
                for (std::uint8_t sel = 1; sel <= top; ++sel) selectors.insert(sel);
            }
            std::uint8_t bitmap[4] = {};  // selectors 1..32
            for (std::uint8_t s : selectors)
                if (s >= 1 && s <= 32) bitmap[(s - 1) / 8] |= static_cast<std::uint8_t>(1u << ((s - 1) % 8));
            std::vector<std::uint8_t> x = {0, 0x24, 0x06, id};
            Put32(x, g.data1);
            Put16(x, g.data2);
            Put16(x, g.data3);
            x.insert(x.end(), g.data4.begin(), g.data4.end());
            x.push_back(static_cast<std::uint8_t>(selectors.size()));
            // The first node in the chain has source 0 and so no input pin.
            x.push_back(source != 0 ? 1 : 0);  // input pins
            if (source != 0) x.push_back(source);
            x.push_back(sizeof bitmap);
            x.insert(x.end(), std::begin(bitmap), std::end(bitmap));
            // No extension string.
            x.push_back(0);
            x[0] = static_cast<std::uint8_t>(x.size());
            c.insert(c.end(), x.begin(), x.end());
        }
        // Every node, extension or not, becomes the source of the next one.
        source = id;
    }
    // Its source is the last node's id, or 0 if the camera has no nodes.
    c.insert(c.end(), {9, 0x24, 0x03, outputId, 0x01, 0x01, 0, source, 0});  // streaming output terminal
    // The class-specific total runs from the header up to and including the output terminal.
    Set16(c, header + 5, c.size() - header);

    // Streaming interface with one endpoint, the bulk IN described last.
    c.insert(c.end(), {9, 0x04, kVideoStreamingInterface, 0, 1, 0x0E, 0x02, 0x00, 0});
    const std::size_t input = c.size();
    // Input header naming endpoint 0x81 and linked to the output terminal; its total length at
    // offset 4 is patched once the format and frame are appended.
    c.insert(c.end(), {14, 0x24, 0x01, 1, 0, 0, 0x81, 0, outputId, 0, 0, 0, 1, 0});
    // Uncompressed YUY2, one frame.
    c.insert(c.end(), {27, 0x24, 0x04, 1, 1, 0x59, 0x55, 0x59, 0x32, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA,
                       0x00, 0x38, 0x9B, 0x71, 16, 1, 0, 0, 0, 0});
    c.insert(c.end(), {30, 0x24, 0x05, 1, 0});
    Put16(c, kWidth);
    Put16(c, kHeight);
    // Minimum and maximum bit rate: 38400 bytes * 8 bits * 30 frames = 9,216,000 bits per second.
    Put32(c, kFrameBytes * 8 * 30);
    Put32(c, kFrameBytes * 8 * 30);
    // Largest frame buffer: one whole frame.
    Put32(c, kFrameBytes);
    Put32(c, kFrameInterval);
    // One discrete interval follows, the same 30-per-second interval as the default.
    c.push_back(1);
    Put32(c, kFrameInterval);
    // Covers the input header, format and frame descriptors.
    Set16(c, input + 4, c.size() - input);
    c.insert(c.end(), {7, 0x05, 0x81, 0x02, 0x00, 0x02, 0});  // bulk IN, 512 bytes
    // The whole configuration's total length, in bytes 2 and 3 of the configuration header.
    Set16(c, 2, c.size());
    return c;
}

// ---------------------------------------------------------------------------

UsbDevice::UsbDevice(Bus& bus, Camera& camera)
    : bus_(bus), camera_(camera), generation_(camera.Generation()), config_(ConfigurationDescriptor(camera)) {
    // Probe and commit start at the stream's one format and frame.
    probe_.assign(kProbeSize, 0);
    // Offsets follow the UVC 1.0 probe layout: format and frame index, interval at 4, largest
    // frame size at 18, largest payload at 22.
    probe_[2] = 1;  // format index
    probe_[3] = 1;  // frame index
    Set32(probe_, 4, kFrameInterval);
    Set32(probe_, 18, kFrameBytes);
    Set32(probe_, 22, 512);  // largest payload
}

// True once the camera has left the bus or restarted since this object was built, because a
// restart gives it a new generation.
bool UsbDevice::Detached() const {
    std::lock_guard lock(bus_.Mutex());
    return !camera_.Present() || camera_.Generation() != generation_;
}

// Records the code so a later GET_CUR of the request error code control reports why this request
// stalled.
ControlAnswer UsbDevice::Stall(std::uint8_t code) {
    lastError_ = code;
    return ControlAnswer{ControlAnswer::Kind::Stall, {}};
}

ControlAnswer UsbDevice::Control(std::span<const std::uint8_t, 8> setup, std::span<const std::uint8_t> out) {
    const std::uint8_t requestType = setup[0];
    const std::uint8_t request = setup[1];
    // wValue, wIndex and wLength are little-endian in the setup packet.
    const auto value = static_cast<std::uint16_t>(setup[2] | (setup[3] << 8));
    const auto index = static_cast<std::uint16_t>(setup[4] | (setup[5] << 8));
    const auto length = static_cast<std::uint16_t>(setup[6] | (setup[7] << 8));
    // Bits 5-6 give the request type (0 standard, 1 class) and bits 0-4 the recipient (1 is an
    // interface); Standard is chosen on type alone.
    const unsigned type = (requestType >> 5) & 3;
    const unsigned recipient = requestType & 0x1F;

    if (type == 0) return Standard(request, value, length);
    if (type != 1 || recipient != 1) return Stall(kErrInvalidRequest);  // class requests to an interface only
    // For class requests wIndex carries the interface in its low byte and the unit id in its high
    // byte; wValue's high byte is the control selector.
    const auto interface = static_cast<std::uint8_t>(index & 0xFF);
    const auto unit = static_cast<std::uint8_t>(index >> 8);
    const auto selector = static_cast<std::uint8_t>(value >> 8);

    if (interface == kVideoStreamingInterface) {
        // Probe and commit share the single probe_ buffer; a commit stores whatever the host
        // sends, and min, max, default and current all read it back.
        if (selector != kProbeControl && selector != kCommitControl) return Stall(kErrInvalidControl);
        switch (request) {
            case kSetCur:
                // A SET_CUR shorter than 26 bytes stalls; a longer one keeps only its first 26
                // bytes.
                if (out.size() < kProbeSize) return Stall(kErrOutOfRange);
                probe_.assign(out.begin(), out.begin() + kProbeSize);
                return {};
            case kGetInfo: return ControlAnswer{ControlAnswer::Kind::Data, Clip({kInfoGetSet}, length)};
            case kGetLen: return ControlAnswer{ControlAnswer::Kind::Data, Clip({kProbeSize, 0}, length)};
            case kGetCur:
            case kGetMin:
            case kGetMax:
            case kGetDef: return ControlAnswer{ControlAnswer::Kind::Data, Clip(probe_, length)};
            default: return Stall(kErrInvalidRequest);
        }
    }
    if (interface != kVideoControlInterface) return Stall(kErrInvalidRequest);
    return VideoControl(request, unit, selector, out, length);
}

ControlAnswer UsbDevice::Standard(std::uint8_t request, std::uint16_t value, std::uint16_t length) {
    switch (request) {
        case kGetDescriptor: {
            const std::uint8_t kind = static_cast<std::uint8_t>(value >> 8);
            const std::uint8_t index = static_cast<std::uint8_t>(value & 0xFF);
            // The camera's identity, config and position are read under the bus mutex so they are
            // not changed mid-read.
            std::lock_guard lock(bus_.Mutex());
            if (kind == 0x01) return ControlAnswer{ControlAnswer::Kind::Data, Clip(DeviceDescriptor(camera_), length)};
            if (kind == 0x02 && index == 0) return ControlAnswer{ControlAnswer::Kind::Data, Clip(config_, length)};
            if (kind == 0x03) {
                switch (index) {
                    // Language list holding US English (0x0409) only.
                    case 0: return ControlAnswer{ControlAnswer::Kind::Data, Clip({4, 0x03, 0x09, 0x04}, length)};
                    case 1: return ControlAnswer{ControlAnswer::Kind::Data, Clip(StringDescriptor("KLM"), length)};
                    case 2:
                        return ControlAnswer{ControlAnswer::Kind::Data,
                                             Clip(StringDescriptor(camera_.Config().friendlyName), length)};
                    case 3:
                        return ControlAnswer{ControlAnswer::Kind::Data,
                                             Clip(StringDescriptor(SerialOf(camera_)), length)};
                    default: break;
                }
            }
            return Stall(kErrInvalidRequest);  // device qualifier and others: a full-function high-speed-only device
        }
        // Status, configuration and interface are fixed answers; the set requests below are
        // accepted and change nothing.
        case kGetStatus: return ControlAnswer{ControlAnswer::Kind::Data, Clip({0, 0}, length)};
        case kGetConfiguration: return ControlAnswer{ControlAnswer::Kind::Data, Clip({1}, length)};
        case kGetInterface: return ControlAnswer{ControlAnswer::Kind::Data, Clip({0}, length)};
        case kClearFeature:
        case kSetFeature:
        case kSetConfiguration:
        case kSetInterface: return {};
        default: return Stall(kErrInvalidRequest);
    }
}

ControlAnswer UsbDevice::VideoControl(std::uint8_t request, std::uint8_t unit, std::uint8_t selector,
                                      std::span<const std::uint8_t> out, std::uint16_t length) {
    // Unit 0 is the interface itself, which answers only the request error code control.
    if (unit == 0) {
        if (selector == kRequestErrorCodeControl && request == kGetCur)
            return ControlAnswer{ControlAnswer::Kind::Data, Clip({lastError_}, length)};
        return Stall(kErrInvalidControl);
    }
    std::lock_guard lock(bus_.Mutex());
    const auto sets = camera_.NodeSets();
    // The unit id minus one is used as the node index; a node without a set (terminal or
    // processing unit) stalls as an invalid unit.
    const std::uint32_t node = unit - 1u;
    if (node >= sets.size() || !sets[node]) return Stall(kErrInvalidUnit);
    const Guid set = *sets[node];
    constexpr std::uint32_t kTopology = kFlagTopology;

    std::uint32_t returned = 0;
    Answer result = Answer::Ok;
    ControlAnswer answer;
    switch (request) {
        case kGetLen:
            // With no buffer and size 0, Property reports the control's size in returned, sent
            // back as a 16-bit little-endian length.
            result = camera_.Property(generation_, set, selector, kFlagGet | kTopology, node, nullptr, 0, &returned);
            if (result == Answer::Ok) {
                answer.data = Clip({static_cast<std::uint8_t>(returned), static_cast<std::uint8_t>(returned >> 8)},
                                   length);
            }
            break;
        case kGetInfo:
            // Every control of the unit takes gets and sets; a direction the
            // firmware does not serve stalls when it arrives.
            answer.data = Clip({kInfoGetSet}, length);
            break;
        case kGetCur:
            // Sized to wLength and zero-filled; Property writes into it and a Short result trims
            // it to the bytes actually returned.
            answer.data.assign(length, 0);
            result = camera_.Property(generation_, set, selector, kFlagGet | kTopology, node, answer.data.data(),
                                      length, &returned);
            break;
        case kSetCur: {
            // Copied because Property takes a writable pointer while out is read-only.
            std::vector<std::uint8_t> data(out.begin(), out.end());
            result = camera_.Property(generation_, set, selector, kFlagSet | kTopology, node, data.data(),
                                      static_cast<std::uint32_t>(data.size()), &returned);
            break;
        }
        default:
            return Stall(kErrInvalidRequest);  // minimum, maximum, resolution, default: not served
    }
    // A short answer counts as success only for GET_CUR; for any other request it takes the stall
    // path below.
    if (result == Answer::Short && request == kGetCur) {
        answer.data.resize(returned);  // the data stage ends early
        lastError_ = kErrNone;
        return answer;
    }
    if (result == Answer::Ok) {
        lastError_ = kErrNone;
        return answer;
    }
    // A camera that left the bus in the middle of the request never answers it.
    if (!camera_.Present() || camera_.Generation() != generation_) return ControlAnswer{ControlAnswer::Kind::Gone, {}};
    return Stall(ErrorCodeFor(result));
}

// ---------------------------------------------------------------------------

namespace {

// Retries on EINTR; end of file or any other error returns false, which Serve treats as the peer
// closing.
bool ReadAll(int fd, std::uint8_t* buffer, std::size_t n) {
    for (std::size_t done = 0; done < n;) {
        ssize_t r = ::read(fd, buffer + done, n - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

bool WriteAll(int fd, const std::uint8_t* buffer, std::size_t n) {
    for (std::size_t done = 0; done < n;) {
        ssize_t r = ::write(fd, buffer + done, n - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace

// The poll timeout doubles as the bus tick: with no command for 20 ms, timed events run and a
// camera that restarted on its own ends the session. The answered callback runs after each control
// reply only.
ServeEnd Serve(Bus& bus, UsbDevice& device, int fd, const std::function<void()>& answered) {
    std::set<std::uint32_t> pending;  // bulk transfers held, as a camera that is not streaming holds them
    std::vector<std::uint8_t> out;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, kIdlePollMs);
        // A poll error other than EINTR ends the session as if the peer had closed.
        if (ready < 0 && errno != EINTR) return ServeEnd::PeerClosed;
        if (ready <= 0) {
            bus.Poll();
            if (device.Detached()) return ServeEnd::Detached;
            continue;
        }
        std::uint8_t header[kHeaderSize];
        if (!ReadAll(fd, header, sizeof header)) return ServeEnd::PeerClosed;
        const std::uint32_t command = Be32(header);
        const std::uint32_t seqnum = Be32(header + 4);
        std::uint8_t reply[kHeaderSize] = {};
        // The reply reuses the command's seqnum; the other routing fields stay zero.
        PutBe32(reply + 4, seqnum);

        if (command == kCmdUnlink) {
            // The seqnum of the transfer to cancel sits at offset 20 of CMD_UNLINK.
            const std::uint32_t victim = Be32(header + 20);
            PutBe32(reply, kRetUnlink);
            // A transfer still held is unlinked; one already answered is not.
            PutBe32(reply + 20, pending.erase(victim) != 0 ? static_cast<std::uint32_t>(kStatusUnlinked) : 0);
            if (!WriteAll(fd, reply, sizeof reply)) return ServeEnd::PeerClosed;
            continue;
        }
        // Any command other than submit or unlink ends the session.
        if (command != kCmdSubmit) return ServeEnd::ProtocolError;

        const std::uint32_t direction = Be32(header + 12);
        const std::uint32_t endpoint = Be32(header + 16);
        const std::uint32_t length = Be32(header + 24);
        // Checked before allocating, so a malformed length cannot make out huge.
        if (length > kTransferLimit) return ServeEnd::ProtocolError;
        out.clear();
        // Only OUT transfers carry data after the header; IN transfers bring none.
        if (direction != kDirIn && length != 0) {
            out.resize(length);
            if (!ReadAll(fd, out.data(), length)) return ServeEnd::PeerClosed;
        }
        // Transfers to any other endpoint (the bulk stream) are never completed; they wait in
        // pending until unlinked, and a repeated seqnum is kept once.
        if (endpoint != 0) {
            pending.insert(seqnum);
            continue;
        }
        // The setup packet is the last 8 bytes of the submit header.
        std::span<const std::uint8_t, 8> setup(header + 40, 8);
        ControlAnswer answer = device.Control(setup, out);
        if (answer.kind == ControlAnswer::Kind::Gone) return ServeEnd::Detached;

        std::uint32_t actual = 0;
        if (answer.kind == ControlAnswer::Kind::Stall) {
            PutBe32(reply + 20, static_cast<std::uint32_t>(kStatusStall));
            answer.data.clear();
        } else if (direction == kDirIn) {
            if (answer.data.size() > length) answer.data.resize(length);
            actual = static_cast<std::uint32_t>(answer.data.size());
        } else {
            actual = length;
            answer.data.clear();
        }
        PutBe32(reply, kRetSubmit);
        PutBe32(reply + 24, actual);
        // The number-of-packets field set to all ones, for a transfer with no isochronous packets.
        PutBe32(reply + 32, 0xFFFFFFFF);  // no isochronous packets
        if (!WriteAll(fd, reply, sizeof reply)) return ServeEnd::PeerClosed;
        if (!answer.data.empty() && !WriteAll(fd, answer.data.data(), answer.data.size())) return ServeEnd::PeerClosed;
        if (answered) answered();
        // A request that restarted the camera is answered; then the device leaves.
        if (device.Detached()) return ServeEnd::Detached;
    }
}

}  // namespace sim::usbip
