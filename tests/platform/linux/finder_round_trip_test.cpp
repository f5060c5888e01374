// The camera library's own finder and device-information search, run on
// this backend over fixture sysfs trees and scripted cameras.
#include <gtest/gtest.h>
#include <linux/usb/video.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "camlib/session/camera.h"
#include "platform/linux/linux_backend.h"
#include "tests/platform/linux/fake_uvc.h"
#include "tests/platform/linux/fixtures/sysfs_fixture.h"

namespace {

using namespace platform;
using klm_test::CameraLayout;

// Each test runs the library against a LinuxBackend built on the fixture's sysfs and dev trees,
// the fake opener and an InstantClock, installed in place of whichever backend was current.
class LinuxFinderTest : public ::testing::Test {
protected:
    void SetUp() override {
        LinuxBackendOptions options;
        options.sysfsRoot = fx.SysfsRoot();
        options.devRoot = fx.DevRoot();
        options.opener = opener;
        options.clock = std::make_shared<InstantClock>();
        // InstallBackend hands back the backend it replaced, kept so TearDown can restore it.
        previous_ = InstallBackend(std::make_shared<LinuxBackend>(std::move(options)));
    }
    void TearDown() override {
        // The finder's candidate list is reached through static functions and outlives a test, so
        // it is emptied before the next test searches.
        m_cam_finder::ClearCandidates();
        InstallBackend(previous_);
    }

    // Enumerates video input devices through the installed backend and returns the DevicePath of
    // the camera at layout's bus and ports, or an empty string when none matches.
    static std::string PathOf(const CameraLayout& layout) {
        std::shared_ptr<DeviceEnumerator> devEnum;
        EXPECT_EQ(Current().CreateSystemDeviceEnumerator(&devEnum), S_OK);
        std::shared_ptr<MonikerEnum> monikers;
        EXPECT_EQ(devEnum->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers), S_OK);
        std::shared_ptr<Moniker> m;
        while (monikers->Next(&m) == S_OK) {
            std::shared_ptr<PropertyBag> bag;
            std::string path;
            EXPECT_EQ(m->BindToPropertyBag(&bag), S_OK);
            EXPECT_EQ(bag->Read("DevicePath", &path), S_OK);
            // Cameras of one test differ in their bus position: pick by the unique part.
            char part[8];
            std::string unique;
            // Bus and each port become two hex digits; bus 2 with port 7 gives "0207", looked for
            // as "&0207&0&".
            std::snprintf(part, sizeof part, "%02x", layout.bus);
            unique += part;
            for (unsigned port : layout.ports) {
                std::snprintf(part, sizeof part, "%02x", port);
                unique += part;
            }
            if (path.find("&" + unique + "&0&") != std::string::npos) return path;
        }
        return {};
    }

    klm_test::SysfsFixture fx;
    std::shared_ptr<klm_test::FakeOpener> opener = std::make_shared<klm_test::FakeOpener>();

private:
    std::shared_ptr<Backend> previous_;
};

TEST_F(LinuxFinderTest, DeviceInformationOfSynthesisedPaths) {
    struct Case {
        const char* name;
        CameraLayout layout;
        unsigned port;  // as the library reports it
        const char* hub;
    };
    CameraLayout onHub;
    CameraLayout secondFunction;
    secondFunction.node = "video2";
    secondFunction.ports = {1, 5};
    secondFunction.interfaceNumber = 2;
    CameraLayout onRootPort;
    onRootPort.node = "video4";
    onRootPort.bus = 2;
    onRootPort.ports = {7};
    onRootPort.release = 0x0708;
    // port is the value the library reports and hub the HubName it gives; each case has its own
    // node and bus position so PathOf can tell them apart.
    const Case cases[] = {
        {"camera on a hub", onHub, 3, "USB\\VID_05E3&PID_0610\\2&0101&0&1"},
        // The library takes 2 off the port of interface 2.
        {"interface 2 on port 5", secondFunction, 3, "USB\\VID_05E3&PID_0610\\2&0101&0&1"},
        {"camera on a root port", onRootPort, 7, "USB\\ROOT_HUB20\\1&02&0"},
    };
    // Every camera is added before any lookup, so each search runs with the other cameras present.
    for (const auto& c : cases) fx.AddCamera(c.layout);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = PathOf(c.layout);
        ASSERT_FALSE(path.empty());
        Information_OS info{};
        ASSERT_EQ(Get_information_OS_By_DevicePath(&info, path.c_str(), nullptr), S_OK);
        EXPECT_STREQ(info.DevicePath, path.c_str());
        EXPECT_EQ(info.VID, c.layout.vendor);
        EXPECT_EQ(info.PID, c.layout.product);
        EXPECT_EQ(info.REV, c.layout.release);
        EXPECT_EQ(info.MI, c.layout.interfaceNumber);
        EXPECT_EQ(info.Port, c.port);
        // HubName is compared without regard to case.
        EXPECT_EQ(strcasecmp(info.HubName, c.hub), 0) << info.HubName;
        std::string normalised = path;
        std::replace(normalised.begin(), normalised.end(), '#', '\\');
        // DeviceID must appear inside the path once its '#' separators are read as backslashes.
        EXPECT_NE(normalised.find(info.DeviceID), std::string::npos) << info.DeviceID;
    }
}

// Sizes the library's device check expects of the main extension unit.
klm_test::FakeCamera SupportedCamera() {
    klm_test::FakeCamera camera;
    // Selectors missing from the table get ENOENT; GET_LEN writes each size little-endian, 1024 as
    // 0x00, 0x04 and 4096 as 0x00, 0x10; GET_CUR zero-fills the buffer.
    camera.answer = [](uvc_xu_control_query& q) -> platform::linux_uvc::IoResult {
        static const std::map<unsigned, unsigned> sizes = {{2, 2}, {3, 1}, {10, 1024}, {15, 1024}, {23, 4096}};
        if (q.query == UVC_GET_LEN) {
            auto it = sizes.find(q.selector);
            if (it == sizes.end()) return {-1, ENOENT};
            q.data[0] = static_cast<std::uint8_t>(it->second & 0xFF);
            q.data[1] = static_cast<std::uint8_t>(it->second >> 8);
        } else if (q.query == UVC_GET_CUR) {
            std::memset(q.data, 0, q.size);
        }
        return {0, 0};
    };
    return camera;
}

TEST_F(LinuxFinderTest, FinderCountsTheSupportedCameraOnly) {
    CameraLayout supported;
    supported.metadataNode = "video1";
    CameraLayout webcam;  // answers every size query with 4: fails the device check
    webcam.node = "video2";
    webcam.ports = {2};
    webcam.vendor = 0x046D;
    webcam.product = 0x0825;
    webcam.minor = 2;
    CameraLayout denied;
    denied.node = "video4";
    denied.ports = {4};
    denied.minor = 4;
    fx.AddCamera(supported);
    fx.AddCamera(webcam);
    fx.AddCamera(denied);
    fx.AddPlatformVideoNode("video9");
    *opener->Add(fx.DevRoot() + "/video0") = SupportedCamera();
    opener->Add(fx.DevRoot() + "/video2");
    // Opening video4 fails with EACCES, which the backend records in AccessDenials rather than
    // treating as a camera.
    opener->openErrors[fx.DevRoot() + "/video4"] = EACCES;

    // Starting at 99 shows the call really writes the count.
    std::uint32_t count = 99;
    ASSERT_EQ(m_cam_finder().Howmany_Quorran_Camera(&count), S_OK);
    ASSERT_EQ(count, 1u);
    const CamCandidate& found = m_cam_finder::Candidates().at(0);
    EXPECT_EQ(found.information.VID, 0x2588);
    EXPECT_EQ(found.information.PID, 0xF401);
    EXPECT_EQ(found.information.Port, 3);
    EXPECT_STREQ(found.information.LocationInfo, "1-1.3");

    // The cast holds because SetUp installed a LinuxBackend.
    auto& backend = static_cast<LinuxBackend&>(Current());
    ASSERT_EQ(backend.AccessDenials().size(), 1u);
    EXPECT_EQ(backend.AccessDenials()[0].devPath, fx.DevRoot() + "/video4");
}

TEST_F(LinuxFinderTest, NoCameraGivesTheEnumerationFailure) {
    std::uint32_t count = 99;
    // With no camera in the fixture the search returns 648 and still writes a count of 0.
    EXPECT_EQ(m_cam_finder().Howmany_Quorran_Camera(&count), 648u);
    EXPECT_EQ(count, 0u);
}

}  // namespace
