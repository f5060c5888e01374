// Cameras as sysfs shows them, and the identifiers the camera library expects
// of them.
//
// A UVC camera in sysfs (names from a camera on port 3 of a hub on port 1 of bus 1):
//   class/video4linux/video0 -> devices/.../usb1/1-1/1-1.3/1-1.3:1.0/video4linux/video0
//       index ("0" for the capture node of a function), dev ("81:0"), name, uevent
//   .../1-1.3:1.0   the VideoControl interface uvcvideo binds to
//       bInterfaceNumber, bInterfaceClass, bInterfaceSubClass
//   .../1-1.3       the USB device: idVendor, idProduct, bcdDevice, busnum, devpath ("1.3"),
//       product, bConfigurationValue, descriptors
//   .../1-1         its hub; .../usb1 the root hub (devpath "0")
//
// Identifiers use the Windows forms so that the library's parsing and matching
// run unchanged; their unique part encodes the bus position (bus, then each
// port, two hex digits each: bus 1, ports 1.3 -> "010103"), so it is stable
// while the camera stays at its port and re-enumerates there:
//   device path   \\?\usb#vid_2588&pid_f401&mi_00#4&010103&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\global
//   interface     USB\VID_2588&PID_F401&MI_00\4&010103&0&0000
//   USB device    USB\VID_2588&PID_F401\3&010103&0&3
//   hub           USB\VID_05E3&PID_0610\2&0101&0&1
//   root hub      USB\ROOT_HUB20\1&01&0
// The first token is the depth in the USB tree (root hub 1).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::linux_uvc {

struct UsbPosition {
    unsigned bus = 0;
    std::vector<unsigned> ports;  // empty for a root hub
};

// A USB device (camera, hub or root hub) read from its sysfs directory.
struct UsbDevice {
    std::string dir;  // canonical sysfs directory
    UsbPosition position;
    bool rootHub = false;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::uint16_t release = 0;  // bcdDevice
    int configuration = -1;     // bConfigurationValue, -1 when not configured
    std::string productName;    // the product string, cleaned; may be empty
    std::string usbVersion;     // "2.00", "3.00" ...; names the root hub
};

// A video4linux capture node of a USB function.
struct VideoNode {
    std::string name;          // "video0"
    std::string sysfsDir;      // canonical directory of the node
    std::string devPath;       // the device node under the /dev root
    dev_t devNumber = 0;       // from "dev"; 0 when unknown
    std::string interfaceDir;  // canonical directory of the USB interface
    std::uint8_t interfaceNumber = 0;
    int configuration = -1;    // from the interface name "<dev>:<config>.<iface>"
    UsbDevice usb;
    std::string friendlyName;
};

// Reads a USB device directory; nullopt when it is not one (or vanished).
std::optional<UsbDevice> ReadUsbDevice(const std::string& dir);

// Capture nodes (videoN with index 0) of USB interfaces, in the order of N.
// Nodes of other buses and nodes that cannot be read are left out.
std::vector<VideoNode> ScanVideoNodes(const std::string& sysfsRoot, const std::string& devRoot);

// Re-reads one node by its name; nullopt when it vanished or now belongs to
// another interface than expectedInterfaceDir.
std::optional<VideoNode> RereadVideoNode(const std::string& sysfsRoot, const std::string& devRoot,
                                         const std::string& name, const std::string& expectedInterfaceDir);

// Reads a whole sysfs file of at most limit bytes; nullopt when unreadable or larger.
std::optional<std::string> ReadSysfsFile(const std::string& path, std::size_t limit);

// Identifiers (see above).
std::string UniquePart(const UsbPosition& position);
std::string LocationText(const UsbPosition& position);  // "1-1.3"; root hub "1-0"
std::string InterfaceInstanceId(const UsbDevice& usb, std::uint8_t interfaceNumber);
std::string DeviceInstanceId(const UsbDevice& usb);  // cameras, hubs and root hubs
std::string DevicePath(const UsbDevice& usb, std::uint8_t interfaceNumber);
// Hardware identifiers, most specific first.
std::vector<std::string> InterfaceHardwareIds(const UsbDevice& usb, std::uint8_t interfaceNumber);
std::vector<std::string> DeviceHardwareIds(const UsbDevice& usb);

}  // namespace platform::linux_uvc
