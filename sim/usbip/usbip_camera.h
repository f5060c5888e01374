// One simulated camera as a USB device on the USB/IP protocol, so that a
// kernel's own USB stack and uvcvideo can drive it (vhci-hcd attaches it
// from a socket). Test equipment: it lives beside the simulator and uses
// only the simulator's public interface.
//
// The device it presents is what the camera enumerates as now: the device
// descriptor carries its current identity (firmware or boot ROM), the
// VideoControl interface one entity per simulated node (camera terminal,
// processing unit, one extension unit per vendor property set, in the node
// order), then the output terminal; a VideoStreaming interface offers one
// uncompressed format and frame. Extension-unit requests go to
// sim::Camera::Property; a request the device refuses stalls and leaves its
// reason in the request-error-code control, which the driver reads next.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "sim/bus.h"

namespace sim::usbip {

// UVC request-error-code values the device reports after a stall.
inline constexpr std::uint8_t kErrNone = 0x00;
inline constexpr std::uint8_t kErrNotReady = 0x01;
inline constexpr std::uint8_t kErrOutOfRange = 0x04;
inline constexpr std::uint8_t kErrInvalidUnit = 0x05;
inline constexpr std::uint8_t kErrInvalidControl = 0x06;
inline constexpr std::uint8_t kErrInvalidRequest = 0x07;
inline constexpr std::uint8_t kErrUnknown = 0xFF;

// The error code a device reports for a refused request with this answer.
std::uint8_t ErrorCodeFor(Answer answer);

// Unit id of the entity made for simulated node `node` (the output terminal
// follows the last node).
constexpr std::uint8_t UnitIdOfNode(std::uint32_t node) { return static_cast<std::uint8_t>(node + 1); }

// Descriptors of the camera as it enumerates now.
std::vector<std::uint8_t> DeviceDescriptor(const Camera& camera);
std::vector<std::uint8_t> ConfigurationDescriptor(const Camera& camera);
// The serial number string of the device.
std::string SerialOf(const Camera& camera);

// What a control transfer came to.
struct ControlAnswer {
    enum class Kind : std::uint8_t {
        Data,   // success; `data` holds the answer of an IN transfer
        Stall,  // the device stalls the request
        Gone,   // the device left the bus without answering
    };
    Kind kind = Kind::Data;
    std::vector<std::uint8_t> data;
};

// The device side of one attachment: standard, class and extension-unit
// control requests of the camera's current enumeration.
class UsbDevice {
public:
    UsbDevice(Bus& bus, Camera& camera);

    // A control transfer: setup packet and, for OUT transfers, its data.
    ControlAnswer Control(std::span<const std::uint8_t, 8> setup, std::span<const std::uint8_t> out);

    // The camera restarted or left the bus since this enumeration began.
    bool Detached() const;

private:
    ControlAnswer Standard(std::uint8_t request, std::uint16_t value, std::uint16_t length);
    ControlAnswer VideoControl(std::uint8_t request, std::uint8_t unit, std::uint8_t selector,
                               std::span<const std::uint8_t> out, std::uint16_t length);
    ControlAnswer Stall(std::uint8_t code);

    Bus& bus_;
    Camera& camera_;
    std::uint64_t generation_;
    std::vector<std::uint8_t> config_;
    std::vector<std::uint8_t> probe_;
    std::uint8_t lastError_ = kErrNone;
};

// Serves USB/IP commands for `device` on the connected stream socket `fd`
// until the camera restarts or leaves the bus (the device detaches: the
// caller closes the socket), the peer closes it, or the peer breaks the
// protocol. Between commands it lets the bus run its timed events;
// `answered` (optional) runs after every answered control transfer.
enum class ServeEnd : std::uint8_t { Detached, PeerClosed, ProtocolError };
ServeEnd Serve(Bus& bus, UsbDevice& device, int fd, const std::function<void()>& answered = {});

}  // namespace sim::usbip
