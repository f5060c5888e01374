// Counting and probing the cameras on simulated buses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "camlib/session/camera.h"
#include "tests/session/sim_support.h"

namespace {

using namespace session_test;

// Fixture for the finder tests. Each test installs a simulated bus through ScopedBackend. The
// candidate list is reached through static members of m_cam_finder, so it outlives any one finder
// object, and TearDown empties it so that one test's candidates never reach the next.
class Finder : public ::testing::Test {
protected:
    void TearDown() override { m_cam_finder::ClearCandidates(); }

    // Each call counts on a new finder object. The results land in the class-level list, which is
    // why the tests read them back through m_cam_finder::Candidates() and not through the object.
    HRESULT Count(std::uint32_t* count) { return m_cam_finder().Howmany_Quorran_Camera(count); }
};

// With no devices at all, the count answers 648 rather than S_OK, writes zero to the output,
// leaves the list empty and logs the enumerator failure exactly once.
TEST_F(Finder, EmptyCategoryFailsWithCountZero) {
    ScopedBackend backend(MakeEmu({}));
    const int com = platform::ComInitCount();
    // Preset to a nonzero value, so the check below proves the count wrote zero and did not leave
    // the output untouched.
    std::uint32_t count = 77;
    EXPECT_EQ(Count(&count), 648u);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(m_cam_finder::Candidates().empty());
    // Every COM initialisation made inside the count must be undone before it returns, so the
    // process-wide count is back where it started.
    EXPECT_EQ(platform::ComInitCount(), com);
    EXPECT_EQ(backend->Count("[ERR]", " Obtain a class enumerator for the video compressor category fail"), 1);
}

// Only two of the four devices are Quorran cameras. The webcam and the virtual camera lack the
// extension unit, so the count is 2.
TEST_F(Finder, CountsOnlyCamerasWithTheExtensionUnit) {
    ScopedBackend backend(MakeEmu({Quorran(1, 1, 'k'), OtherKind(sim::CameraKind::Webcam, 1, 2),
                                   Quorran(2, 4, 'n'), OtherKind(sim::CameraKind::Virtual, 0, 0)}));
    const int com = platform::ComInitCount();
    std::uint32_t count = 0;
    ASSERT_EQ(Count(&count), S_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(platform::ComInitCount(), com);

    const auto& list = m_cam_finder::Candidates();
    ASSERT_EQ(list.size(), 2u);
    sim::Bus& bus = backend->GetBus();
    // The list keeps bus order: hub 1 port 1 first, then hub 2 port 4.
    const sim::Camera* expected[] = {bus.At(1, 1), bus.At(2, 4)};
    const char letters[] = {'k', 'n'};
    for (std::size_t i = 0; i < list.size(); ++i) {
        sim::Camera& cam = *bus.At(expected[i]->Hub(), expected[i]->Port());
        EXPECT_EQ(std::string(list[i].devicePath), emu::EmuBackend::DevicePath(cam));
        EXPECT_EQ(list[i].probeMark, 200);
        EXPECT_EQ(list[i].chipType, letters[i]);
        EXPECT_EQ(list[i].information.VID, cam.Identity().vid);
        EXPECT_EQ(list[i].information.PID, cam.Identity().pid);
        EXPECT_EQ(list[i].information.REV, cam.Identity().rev);
        EXPECT_EQ(list[i].information.Port, cam.Port());
        EXPECT_EQ(std::string(list[i].information.HubName), emu::EmuBackend::HubInstanceId(cam.Hub()));
    }
    // The debug line reports the total once for each count.
    EXPECT_EQ(backend->Count("[DBG]", "find 2"), 1);

    // A new count starts from an empty list.
    ASSERT_EQ(Count(&count), S_OK);
    // The list already holds two entries before this count. Its size stays at 2 rather than
    // reaching 4, which shows the count clears the list before filling it.
    EXPECT_EQ(m_cam_finder::Candidates().size(), 2u);
}

// The serial 1a2b appears in upper case in the instance ID, and in lower case in DeviceID and the
// device path. The camera on interface 2 reports MI 2.
TEST_F(Finder, InstanceIdentifierGivesInterfaceUniquePartAndPort) {
    sim::CameraConfig first = Quorran(1, 1);
    first.serial = "1a2b";
    sim::CameraConfig second = Quorran(1, 5);
    second.interfaceNumber = 2;
    ScopedBackend backend(MakeEmu({first, second}));
    ASSERT_EQ(emu::EmuBackend::InstanceId(*backend->GetBus().At(1, 1)),
              "USB\\VID_2588&PID_F401&MI_00\\7&1A2B&0&0000");

    std::uint32_t count = 0;
    ASSERT_EQ(Count(&count), S_OK);
    ASSERT_EQ(count, 2u);
    const auto& list = m_cam_finder::Candidates();
    EXPECT_EQ(list[0].information.MI, 0);
    // DeviceID holds the instance ID shown above, with every letter in lower case.
    EXPECT_STREQ(list[0].information.DeviceID, "usb\\vid_2588&pid_f401&mi_00\\7&1a2b&0&0000");
    EXPECT_NE(std::string(list[0].devicePath).find("1a2b"), std::string::npos);
    EXPECT_EQ(list[0].information.Port, 1);
    EXPECT_EQ(list[1].information.MI, 2);
    EXPECT_EQ(list[1].information.Port, 3);
}

// A Quorran camera listed under the "camera" device class is still counted, and its VID, PID and
// port are filled in.
TEST_F(Finder, DeviceOnlyUnderTheCameraClassIsFilled) {
    sim::CameraConfig cam = Quorran(1, 2);
    cam.deviceClass = "camera";
    ScopedBackend backend(MakeEmu({cam}));
    std::uint32_t count = 0;
    ASSERT_EQ(Count(&count), S_OK);
    ASSERT_EQ(count, 1u);
    const Information_OS& info = m_cam_finder::Candidates()[0].information;
    EXPECT_EQ(info.VID, 0x2588);
    EXPECT_EQ(info.PID, 0xF401);
    EXPECT_EQ(info.Port, 2);
}

// The test runs in two phases. The first run finds the request number of the identification read:
// it is the request right after the Set on selector 2 that carries the address bytes FF 20, low
// byte first. The second run fails that request number on a bus with the same configuration.
TEST_F(Finder, FailedIdentificationReadIsTakenAsZero) {
    // Find which request reads register 0x20FF on this bus, then fail it on a
    // fresh copy of the same bus.
    std::uint64_t readRequest = 0;
    {
        ScopedBackend backend(MakeEmu({Quorran(1, 1, 'k')}));
        std::uint32_t count = 0;
        ASSERT_EQ(Count(&count), S_OK);
        const auto& transcript = backend->GetBus().At(1, 1)->Transcript();
        // The bound i + 1 < size keeps transcript[i + 1] in range. The loop stops at the first
        // address write it finds.
        for (std::size_t i = 0; i + 1 < transcript.size(); ++i) {
            const sim::Request& r = transcript[i];
            if (r.op == sim::Request::Op::Set && r.selector == 2 && r.data.size() == 2 && r.data[0] == 0xFF &&
                r.data[1] == 0x20) {
                readRequest = transcript[i + 1].number;
                break;
            }
        }
        // A zero here means no address write for 0x20FF was seen, so the second phase would have
        // nothing to fail.
        ASSERT_NE(readRequest, 0u);
    }
    sim::CameraConfig config = Quorran(1, 1, 'k');
    sim::Fault fault;
    fault.kind = sim::Fault::Kind::FailRequest;
    fault.request = readRequest;
    config.faults.push_back(fault);
    ScopedBackend backend(MakeEmu({config}));
    std::uint32_t count = 0;
    ASSERT_EQ(Count(&count), S_OK);
    ASSERT_EQ(count, 1u);
    // The failed read is logged once, and the camera is still counted with an identification byte
    // of 0.
    EXPECT_EQ(backend->Count("[DBG]", "identification taken as 0"), 1);
    // Byte 0 with no deciding register: the 2650 family.
    EXPECT_EQ(m_cam_finder::Candidates()[0].chipType, 'n');
}

// One camera for each letter from f to q, on hub 1 ports 1 to 12. Since the list keeps bus order,
// candidate i must carry letters[i].
TEST_F(Finder, EveryChipLetterIsRecognisedOnTheBus) {
    const std::string letters = "fghijklmnopq";
    std::vector<sim::CameraConfig> cameras;
    for (std::size_t i = 0; i < letters.size(); ++i) cameras.push_back(Quorran(1, static_cast<int>(i) + 1, letters[i]));
    ScopedBackend backend(MakeEmu(cameras));
    std::uint32_t count = 0;
    ASSERT_EQ(Count(&count), S_OK);
    ASSERT_EQ(count, letters.size());
    for (std::size_t i = 0; i < letters.size(); ++i)
        EXPECT_EQ(m_cam_finder::Candidates()[i].chipType, letters[i]) << "port " << i + 1;
}

}  // namespace
