/*
 * Checks the Windows device-tree adapter that MakeDeviceInstallation builds over a DeviceTreeApi,
 * driving it with FakeTree instead of the Configuration Manager. Calls go in as platform types and
 * reach the fake as Windows ones: the adapter lists the present devices of a setup class, reads
 * instance IDs and parents, and fetches registry properties with a size probe followed by a read,
 * handing text back as UTF-8. FakeTree records the class it was asked for and every (device,
 * property) query. Make keeps a raw pointer to the fake after ownership moves into the adapter, so
 * tests can change its answers mid-test. Configuration Manager results reach callers as Win32
 * error codes.
 */
#include <gtest/gtest.h>

#include "platform/windows/device_tree.h"

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// A device tree of our own: camera 7 under hub 5 under root 1.
class FakeTree final : public platform::win::DeviceTreeApi {
public:
    // One stored registry property: its registry type, which the adapter checks, and its raw bytes
    // as the registry would hold them.
    struct Value {
        ULONG type;
        std::vector<std::uint8_t> bytes;
    };
    // Copies the wide characters byte for byte and adds no terminator, so L"4" gives
    // sizeof(wchar_t) bytes; callers append L'\0' themselves when the stored value should be
    // terminated.
    static Value Text(const std::wstring& text, ULONG type = REG_SZ) {
        Value v{type, {}};
        v.bytes.resize(text.size() * sizeof(wchar_t));
        std::memcpy(v.bytes.data(), text.data(), v.bytes.size());
        return v;
    }

    // Records the requested class before the failure check, so the test can see the class even
    // when listing fails with listFailure.
    DWORD PresentDevices(const GUID& setupClass, std::vector<DEVINST>* devices) override {
        seenClass = setupClass;
        if (listFailure) return listFailure;
        *devices = present;
        return ERROR_SUCCESS;
    }
    CONFIGRET DeviceId(DEVINST device, std::wstring* id) override {
        auto it = ids.find(device);
        if (it == ids.end()) return CR_NO_SUCH_DEVNODE;
        *id = it->second;
        return CR_SUCCESS;
    }
    // Follows the two-call convention: every query, including size probes, is logged in asked. A
    // null buffer or a length below the stored size reports the size and CR_BUFFER_SMALL, and the
    // type is set before that check so a wrong type can be rejected on the first call.
    CONFIGRET RegistryProperty(DEVINST device, ULONG property, ULONG* type, void* buffer, ULONG* length) override {
        asked.emplace_back(device, property);
        auto it = values.find({device, property});
        if (it == values.end()) return CR_NO_SUCH_VALUE;
        *type = it->second.type;
        const ULONG size = static_cast<ULONG>(it->second.bytes.size());
        if (!buffer || *length < size) {
            *length = size;
            return CR_BUFFER_SMALL;
        }
        std::memcpy(buffer, it->second.bytes.data(), size);
        *length = size;
        return CR_SUCCESS;
    }
    CONFIGRET Parent(DEVINST device, DEVINST* parent) override {
        auto it = parents.find(device);
        if (it == parents.end()) return CR_NO_SUCH_DEVNODE;
        *parent = it->second;
        return CR_SUCCESS;
    }

    GUID seenClass{};
    DWORD listFailure = 0;
    // Only device 7 is present; 5 and 1 are reached only through Parent.
    std::vector<DEVINST> present{7};
    // Node 1, the root, has no ID here, so asking for it gives CR_NO_SUCH_DEVNODE.
    std::map<DEVINST, std::wstring> ids{{7, L"USB\\VID_0000&PID_0000&MI_00\\6&1"}, {5, L"USB\\ROOT_HUB30\\4&2"}};
    std::map<std::pair<DEVINST, ULONG>, Value> values;
    // Node 1 has no entry, so Parent fails for the root.
    std::map<DEVINST, DEVINST> parents{{7, 5}, {5, 1}};
    std::vector<std::pair<DEVINST, ULONG>> asked;
};

struct Made {
    FakeTree* tree;
    std::unique_ptr<platform::DeviceInstallation> devices;
};

// The raw pointer lets each test reach the fake after the unique_ptr has been moved into the
// adapter.
Made Make() {
    auto tree = std::make_unique<FakeTree>();
    FakeTree* raw = tree.get();
    return {raw, platform::win::MakeDeviceInstallation(std::move(tree))};
}

TEST(DeviceTree, PresentDevicesIdsAndParents) {
    auto [tree, devices] = Make();
    std::unique_ptr<platform::DeviceInfoList> list;
    ASSERT_EQ(devices->GetPresentDevices(platform::GUID_DEVCLASS_CAMERA, &list), ERROR_SUCCESS_CODE);
    // The class arrives as a Windows GUID; converting it back and comparing the text shows the
    // adapter passed the platform GUID through unchanged.
    EXPECT_EQ(platform::win::FromGuid(tree->seenClass).ToString(), platform::GUID_DEVCLASS_CAMERA.ToString());
    platform::DevNode node = 0;
    ASSERT_EQ(list->EnumDevice(0, &node), ERROR_SUCCESS_CODE);
    EXPECT_EQ(node, 7u);
    // Index 1 is past the single present device, so the list ends there.
    EXPECT_EQ(list->EnumDevice(1, &node), ERROR_NO_MORE_ITEMS_CODE);

    std::string id;
    ASSERT_EQ(devices->GetInstanceId(7, &id), ERROR_SUCCESS_CODE);
    // The wide instance ID comes back as a narrow string with the same characters.
    EXPECT_EQ(id, "USB\\VID_0000&PID_0000&MI_00\\6&1");
    platform::DevNode parent = 0;
    ASSERT_EQ(devices->GetParent(7, &parent), ERROR_SUCCESS_CODE);
    EXPECT_EQ(parent, 5u);
    ASSERT_EQ(devices->GetParent(5, &parent), ERROR_SUCCESS_CODE);
    EXPECT_NE(devices->GetParent(1, &parent), ERROR_SUCCESS_CODE);  // the root has none
    // 99 has no ID in the fake, so CR_NO_SUCH_DEVNODE must surface as a failure.
    EXPECT_NE(devices->GetInstanceId(99, &id), ERROR_SUCCESS_CODE);

    tree->listFailure = ERROR_ACCESS_DENIED;
    // A listing failure is already a Win32 error and is returned as it is, not remapped.
    EXPECT_EQ(devices->GetPresentDevices(platform::GUID_DEVCLASS_IMAGE, &list), std::uint32_t{ERROR_ACCESS_DENIED});
}

TEST(DeviceTree, PropertiesInTheSeamsFormWithTheTwoCallIdiom) {
    auto [tree, devices] = Make();
    // A REG_DWORD of 4, stored as its four little-endian bytes; Address is returned as exactly
    // those raw bytes.
    tree->values[{5, CM_DRP_ADDRESS}] = {REG_DWORD, {0x04, 0x00, 0x00, 0x00}};
    tree->values[{7, CM_DRP_LOCATION_INFORMATION}] = FakeTree::Text(std::wstring(L"Port_#0004.Hub_#0001") + L'\0');
    // A REG_MULTI_SZ: two IDs, each terminated, plus a final empty string, so the expected narrow
    // form is 30 + 1 + 21 + 1 + 1 = 54 bytes.
    tree->values[{7, CM_DRP_HARDWAREID}] =
        FakeTree::Text(std::wstring(L"USB\\VID_0000&PID_0000&REV_0100") + L'\0' + L"USB\\VID_0000&PID_0000" + L'\0' +
                           L'\0',
                       REG_MULTI_SZ);
    // Unterminated in the registry: terminated on the way out.
    tree->values[{7, CM_DRP_FRIENDLYNAME}] = FakeTree::Text(L"KLM \u30ab\u30e1\u30e9");

    // Each case gives the node, the platform property, the CM_DRP code it must map to and the
    // exact bytes expected. In the friendly name, each of the three wide characters outside ASCII
    // becomes three UTF-8 bytes, so the total is 4 + 9 + 1 terminator = 14.
    struct Case {
        platform::DevNode node;
        platform::DeviceProperty property;
        ULONG expectedDrp;
        std::string expected;
    } cases[] = {
        {5, platform::DeviceProperty::Address, CM_DRP_ADDRESS, std::string("\x04\0\0\0", 4)},
        {7, platform::DeviceProperty::LocationInformation, CM_DRP_LOCATION_INFORMATION,
         std::string("Port_#0004.Hub_#0001\0", 21)},
        {7, platform::DeviceProperty::HardwareId, CM_DRP_HARDWAREID,
         std::string("USB\\VID_0000&PID_0000&REV_0100\0USB\\VID_0000&PID_0000\0\0", 54)},
        {7, platform::DeviceProperty::FriendlyName, CM_DRP_FRIENDLYNAME,
         std::string("KLM \xE3\x82\xAB\xE3\x83\xA1\xE3\x83\xA9\0", 14)},
    };
    for (const auto& c : cases) {
        tree->asked.clear();
        std::uint32_t required = 0;
        // The size probe, with no buffer and size 0. The required size is counted in narrow bytes,
        // e.g. 21 for the location, not the 42 bytes the wide value takes in the registry.
        EXPECT_EQ(devices->GetProperty(c.node, c.property, nullptr, 0, &required), ERROR_INSUFFICIENT_BUFFER_CODE);
        EXPECT_EQ(required, c.expected.size()) << c.expectedDrp;
        ASSERT_FALSE(tree->asked.empty());
        // The first query the adapter makes shows which CM_DRP code the platform property maps to.
        EXPECT_EQ(tree->asked.front().second, c.expectedDrp);
        // Filled with 0x7F, so any byte the read leaves unwritten would show up in the comparison.
        std::string buffer(required, '\x7F');
        // One byte short of the reported size is still too small, even though a buffer is given.
        EXPECT_EQ(devices->GetProperty(c.node, c.property, buffer.data(), required - 1, &required),
                  ERROR_INSUFFICIENT_BUFFER_CODE);
        ASSERT_EQ(devices->GetProperty(c.node, c.property, buffer.data(), required, &required), ERROR_SUCCESS_CODE);
        EXPECT_EQ(buffer, c.expected) << c.expectedDrp;
    }

    // A property the device lacks, or one of the wrong registry type.
    std::uint32_t required = 0;
    // Node 5 has no friendly name, so CR_NO_SUCH_VALUE arrives as ERROR_INVALID_DATA.
    EXPECT_EQ(devices->GetProperty(5, platform::DeviceProperty::FriendlyName, nullptr, 0, &required),
              ERROR_INVALID_DATA_CODE);
    // Address stored as REG_SZ does not have the registry type the adapter accepts, so even the
    // size probe is refused with ERROR_INVALID_DATA.
    tree->values[{7, CM_DRP_ADDRESS}] = FakeTree::Text(L"4");
    EXPECT_EQ(devices->GetProperty(7, platform::DeviceProperty::Address, nullptr, 0, &required),
              ERROR_INVALID_DATA_CODE);
}

// Pairs each CONFIGRET with the Win32 code Win32FromConfigRet must give for it. CR_NO_SUCH_VALUE
// becomes ERROR_INVALID_DATA, which the property test above relies on.
TEST(DeviceTree, ConfigurationManagerResultsAsWin32Errors) {
    struct Case {
        CONFIGRET cr;
        std::uint32_t win32;
    } cases[] = {
        {CR_SUCCESS, ERROR_SUCCESS_CODE},           {CR_BUFFER_SMALL, ERROR_INSUFFICIENT_BUFFER_CODE},
        {CR_NO_SUCH_VALUE, ERROR_INVALID_DATA_CODE}, {CR_NO_SUCH_DEVNODE, ERROR_FILE_NOT_FOUND},
        {CR_ACCESS_DENIED, ERROR_ACCESS_DENIED},     {CR_FAILURE, ERROR_GEN_FAILURE},
    };
    // The CONFIGRET is printed on a failure to name the case.
    for (const auto& c : cases) EXPECT_EQ(platform::win::Win32FromConfigRet(c.cr), c.win32) << c.cr;
}

}  // namespace
