// Device information from the device-installation data, on a small fake of
// that data: identifier parsing, bus address, hardware identifier, hub, the
// two device classes, and the camera's own record.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "camlib/session/camera.h"
#include "camlib/session/device_path.h"
#include "tests/session/support.h"

namespace {

using session_test::Capturing;
using session_test::ScopedBackend;

// What the fake holds for one device node; an empty address or parent makes that lookup fail.
struct FakeDevice {
    std::string instanceId;
    std::optional<std::uint32_t> address;
    std::string location;
    std::vector<std::string> hardwareIds;
    std::string friendlyName;
    std::optional<platform::DevNode> parent;
};

// Serves device-installation data from plain maps, in the byte forms the Windows adapter gives:
// the address as its four host-order bytes, strings with a terminator, and hardware IDs as a
// double-terminated list. The required size is always reported, and a null or short buffer gives
// ERROR_INSUFFICIENT_BUFFER_CODE.
class FakeDevices : public platform::DeviceInstallation {
public:
    std::map<platform::DevNode, FakeDevice> nodes;
    // Pairs of a class and its present nodes. When a class appears more than once the last pair
    // wins, because GetPresentDevices keeps overwriting its copy.
    std::vector<std::pair<platform::Guid, std::vector<platform::DevNode>>> classes;
    // Nonzero makes GetPresentDevices fail with this code before any list is made.
    std::uint32_t listFailure = 0;
    std::uint32_t enumFailure = 0;  // answered after the listed devices instead of "no more items"

    class List : public platform::DeviceInfoList {
    public:
        List(std::vector<platform::DevNode> n, std::uint32_t end) : nodes_(std::move(n)), end_(end) {}
        // Any index past the list answers end_, which is either no-more-items or the test's
        // enumFailure.
        std::uint32_t EnumDevice(std::uint32_t index, platform::DevNode* node) override {
            if (index >= nodes_.size()) return end_;
            *node = nodes_[index];
            return ERROR_SUCCESS_CODE;
        }

    private:
        std::vector<platform::DevNode> nodes_;
        std::uint32_t end_;
    };

    std::uint32_t GetPresentDevices(const platform::Guid& deviceClass,
                                    std::unique_ptr<platform::DeviceInfoList>* out) override {
        if (listFailure) return listFailure;
        std::vector<platform::DevNode> present;
        for (const auto& [cls, list] : classes)
            if (cls == deviceClass) present = list;
        *out = std::make_unique<List>(present, enumFailure ? enumFailure : ERROR_NO_MORE_ITEMS_CODE);
        return ERROR_SUCCESS_CODE;
    }
    // Unknown nodes answer ERROR_INVALID_DATA_CODE.
    std::uint32_t GetInstanceId(platform::DevNode node, std::string* id) override {
        auto it = nodes.find(node);
        if (it == nodes.end()) return ERROR_INVALID_DATA_CODE;
        *id = it->second.instanceId;
        return ERROR_SUCCESS_CODE;
    }
    std::uint32_t GetProperty(platform::DevNode node, platform::DeviceProperty property, void* buffer,
                              std::uint32_t size, std::uint32_t* required) override {
        auto it = nodes.find(node);
        if (it == nodes.end()) return ERROR_INVALID_DATA_CODE;
        const FakeDevice& d = it->second;
        std::string bytes;
        switch (property) {
            case platform::DeviceProperty::Address:
                if (!d.address) return ERROR_INVALID_DATA_CODE;
                // Host byte order, so on x86 an address of 4 arrives as 04 00 00 00.
                bytes.assign(reinterpret_cast<const char*>(&*d.address), 4);
                break;
            case platform::DeviceProperty::LocationInformation: bytes = d.location + '\0'; break;
            case platform::DeviceProperty::FriendlyName: bytes = d.friendlyName + '\0'; break;
            case platform::DeviceProperty::HardwareId:
                for (const auto& h : d.hardwareIds) bytes += h + '\0';
                bytes += '\0';
                break;
        }
        if (required) *required = static_cast<std::uint32_t>(bytes.size());
        if (!buffer || size < bytes.size()) return ERROR_INSUFFICIENT_BUFFER_CODE;
        std::memcpy(buffer, bytes.data(), bytes.size());
        return ERROR_SUCCESS_CODE;
    }
    // Fails both for an unknown node and for one without a parent, such as the hub in AddCamera.
    std::uint32_t GetParent(platform::DevNode node, platform::DevNode* parent) override {
        auto it = nodes.find(node);
        if (it == nodes.end() || !it->second.parent) return ERROR_INVALID_DATA_CODE;
        *parent = *it->second.parent;
        return ERROR_SUCCESS_CODE;
    }
};

// Inherits the log capture that the Count checks read, and answers Devices() with the fake data.
class FakeInstallBackend : public Capturing<platform::NullBackend> {
public:
    FakeDevices devices;
    platform::DeviceInstallation& Devices() override { return devices; }
};

constexpr const char* kPath =
    "\\\\?\\usb#vid_2588&pid_f401&mi_00#7&1a2b&0&0000#{e5323777-f976-4f5b-9b55-b94699c46e44}\\global";
// The hub's instance ID, which the record is expected to carry as HubName.
constexpr const char* kHub = "USB\\ROOT_HUB30\\4&2B0C&0&0";

// One capture interface under the hub: node 3 -> parent 2 -> grandparent 1.
void AddCamera(FakeDevices& d, const platform::Guid& cls, const std::string& id, std::optional<std::uint32_t> address,
               const std::string& hardwareId, const std::string& friendly = "KLM-TR4410C") {
    // Node 1, the hub, has no parent, no address and no properties.
    d.nodes[1] = {kHub, {}, "", {}, "", {}};
    // Node 2, the parent device, sits on node 1 with address 1.
    d.nodes[2] = {"USB\\VID_2588&PID_F401\\5&3C&0&1", 1u, "", {}, "", 1};
    // Node 3, the interface. The first entry in its hardware ID list is the one the record's VID,
    // PID and REV are parsed from, as the short-ID case shows.
    d.nodes[3] = {id, address, "Port_#0001.Hub_#0001", {hardwareId, "USB\\VID_2588&PID_F401&MI_00"}, friendly, 2};
    // Only node 3 is listed as present in the class; nodes 1 and 2 are reached through parents.
    d.classes.push_back({cls, {3}});
}

class DeviceInfo : public ::testing::Test {
protected:
    // A fresh fake backend for each test; devices() reaches its device data.
    ScopedBackend<FakeInstallBackend> backend{std::make_shared<FakeInstallBackend>()};
    FakeDevices& devices() { return backend->devices; }
};

// One identifier case: the device's instance ID, the path to look it up by, the bus address and
// hardware ID to store, and the record fields expected from them.
struct IdentifierCase {
    const char* name;
    const char* instanceId;
    const char* path;
    std::uint32_t address;
    const char* hardwareId;
    std::uint8_t mi;
    std::uint8_t port;
    std::uint16_t vid, pid, rev;
};

class IdentifierParsing : public DeviceInfo, public ::testing::WithParamInterface<IdentifierCase> {};

// Besides the parsed numbers, the record must carry the hub's ID, the path as given, the location
// text, and the instance ID lowered to the path's case.
TEST_P(IdentifierParsing, FillsTheRecord) {
    const IdentifierCase& c = GetParam();
    AddCamera(devices(), platform::GUID_DEVCLASS_IMAGE, c.instanceId, c.address, c.hardwareId);
    Information_OS info{};
    ASSERT_EQ(Get_information_OS_By_DevicePath(&info, c.path, nullptr), S_OK);
    EXPECT_EQ(info.MI, c.mi);
    EXPECT_EQ(info.Port, c.port);
    EXPECT_EQ(info.VID, c.vid);
    EXPECT_EQ(info.PID, c.pid);
    EXPECT_EQ(info.REV, c.rev);
    EXPECT_STREQ(info.HubName, kHub);
    EXPECT_STREQ(info.DevicePath, c.path);
    EXPECT_STREQ(info.LocationInfo, "Port_#0001.Hub_#0001");
    EXPECT_EQ(std::string(info.DeviceID), [&] {
        std::string lower = c.instanceId;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return lower;
    }());
    EXPECT_EQ(info.FriendlyName[0], '\0');  // only the camera's own record gets it
}

// The expected port follows from the address and the interface number. Address 5 with MI 2 gives
// port 3, and address 1 with MI 2 stays 1 rather than dropping below 1. With no MI, the address 4
// is the port. A non-hex revision reads as 0xFFFF. A hardware ID cut off inside the PID reads the
// missing digits as zero, so F4 gives 0xF400 and REV 0.
INSTANTIATE_TEST_SUITE_P(
    Session, IdentifierParsing,
    ::testing::Values(
        IdentifierCase{"Interface0", "USB\\VID_2588&PID_F401&MI_00\\7&1A2B&0&0000", kPath, 1,
                       "USB\\VID_2588&PID_F401&REV_0428&MI_00", 0, 1, 0x2588, 0xF401, 0x0428},
        IdentifierCase{"Interface2MovesPortDown", "USB\\VID_2588&PID_F401&MI_02\\7&1A2B&0&0002",
                       "\\\\?\\usb#vid_2588&pid_f401&mi_02#7&1a2b&0&0002#{e5323777}\\global", 5,
                       "USB\\VID_2588&PID_F401&REV_0428&MI_02", 2, 3, 0x2588, 0xF401, 0x0428},
        IdentifierCase{"Interface2AtPort1Stays", "USB\\VID_2588&PID_F401&MI_02\\7&1A2B&0&0002",
                       "\\\\?\\usb#vid_2588&pid_f401&mi_02#7&1a2b&0&0002#{e5323777}\\global", 1,
                       "USB\\VID_2588&PID_F401&REV_0428&MI_02", 2, 1, 0x2588, 0xF401, 0x0428},
        IdentifierCase{"NoInterfaceNumber", "USB\\VID_2588&PID_F401\\SN0001",
                       "\\\\?\\usb#vid_2588&pid_f401#sn0001#{e5323777}\\global", 4,
                       "USB\\VID_2588&PID_F401&REV_0428", 0, 4, 0x2588, 0xF401, 0x0428},
        IdentifierCase{"NonHexRevision", "USB\\VID_2588&PID_F401&MI_00\\7&1A2B&0&0000", kPath, 1,
                       "USB\\VID_2588&PID_F401&REV_04G8&MI_00", 0, 1, 0x2588, 0xF401, 0xFFFF},
        IdentifierCase{"ShortHardwareIdReadsAsZero", "USB\\VID_2588&PID_F401&MI_00\\7&1A2B&0&0000", kPath, 1,
                       "USB\\VID_2588&PID_F4", 0, 1, 0x2588, 0xF400, 0x0000}),
    [](const ::testing::TestParamInfo<IdentifierCase>& info) { return std::string(info.param.name); });

// The device is listed only under the camera class, so every lookup that finds it must have gone
// on to search that class. Address 2 with MI 0 gives port 2.
TEST_F(DeviceInfo, CameraClassIsSearchedSecond) {
    AddCamera(devices(), platform::GUID_DEVCLASS_CAMERA, "USB\\VID_2588&PID_F401&MI_00\\7&1A2B&0&0000", 2,
              "USB\\VID_2588&PID_F401&REV_0428&MI_00");
    Information_OS info{};
    ASSERT_EQ(Get_information_OS_By_DevicePath(&info, kPath, nullptr), S_OK);
    EXPECT_EQ(info.Port, 2);
    EXPECT_EQ(info.PID, 0xF401);

    // The still-image class is the default also when it is named: the
    // camera class is searched after it.
    Information_OS only{};
    ASSERT_EQ(Get_information_OS_By_DevicePath(&only, kPath, &platform::GUID_DEVCLASS_IMAGE), S_OK);
    EXPECT_EQ(only.PID, 0xF401);
    Information_OS cameraOnly{};
    ASSERT_EQ(Get_information_OS_By_DevicePath(&cameraOnly, kPath, &platform::GUID_DEVCLASS_CAMERA), S_OK);
    EXPECT_EQ(cameraOnly.PID, 0xF401);
}

// Every listed device must be passed over: node 4 has other vendor and product IDs, and node 3
// matches but has no address. The record is first filled with 0x41 bytes, so any field written at
// all shows up in the byte comparison, while the call still answers S_OK.
TEST_F(DeviceInfo, UnmatchedOrUnreadableDevicesLeaveTheRecord) {
    // Another camera's interface, and ours without a readable bus address.
    AddCamera(devices(), platform::GUID_DEVCLASS_IMAGE, "USB\\VID_2588&PID_F401&MI_00\\7&1A2B&0&0000", std::nullopt,
              "USB\\VID_2588&PID_F401&REV_0428&MI_00");
    // Node 4, another vendor's interface, is put first in the list so it is examined before node
    // 3.
    devices().nodes[4] = {"USB\\VID_046D&PID_0825&MI_00\\7&99&0&0000", 3u, "", {"USB\\VID_046D&PID_0825&REV_0010"},
                          "", 2};
    devices().classes[0].second.insert(devices().classes[0].second.begin(), 4);

    Information_OS info;
    std::memset(&info, 0x41, sizeof info);
    const Information_OS before = info;
    EXPECT_EQ(Get_information_OS_By_DevicePath(&info, kPath, nullptr), S_OK);
    EXPECT_EQ(std::memcmp(&info, &before, sizeof info), 0);
}

// Failures answer 1, not an HRESULT; both a listing failure and an enumeration failure do so when
// nothing has matched yet.
TEST_F(DeviceInfo, FailingDeviceListsAnswerOne) {
    AddCamera(devices(), platform::GUID_DEVCLASS_IMAGE, "USB\\VID_2588&PID_F401&MI_00\\7&1A2B&0&0000", 1,
              "USB\\VID_2588&PID_F401&REV_0428&MI_00");
    Information_OS info{};
    devices().listFailure = 5;
    EXPECT_EQ(Get_information_OS_By_DevicePath(&info, "\\\\?\\usb#other", nullptr), 1u);
    devices().listFailure = 0;
    devices().enumFailure = 1784;
    // Code 1784 ends the enumeration after node 3 instead of no-more-items; the unmatched path
    // reaches it and fails.
    EXPECT_EQ(Get_information_OS_By_DevicePath(&info, "\\\\?\\usb#other", nullptr), 1u);
    // A device found before the failing step still counts.
    EXPECT_EQ(Get_information_OS_By_DevicePath(&info, kPath, nullptr), S_OK);
    // A null record is refused before any search.
    EXPECT_EQ(Get_information_OS_By_DevicePath(nullptr, kPath, nullptr), E_INVALIDARG);
}

// camera::Get_information_OS looks up its session's device path and copies the friendly name into
// both the record and the session. It logs the hub, port and MI between two lines of 33 dashes;
// address 5 with MI 2 logs port 3.
TEST_F(DeviceInfo, CameraRecordCarriesTheFriendlyNameAndIsLogged) {
    AddCamera(devices(), platform::GUID_DEVCLASS_IMAGE, "USB\\VID_2588&PID_F401&MI_02\\7&1A2B&0&0002", 5,
              "USB\\VID_2588&PID_F401&REV_0428&MI_02", "Quorran Camera");
    camera cam;
    std::strcpy(cam.hand->session.devicePath, "\\\\?\\usb#vid_2588&pid_f401&mi_02#7&1a2b&0&0002#{e5323777}\\global");
    Information_OS info{};
    ASSERT_EQ(cam.Get_information_OS(&info), S_OK);
    EXPECT_STREQ(info.FriendlyName, "Quorran Camera");
    EXPECT_STREQ(cam.hand->session.friendlyName, "Quorran Camera");
    EXPECT_EQ(backend->Count("[INF]", "HubName:USB\\ROOT_HUB30\\4&2B0C&0&0"), 1);
    EXPECT_EQ(backend->Count("[INF]", "Port:3"), 1);
    EXPECT_EQ(backend->Count("[INF]", "MI:2"), 1);
    EXPECT_EQ(backend->Count("[INF]", std::string(33, '-')), 2);

    // A null record is refused and logged as an error.
    EXPECT_EQ(cam.Get_information_OS(nullptr), E_INVALIDARG);
    EXPECT_EQ(backend->Count("[ERR]", "Parameter is NULL\r\n"), 1);

    // A listing failure gives 1 and a debug line.
    devices().listFailure = 5;
    EXPECT_EQ(cam.Get_information_OS(&info), 1u);
    EXPECT_EQ(backend->Count("[DBG]", "camera::SetupDiGetClassDevs fail : INVALID_HANDLE_VALUE"), 1);
}

// An empty friendly name leaves whatever the record held, while the other fields are still filled
// in.
TEST_F(DeviceInfo, EmptyFriendlyNameKeepsTheRecordField) {
    AddCamera(devices(), platform::GUID_DEVCLASS_IMAGE, "USB\\VID_2588&PID_F401&MI_00\\7&1A2B&0&0000", 1,
              "USB\\VID_2588&PID_F401&REV_0428&MI_00", "");
    camera cam;
    std::strcpy(cam.hand->session.devicePath, kPath);
    Information_OS info{};
    std::strcpy(info.FriendlyName, "kept");
    ASSERT_EQ(cam.Get_information_OS(&info), S_OK);
    EXPECT_STREQ(info.FriendlyName, "kept");
    EXPECT_EQ(info.PID, 0xF401);
}

// The cases fix the digit rules. ':' to '?' follow '9' as A to F, so ":;<=" is 0xABCD, and a space
// reads as 0. A string shorter than four characters is padded with zero digits, and characters
// after the fourth are ignored. 'G', '-' or a null pointer gives 0xFFFF.
TEST(ParseHex4, Digits) {
    struct Case {
        const char* text;
        std::uint16_t value;
    };
    const Case cases[] = {
        {"0428", 0x0428}, {"F401", 0xF401}, {"f401", 0xF401}, {":;<=", 0xABCD}, {">?00", 0xEF00},
        {"04 8", 0x0408}, {"04G8", 0xFFFF}, {"-001", 0xFFFF}, {"04", 0x0400},   {"", 0x0000},
        {"04281", 0x0428},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseHex4(c.text), c.value) << c.text;
    EXPECT_EQ(ParseHex4(nullptr), 0xFFFF);
}

// PathHasVendorProduct compares the path's vid_ and pid_ tokens, read as hex, with the given IDs.
// A bad digit, a missing token or a path without those parts gives false.
TEST(DevicePathTokens, VendorAndProduct) {
    struct Case {
        const char* path;
        std::uint16_t vendor, product;
        bool match;
    };
    const Case cases[] = {
        {"\\\\?\\usb#vid_2588&pid_f401&mi_00#7&1a2b&0&0000#{e5323777}\\global", 0x2588, 0xF401, true},
        {"\\\\?\\usb#vid_2588&pid_f401&mi_00#7&1a2b&0&0000#{e5323777}\\global", 0x2588, 0xF402, false},
        {"\\\\?\\usb#vid_2588&pid_f401&mi_00#7&1a2b&0&0000#{e5323777}\\global", 0x2589, 0xF401, false},
        // Without interface number the product token runs into the next part.
        {"\\\\?\\usb#vid_2588&pid_f401#6&3c&0&1#{e5323777}\\global", 0x2588, 0xF401, false},
        // A token longer than nine characters never matches, even as a valid number.
        {"\\\\?\\usb#vid_002588&pid_f401&mi_00#7&1a2b&0&0000#{e5323777}", 0x2588, 0xF401, false},
        {"\\\\?\\usb#vid_25g8&pid_f401&mi_00#7&1a2b&0&0000#{e5323777}", 0x2588, 0xF401, false},
        {"\\\\?\\root#image#0000#{e5323777}\\global", 0x2588, 0xF401, false},
        {"\\\\?\\usb#vid_2588", 0x2588, 0xF401, false},
        {"\\\\?\\usb", 0x2588, 0xF401, false},
        {"", 0, 0, false},
        {"\\\\?\\usb#v&p&mi_00#x", 0, 0, true},  // tokens shorter than their prefix read as 0
    };
    // The path is printed on a failure to name the case.
    for (const auto& c : cases)
        EXPECT_EQ(session_detail::PathHasVendorProduct(c.path, c.vendor, c.product), c.match) << c.path;
}

}  // namespace
