/*
 * Reads USB and video4linux facts from a sysfs tree and turns them into the identifiers and text
 * the backend reports. ScanVideoNodes lists the video4linux class directory, and ReadVideoNode
 * keeps only capture nodes whose interface sits under a USB device that is not a root hub,
 * recording canonical paths. ReadUsbDevice parses a device's attributes and its dotted devpath
 * into a bus and a chain of ports. The formatting functions derive instance IDs, hardware IDs,
 * device paths and location text from that chain. Every read goes through ReadSysfsFile with a
 * size cap.
 */
#include "platform/linux/sysfs_devices.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace platform::linux_uvc {

namespace fs = std::filesystem;

namespace {

// Attribute files are a line or two; product strings at most 126 characters.
constexpr std::size_t kAttributeLimit = 4096;
// Longest text kept from a device string, in bytes.
constexpr std::size_t kNameLimit = 255;

// Trailing newlines, spaces and tabs and leading spaces and tabs are removed; a file of whitespace
// only gives an empty string, while a missing or oversized file gives nullopt.
std::optional<std::string> ReadAttribute(const std::string& dir, const char* name) {
    auto text = ReadSysfsFile(dir + "/" + name, kAttributeLimit);
    if (!text) return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ' || text->back() == '\t'))
        text->pop_back();
    std::size_t start = text->find_first_not_of(" \t");
    return start == std::string::npos ? std::string() : text->substr(start);
}

// Exactly digits hexadecimal digits (sysfs writes "%04x").
std::optional<std::uint16_t> ParseHexField(const std::optional<std::string>& text, std::size_t digits) {
    // The length is checked first, so a four-digit field refuses both "1" and "00001", which
    // from_chars alone would accept.
    if (!text || text->size() != digits) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value, 16);
    if (ec != std::errc() || end != text->data() + text->size() || value > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// The whole text must be decimal digits with a value of at most max: "12" with max 255 gives 12,
// while "300", "12a" and "" give nullopt.
std::optional<unsigned> ParseDecimal(std::string_view text, unsigned max) {
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

// Device strings come from the device: keep printable text only, bounded,
// cut at a character boundary.
std::string CleanName(const std::string& raw) {
    std::string out;
    for (char c : raw) {
        unsigned char u = static_cast<unsigned char>(c);
        // Control bytes and DEL become '?', and bytes 0x80 and above pass through so UTF-8 text
        // survives.
        out.push_back(u < 0x20 || u == 0x7F ? '?' : c);
    }
    // Past 255 bytes the cut steps back over continuation bytes of the form 10xxxxxx, so no
    // multi-byte character is split; out[cut] is the first byte dropped.
    if (out.size() > kNameLimit) {
        std::size_t cut = kNameLimit;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
    return out;
}

std::string Hex2(unsigned v) {
    char text[8];
    // The mask keeps the output to two uppercase digits, so 0x1A5 gives "A5"; Hex4 does the same
    // with four digits.
    std::snprintf(text, sizeof text, "%02X", v & 0xFF);
    return text;
}

std::string Hex4(unsigned v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", v & 0xFFFF);
    return text;
}

// Lowercases ASCII only, whatever the locale.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Depth in the USB tree: root hub 1, a device on a root port 2, ...
unsigned Depth(const UsbPosition& position) { return static_cast<unsigned>(position.ports.size()) + 1; }

// Vendor 0x1234 and product 0xABCD give "VID_1234&PID_ABCD".
std::string VidPid(const UsbDevice& usb) { return "VID_" + Hex4(usb.vendor) + "&PID_" + Hex4(usb.product); }

// Resolves symlinks; any failure, such as a missing path, gives nullopt.
std::optional<std::string> Canonical(const std::string& path) {
    std::error_code ec;
    fs::path p = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return p.string();
}

// The node name under /dev: the uevent's DEVNAME when it is a plain name.
std::string DevName(const std::string& nodeDir, const std::string& fallback) {
    // The uevent file holds KEY=value lines, and the first DEVNAME line decides the result.
    auto uevent = ReadSysfsFile(nodeDir + "/uevent", kAttributeLimit);
    if (!uevent) return fallback;
    std::size_t pos = 0;
    while (pos < uevent->size()) {
        std::size_t end = uevent->find('\n', pos);
        if (end == std::string::npos) end = uevent->size();
        std::string_view line(uevent->data() + pos, end - pos);
        if (line.starts_with("DEVNAME=")) {
            std::string_view name = line.substr(8);
            // Only names of up to 64 letters, digits, '_' or '-' are used, so no '/' or '.' from
            // the uevent reaches devPath; any other name falls back to the sysfs entry name.
            bool plain = !name.empty() && name.size() <= 64 &&
                         std::all_of(name.begin(), name.end(), [](char c) {
                             return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                    c == '_' || c == '-';
                         });
            return plain ? std::string(name) : fallback;
        }
        pos = end + 1;
    }
    return fallback;
}

// The "dev" file holds decimal "major:minor", so "81:0" gives makedev(81, 0); a missing or
// malformed file gives 0.
dev_t DevNumber(const std::string& nodeDir) {
    auto text = ReadAttribute(nodeDir, "dev");
    if (!text) return 0;
    std::size_t colon = text->find(':');
    if (colon == std::string::npos) return 0;
    auto major = ParseDecimal(std::string_view(*text).substr(0, colon), 0xFFFFF);
    auto minor = ParseDecimal(std::string_view(*text).substr(colon + 1), 0xFFFFF);
    if (!major || !minor) return 0;
    return makedev(*major, *minor);
}

// The configuration number in an interface name "<device>:<config>.<iface>".
int ConfigurationOfInterface(const std::string& interfaceDir) {
    // For "1-2:1.0" the last colon and last dot enclose "1", giving configuration 1; a missing
    // separator, a dot before the colon or a non-number gives -1.
    std::string name = fs::path(interfaceDir).filename().string();
    std::size_t colon = name.rfind(':');
    std::size_t dot = name.rfind('.');
    if (colon == std::string::npos || dot == std::string::npos || dot < colon) return -1;
    auto value = ParseDecimal(std::string_view(name).substr(colon + 1, dot - colon - 1), 255);
    return value ? static_cast<int>(*value) : -1;
}

// Reads the digits after "video", so "video12" gives 12, and anything unparseable gives 0; the
// result is used only for sorting.
unsigned NodeNumber(const std::string& name) {
    auto n = ParseDecimal(std::string_view(name).substr(5), 1u << 20);
    return n ? *n : 0;
}

std::optional<VideoNode> ReadVideoNode(const std::string& classDir, const std::string& name,
                                       const std::string& devRoot) {
    // Only "video" followed by a decimal number is considered.
    if (name.size() <= 5 || !name.starts_with("video") || !ParseDecimal(std::string_view(name).substr(5), 1u << 20))
        return std::nullopt;
    auto nodeDir = Canonical(classDir + "/" + name);
    if (!nodeDir) return std::nullopt;
    // The capture node of a UVC function has index 0; its metadata node 1.
    auto index = ReadAttribute(*nodeDir, "index");
    // A missing index file does not exclude the node; only an index that is present and not "0"
    // does.
    if (index && *index != "0") return std::nullopt;

    // The interface is found through the node's device link, or otherwise two directories up.
    auto interfaceDir = Canonical(*nodeDir + "/device");
    if (!interfaceDir) interfaceDir = Canonical(*nodeDir + "/../..");
    if (!interfaceDir) return std::nullopt;
    auto interfaceNumber = ParseHexField(ReadAttribute(*interfaceDir, "bInterfaceNumber"), 2);
    if (!interfaceNumber) return std::nullopt;
    // The USB device directory is the interface directory's parent, and root hubs are rejected.
    auto usb = ReadUsbDevice(fs::path(*interfaceDir).parent_path().string());
    if (!usb || usb->rootHub) return std::nullopt;

    VideoNode node;
    node.name = name;
    node.sysfsDir = *nodeDir;
    node.devPath = devRoot + "/" + DevName(*nodeDir, name);
    node.devNumber = DevNumber(*nodeDir);
    node.interfaceDir = *interfaceDir;
    node.interfaceNumber = static_cast<std::uint8_t>(*interfaceNumber);
    node.configuration = ConfigurationOfInterface(*interfaceDir);
    node.usb = std::move(*usb);
    // The friendly name is taken from the USB product string, then from the cleaned v4l name, then
    // from fixed text.
    node.friendlyName = node.usb.productName;
    if (node.friendlyName.empty())
        if (auto v4lName = ReadAttribute(*nodeDir, "name")) node.friendlyName = CleanName(*v4lName);
    if (node.friendlyName.empty()) node.friendlyName = "USB Video Device";
    return node;
}

}  // namespace

// Reads the whole file in 4 KB chunks and retries interrupted reads; a read error, or content
// longer than limit, gives nullopt instead of truncated text, and exactly limit bytes is accepted.
std::optional<std::string> ReadSysfsFile(const std::string& path, std::size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string data;
    char buffer[4096];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        if (data.size() + static_cast<std::size_t>(n) > limit) {
            ok = false;
            break;
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return data;
}

std::optional<UsbDevice> ReadUsbDevice(const std::string& dir) {
    UsbDevice usb;
    usb.dir = dir;
    // All five attributes are required; if any one is missing or malformed, the whole device is
    // nullopt.
    auto vendor = ParseHexField(ReadAttribute(dir, "idVendor"), 4);
    auto product = ParseHexField(ReadAttribute(dir, "idProduct"), 4);
    auto release = ParseHexField(ReadAttribute(dir, "bcdDevice"), 4);
    auto busnum = ReadAttribute(dir, "busnum");
    auto devpath = ReadAttribute(dir, "devpath");
    if (!vendor || !product || !release || !busnum || !devpath) return std::nullopt;
    usb.vendor = *vendor;
    usb.product = *product;
    usb.release = *release;

    // Bus and port numbers are each kept in two hex digits of the unique part.
    auto bus = ParseDecimal(*busnum, 255);
    // Bus 0 is rejected.
    if (!bus || *bus == 0) return std::nullopt;
    usb.position.bus = *bus;
    // Devpath "0" marks a root hub with no ports; "2.4" gives ports {2, 4}, while an empty or zero
    // part, as in "2..4" or "2.", rejects the device.
    if (*devpath == "0") {
        usb.rootHub = true;
    } else {
        std::string_view rest = *devpath;
        while (true) {
            std::size_t dot = rest.find('.');
            auto port = ParseDecimal(rest.substr(0, dot), 255);
            if (!port || *port == 0) return std::nullopt;
            usb.position.ports.push_back(*port);
            if (dot == std::string_view::npos) break;
            rest = rest.substr(dot + 1);
        }
    }
    // Optional attributes: when they are absent, the defaults of UsbDevice stay.
    if (auto config = ReadAttribute(dir, "bConfigurationValue"))
        if (auto value = ParseDecimal(*config, 255)) usb.configuration = static_cast<int>(*value);
    if (auto name = ReadAttribute(dir, "product")) usb.productName = CleanName(*name);
    if (auto version = ReadAttribute(dir, "version")) usb.usbVersion = CleanName(*version);
    return usb;
}

// An unreadable class directory, or an error during iteration, ends the scan with what has been
// gathered; sorting by number puts video2 before video10, where string order would not.
std::vector<VideoNode> ScanVideoNodes(const std::string& sysfsRoot, const std::string& devRoot) {
    std::vector<VideoNode> nodes;
    const std::string classDir = sysfsRoot + "/class/video4linux";
    std::error_code ec;
    fs::directory_iterator it(classDir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        if (auto node = ReadVideoNode(classDir, it->path().filename().string(), devRoot))
            nodes.push_back(std::move(*node));
    }
    std::sort(nodes.begin(), nodes.end(),
              [](const VideoNode& a, const VideoNode& b) { return NodeNumber(a.name) < NodeNumber(b.name); });
    return nodes;
}

std::optional<VideoNode> RereadVideoNode(const std::string& sysfsRoot, const std::string& devRoot,
                                         const std::string& name, const std::string& expectedInterfaceDir) {
    // Gives nullopt if the name now belongs to a different interface, for example after another
    // device took the same number.
    auto node = ReadVideoNode(sysfsRoot + "/class/video4linux", name, devRoot);
    if (!node || node->interfaceDir != expectedInterfaceDir) return std::nullopt;
    return node;
}

// The bus and then each port become two hex digits each, so bus 1 with ports {2, 4} gives
// "010204"; parsing limits each value to 255, so each fits.
std::string UniquePart(const UsbPosition& position) {
    std::string unique = Hex2(position.bus);
    for (unsigned port : position.ports) unique += Hex2(port);
    return unique;
}

// Bus 1 with ports {2, 4} gives "1-2.4", and a root hub on bus 1 gives "1-0".
std::string LocationText(const UsbPosition& position) {
    std::string text = std::to_string(position.bus) + "-";
    if (position.ports.empty()) return text + "0";
    for (std::size_t i = 0; i < position.ports.size(); ++i) {
        if (i != 0) text += ".";
        text += std::to_string(position.ports[i]);
    }
    return text;
}

std::string InterfaceInstanceId(const UsbDevice& usb, std::uint8_t interfaceNumber) {
    // The depth is one more than the device's own; for interface 0 of device 1234/ABCD on bus 1,
    // port 2, this gives USB\VID_1234&PID_ABCD&MI_00\3&0102&0&0000.
    return "USB\\" + VidPid(usb) + "&MI_" + Hex2(interfaceNumber) + "\\" + std::to_string(Depth(usb.position) + 1) +
           "&" + UniquePart(usb.position) + "&0&" + Hex4(interfaceNumber);
}

std::string DeviceInstanceId(const UsbDevice& usb) {
    // The same device gives USB\VID_1234&PID_ABCD\2&0102&0&2, ending in its last port; the root
    // hub of bus 1 gives USB\ROOT_HUB20\1&01&0, or ROOT_HUB30 when its version text starts with
    // "3".
    std::string depthAndUnique = std::to_string(Depth(usb.position)) + "&" + UniquePart(usb.position) + "&0";
    if (usb.rootHub) {
        std::string hub = usb.usbVersion.starts_with("3") ? "ROOT_HUB30" : "ROOT_HUB20";
        return "USB\\" + hub + "\\" + depthAndUnique;
    }
    return "USB\\" + VidPid(usb) + "\\" + depthAndUnique + "&" + std::to_string(usb.position.ports.back());
}

std::string DevicePath(const UsbDevice& usb, std::uint8_t interfaceNumber) {
    // The capture interface class of the kernel-streaming proxy names the path's last part.
    std::string instance = InterfaceInstanceId(usb, interfaceNumber);
    // The prefix is four characters long, which is why the replacement loop below starts at index
    // 4 and covers exactly the instance part.
    std::string path = "\\\\?\\" + instance + "#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";
    // Backslashes of the instance identifier become number signs in a device path.
    for (std::size_t i = 4; i < 4 + instance.size(); ++i)
        if (path[i] == '\\') path[i] = '#';
    // The whole path is lowercased, prefix and class part included.
    return Lower(path);
}

std::vector<std::string> InterfaceHardwareIds(const UsbDevice& usb, std::uint8_t interfaceNumber) {
    // The most specific ID comes first: with the revision, then without it.
    return {"USB\\" + VidPid(usb) + "&REV_" + Hex4(usb.release) + "&MI_" + Hex2(interfaceNumber),
            "USB\\" + VidPid(usb) + "&MI_" + Hex2(interfaceNumber)};
}

std::vector<std::string> DeviceHardwareIds(const UsbDevice& usb) {
    // A root hub's hardware ID is its instance ID with the last part removed, for example
    // USB\ROOT_HUB20.
    if (usb.rootHub) return {DeviceInstanceId(usb).substr(0, DeviceInstanceId(usb).rfind('\\'))};
    return {"USB\\" + VidPid(usb) + "&REV_" + Hex4(usb.release), "USB\\" + VidPid(usb)};
}

}  // namespace platform::linux_uvc
