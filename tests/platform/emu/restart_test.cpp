// Restarts and re-enumeration: identity from the firmware in flash, the boot
// ROM when the signature is gone, and scenarios saved and loaded again.
#include <cstdio>
#include <filesystem>

#include <unistd.h>

#include "tests/platform/emu/xu_probe.h"
#include "firmware_image/firmware_image.h"

namespace emu_test {
namespace {

std::string HardwareIdOfFirst() {
    std::unique_ptr<platform::DeviceInfoList> list;
    auto& db = platform::Current().Devices();
    EXPECT_EQ(db.GetPresentDevices(platform::GUID_DEVCLASS_IMAGE, &list), ERROR_SUCCESS_CODE);
    platform::DevNode n;
    if (list->EnumDevice(0, &n) != ERROR_SUCCESS_CODE) return "<none>";
    char buf[256] = {};
    std::uint32_t required = 0;
    EXPECT_EQ(db.GetProperty(n, platform::DeviceProperty::HardwareId, buf, sizeof buf, &required), ERROR_SUCCESS_CODE);
    return buf;
}

class Restart : public EmuTest {
protected:
    // The base class has already installed a fresh emulator backend; OpenFirst binds the first
    // camera's extension unit and loads the class-0 command table, so xu is ready for flash
    // requests.
    void SetUp() override {
        EmuTest::SetUp();
        xu = OpenFirst();
    }
    // Erases what the image covers and writes it, first sector last.
    void WriteImage(const std::vector<std::uint8_t>& image) {
        // Programming mode first (Isp waits 300 ms after switching it on), then the command table
        // again before any erase.
        ASSERT_EQ(xu.Isp(true), S_OK);
        ASSERT_EQ(xu.LoadTable(kClass0Table), S_OK);
        // Rounds up to whole 4096-byte sectors: a 5000-byte image needs (5000 + 4095) / 4096 = 2
        // sectors, at 0 and 4096.
        const std::uint32_t sectors = static_cast<std::uint32_t>((image.size() + 4095) / 4096);
        for (std::uint32_t s = 0; s < sectors; ++s) ASSERT_EQ(xu.Erase(s * 4096), S_OK);
        Bytes padded(image.begin(), image.end());
        // 0xFF fills the tail of the last sector, so every chunk sent is a full 4096 bytes.
        padded.resize(sectors * 4096, 0xFF);
        // The address is set once, to sector 1; the loop then sends sectors 1 to sectors-1 through
        // selector 15 without setting it again.
        ASSERT_EQ(xu.Address(4096), S_OK);
        for (std::uint32_t s = 1; s < sectors; ++s)
            ASSERT_EQ(xu.Set(15, Bytes(padded.begin() + s * 4096, padded.begin() + (s + 1) * 4096)), S_OK);
        // Sector 0 goes last, with its own address; ErasedSectorZeroBootsTheRom shows that while
        // it stays erased a restart comes up in the boot ROM.
        ASSERT_EQ(xu.WriteChunk(0, Bytes(padded.begin(), padded.begin() + 4096)), S_OK);
    }
    Xu xu;
};

TEST_F(Restart, ChipResetReenumeratesWithTheNewFirmwaresIdentity) {
    EXPECT_EQ(HardwareIdOfFirst(), "USB\\VID_2588&PID_F401&REV_0428&MI_00");
    WriteImage(klm::firmware::NewImage());
    // Recorded before the reset, to compare with the camera that comes back.
    const std::string pathBefore = Enumerate()[0].path;
    ASSERT_EQ(xu.ChipReset(), S_OK) << "the last write of the sequence is still answered";
    // The old channel no longer reaches the restarting camera.
    EXPECT_EQ(xu.Isp(true), E_DEVICE_NOT_FUNCTIONING);
    EXPECT_TRUE(Enumerate().empty()) << "off the bus while restarting";
    // With the default delay the camera is still absent at 999 ms and back at 1000 ms.
    Wait(999);
    EXPECT_TRUE(Enumerate().empty());
    Wait(1);
    auto devices = Enumerate();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].path, pathBefore) << "same vendor, product, hub and port";
    EXPECT_EQ(HardwareIdOfFirst(), "USB\\VID_2588&PID_F401&REV_0708&MI_00");
    // Revision 0x0708 comes from the image just written; it was 0x0428 before the reset.
    EXPECT_EQ(Cam().Identity(), (sim::UsbIdentity{0x2588, 0xF401, 0x0708}));
    EXPECT_EQ(Cam().RestartCount(), 1u);
    auto fresh = OpenMainUnit(devices[0]);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->Reg(0x20FF), 0xC3);
}

TEST_F(Restart, ErasedSectorZeroBootsTheRom) {
    ASSERT_EQ(xu.Isp(true), S_OK);
    // Only sector 0 is erased, using the table SetUp loaded.
    ASSERT_EQ(xu.Erase(0), S_OK);
    ASSERT_EQ(xu.ChipReset(), S_OK);
    Wait(1000);
    auto devices = Enumerate();
    ASSERT_EQ(devices.size(), 1u);
    // rfind at position 0 is a prefix test: the path must start with the ROM's identity, product
    // 0058 instead of F401.
    EXPECT_EQ(devices[0].path.rfind("\\\\?\\usb#vid_2588&pid_0058&mi_00#", 0), 0u) << devices[0].path;
    EXPECT_TRUE(Cam().RunningFromRom());
    // The ROM offers the same flash services.
    auto rom = OpenMainUnit(devices[0]);
    ASSERT_TRUE(rom);
    EXPECT_EQ(rom->FlashId(0x9F), (Bytes{0xEF, 0x30, 0x11}));
    EXPECT_EQ(rom->SizeOf(15), 4096u);
}

TEST_F(Restart, OnlyTheRestartSequencesRestart) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint16_t, std::uint8_t>> writes;
        bool restarts;
        bool rom;
    };
    // Each case gives register writes as (address, value) pairs, whether they count as one restart
    // and whether the camera comes back running from the ROM; the first case is ChipReset's own
    // sequence, and leaving out its 0x2033 write stops the restart.
    const Case cases[] = {
        {"chip reset", {{0x2034, 0}, {0x2030, 0xFF}, {0x2031, 0}, {0x2032, 0}, {0x2033, 2}, {0x2034, 1}}, true, false},
        {"chip reset without 0x2033", {{0x2034, 0}, {0x2030, 0xFF}, {0x2031, 0}, {0x2032, 0}, {0x2034, 1}}, false, false},
        {"second restart sequence",
         {{0x2030, 0xE8}, {0x2031, 3}, {0x2032, 0}, {0x2033, 6}, {0x2034, 1}, {0x2000, 0x20}, {0x2000, 0}},
         true, false},
        {"start mode 0x5A: boot ROM", {{0x20D8, 0x5A}}, true, true},
        {"start mode 0xA5", {{0x20D8, 0xA5}}, true, false},
        {"other start-mode value", {{0x20D8, 0x11}}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new backend per case, so restart counts start at 0 and no case sees the flash or state
        // of the one before.
        Install(emu::EmuBackend::Make());
        xu = OpenFirst();
        for (auto [a, v] : c.writes) ASSERT_EQ(xu.WriteReg(a, v), S_OK);
        // The restart is counted as soon as the last write is answered, before any wait.
        EXPECT_EQ(Cam().RestartCount(), c.restarts ? 1u : 0u);
        // After 1000 ms one device is listed, whether or not it restarted.
        Wait(1000);
        ASSERT_EQ(Enumerate().size(), 1u);
        EXPECT_EQ(Cam().RunningFromRom(), c.rom);
    }
}

TEST_F(Restart, ReenumerationDelayIsConfigurable) {
    sim::CameraConfig cfg = sim::DefaultCamera();
    // In microseconds: 2.5 s, so the camera is still away at 2499 ms and back at 2500 ms.
    cfg.reenumerateDelayUs = 2'500'000;
    sim::Scenario s;
    s.cameras = {cfg};
    Install(emu::EmuBackend::Make(sim::MakeBus(s)));
    xu = OpenFirst();
    ASSERT_EQ(xu.ChipReset(), S_OK);
    Wait(2499);
    EXPECT_TRUE(Enumerate().empty());
    Wait(1);
    EXPECT_EQ(Enumerate().size(), 1u);
}

TEST_F(Restart, SavedScenarioLoadsTheSameCamera) {
    WriteImage(klm::firmware::NewImage());
    const auto flash = Cam().FlashBytes();
    // The test's random seed and the process id keep the directory apart from other runs.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("klm-sim-save-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                       "-" + std::to_string(static_cast<long>(::getpid())));
    std::filesystem::create_directories(dir);
    const std::string file = (dir / "saved.json").string();
    std::string error;
    ASSERT_TRUE(sim::SaveScenarioFile(Bus(), file, &error)) << error;

    auto again = emu::EmuBackend::FromScenarioFile(file, &error);
    ASSERT_NE(again, nullptr) << error;
    // Install replaces the backend, so Cam() now names the camera loaded from the file.
    Install(again);
    EXPECT_EQ(Cam().FlashBytes(), flash);
    // Revision 0x0708 shows the loaded camera booted the image WriteImage put in flash, not the
    // default firmware.
    EXPECT_EQ(Cam().Identity().rev, 0x0708) << "boots the firmware written in the previous run";
    EXPECT_EQ(Cam().Hub(), 1);
    EXPECT_EQ(Cam().Port(), 1);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace emu_test
