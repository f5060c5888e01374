/*
 * Tests the Linux backend against a sysfs and /dev tree built by SysfsFixture and a FakeOpener
 * whose FakeCamera objects record every UVC extension-unit query and answer through a replaceable
 * function. A test plugs camera layouts, builds a backend over them with MakeBackend, then lists
 * monikers, reads their property bags, walks the device-installation tree and sends KsProperty
 * requests, checking both the result codes and which queries reached a camera. Later groups cover
 * cameras that go away, access denials and their diagnosis, the udev rule text, the real node
 * opener and model cameras that sysfs shows without a video node.
 */
#include <gtest/gtest.h>
#include <linux/usb/video.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>

#include "platform/linux/errno_map.h"
#include "platform/linux/linux_backend.h"
#include "platform/linux/sysfs_devices.h"
#include "tests/platform/linux/fake_uvc.h"
#include "tests/platform/linux/fixtures/sysfs_fixture.h"

namespace {

using namespace platform;
using namespace platform::linux_uvc;
using klm_test::CameraLayout;

// Every node request carries the topology flag; the refusal cases show that a GET without it never
// reaches the camera.
constexpr std::uint32_t kGet = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;
constexpr std::uint32_t kSet = KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_TOPOLOGY;
constexpr std::uint32_t kMainXuNode = 2;  // camera terminal, processing unit, then the main extension unit

// Only node name, port chain, minor and metadata node are set here; every other field keeps the
// CameraLayout default, which is the model camera on bus 1.
CameraLayout Camera(std::string node, std::vector<unsigned> ports, unsigned minor, std::string metadataNode = {}) {
    CameraLayout layout;
    layout.node = std::move(node);
    layout.ports = std::move(ports);
    layout.minor = minor;
    layout.metadataNode = std::move(metadataNode);
    return layout;
}

// Takes the layout by value, applies the change and returns the copy, so a case can alter a field
// or two inline.
template <typename Change>
CameraLayout With(CameraLayout layout, Change change) {
    change(layout);
    return layout;
}

class LinuxBackendTest : public ::testing::Test {
protected:
    // Each call builds a new backend over the same fixture and opener, so cameras plugged and
    // answers set earlier are seen; the session and nodeFacts functions are copied at this moment,
    // which is why a test replaces them before calling it.
    LinuxBackend MakeBackend() {
        LinuxBackendOptions options;
        options.sysfsRoot = fx.SysfsRoot();
        options.devRoot = fx.DevRoot();
        options.opener = opener;
        options.clock = std::make_shared<InstantClock>();
        options.session = session;
        options.nodeFacts = nodeFacts;
        return LinuxBackend(std::move(options));
    }

    // A local, active desktop session and a node of group video, mode 0660,
    // that this user may not open: what the diagnosis starts from.
    std::function<SessionFacts()> session = [] { return SessionFacts{true, false, true, "seat0"}; };
    // Mode 020660 is a character device (octal 020000) with read and write for owner and group.
    std::function<NodeFacts(const std::string&)> nodeFacts = [](const std::string&) {
        NodeFacts f;
        f.exists = true;
        f.group = "video";
        f.mode = 020660;
        return f;
    };

    // Adds the camera to the sysfs fixture and a fake device at its /dev path; the returned camera
    // lets the test set answers and read the queries it saw. Adding to the fixture alone leaves
    // open answering ENOENT.
    std::shared_ptr<klm_test::FakeCamera> Plug(const CameraLayout& layout) {
        fx.AddCamera(layout);
        return opener->Add(fx.DevRoot() + "/" + layout.node);
    }

    // An empty category answers S_FALSE, not S_OK, and then the result is an empty list.
    static std::vector<std::shared_ptr<Moniker>> Monikers(LinuxBackend& backend) {
        std::shared_ptr<DeviceEnumerator> devEnum;
        EXPECT_EQ(backend.CreateSystemDeviceEnumerator(&devEnum), S_OK);
        std::shared_ptr<MonikerEnum> monikers;
        std::vector<std::shared_ptr<Moniker>> out;
        if (devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers) != S_OK) return out;
        std::shared_ptr<Moniker> m;
        while (monikers->Next(&m) == S_OK) out.push_back(m);
        return out;
    }

    // Failed expectations do not stop the test; an unreadable property comes back empty.
    static std::string Read(Moniker& moniker, const char* name) {
        std::shared_ptr<PropertyBag> bag;
        EXPECT_EQ(moniker.BindToPropertyBag(&bag), S_OK);
        std::string value;
        EXPECT_EQ(bag->Read(name, &value), S_OK);
        return value;
    }

    // A failed bind leaves control null, so callers ASSERT on the result before using it.
    static std::shared_ptr<KsControl> Control(Moniker& moniker) {
        std::shared_ptr<CaptureFilter> filter;
        EXPECT_EQ(moniker.BindToFilter(&filter), S_OK);
        std::shared_ptr<KsControl> control;
        if (filter) {
            EXPECT_EQ(filter->QueryKsControl(&control), S_OK);
        }
        return control;
    }

    klm_test::SysfsFixture fx;
    std::shared_ptr<klm_test::FakeOpener> opener = std::make_shared<klm_test::FakeOpener>();
};

// ---------------------------------------------------------------------------
// Enumeration

TEST_F(LinuxBackendTest, ListsCaptureNodesOfUsbFunctionsInNodeOrder) {
    // The metadata node video11 belongs to the same camera and must not be listed a second time.
    CameraLayout far = Camera("video10", {1, 3}, 10, "video11");
    // Plugged after far but listed first: video2 comes before video10 by node number, where
    // comparing the names as text would give the opposite order.
    CameraLayout near = With(Camera("video2", {2}, 2, "video3"), [](CameraLayout& s) {
        s.product = 0x0B01;
        s.productName = "";
    });
    Plug(far);
    Plug(near);
    // A video node that is no USB function is not listed, so two monikers remain of three nodes.
    fx.AddPlatformVideoNode("video0");
    auto backend = MakeBackend();

    auto monikers = Monikers(backend);
    ASSERT_EQ(monikers.size(), 2u);
    // The second "&" token is the bus number followed by each port, two hex digits each: bus 1,
    // port 2 gives 0102; bus 1, ports 1 and 3 give 010103.
    EXPECT_EQ(Read(*monikers[0], "DevicePath"),
              "\\\\?\\usb#vid_2588&pid_0b01&mi_00#3&0102&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global");
    EXPECT_EQ(Read(*monikers[1], "DevicePath"),
              "\\\\?\\usb#vid_2588&pid_f401&mi_00#4&010103&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global");
    // Without a product string the driver's node name stands in.
    EXPECT_EQ(Read(*monikers[0], "FriendlyName"), "UVC Camera (2588:0b01)");
    EXPECT_EQ(Read(*monikers[1], "FriendlyName"), "KLM-TR4410C");
    std::shared_ptr<PropertyBag> bag;
    ASSERT_EQ(monikers[0]->BindToPropertyBag(&bag), S_OK);
    std::string value;
    // The bag answers only the names it has; CLSID is not one of them.
    EXPECT_EQ(bag->Read("CLSID", &value), E_NOT_FOUND);
}

TEST_F(LinuxBackendTest, EmptyCategoryAnswersNoItems) {
    auto backend = MakeBackend();
    std::shared_ptr<DeviceEnumerator> devEnum;
    ASSERT_EQ(backend.CreateSystemDeviceEnumerator(&devEnum), S_OK);
    std::shared_ptr<MonikerEnum> monikers;
    // On an empty category the enumerator is left null, as well as answering S_FALSE.
    EXPECT_EQ(devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers), S_FALSE);
    EXPECT_EQ(monikers, nullptr);

    // The same enumerator sees the camera plugged after it was made, so the class is looked up on
    // each call.
    Plug(CameraLayout{});
    // Only the video input category lists cameras; any other class answers as empty.
    EXPECT_EQ(devEnum->CreateClassEnumerator(CLSID_SystemDeviceEnum, &monikers), S_FALSE);
    EXPECT_EQ(devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers), S_OK);
}

TEST(LinuxBackendOnThisMachine, WithoutACameraTheCategoryIsEmpty) {
    // Runs on the real /sys and /dev, so it can only check the empty case and skips when a USB
    // video device is there.
    if (!ScanVideoNodes("/sys", "/dev").empty()) GTEST_SKIP() << "this machine has a USB video device";
    LinuxBackend backend;
    std::shared_ptr<DeviceEnumerator> devEnum;
    ASSERT_EQ(backend.CreateSystemDeviceEnumerator(&devEnum), S_OK);
    std::shared_ptr<MonikerEnum> monikers;
    EXPECT_EQ(devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers), S_FALSE);
    std::unique_ptr<DeviceInfoList> list;
    ASSERT_EQ(backend.Devices().GetPresentDevices(GUID_DEVCLASS_IMAGE, &list), ERROR_SUCCESS_CODE);
    DevNode node = 0;
    // The device-installation side agrees with the category: no image-class device either.
    EXPECT_EQ(list->EnumDevice(0, &node), ERROR_NO_MORE_ITEMS_CODE);
}

// ---------------------------------------------------------------------------
// Identifiers, read back the way the camera library reads them

std::string Lower(std::string s) {
    // The cast to unsigned char keeps tolower defined for bytes above 0x7F.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The two-call pattern: a size query with no buffer must answer ERROR_INSUFFICIENT_BUFFER_CODE
// with the required length, then exactly that many bytes are read, trailing NULs included ("1-1.3"
// comes back as 6 bytes).
std::string Property(DeviceInstallation& devices, DevNode node, DeviceProperty property) {
    std::uint32_t required = 0;
    EXPECT_EQ(devices.GetProperty(node, property, nullptr, 0, &required), ERROR_INSUFFICIENT_BUFFER_CODE);
    std::string value(required, '\0');
    EXPECT_EQ(devices.GetProperty(node, property, value.data(), required, &required), ERROR_SUCCESS_CODE);
    return value;
}

// mi stays -1 until a device matches; port is the first byte of its Address property and hub the
// instance identifier two levels up.
struct FoundDevice {
    int mi = -1;
    std::string unique;
    unsigned port = 0;
    std::string hub;
    std::string firstHardwareId;
};

// The device of a class whose instance identifier occurs in the device path,
// with the parts the library takes from it: the interface number after "MI_",
// the second "&" token of the instance part, the first byte of the bus
// address and the grandparent's instance identifier. Fails on a second match.
std::optional<FoundDevice> FindByDevicePath(DeviceInstallation& devices, const Guid& deviceClass,
                                            const std::string& path) {
    // Lowercasing and turning "#" into "\" lets an instance identifier such as
    // usb\vid_2588&pid_f401&mi_00\4&010103&0&0000 match as a plain substring of the device path.
    std::string normalised = Lower(path);
    std::replace(normalised.begin(), normalised.end(), '#', '\\');
    std::unique_ptr<DeviceInfoList> list;
    EXPECT_EQ(devices.GetPresentDevices(deviceClass, &list), ERROR_SUCCESS_CODE);
    std::optional<FoundDevice> found;
    DevNode node = 0;
    for (std::uint32_t i = 0; list->EnumDevice(i, &node) == ERROR_SUCCESS_CODE; ++i) {
        std::string id;
        EXPECT_EQ(devices.GetInstanceId(node, &id), ERROR_SUCCESS_CODE);
        id = Lower(id);
        if (normalised.find(id) == std::string::npos) continue;
        // A second matching device is a failure, but the later match still replaces the first.
        EXPECT_FALSE(found) << "two devices match " << path;
        FoundDevice f;
        // An instance identifier has three parts separated by backslashes; the middle one carries
        // the interface, e.g. vid_2588&pid_f401&mi_02 gives 2, and without "&mi_" the interface is
        // taken as 0.
        auto first = id.find('\\'), second = id.find('\\', first + 1);
        std::string middle = id.substr(first + 1, second - first - 1);
        auto mi = middle.find("&mi_");
        f.mi = mi == std::string::npos ? 0 : std::stoi(middle.substr(mi + 4));
        std::string instance = id.substr(second + 1);
        auto amp = instance.find('&');
        // The token between the first and second "&" of the last part: 3&010103&0&3 gives 010103.
        f.unique = instance.substr(amp + 1, instance.find('&', amp + 1) - amp - 1);
        EXPECT_NE(path.find(f.unique), std::string::npos);
        // The Address property is a little-endian 32-bit value, so its first byte is the port (3
        // for the default layout).
        f.port = static_cast<unsigned char>(Property(devices, node, DeviceProperty::Address)[0]);
        // c_str cuts the NUL-separated list at its first entry.
        f.firstHardwareId = Property(devices, node, DeviceProperty::HardwareId).c_str();
        DevNode parent = 0, grandparent = 0;
        // Interface, then USB device, then hub: the grandparent of the interface is the hub the
        // camera sits on.
        EXPECT_EQ(devices.GetParent(node, &parent), ERROR_SUCCESS_CODE);
        EXPECT_EQ(devices.GetParent(parent, &grandparent), ERROR_SUCCESS_CODE);
        EXPECT_EQ(devices.GetInstanceId(grandparent, &f.hub), ERROR_SUCCESS_CODE);
        found = f;
    }
    return found;
}

TEST_F(LinuxBackendTest, DevicePathsLeadToTheirOwnDeviceWithInterfacePortAndHub) {
    struct Case {
        CameraLayout layout;
        const char* unique;
        const char* hub;
        const char* hardwareId;
    } cases[] = {
        {Camera("video0", {1, 3}, 0), "010103", "USB\\VID_05E3&PID_0610\\2&0101&0&1",
         "USB\\VID_2588&PID_F401&REV_0428&MI_00"},
        {With(Camera("video2", {1, 4}, 2), [](CameraLayout& s) { s.interfaceNumber = 2; }), "010104",
         "USB\\VID_05E3&PID_0610\\2&0101&0&1", "USB\\VID_2588&PID_F401&REV_0428&MI_02"},
        {With(Camera("video4", {13}, 4), [](CameraLayout& s) { s.bus = 3; s.release = 0x0708; }), "030D", "USB\\ROOT_HUB20\\1&03&0",
         "USB\\VID_2588&PID_F401&REV_0708&MI_00"},
    };
    // Nodes 0, 2 and 4 are listed in that order, so moniker i is case i.
    for (auto& c : cases) Plug(c.layout);
    auto backend = MakeBackend();
    auto monikers = Monikers(backend);
    ASSERT_EQ(monikers.size(), std::size(cases));

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].layout.node);
        std::string path = Read(*monikers[i], "DevicePath");
        // Both device classes must lead from the same path to the same device.
        for (const Guid& cls : {GUID_DEVCLASS_IMAGE, GUID_DEVCLASS_CAMERA}) {
            auto found = FindByDevicePath(backend.Devices(), cls, path);
            ASSERT_TRUE(found);
            EXPECT_EQ(found->mi, cases[i].layout.interfaceNumber);
            EXPECT_EQ(found->unique, Lower(cases[i].unique));
            // The port is the last one of the chain, the one on the hub found as grandparent.
            EXPECT_EQ(found->port, cases[i].layout.ports.back());
            EXPECT_EQ(found->hub, cases[i].hub);
            EXPECT_EQ(found->firstHardwareId, cases[i].hardwareId);
        }
    }
}

TEST_F(LinuxBackendTest, DeviceTreeAndPropertiesOfACamera) {
    Plug(CameraLayout{});
    auto backend = MakeBackend();
    DeviceInstallation& devices = backend.Devices();
    std::unique_ptr<DeviceInfoList> list;
    ASSERT_EQ(devices.GetPresentDevices(GUID_DEVCLASS_IMAGE, &list), ERROR_SUCCESS_CODE);
    DevNode camera = 0;
    ASSERT_EQ(list->EnumDevice(0, &camera), ERROR_SUCCESS_CODE);
    DevNode none = 0;
    // Only one image-class device exists, so index 1 ends the list.
    EXPECT_EQ(list->EnumDevice(1, &none), ERROR_NO_MORE_ITEMS_CODE);

    std::uint32_t required = 0;
    std::uint8_t small[3];
    // Three bytes cannot hold the four-byte address; the required length is still reported.
    EXPECT_EQ(devices.GetProperty(camera, DeviceProperty::Address, small, sizeof small, &required),
              ERROR_INSUFFICIENT_BUFFER_CODE);
    EXPECT_EQ(required, 4u);
    EXPECT_EQ(Property(devices, camera, DeviceProperty::Address), std::string("\x03\0\0\0", 4));
    EXPECT_EQ(Property(devices, camera, DeviceProperty::LocationInformation), std::string("1-1.3\0", 6));
    EXPECT_EQ(Property(devices, camera, DeviceProperty::FriendlyName), std::string("KLM-TR4410C\0", 12));
    // Two NUL-terminated identifiers; the literal's own terminator adds the final NUL that ends
    // the list, and sizeof counts it.
    const char ids[] = "USB\\VID_2588&PID_F401&REV_0428&MI_00\0USB\\VID_2588&PID_F401&MI_00\0";
    EXPECT_EQ(Property(devices, camera, DeviceProperty::HardwareId), std::string(ids, sizeof ids));

    // interface -> USB device -> hub -> root hub -> (host controller, not shown)
    const char* expected[] = {"USB\\VID_2588&PID_F401\\3&010103&0&3", "USB\\VID_05E3&PID_0610\\2&0101&0&1",
                              "USB\\ROOT_HUB20\\1&01&0"};
    DevNode node = camera;
    for (const char* id : expected) {
        DevNode parent = 0;
        ASSERT_EQ(devices.GetParent(node, &parent), ERROR_SUCCESS_CODE);
        std::string text;
        ASSERT_EQ(devices.GetInstanceId(parent, &text), ERROR_SUCCESS_CODE);
        EXPECT_EQ(text, id);
        node = parent;
    }
    DevNode parent = 0;
    // Above the root hub the tree ends, and DevNode 0 names no device.
    EXPECT_NE(devices.GetParent(node, &parent), ERROR_SUCCESS_CODE);
    std::string text;
    EXPECT_NE(devices.GetInstanceId(0, &text), ERROR_SUCCESS_CODE);

    std::unique_ptr<DeviceInfoList> other;
    // A category CLSID is no device class: the list is empty rather than an error.
    ASSERT_EQ(devices.GetPresentDevices(CLSID_VideoInputDeviceCategory, &other), ERROR_SUCCESS_CODE);
    EXPECT_EQ(other->EnumDevice(0, &node), ERROR_NO_MORE_ITEMS_CODE);
}

TEST_F(LinuxBackendTest, CameraBackAtItsPortWithAnotherIdentityKeepsHubAndPort) {
    // The same port chain and node name come back later under the boot ROM's vendor, product and
    // release.
    CameraLayout before{};
    Plug(before);
    auto backend = MakeBackend();
    auto oldMoniker = Monikers(backend).at(0);
    std::string oldPath = Read(*oldMoniker, "DevicePath");
    auto oldDevice = FindByDevicePath(backend.Devices(), GUID_DEVCLASS_IMAGE, oldPath);
    ASSERT_TRUE(oldDevice);

    fx.Unplug(before);
    CameraLayout rom = before;
    rom.vendor = 0x1BCF;
    rom.product = 0x0B01;
    rom.release = 0x0100;
    Plug(rom);
    std::string newPath = Read(*Monikers(backend).at(0), "DevicePath");
    // The path embeds vendor and product, so it changes even though bus and ports do not.
    EXPECT_NE(newPath, oldPath);
    EXPECT_FALSE(FindByDevicePath(backend.Devices(), GUID_DEVCLASS_IMAGE, oldPath));
    auto newDevice = FindByDevicePath(backend.Devices(), GUID_DEVCLASS_IMAGE, newPath);
    ASSERT_TRUE(newDevice);
    // Hub, port and the bus-and-port token are taken from the position on the bus, which the new
    // identity shares.
    EXPECT_EQ(newDevice->hub, oldDevice->hub);
    EXPECT_EQ(newDevice->port, oldDevice->port);
    EXPECT_EQ(newDevice->unique, oldDevice->unique);
    EXPECT_EQ(newDevice->firstHardwareId, "USB\\VID_1BCF&PID_0B01&REV_0100&MI_00");

    // The node name and interface are the same, but it is not the camera the
    // old moniker named: its requests must not reach the new one.
    std::shared_ptr<CaptureFilter> filter;
    // The old moniker is refused before any open, so its requests cannot reach the camera now at
    // that node.
    EXPECT_EQ(oldMoniker->BindToFilter(&filter), E_DEVICE_NOT_FUNCTIONING);
    EXPECT_TRUE(opener->opened.empty());
}

// ---------------------------------------------------------------------------
// Topology and extension-unit requests

TEST_F(LinuxBackendTest, TopologyShowsExtensionUnitsAsVendorSpecificNodes) {
    Plug(CameraLayout{});
    auto backend = MakeBackend();
    std::shared_ptr<CaptureFilter> filter;
    ASSERT_EQ(Monikers(backend).at(0)->BindToFilter(&filter), S_OK);
    std::shared_ptr<KsTopologyInfo> topology;
    ASSERT_EQ(filter->QueryKsTopologyInfo(&topology), S_OK);
    std::uint32_t count = 0;
    ASSERT_EQ(topology->get_NumNodes(&count), S_OK);
    // Five nodes, of which the third and fourth (indexes 2 and 3) are the two extension units.
    ASSERT_EQ(count, 5u);
    std::vector<bool> vendor;
    for (std::uint32_t i = 0; i < count; ++i) {
        Guid type;
        ASSERT_EQ(topology->get_NodeType(i, &type), S_OK);
        vendor.push_back(type == KSNODETYPE_DEV_SPECIFIC);
    }
    EXPECT_EQ(vendor, (std::vector<bool>{false, false, true, true, false}));
    Guid type;
    // One past the last node is an invalid argument, not a non-vendor node.
    EXPECT_EQ(topology->get_NodeType(5, &type), E_INVALIDARG);
    std::shared_ptr<CustomCameraProp> custom;
    // The filter offers KsControl and topology but no CustomCameraProp.
    EXPECT_EQ(filter->QueryCustomCameraProp(&custom), E_NOINTERFACE);
}

TEST_F(LinuxBackendTest, GetSetAndSizeQueryReachTheUnitOfTheNode) {
    auto camera = Plug(CameraLayout{});
    auto backend = MakeBackend();
    auto control = Control(*Monikers(backend).at(0));
    ASSERT_TRUE(control);
    // Selector 15, GET, on node 2, whose UVC unit the queries below show to be 3: node index and
    // unit id differ.
    KsNodeRequest request{klm_test::kMainXuGuid, 15, kGet, kMainXuNode, 0};

    // GET_LEN answers the two little-endian bytes 00 10, i.e. 0x1000 = 4096; GET_CUR fills
    // whatever was asked with 0x5A.
    camera->answer = [](uvc_xu_control_query& q) -> IoResult {
        if (q.query == UVC_GET_LEN) {
            q.data[0] = 0x00;
            q.data[1] = 0x10;
        }
        if (q.query == UVC_GET_CUR) std::memset(q.data, 0x5A, q.size);
        return {0, 0};
    };
    std::uint32_t returned = 7;
    // A null buffer of length 0 is a size query: UVC_GET_LEN of 2 bytes, answered as E_MORE_DATA
    // with the length in returned, which overwrites the 7 put there.
    EXPECT_EQ(control->KsProperty(request, nullptr, 0, &returned), E_MORE_DATA);
    EXPECT_EQ(returned, 4096u);

    std::uint8_t buffer[4] = {};
    // A transfer of 4 bytes is sent with that size; no length query is made first.
    EXPECT_EQ(control->KsProperty(request, buffer, sizeof buffer, &returned), S_OK);
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(buffer[3], 0x5A);

    std::uint8_t address[4] = {0x00, 0x10, 0x00, 0x00};
    request.id = 14;
    request.flags = kSet;
    EXPECT_EQ(control->KsProperty(request, address, sizeof address, &returned), S_OK);

    // Exactly one camera query per KsProperty call.
    ASSERT_EQ(camera->seen.size(), 3u);
    const klm_test::SeenQuery expected[] = {{3, 15, UVC_GET_LEN, 2, {}},
                                            {3, 15, UVC_GET_CUR, 4, {}},
                                            {3, 14, UVC_SET_CUR, 4, {0x00, 0x10, 0x00, 0x00}}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(camera->seen[i].unit, expected[i].unit) << i;
        EXPECT_EQ(camera->seen[i].selector, expected[i].selector) << i;
        EXPECT_EQ(camera->seen[i].query, expected[i].query) << i;
        EXPECT_EQ(camera->seen[i].size, expected[i].size) << i;
        EXPECT_EQ(camera->seen[i].data, expected[i].data) << i;
    }
}

TEST_F(LinuxBackendTest, RequestsTheNodeCannotTakeAreRefusedWithoutReachingTheCamera) {
    auto camera = Plug(CameraLayout{});
    auto backend = MakeBackend();
    auto control = Control(*Monikers(backend).at(0));
    ASSERT_TRUE(control);
    std::uint8_t buffer[4] = {};
    struct Case {
        const char* name;
        KsNodeRequest request;
        void* data;
        std::uint32_t length;
        HRESULT expected;
    } cases[] = {
        {"property set of another unit", {klm_test::kUartXuGuid, 2, kGet, kMainXuNode, 0}, buffer, 2, E_NOT_FOUND},
        {"node that is not an extension unit", {klm_test::kMainXuGuid, 2, kGet, 1, 0}, buffer, 2, E_NOT_FOUND},
        {"node beyond the topology", {klm_test::kMainXuGuid, 2, kGet, 5, 0}, buffer, 2, E_INVALIDARG},
        {"filter request without the topology flag", {klm_test::kMainXuGuid, 2, KSPROPERTY_TYPE_GET, kMainXuNode, 0},
         buffer, 2, E_NOT_FOUND},
        {"get and set at once", {klm_test::kMainXuGuid, 2, kGet | kSet, kMainXuNode, 0}, buffer, 2, E_INVALIDARG},
        {"selector beyond one byte", {klm_test::kMainXuGuid, 0x102, kGet, kMainXuNode, 0}, buffer, 2, E_NOT_FOUND},
        {"length beyond 16 bits", {klm_test::kMainXuGuid, 15, kGet, kMainXuNode, 0}, buffer, 0x10000, E_INVALIDARG},
        {"no buffer for a transfer", {klm_test::kMainXuGuid, 3, kSet, kMainXuNode, 0}, nullptr, 1, E_POINTER},
    };
    for (const auto& c : cases) {
        std::uint32_t returned = 99;
        EXPECT_EQ(control->KsProperty(c.request, c.data, c.length, &returned), c.expected) << c.name;
        // returned is zeroed on every refusal, even though 99 was put there.
        EXPECT_EQ(returned, 0u) << c.name;
    }
    EXPECT_TRUE(camera->seen.empty());

    // The second extension unit answers its own property set, on its own unit.
    EXPECT_EQ(control->KsProperty({klm_test::kUartXuGuid, 1, kGet, 3, 0}, buffer, 2, nullptr), S_OK);
    ASSERT_EQ(camera->seen.size(), 1u);
    EXPECT_EQ(camera->seen[0].unit, 4u);
}

TEST_F(LinuxBackendTest, DriverFailuresComeBackAsResultCodes) {
    auto camera = Plug(CameraLayout{});
    auto backend = MakeBackend();
    auto control = Control(*Monikers(backend).at(0));
    ASSERT_TRUE(control);
    KsNodeRequest get{klm_test::kMainXuGuid, 23, kGet, kMainXuNode, 0};
    std::uint8_t buffer[3] = {};
    std::uint32_t returned = 99;

    // EBUSY maps to "not ready", which callers may retry.
    camera->answer = [](uvc_xu_control_query&) -> IoResult { return {-1, EBUSY}; };
    EXPECT_EQ(control->KsProperty(get, buffer, sizeof buffer, &returned), E_DEVICE_NOT_READY);

    // ENOENT is the driver's answer for a selector the unit does not have
    // and for one whose size and capabilities the camera would not give on
    // first use. Before the camera has answered anything, a control the
    // descriptor names may still come ready; a selector it does not name never.
    const auto enoent = [](uvc_xu_control_query&) -> IoResult { return {-1, ENOENT}; };
    camera->answer = enoent;
    returned = 99;
    // Both the size query and the transfer give "not ready" here, and returned is zeroed.
    EXPECT_EQ(control->KsProperty(get, nullptr, 0, &returned), E_DEVICE_NOT_READY);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(control->KsProperty(get, buffer, sizeof buffer, &returned), E_DEVICE_NOT_READY);
    KsNodeRequest undescribed{klm_test::kMainXuGuid, 30, kGet, kMainXuNode, 0};
    EXPECT_EQ(control->KsProperty(undescribed, nullptr, 0, &returned), E_NOT_FOUND);
    EXPECT_EQ(control->KsProperty(undescribed, buffer, sizeof buffer, &returned), E_NOT_FOUND);
    // Once a control answered, the camera is ready: ENOENT is a refusal.
    camera->answer = klm_test::FakeCamera{}.answer;
    EXPECT_EQ(control->KsProperty(get, buffer, sizeof buffer, &returned), S_OK);
    camera->answer = enoent;
    EXPECT_EQ(control->KsProperty(get, buffer, sizeof buffer, &returned), E_NOT_FOUND);

    // Two of three bytes arrived: the ioctl "succeeds" with 2.
    camera->answer = [](uvc_xu_control_query&) -> IoResult { return {2, 0}; };
    // Two bytes of three are a failure of the request, not a shorter answer: no byte count is
    // returned.
    EXPECT_EQ(control->KsProperty(get, buffer, sizeof buffer, &returned), E_INVALID_DATA);
    EXPECT_EQ(returned, 0u);

    // A cancelled token in scope stops the request before it reaches the camera, as the unchanged
    // query count shows.
    auto token = std::make_shared<CancellationToken>();
    token->Cancel();
    ScopedCancellation scope(token);
    const auto before = camera->seen.size();
    EXPECT_EQ(control->KsProperty(get, buffer, sizeof buffer, &returned), E_CANCELLED);
    EXPECT_EQ(camera->seen.size(), before);
}

// A camera that ends its answer early, as the kernels report it: up to 6.1
// the ioctl succeeds with the count of bytes that came, later 6.x kernels
// fail with EPIPE. On a control that has answered before, either is a failure
// of its own code, one request each (never "not ready", which callers
// retry), with no byte count returned; a full answer is the camera's.
TEST_F(LinuxBackendTest, ShortAnswersAreFailuresOfOneRequest) {
    auto camera = Plug(CameraLayout{});
    const auto full = [](uvc_xu_control_query& q) -> IoResult {
        if (q.query == UVC_GET_LEN) {
            q.data[0] = 0x00;
            q.data[1] = 0x10;
        } else {
            std::memset(q.data, 0x5A, q.size);
        }
        return {0, 0};
    };
    const auto byteCount = [](uvc_xu_control_query& q) -> IoResult {
        // Half the requested size comes back: 4096 gives 2048, 3 gives 1 and the 2-byte GET_LEN
        // gives 1.
        const std::uint16_t came = q.size / 2;
        std::memset(q.data, 0x5A, came);
        return {came, 0};
    };
    const auto epipe = [](uvc_xu_control_query&) -> IoResult { return {-1, EPIPE}; };
    struct Case {
        const char* name;
        std::function<IoResult(uvc_xu_control_query&)> kernel;
        HRESULT transfer, size;
    } cases[] = {
        {"byte count", byteCount, E_INVALID_DATA, E_INVALID_DATA},
        {"EPIPE", epipe, E_IO_DEVICE, E_IO_DEVICE},
        {"full answer", full, S_OK, E_MORE_DATA},
    };
    for (const auto& c : cases) {
        // A new backend per case, so readiness learned in one case cannot carry into the next.
        auto backend = MakeBackend();
        auto control = Control(*Monikers(backend).at(0));
        ASSERT_TRUE(control) << c.name;
        std::uint8_t byte = 0;
        // One full answer first marks the camera as answered, so the failures that follow are not
        // taken for "not ready".
        camera->answer = full;
        ASSERT_EQ(control->KsProperty({klm_test::kMainXuGuid, 3, kGet, kMainXuNode, 0}, &byte, 1, nullptr), S_OK);

        camera->answer = c.kernel;
        camera->seen.clear();
        std::vector<std::uint8_t> block(4096);
        std::uint8_t id[3] = {};
        std::uint32_t returned = 99;
        EXPECT_EQ(control->KsProperty({klm_test::kMainXuGuid, 15, kGet, kMainXuNode, 0}, block.data(), 4096, &returned),
                  c.transfer)
            << c.name;
        EXPECT_EQ(returned, c.transfer == S_OK ? 4096u : 0u) << c.name;
        returned = 99;
        EXPECT_EQ(control->KsProperty({klm_test::kMainXuGuid, 23, kGet, kMainXuNode, 0}, id, 3, &returned), c.transfer)
            << c.name;
        EXPECT_EQ(returned, c.transfer == S_OK ? 3u : 0u) << c.name;
        returned = 99;
        EXPECT_EQ(control->KsProperty({klm_test::kMainXuGuid, 15, kGet, kMainXuNode, 0}, nullptr, 0, &returned), c.size)
            << c.name;
        EXPECT_EQ(returned, c.size == E_MORE_DATA ? 4096u : 0u) << c.name;
        // Three requests, three queries: a short answer is not retried.
        EXPECT_EQ(camera->seen.size(), 3u) << c.name;
    }

    // Bytes that came, however few, show that the camera is up: a control
    // it then refuses (ENOENT) is refused, not "not ready".
    auto backend = MakeBackend();
    auto control = Control(*Monikers(backend).at(0));
    ASSERT_TRUE(control);
    std::uint8_t id[3] = {};
    // The first request of a fresh backend is cut short; the bytes that did come are enough to
    // mark the camera ready.
    camera->answer = byteCount;
    ASSERT_EQ(control->KsProperty({klm_test::kMainXuGuid, 23, kGet, kMainXuNode, 0}, id, 3, nullptr), E_INVALID_DATA);
    camera->answer = [](uvc_xu_control_query&) -> IoResult { return {-1, ENOENT}; };
    EXPECT_EQ(control->KsProperty({klm_test::kMainXuGuid, 23, kGet, kMainXuNode, 0}, id, 3, nullptr), E_NOT_FOUND);
}

TEST_F(LinuxBackendTest, OtherCamerasAreListedButNeverOpened) {
    const platform::Guid otherUnit = platform::Guid::Parse("{A1B2C3D4-0000-1111-2222-333344445555}");
    CameraLayout webcam = Camera("video2", {2}, 2);
    webcam.vendor = 0x046D;
    webcam.product = 0x0825;
    // A webcam of another vendor with an extension unit of another GUID, unit 3.
    webcam.descriptors = klm_test::DescriptorBuilder()
                             .Device(webcam.vendor, webcam.product, 0x0100)
                             .Configuration(1)
                             .VideoControl(0)
                             .CameraTerminal(1)
                             .ExtensionUnit(3, otherUnit, {0xFF})
                             .VideoStreaming(1)
                             .Bytes();
    CameraLayout plain = Camera("video4", {4}, 4);  // no extension unit at all
    plain.vendor = 0x0BDA;
    plain.descriptors = klm_test::DescriptorBuilder()
                            .Device(plain.vendor, plain.product, 0x0100)
                            .Configuration(1)
                            .VideoControl(0)
                            .CameraTerminal(1)
                            .VideoStreaming(1)
                            .Bytes();
    // The model camera is video0 and is plugged first, so it is the only node expected among the
    // opens.
    Plug(CameraLayout{});
    auto webcamCamera = Plug(webcam);
    Plug(plain);
    auto backend = MakeBackend();
    auto monikers = Monikers(backend);
    ASSERT_EQ(monikers.size(), 3u);
    for (auto& m : monikers) {
        auto control = Control(*m);
        ASSERT_TRUE(control);
        std::uint8_t buffer[2] = {};
        (void)control->KsProperty({otherUnit, 1, kGet, 1, 0}, buffer, sizeof buffer, nullptr);
        (void)control->KsProperty({klm_test::kMainXuGuid, 2, kGet, kMainXuNode, 0}, buffer, sizeof buffer, nullptr);
    }
    // Binding and asking for KsControl succeed on all three, yet only video0 is ever opened.
    EXPECT_EQ(opener->opened, std::vector<std::string>{fx.DevRoot() + "/video0"});
    EXPECT_TRUE(webcamCamera->seen.empty());
}

TEST_F(LinuxBackendTest, NodeOfASecondVideoControlInterfaceUsesThatInterfacesUnits) {
    // The node belongs to interface 2, the second video-control interface.
    CameraLayout layout = With(Camera("video2", {1, 3}, 2), [](CameraLayout& s) { s.interfaceNumber = 2; });
    // Interface 0 holds the second unit as unit 3; interface 2 holds the main unit as unit 9
    // behind its own camera terminal, so in that interface's topology the main unit is node 1.
    layout.descriptors = klm_test::DescriptorBuilder()
                           .Device(0x2588, 0xF401, 0x0428)
                           .Configuration(1)
                           .VideoControl(0)
                           .CameraTerminal(1)
                           .ExtensionUnit(3, klm_test::kUartXuGuid, {0xFF})
                           .VideoStreaming(1)
                           .VideoControl(2)
                           .CameraTerminal(1)
                           .ExtensionUnit(9, klm_test::kMainXuGuid, {0xFF, 0xFF})
                           .VideoStreaming(3)
                           .Bytes();
    auto camera = Plug(layout);
    auto backend = MakeBackend();
    auto control = Control(*Monikers(backend).at(0));
    ASSERT_TRUE(control);
    std::uint32_t size = 0;
    // The main set on node 1 reaches unit 9.
    EXPECT_EQ(control->KsProperty({klm_test::kMainXuGuid, 2, kGet, 1, 0}, nullptr, 0, &size), E_MORE_DATA);
    // The second unit's set is refused without a query, as it belongs to interface 0.
    EXPECT_EQ(control->KsProperty({klm_test::kUartXuGuid, 2, kGet, 1, 0}, nullptr, 0, &size), E_NOT_FOUND);
    ASSERT_EQ(camera->seen.size(), 1u);
    EXPECT_EQ(camera->seen[0].unit, 9u);
}

TEST_F(LinuxBackendTest, MalformedDescriptorsRefuseTheFilter) {
    CameraLayout layout{};
    // An extension unit too short for its own fields: uvcvideo would not bind.
    layout.descriptors = klm_test::DescriptorBuilder()
                             .Device(0x2588, 0xF401, 0x0428)
                             .Configuration(1)
                             .VideoControl(0)
                             .CameraTerminal(1)
                             .Raw({20, 0x24, 0x06, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})
                             .Bytes();
    Plug(layout);
    auto backend = MakeBackend();
    std::shared_ptr<CaptureFilter> filter;
    // The descriptors are checked at bind time, before any open, so nothing is opened and no
    // filter is handed out.
    EXPECT_EQ(Monikers(backend).at(0)->BindToFilter(&filter), E_INVALID_DATA);
    EXPECT_EQ(filter, nullptr);
    EXPECT_TRUE(opener->opened.empty());
}

// ---------------------------------------------------------------------------
// A camera that goes away

TEST_F(LinuxBackendTest, CameraUnpluggedAfterEnumeration) {
    CameraLayout layout = Camera("video0", {1, 3}, 0, "video1");
    Plug(layout);
    auto backend = MakeBackend();
    auto monikers = Monikers(backend);
    ASSERT_EQ(monikers.size(), 1u);
    // Removing the camera from the fixture after listing makes the moniker name a camera no longer
    // there.
    fx.Unplug(layout);
    std::shared_ptr<CaptureFilter> filter;
    // The moniker checks that its camera is still there before opening the node.
    EXPECT_EQ(monikers[0]->BindToFilter(&filter), E_DEVICE_NOT_FUNCTIONING);
    EXPECT_EQ(filter, nullptr);
    EXPECT_TRUE(opener->opened.empty());
}

TEST_F(LinuxBackendTest, CameraUnpluggedBeforeItsNodeIsOpened) {
    CameraLayout layout{};
    fx.AddCamera(layout);  // the node under /dev is already gone: open answers ENOENT
    auto backend = MakeBackend();
    std::shared_ptr<CaptureFilter> filter;
    EXPECT_EQ(Monikers(backend).at(0)->BindToFilter(&filter), E_DEVICE_NOT_FUNCTIONING);
}

TEST_F(LinuxBackendTest, CameraUnpluggedBeforeTheFirstRequest) {
    auto camera = Plug(CameraLayout{});
    auto backend = MakeBackend();
    auto control = Control(*Monikers(backend).at(0));
    ASSERT_TRUE(control);
    camera->answer = [](uvc_xu_control_query&) -> IoResult { return {-1, ENODEV}; };
    std::uint32_t size = 0;
    // ENODEV on a size query maps to E_DEVICE_NOT_FUNCTIONING.
    EXPECT_EQ(control->KsProperty({klm_test::kMainXuGuid, 2, kGet, kMainXuNode, 0}, nullptr, 0, &size),
              E_DEVICE_NOT_FUNCTIONING);
    std::uint8_t data[2] = {};
    // The same driver error on a SET maps to a different code.
    EXPECT_EQ(control->KsProperty({klm_test::kMainXuGuid, 2, kSet, kMainXuNode, 0}, data, 2, &size), 0x8007001Fu);
}

// ---------------------------------------------------------------------------
// Permissions

TEST_F(LinuxBackendTest, DeniedNodeIsReportedWithTheRuleToInstall) {
    CameraLayout layout{};
    Plug(layout);
    const std::string node = fx.DevRoot() + "/video0";
    // Every open of video0 fails with EACCES.
    opener->openErrors[node] = EACCES;
    auto backend = MakeBackend();
    // With no denial seen yet the diagnostic is empty.
    EXPECT_EQ(backend.PermissionDiagnostic("klm-tool udev-rule"), "");

    std::shared_ptr<CaptureFilter> filter;
    EXPECT_EQ(Monikers(backend).at(0)->BindToFilter(&filter), E_ACCESSDENIED);
    // The denial is recorded with the node path, its sysfs location and the product from the
    // camera's identity.
    auto denials = backend.AccessDenials();
    ASSERT_EQ(denials.size(), 1u);
    EXPECT_EQ(denials[0].devPath, node);
    EXPECT_EQ(denials[0].location, "1-1.3");
    EXPECT_EQ(denials[0].product, 0xF401);

    std::string text = backend.PermissionDiagnostic("klm-tool udev-rule");
    // The text must name the node, the vendor and product in lowercase hex, the group in quotes
    // and the command that installs the rule under the name UdevRuleFileName gives.
    for (const std::string& part : {node, std::string("2588:f401"), std::string("\"video\""),
                                    std::string("klm-tool udev-rule | sudo tee /etc/udev/rules.d/70-klm-tr4410c.rules")})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
}

// The likely cause follows from the facts of the session and the node; the
// rule is offered only where it is the answer.
TEST_F(LinuxBackendTest, DenialIsExplainedFromTheSessionAndTheNode) {
    struct Case {
        // Each case sets session facts and changes to the default node facts, gives a phrase the
        // text must contain, whether the rule command is offered and a phrase it must never
        // contain, by default advice to join root.
        const char* name;
        SessionFacts session;
        std::function<void(NodeFacts&)> node;
        const char* expected;
        bool rule;
        const char* never = "usermod -aG root";  // advice that must not be given
    } cases[] = {
        {"remote login", {true, true, true, ""}, [](NodeFacts&) {}, "remote login (SSH)", false},
        {"switched-out session", {true, false, false, "seat0"}, [](NodeFacts&) {}, "not the one in front", false},
        {"group joined after the login", {true, false, true, "seat0"}, [](NodeFacts& f) { f.groupListsUser = true; },
         "log out and in again", false},
        {"udev done since", {true, false, true, "seat0"}, [](NodeFacts& f) { f.accessibleNow = true; },
         "udev had not yet set up", false},
        // An ACL entry that still does not let the node open (its mask) is
        // no sign that udev was late: trying again would fail again.
        {"ACL entry, still refused", {true, false, true, "seat0"}, [](NodeFacts& f) { f.aclNamesUser = true; },
         "Neither the node's group, nor an ACL", true, "Try again"},
        {"local session, no ACL, not in the group", {true, false, true, "seat0"}, [](NodeFacts&) {},
         "Neither the node's group, nor an ACL", true},
        {"no logind", {}, [](NodeFacts&) {}, "Neither the node's group, nor an ACL", true},
        // A node left to root (no rule gave it a group): joining root is never
        // the advice; the rule gives the node to the video group.
        {"node of group root", {true, false, true, "seat0"}, [](NodeFacts& f) { f.group = "root"; f.mode = 020600; },
         "Install the udev rule", true},
        {"remote login, node of group root", {true, true, true, ""},
         [](NodeFacts& f) { f.group = "root"; f.mode = 020600; }, "usermod -aG video", true},
        {"switched-out session, node of group root", {true, false, false, "seat0"},
         [](NodeFacts& f) { f.group = "root"; f.mode = 020600; }, "group \"video\"", true},
    };
    const std::string node = fx.DevRoot() + "/video0";
    Plug(CameraLayout{});
    opener->openErrors[node] = EACCES;
    for (const auto& c : cases) {
        // Replaced before MakeBackend, which copies both functions; the case is captured by value
        // so each lambda keeps its own facts.
        session = [c] { return c.session; };
        nodeFacts = [c](const std::string&) {
            // The default node facts from the fixture, then the case's change on top.
            NodeFacts f;
            f.exists = true;
            f.group = "video";
            f.mode = 020660;
            c.node(f);
            return f;
        };
        auto backend = MakeBackend();
        std::shared_ptr<CaptureFilter> filter;
        ASSERT_EQ(Monikers(backend).at(0)->BindToFilter(&filter), E_ACCESSDENIED);
        const std::string text = backend.PermissionDiagnostic("klm-tool udev-rule");
        EXPECT_NE(text.find(c.expected), std::string::npos) << c.name << "\n" << text;
        // The rule counts as offered exactly when "sudo tee" appears.
        EXPECT_EQ(text.find("sudo tee") != std::string::npos, c.rule) << c.name << "\n" << text;
        EXPECT_EQ(text.find(c.never), std::string::npos) << c.name << "\n" << text;
    }
}

// udev sets up a re-enumerated camera's node a moment after it appears: a
// denial then, followed by an open that works and a failure of another kind,
// says nothing of permissions. Nor does a denied node of another camera.
TEST_F(LinuxBackendTest, OnlyDenialsOfTheModelThatStillHoldAreReported) {
    const std::string node = fx.DevRoot() + "/video0";
    // Node video2 on port 2, denied as well.
    CameraLayout other = Camera("video2", {2}, 2);
    other.vendor = 0x046D;  // carries the main unit's GUID, but is no camera of the model
    Plug(CameraLayout{});
    Plug(other);
    opener->openErrors[node] = EACCES;
    opener->openErrors[fx.DevRoot() + "/video2"] = EACCES;
    auto backend = MakeBackend();
    auto monikers = Monikers(backend);  // the reopen's look at the bus
    std::shared_ptr<CaptureFilter> filter;
    // Both opens are denied, but only the model camera's denial is kept.
    ASSERT_EQ(monikers.at(0)->BindToFilter(&filter), E_ACCESSDENIED);
    ASSERT_EQ(monikers.at(1)->BindToFilter(&filter), E_ACCESSDENIED);
    EXPECT_EQ(backend.AccessDenials().size(), 1u);

    // The next open of video0 works.
    opener->openErrors.erase(node);  // udev is done
    ASSERT_EQ(monikers.at(0)->BindToFilter(&filter), S_OK);
    opener->cameras[node]->answer = [](uvc_xu_control_query&) -> IoResult { return {-1, EPIPE}; };
    std::uint8_t byte = 0;
    std::shared_ptr<KsControl> control;
    ASSERT_EQ(filter->QueryKsControl(&control), S_OK);
    // The request fails with EPIPE, mapped to E_IO_DEVICE: a failure of another kind after a
    // successful open.
    EXPECT_EQ(control->KsProperty({klm_test::kMainXuGuid, 3, kGet, kMainXuNode, 0}, &byte, 1, nullptr), E_IO_DEVICE);
    // The earlier denial no longer holds, so nothing is reported.
    EXPECT_EQ(backend.PermissionDiagnostic("klm-tool udev-rule"), "");

    // A denial seen at one look at the bus is not carried into the next.
    opener->openErrors[node] = EACCES;
    ASSERT_EQ(monikers.at(0)->BindToFilter(&filter), E_ACCESSDENIED);
    EXPECT_EQ(backend.AccessDenials().size(), 1u);
    (void)Monikers(backend);
    // A new listing starts the record of denials afresh.
    EXPECT_TRUE(backend.AccessDenials().empty());
}

TEST(LinuxUdevRule, GrantsTheCameraAndItsRomIdentityToVideoAndTheSeat) {
    const std::string rule = UdevRuleText();
    EXPECT_EQ(UdevRuleFileName(), "70-klm-tr4410c.rules");
    // The camera's own identity and three boot identities; each must be on a line that sets group
    // video and the uaccess tag.
    for (const char* identity : {R"(ATTRS{idVendor}=="2588", ATTRS{idProduct}=="f401")",
                                 R"(ATTRS{idVendor}=="2588", ATTRS{idProduct}=="0058")",
                                 R"(ATTRS{idVendor}=="1bcf", ATTRS{idProduct}=="0b01")",
                                 R"(ATTRS{idVendor}=="1bcf", ATTRS{idProduct}=="2089")"}) {
        auto at = rule.find(identity);
        ASSERT_NE(at, std::string::npos) << identity;
        // The text from the identity to the end of its line.
        std::string line = rule.substr(at, rule.find('\n', at) - at);
        EXPECT_NE(line.find(R"(GROUP="video")"), std::string::npos) << line;
        EXPECT_NE(line.find(R"(TAG+="uaccess")"), std::string::npos) << line;
        // A video4linux subsystem match must appear somewhere before the identity.
        EXPECT_NE(rule.rfind(R"(SUBSYSTEM=="video4linux")", at), std::string::npos);
    }
}

TEST(LinuxSystemOpener, RefusesWhatIsNotACharacterDevice) {
    klm_test::SysfsFixture fx;
    fx.AddCamera(CameraLayout{});
    // The system opener works on the real file system, here the fixture's files.
    auto opener = MakeSystemOpener();
    std::unique_ptr<UvcNode> node;
    // The fixture's node is a plain file, so the opener refuses it with ENODEV.
    EXPECT_EQ(opener->Open(fx.DevRoot() + "/video0", 0, &node), ENODEV);  // a plain file
    // A node that does not exist answers ENOENT and leaves node null.
    EXPECT_EQ(opener->Open(fx.DevRoot() + "/video7", 0, &node), ENOENT);
    EXPECT_EQ(node, nullptr);
    // /dev/null is a character device, but not the one sysfs named.
    EXPECT_EQ(opener->Open("/dev/null", makedev(81, 0), &node), ENODEV);
}

}  // namespace

namespace {

// A camera of the model that sysfs shows without a video4linux child (the
// driver not loaded, or it refused the camera) is named, not taken for
// "no camera"; another device without a node is not.
TEST_F(LinuxBackendTest, ModelCameraWithoutAVideoNodeIsNamed) {
    namespace fs = std::filesystem;
    // A model camera under its product 0058, on ports 1 and 4.
    CameraLayout rom = Camera("video2", {1, 4}, 2);
    rom.product = 0x0058;
    // A device of another vendor, to show it is not named.
    CameraLayout other = Camera("video4", {2}, 4);
    other.vendor = 0x046D;
    Plug(CameraLayout{});
    for (const auto& layout : {rom, other}) {
        fx.AddCamera(layout);
        // The first interface directory is named after the device directory plus ":1.0"; removing
        // its video4linux child, the class entry and the /dev node leaves the USB device with no
        // video node.
        const std::string iface = fx.DeviceDir(layout) + "/" + fs::path(fx.DeviceDir(layout)).filename().string() + ":1.0";
        fs::remove_all(iface + "/video4linux");
        fs::remove(fx.SysfsRoot() + "/class/video4linux/" + layout.node);
        fs::remove(fx.DevRoot() + "/" + layout.node);
    }
    auto backend = MakeBackend();
    // Only the model camera is reported: product 0058 at 1-1.4.
    auto unbound = backend.CamerasWithoutNode();
    ASSERT_EQ(unbound.size(), 1u);
    EXPECT_EQ(unbound[0].product, 0x0058);
    EXPECT_EQ(unbound[0].location, "1-1.4");
    const std::string text = backend.PermissionDiagnostic("klm-tool udev-rule");
    EXPECT_NE(text.find("USB 2588:0058 at 1-1.4 is on the bus but has no video node"), std::string::npos) << text;
    // The other vendor's device appears nowhere in the text.
    EXPECT_EQ(text.find("046d"), std::string::npos) << text;
}

}  // namespace
