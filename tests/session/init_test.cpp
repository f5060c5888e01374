// Binding handles to cameras on simulated buses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "camlib/session/camera.h"
#include "camlib/session/recognize.h"
#include "camlib/xu/ext_unit.h"
#include "firmware_image/boot_check.h"
#include "tests/session/sim_support.h"

namespace {

using namespace session_test;

class Init : public ::testing::Test {
protected:
    void TearDown() override { m_cam_finder::ClearCandidates(); }

    static std::string PathOf(camera& cam) { return cam.hand ? cam.hand->session.devicePath : "<no data>"; }
    static char ChipOf(camera& cam) {
        return cam.hand && cam.hand->session.pExt ? cam.hand->session.pExt->ChipType : '?';
    }
};

TEST_F(Init, MultipleBindsEveryCandidateInOrder) {
    ScopedBackend backend(MakeEmu({Quorran(1, 1, 'k'), Quorran(1, 2, 'n'), Quorran(2, 1, 'j')}));
    const int com = platform::ComInitCount();
    {
        std::uint32_t count = 0;
        ASSERT_EQ(m_cam_finder().Howmany_Quorran_Camera(&count), S_OK);
        ASSERT_EQ(count, 3u);
        auto handles = std::make_unique<camera[]>(count);
        ASSERT_EQ(m_cam_finder().QuorranCam_Init_Multiple(handles.get(), static_cast<int>(count)), S_OK);

        const auto& list = m_cam_finder::Candidates();
        for (std::uint32_t i = 0; i < count; ++i) {
            camera& cam = handles[i];
            ASSERT_TRUE(cam.hand);
            EXPECT_EQ(PathOf(cam), std::string(list[i].devicePath)) << i;
            EXPECT_EQ(ChipOf(cam), list[i].chipType) << i;
            // Bound data: channel live and lent to the camera's cores, the
            // bag and the private interface released.
            EXPECT_TRUE(cam.hand->session.pExt->control);
            EXPECT_TRUE(cam.hand->session.captureFilter);
            EXPECT_FALSE(cam.hand->session.pAmp);
            EXPECT_EQ(Core_058(*cam.hand).session.pExt, cam.hand->session.pExt);
            EXPECT_EQ(Core_062(*cam.hand).session.pUart, cam.hand->session.pUart);
            std::uint8_t id = 0;
            EXPECT_EQ(cam.ReadASICRegister(0x20FF, &id), S_OK);
        }
        EXPECT_EQ(ChipOf(handles[1]), 'n');

        // Release, then destroy: everything balanced.
        for (std::uint32_t i = 0; i < count; ++i) EXPECT_EQ(handles[i].Release(), S_OK);
    }
    EXPECT_EQ(platform::ComInitCount(), com);
    EXPECT_EQ(m_cam_finder::Candidates().capacity(), 0u);
}

// A handle of an earlier search destroyed between the count and the
// initialisation (as the application replaces its handles) leaves the list the
// new handles are bound from: they get the cameras that were counted, not
// those of a second walk of the bus that finds another set.
TEST_F(Init, DestroyingAnotherHandleLeavesTheCountedCandidates) {
    ScopedBackend backend(MakeEmu({Quorran(1, 1, 'k'), Quorran(1, 2, 'n'), Quorran(1, 3, 'j')}));
    auto earlier = std::make_unique<camera>();
    sim::Camera& late = *backend->GetBus().At(1, 1);
    late.Unplug();
    std::uint32_t count = 0;
    ASSERT_EQ(m_cam_finder().Howmany_Quorran_Camera(&count), S_OK);
    ASSERT_EQ(count, 2u);
    auto handles = std::make_unique<camera[]>(count);
    earlier.reset();
    late.Replug();
    ASSERT_EQ(m_cam_finder().QuorranCam_Init_Multiple(handles.get(), static_cast<int>(count)), S_OK);
    EXPECT_EQ(ChipOf(handles[0]), 'n');
    EXPECT_EQ(ChipOf(handles[1]), 'j');
    EXPECT_EQ(backend->Count("[ETC]", "IN m_cam_finder::Howmany_Quorran_Camera"), 1) << "one walk of the bus";
}

TEST_F(Init, ChipFilterAndIndex) {
    ScopedBackend backend(MakeEmu({Quorran(1, 1, 'k'), Quorran(1, 2, 'n'), Quorran(1, 3, 'k')}));
    camera cam;
    EXPECT_EQ(cam.QuorranCam_Init_IC('q', 0), 160u);
    EXPECT_EQ(cam.QuorranCam_Init_IC('d', 0), 160u);
    EXPECT_EQ(cam.QuorranCam_Init_IC('r', 0), 160u);

    // The first call fills the empty candidate list itself.
    ASSERT_EQ(cam.QuorranCam_Init_IC('k', 1), S_OK);
    EXPECT_EQ(PathOf(cam), emu::EmuBackend::DevicePath(*backend->GetBus().At(1, 3)));
    EXPECT_EQ(cam.QuorranCam_Init_IC('n', 1), 1u);

    ASSERT_EQ(cam.QuorranCam_Init_IC('n', 0), S_OK);
    EXPECT_EQ(PathOf(cam), emu::EmuBackend::DevicePath(*backend->GetBus().At(1, 2)));
    EXPECT_EQ(ChipOf(cam), 'n');
}

TEST_F(Init, CandidateIsFoundAgainByHubPortAndInterface) {
    // Two interfaces at hub 1 port 1: MI 0 is the candidate, MI 2 another camera.
    sim::CameraConfig a = Quorran(1, 1, 'k');
    sim::CameraConfig b = Quorran(1, 1, 'n');
    b.interfaceNumber = 2;
    ScopedBackend backend(MakeEmu({a, b}));
    std::uint32_t count = 0;
    ASSERT_EQ(m_cam_finder().Howmany_Quorran_Camera(&count), S_OK);
    ASSERT_EQ(count, 2u);
    CamCandidate candidate = m_cam_finder::Candidates()[0];
    ASSERT_EQ(candidate.information.MI, 0);
    ASSERT_EQ(m_cam_finder::Candidates()[1].information.Port, candidate.information.Port);

    // The candidate's camera came back under another device path: still found.
    CamCandidate moved = candidate;
    std::strcpy(moved.devicePath, "\\\\?\\usb#vid_2588&pid_0058&mi_00#7&ffff&0&0000#{old}\\global");
    camera cam;
    ASSERT_EQ(QuorranCam_InitNormal(&cam, 'e', 0, &moved), S_OK);
    EXPECT_EQ(PathOf(cam), std::string(candidate.devicePath));
    EXPECT_EQ(ChipOf(cam), 'k');

    // Gone: the other interface at the same hub and port does not stand in.
    backend->GetBus().At(1, 1, 0)->Unplug();
    EXPECT_EQ(QuorranCam_InitNormal(&cam, 'e', 0, &moved), 648u);
    EXPECT_GE(backend->Count("[DBG]", "Not match port 1 @ "), 1);
    ASSERT_TRUE(cam.hand);  // kept, with its interfaces released
    EXPECT_FALSE(cam.hand->session.captureFilter);
    EXPECT_FALSE(cam.hand->session.pExt->control);
}

// A host whose device tree lists nothing: no device has its information
// (hub, port, interface), as when the device-installation service is denied.
class NoDeviceInformation final : public EmuCapture {
public:
    using EmuCapture::EmuCapture;
    platform::DeviceInstallation& Devices() override { return none_; }

private:
    struct EmptyList final : platform::DeviceInfoList {
        std::uint32_t EnumDevice(std::uint32_t, platform::DevNode*) override { return ERROR_NO_MORE_ITEMS_CODE; }
    };
    struct Empty final : platform::DeviceInstallation {
        std::uint32_t GetPresentDevices(const platform::Guid&, std::unique_ptr<platform::DeviceInfoList>* out) override {
            *out = std::make_unique<EmptyList>();
            return ERROR_SUCCESS_CODE;
        }
        std::uint32_t GetInstanceId(platform::DevNode, std::string*) override { return ERROR_INVALID_DATA_CODE; }
        std::uint32_t GetProperty(platform::DevNode, platform::DeviceProperty, void*, std::uint32_t,
                                  std::uint32_t*) override {
            return ERROR_INVALID_DATA_CODE;
        }
        std::uint32_t GetParent(platform::DevNode, platform::DevNode*) override { return ERROR_INVALID_DATA_CODE; }
    } none_;
};

TEST_F(Init, CandidateWithoutDeviceInformationNeverBindsAnotherCamera) {
    sim::Scenario scenario;
    scenario.cameras = {Quorran(1, 1, 'k'), Quorran(1, 2, 'k')};
    ScopedBackend backend(
        std::make_shared<NoDeviceInformation>(sim::MakeBus(scenario), std::make_shared<platform::InstantClock>()));
    std::uint32_t count = 0;
    ASSERT_EQ(m_cam_finder().Howmany_Quorran_Camera(&count), S_OK);
    ASSERT_EQ(count, 2u);
    CamCandidate candidate = m_cam_finder::Candidates()[0];
    ASSERT_EQ(candidate.information.HubName[0], '\0');

    // The first camera is gone and its candidate's path names no device: the
    // second camera, which lacks its information too, must not stand in.
    backend->GetBus().At(1, 1)->Unplug();
    std::strcpy(candidate.devicePath, "\\\\?\\usb#vid_2588&pid_f401&mi_00#7&dead&0&0000#{old}\\global");
    camera cam;
    EXPECT_EQ(QuorranCam_InitNormal(&cam, 'e', 0, &candidate), 648u);
    EXPECT_FALSE(cam.hand && cam.hand->session.pExt && cam.hand->session.pExt->control);
}

// The search recognised the chip; at the binding its identification register
// stalls every attempt, which reads as a chip without one (the default core,
// another family's layout). The binding is refused and the handle is left
// with no chip and no channel; a stall that passes within the attempts binds.
TEST_F(Init, ChipRecognisedBySearchButGenericAtBindingIsRefused) {
    ScopedBackend backend(MakeEmu({Quorran(1, 1, 'n')}));
    std::uint32_t count = 0;
    ASSERT_EQ(m_cam_finder().Howmany_Quorran_Camera(&count), S_OK);
    ASSERT_EQ(count, 1u);
    const CamCandidate candidate = m_cam_finder::Candidates()[0];
    ASSERT_EQ(candidate.chipType, 'n');
    sim::Camera& device = *backend->GetBus().At(1, 1);

    // Where in a binding the identification register is first asked for.
    std::uint64_t offset = 0;
    {
        device.ClearTranscript();
        const std::uint64_t start = device.RequestCount();
        camera probe;
        ASSERT_EQ(QuorranCam_InitNormal(&probe, 'e', 0, &candidate), S_OK);
        for (const sim::Request& r : device.Transcript()) {
            if (r.op == sim::Request::Op::Set && r.selector == 2 && r.data == std::vector<std::uint8_t>{0x9E, 0x20}) {
                offset = r.number - start;
                break;
            }
        }
        ASSERT_NE(offset, 0u);
        ASSERT_EQ(probe.Release(), S_OK);
    }

    const int attempts = static_cast<int>(chip::kIdentificationReadAttempts);
    for (const int stalls : {attempts - 1, attempts}) {
        SCOPED_TRACE(stalls);
        sim::Fault fault;
        fault.kind = sim::Fault::Kind::FailRequest;
        fault.request = device.RequestCount() + offset;
        fault.answer = sim::Answer::Stall;
        fault.count = stalls;
        device.ClearFaults();
        device.AddFault(fault);
        camera cam;
        const HRESULT hr = QuorranCam_InitNormal(&cam, 'e', 0, &candidate);
        if (stalls < attempts) {
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(ChipOf(cam), 'n');
        } else {
            EXPECT_EQ(hr, chip::kIdentityUncertain);
            EXPECT_EQ(ChipOf(cam), chip::kUnknown);
            ASSERT_TRUE(cam.hand);
            EXPECT_FALSE(cam.hand->session.pExt->control);
            EXPECT_GE(backend->Count("[ERR]", "search again"), 1);
        }
        (void)cam.Release();
    }
}

TEST_F(Init, NormalInitialisationRefusesBadArguments) {
    ScopedBackend backend(MakeEmu({Quorran(1, 1, 'k')}));
    EXPECT_EQ(QuorranCam_InitNormal(nullptr, 'e', 0, nullptr), E_INVALIDARG);
    EXPECT_EQ(backend->Count("[ERR]", "Parameter is NULL"), 1);
    camera cam;
    EXPECT_EQ(QuorranCam_InitNormal(&cam, 'q', 0, nullptr), E_INVALIDARG);
    // A filter for another chip walks every camera and binds none.
    EXPECT_EQ(QuorranCam_InitNormal(&cam, 'n', 0, nullptr), E_POINTER);
    EXPECT_FALSE(cam.hand->session.captureFilter);
}

TEST_F(Init, EmptyBusNeverAnswersSuccess) {
    ScopedBackend backend(MakeEmu({OtherKind(sim::CameraKind::Virtual, 0, 0)}));
    camera cam;
    EXPECT_NE(QuorranCam_InitNormal(&cam, 'e', 0, nullptr), S_OK);
    EXPECT_EQ(backend->Count("[DBG]", "  it might be virtual camera, find the next one"), 1);
    EXPECT_NE(cam.QuorranCam_Init_IC('e', 0), S_OK);
}

TEST_F(Init, ByVendorAndProduct) {
    sim::CameraConfig webcam = OtherKind(sim::CameraKind::Webcam, 1, 1);
    ScopedBackend backend(MakeEmu({webcam, Quorran(1, 2, 'k')}));
    const int com = platform::ComInitCount();
    {
        camera cam;
        ASSERT_EQ(cam.QuorranCam_Init_ID(0x2588, 0xF401), S_OK);
        EXPECT_EQ(PathOf(cam), emu::EmuBackend::DevicePath(*backend->GetBus().At(1, 2)));
        EXPECT_EQ(ChipOf(cam), 'k');
        EXPECT_EQ(cam.hand->session.vendorId, 0x2588);
        EXPECT_EQ(Core_033(*cam.hand).session.pExt, cam.hand->session.pExt);

        EXPECT_EQ(cam.QuorranCam_Init_ID(0x2588, 0xF402), 1248u);
        EXPECT_EQ(cam.hand, nullptr);
        // The webcam matches by its identity but has no extension unit.
        EXPECT_NE(cam.QuorranCam_Init_ID(0x046D, 0x0825), S_OK);
        EXPECT_EQ(cam.hand, nullptr);
        EXPECT_GE(backend->Count("[ERR]", "Certifi device fail"), 1);
    }
    EXPECT_EQ(platform::ComInitCount(), com);
}

TEST_F(Init, VendorProductTokensOfTheDevicePath) {
    // A virtual camera's path has no USB tokens; it never matches.
    sim::CameraConfig virt = OtherKind(sim::CameraKind::Virtual, 0, 0);
    virt.fixedIdentity = {0x2588, 0xF401, 0x0100};
    ScopedBackend backend(MakeEmu({virt}));
    camera cam;
    EXPECT_EQ(cam.QuorranCam_Init_ID(0x2588, 0xF401), 1248u);
}

TEST_F(Init, HubPortFindsTheCameraAgainAfterItReenumerates) {
    ScopedBackend backend(MakeEmu({Quorran(1, 1, 'k'), Quorran(1, 3, 'k')}));
    sim::Camera& target = *backend->GetBus().At(1, 3);
    camera cam;
    ASSERT_EQ(cam.QuorranCam_Init_IC('e', 1), S_OK);
    Information_OS info{};
    ASSERT_EQ(cam.Get_information_OS(&info), S_OK);
    ASSERT_EQ(info.Port, 3);
    const std::string oldPath = PathOf(cam);
    ASSERT_EQ(cam.Release(), S_OK);

    // A spoiled flash start makes the camera come back with its ROM identity,
    // hence under another device path.
    auto flash = target.GetFlash()->Data();
    std::fill(flash.begin(), flash.begin() + 4096, std::uint8_t{0xFF});
    target.Unplug();
    target.Replug();
    ASSERT_TRUE(target.RunningFromRom());
    ASSERT_NE(emu::EmuBackend::DevicePath(target), oldPath);

    ASSERT_EQ(cam.QuorranCam_Init_Hub_Port(info.HubName, info.Port), S_OK);
    EXPECT_EQ(PathOf(cam), emu::EmuBackend::DevicePath(target));
    EXPECT_EQ(Core_058(*cam.hand).session.pExt, cam.hand->session.pExt);

    target.Unplug();
    EXPECT_EQ(cam.QuorranCam_Init_Hub_Port(info.HubName, info.Port), 1627u);
    EXPECT_EQ(cam.hand, nullptr);
    EXPECT_EQ(backend->Count("[ERR]", "Device not found."), 1);

    EXPECT_EQ(cam.QuorranCam_Init_Hub_Port(nullptr, 3), E_INVALIDARG);
    EXPECT_EQ(cam.QuorranCam_Init_Hub_Port(info.HubName, 0), E_INVALIDARG);
}

TEST_F(Init, HubPortNeedsTheSamePortOnThatHub) {
    ScopedBackend backend(MakeEmu({Quorran(1, 1, 'k'), Quorran(2, 2, 'k')}));
    camera cam;
    const std::string hub1 = emu::EmuBackend::HubInstanceId(1);
    EXPECT_EQ(cam.QuorranCam_Init_Hub_Port(hub1.c_str(), 2), 1627u);
    EXPECT_EQ(cam.hand, nullptr);
    ASSERT_EQ(cam.QuorranCam_Init_Hub_Port(hub1.c_str(), 1), S_OK);
    EXPECT_EQ(PathOf(cam), emu::EmuBackend::DevicePath(*backend->GetBus().At(1, 1)));
}

// Rewrites the USB identity in the device descriptor the camera boots from.
void SetFirmwareIdentity(sim::CameraConfig& config, std::uint16_t vid, std::uint16_t pid) {
    static constexpr std::uint8_t head[8] = {0x12, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40};
    auto& image = config.flashImage;
    auto at = std::search(image.begin(), image.end(), std::begin(head), std::end(head));
    ASSERT_NE(at, image.end());
    at[8] = static_cast<std::uint8_t>(vid);
    at[9] = static_cast<std::uint8_t>(vid >> 8);
    at[10] = static_cast<std::uint8_t>(pid);
    at[11] = static_cast<std::uint8_t>(pid >> 8);
    // The customer's firmware is a complete one of its own.
    klm::firmware::SealImage(klm::firmware::CheckFormat::Image058, image);
}

TEST_F(Init, LowPowerModeOfTheCustomerCameraIsSwitchedOff) {
    sim::CameraConfig customer = Quorran(1, 1, 'k');
    SetFirmwareIdentity(customer, 0x1BCF, 0x0B23);
    customer.chip.registers[0x2501] = 1;
    sim::CameraConfig ours = Quorran(1, 2, 'k');
    ours.chip.registers[0x2501] = 1;
    ScopedBackend backend(MakeEmu({customer, ours}));
    ASSERT_EQ(backend->GetBus().At(1, 1)->Identity().vid, 0x1BCF);

    camera first;
    ASSERT_EQ(first.QuorranCam_Init_IC('e', 0), S_OK);
    EXPECT_EQ(backend->GetBus().At(1, 1)->Register(0x2501), 0);
    EXPECT_EQ(backend->Count("[DBG]", "Disable LPML1."), 1);

    camera second;
    ASSERT_EQ(second.QuorranCam_Init_IC('e', 1), S_OK);
    EXPECT_EQ(backend->GetBus().At(1, 2)->Register(0x2501), 1);
    EXPECT_EQ(backend->Count("[DBG]", "Check LPML1"), 2);
}

}  // namespace
