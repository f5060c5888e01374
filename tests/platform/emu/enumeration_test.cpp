// What a host sees of a simulated bus through the platform interfaces:
// capture devices, device-installation records, the device tree, topology.
#include <filesystem>
#include <fstream>
#include <set>

#include "tests/platform/emu/xu_probe.h"

namespace emu_test {
namespace {

std::string Prop(platform::DevNode node, platform::DeviceProperty p) {
    auto& db = platform::Current().Devices();
    std::uint32_t required = 0;
    if (db.GetProperty(node, p, nullptr, 0, &required) != ERROR_INSUFFICIENT_BUFFER_CODE) return "<none>";
    std::string buf(required, '\0');
    EXPECT_EQ(db.GetProperty(node, p, buf.data(), required, &required), ERROR_SUCCESS_CODE);
    return buf;
}

// Present asks for indices 0, 1, 2 and so on until EnumDevice stops answering success, so the
// result keeps the list's own order.
std::vector<platform::DevNode> Present(const platform::Guid& cls) {
    std::unique_ptr<platform::DeviceInfoList> list;
    EXPECT_EQ(platform::Current().Devices().GetPresentDevices(cls, &list), ERROR_SUCCESS_CODE);
    std::vector<platform::DevNode> out;
    platform::DevNode n;
    for (std::uint32_t i = 0; list->EnumDevice(i, &n) == ERROR_SUCCESS_CODE; ++i) out.push_back(n);
    return out;
}

// On failure Id records a test failure and returns an empty string.
std::string Id(platform::DevNode n) {
    std::string id;
    EXPECT_EQ(platform::Current().Devices().GetInstanceId(n, &id), ERROR_SUCCESS_CODE);
    return id;
}

// Tests that install nothing run on the fixture's default bus, which the first test finds to hold
// exactly one camera.
class Enumeration : public EmuTest {};

TEST_F(Enumeration, DefaultCameraRecordsHaveTheFormsAHostParses) {
    auto devices = Enumerate();
    ASSERT_EQ(devices.size(), 1u);
    const std::string& path = devices[0].path;
    // rfind(prefix, 0) == 0 is a starts-with check. The path is checked by its prefix and its
    // fixed tail, so the instance part between them is left free.
    EXPECT_EQ(path.rfind("\\\\?\\usb#vid_2588&pid_f401&mi_00#7&", 0), 0u) << path;
    EXPECT_NE(path.find("&0&0000#{e5323777-f976-4f5b-9b55-b94699c46e44}\\global"), std::string::npos) << path;
    EXPECT_EQ(devices[0].friendlyName, "KLM-TR4410C");

    auto nodes = Present(platform::GUID_DEVCLASS_IMAGE);
    ASSERT_EQ(nodes.size(), 1u);
    const std::string id = Id(nodes[0]);
    // The instance identifier occurs in the path once '#' becomes '\' and case is ignored.
    std::string normalised = path;
    // The path is normalised with '#' turned into '\' and everything lowercased. The identifier,
    // also lowercased, must then appear in it as a substring.
    for (char& c : normalised) c = c == '#' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string lowerId = id;
    for (char& c : lowerId) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(normalised.find(lowerId), std::string::npos) << id << " / " << path;
    EXPECT_EQ(id.rfind("USB\\VID_2588&PID_F401&MI_00\\7&", 0), 0u) << id;

    const std::string hw = Prop(nodes[0], platform::DeviceProperty::HardwareId);
    // HardwareId is a multi-string. c_str() yields its first entry, and the two trailing NULs show
    // that the list closes with an empty entry.
    EXPECT_EQ(std::string(hw.c_str()), "USB\\VID_2588&PID_F401&REV_0428&MI_00");
    EXPECT_EQ(hw.back(), '\0');
    EXPECT_EQ(hw[hw.size() - 2], '\0') << "multi-string ends with an empty string";
    const std::string address = Prop(nodes[0], platform::DeviceProperty::Address);
    // Only the size and the first byte of the Address property are checked.
    ASSERT_EQ(address.size(), 4u);
    EXPECT_EQ(address[0], 1);
    EXPECT_EQ(std::string(Prop(nodes[0], platform::DeviceProperty::LocationInformation).c_str()), "Port_#0001.Hub_#0001");
    EXPECT_EQ(std::string(Prop(nodes[0], platform::DeviceProperty::FriendlyName).c_str()), "KLM-TR4410C");

    // Interface -> composite device -> hub -> controller -> (root).
    auto& db = platform::Current().Devices();
    platform::DevNode parent, hub, controller, above;
    // The parent chain runs interface, composite, hub, controller. The controller has no parent,
    // so the walk ends there.
    ASSERT_EQ(db.GetParent(nodes[0], &parent), ERROR_SUCCESS_CODE);
    ASSERT_EQ(db.GetParent(parent, &hub), ERROR_SUCCESS_CODE);
    EXPECT_EQ(Id(parent).rfind("USB\\VID_2588&PID_F401\\", 0), 0u);
    EXPECT_EQ(Id(hub), emu::EmuBackend::HubInstanceId(1));
    ASSERT_EQ(db.GetParent(hub, &controller), ERROR_SUCCESS_CODE);
    EXPECT_NE(db.GetParent(controller, &above), ERROR_SUCCESS_CODE);

    // Too small a buffer is refused with the size it needs.
    std::uint32_t required = 0;
    char small[4];
    EXPECT_EQ(db.GetProperty(nodes[0], platform::DeviceProperty::FriendlyName, small, sizeof small, &required),
              ERROR_INSUFFICIENT_BUFFER_CODE);
    // "KLM-TR4410C" has 11 characters, so the required 12 bytes include the terminating NUL.
    EXPECT_EQ(required, 12u);
}

TEST_F(Enumeration, EmptyBusAnswersNoItems) {
    Install(emu::EmuBackend::Make(std::make_shared<sim::Bus>()));
    std::shared_ptr<platform::DeviceEnumerator> en;
    ASSERT_EQ(platform::Current().CreateSystemDeviceEnumerator(&en), S_OK);
    std::shared_ptr<platform::MonikerEnum> monikers;
    // An empty bus answers S_FALSE and leaves monikers null, rather than handing back an empty
    // enumerator.
    EXPECT_EQ(en->CreateClassEnumerator(platform::CLSID_VideoInputDeviceCategory, &monikers), S_FALSE);
    EXPECT_EQ(monikers, nullptr);
}

TEST_F(Enumeration, ThreeCameraScenarioEnumeratesInBusOrder) {
    std::string error;
    // On failure FromScenarioFile returns null and fills error, which is printed with the
    // assertion.
    auto backend = emu::EmuBackend::FromScenarioFile(std::string(KLM_SCENARIO_DIR) + "/three_cameras.json", &error);
    ASSERT_NE(backend, nullptr) << error;
    Install(backend);

    // Documented order: USB devices by hub, then port; virtual cameras last.
    auto devices = Enumerate();
    // Five devices: four on USB and one virtual camera under root, which comes last.
    ASSERT_EQ(devices.size(), 5u);
    EXPECT_EQ(devices[0].path.rfind("\\\\?\\usb#vid_2468&pid_0101&mi_00#", 0), 0u) << devices[0].path;  // hub 1 port 2
    EXPECT_EQ(devices[1].path.rfind("\\\\?\\usb#vid_2588&pid_f401&mi_00#", 0), 0u);                   // hub 1 port 4
    EXPECT_EQ(devices[2].path.rfind("\\\\?\\usb#vid_2588&pid_f401&mi_00#", 0), 0u);                   // hub 2 port 3
    EXPECT_EQ(devices[3].path.rfind("\\\\?\\usb#vid_2588&pid_f401&mi_00#", 0), 0u);                   // hub 3 port 1
    EXPECT_EQ(devices[4].path.rfind("\\\\?\\root#image#", 0), 0u) << devices[4].path;

    // Our unit: none on the webcam, found on every camera (second-choice set on the last),
    // and the virtual camera offers no kernel-streaming control at all.
    EXPECT_FALSE(OpenMainUnit(devices[0]));
    for (int i : {1, 2, 3}) {
        auto xu = OpenMainUnit(devices[i]);
        ASSERT_TRUE(xu) << i;
        // Only the camera at index 3 answers on the second-choice set, and it alone reports 1024
        // bytes for selector 15; the others report 4096.
        EXPECT_EQ(xu->set == kMainSetSecond, i == 3) << i;
        EXPECT_EQ(xu->SizeOf(15), i == 3 ? 1024u : 4096u);
    }
    std::shared_ptr<platform::CaptureFilter> filter;
    // The virtual camera binds to a filter but refuses the KsControl interface.
    ASSERT_EQ(devices[4].moniker->BindToFilter(&filter), S_OK);
    std::shared_ptr<platform::KsControl> ks;
    EXPECT_EQ(filter->QueryKsControl(&ks), E_NOINTERFACE);

    // Device classes: the camera at hub 1 port 4 is only in the camera class.
    auto images = Present(platform::GUID_DEVCLASS_IMAGE);
    auto cameras = Present(platform::GUID_DEVCLASS_CAMERA);
    // One camera is missing from the image class, so the later cameras shift down in the image
    // list. That is why images[1] is the camera at hub 2 port 3.
    ASSERT_EQ(images.size(), 4u);
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(std::string(Prop(cameras[0], platform::DeviceProperty::HardwareId).c_str()),
              "USB\\VID_2588&PID_F401&REV_0708&MI_00");
    EXPECT_EQ(std::string(Prop(images[1], platform::DeviceProperty::LocationInformation).c_str()),
              "Port_#0003.Hub_#0002");
    // Hubs are told apart by their instance identifiers, none inside another.
    std::set<std::string> hubs;
    // The set must keep three entries, so the identifiers are distinct. The nested loop then
    // checks that no identifier contains another, so a substring search for one hub never matches
    // another.
    for (int hub : {1, 2, 3}) hubs.insert(emu::EmuBackend::HubInstanceId(hub));
    EXPECT_EQ(hubs.size(), 3u);
    for (const auto& a : hubs)
        for (const auto& b : hubs)
            if (a != b) {
                EXPECT_EQ(a.find(b), std::string::npos);
            }
}

TEST_F(Enumeration, TopologyMarksVendorUnitsAndOthers) {
    auto devices = Enumerate();
    std::shared_ptr<platform::CaptureFilter> filter;
    ASSERT_EQ(devices[0].moniker->BindToFilter(&filter), S_OK);
    std::shared_ptr<platform::KsTopologyInfo> topo;
    ASSERT_EQ(filter->QueryKsTopologyInfo(&topo), S_OK);
    std::uint32_t count = 0;
    ASSERT_EQ(topo->get_NumNodes(&count), S_OK);
    int vendor = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        platform::Guid t;
        ASSERT_EQ(topo->get_NodeType(i, &t), S_OK);
        // The comparison adds 1 for each vendor-specific node.
        vendor += t == platform::KSNODETYPE_DEV_SPECIFIC;
    }
    EXPECT_EQ(vendor, 3);  // main unit, UART, I2C
    // At least one node is of another type.
    EXPECT_LT(vendor, static_cast<int>(count));
    platform::Guid t;
    // Index count is one past the last node, so the query is refused.
    EXPECT_EQ(topo->get_NodeType(count, &t), E_INVALIDARG);

    // A node without our set has no such control, as the driver answers it;
    // the UART unit answers its own set.
    Xu wrongNode{nullptr, kMainSet, 0};
    ASSERT_EQ(filter->QueryKsControl(&wrongNode.ks), S_OK);
    std::uint32_t size = 0;
    // wrongNode and uart share the filter's KsControl. A size query that succeeds answers
    // E_MORE_DATA, so the main set is absent at wrongNode's position while the UART set answers at
    // uart's.
    EXPECT_EQ(wrongNode.Size(2, &size), E_NOT_FOUND);
    Xu uart{wrongNode.ks, platform::Guid::Parse("{D5C2F42C-1808-4D9F-BE56-753E271C9244}"), 2};
    EXPECT_EQ(uart.Size(0, &size), E_MORE_DATA);
}

// Every regular file under sim and platform/emu is read line by line. Any line containing "camlib"
// fails the test, comments included, because this is a plain substring match.
TEST(Isolation, SimulatorAndBackendNeverIncludeTheLibrary) {
    namespace fs = std::filesystem;
    for (const char* dir : {"sim", "platform/emu"}) {
        for (const auto& entry : fs::recursive_directory_iterator(fs::path(KLM_SOURCE_ROOT) / dir)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path());
            std::string line;
            while (std::getline(in, line))
                EXPECT_EQ(line.find("camlib"), std::string::npos) << entry.path() << ": " << line;
        }
    }
}

}  // namespace
}  // namespace emu_test

// --clock of every front end: the three choices, and nothing else.
TEST(EmuClock, FrontEndsTakeInstantRealOrAFactorUpTo100) {
    const auto instant = emu::ParseClock("instant");
    ASSERT_NE(instant, nullptr);
    // On the instant clock, sleeping 5'000'000 µs leaves NowMicros at exactly 5'000'000, so the
    // clock starts from 0.
    instant->SleepMicros(5'000'000);  // virtual: returns at once
    EXPECT_EQ(instant->NowMicros(), 5'000'000u);
    // The bounds are shown by example: 0.1 and 100 are taken, while 0 and 100.5 are refused. Text
    // that only starts with a number, such as "2x", is refused as well.
    for (const char* good : {"real", "0.1", "1", "100"}) EXPECT_NE(emu::ParseClock(good), nullptr) << good;
    for (const char* bad : {"", "fast", "0", "-1", "100.5", "1e999", "nan", "2x"})
        EXPECT_EQ(emu::ParseClock(bad), nullptr) << "'" << bad << "'";
}
