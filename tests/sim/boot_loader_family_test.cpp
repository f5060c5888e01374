// The boot-loader family ('l') on its own: which stage the flash layout
// boots, the update mode that selector 9 = 1 asks for, the damaged-block
// fault of the download service, and the scenario form of such cameras.
#include <gtest/gtest.h>

#include <string>

#include "firmware_image/firmware_image.h"
#include "sim/bus.h"
#include "sim/scenario.h"
#include "tests/sim/command_table.h"

namespace sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes FamilyImage(std::uint16_t release = klm::firmware::kOldRelease) {
    klm::firmware::BootLoaderFamilySpec spec;
    spec.release = release;
    return klm::firmware::GenerateBootLoaderFamilyImage(spec);
}

std::unique_ptr<Bus> OneCamera(const Bytes& flash) {
    Scenario s = DefaultScenario();
    s.cameras[0].chip.letter = 'l';
    s.cameras[0].flashImage = flash;
    return MakeBus(s);
}

constexpr UsbIdentity kFirmware{0x2588, 0xF401, 0x0428};
constexpr UsbIdentity kUpdateMode{0x1BCF, 0x2089, 0xBEF8};
constexpr UsbIdentity kRom{0x1BCF, 0x0B01, 0x0100};

bool Same(const UsbIdentity& a, const UsbIdentity& b) { return a.vid == b.vid && a.pid == b.pid && a.rev == b.rev; }

TEST(BootLoaderFamily, FlashLayoutDecidesTheStage) {
    struct Row {
        const char* name;
        void (*damage)(Bytes&);
        UsbIdentity expected;
    } rows[] = {
        {"intact", [](Bytes&) {}, kFirmware},
        {"boot loader only", [](Bytes& f) { f.resize(0x2000); }, kUpdateMode},
        {"firmware byte changed", [](Bytes& f) { f[0x5000] ^= 0x10; }, kUpdateMode},
        {"firmware without its tag", [](Bytes& f) { f[0x2000] = 0xFB, f[0x2001] = 0xF5, f[0x2002] = 0xFE; }, kUpdateMode},
        {"firmware cut short", [](Bytes& f) { f.resize(0x7000); }, kUpdateMode},
        {"boot loader byte changed", [](Bytes& f) { f[0x1000] ^= 0x01; }, kRom},
        {"boot loader without version words", [](Bytes& f) { std::fill(f.begin() + 0x1FFC, f.begin() + 0x2000, 0xFF); }, kRom},
        {"erased", [](Bytes& f) { f.clear(); }, kRom},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes flash = FamilyImage();
        row.damage(flash);
        auto bus = OneCamera(flash);
        Camera& cam = *bus->At(1, 1);
        EXPECT_TRUE(Same(cam.Identity(), row.expected))
            << std::hex << cam.Identity().vid << ":" << cam.Identity().pid << " " << cam.Identity().rev;
        EXPECT_EQ(cam.RunningFromRom(), Same(row.expected, kRom));
        // This family's boot ROM and boot loader check what they start: a
        // stage damaged as these are falls back a stage (a stage that passes
        // the checks without being complete is in boot_check_test).
        EXPECT_EQ(cam.State(), Same(row.expected, kRom)          ? BootState::Rom
                               : Same(row.expected, kUpdateMode) ? BootState::UpdateMode
                                                                 : BootState::Firmware);
        EXPECT_EQ(cam.Register(0x004F), Same(row.expected, kRom) ? 0x00 : 0x20);
    }
}

Answer Set(Camera& cam, std::uint32_t sel, Bytes data) {
    return cam.Property(cam.Generation(), MainUnitSet(), sel, kFlagSet | kFlagTopology, 3, data.data(),
                        static_cast<std::uint32_t>(data.size()), nullptr);
}
Answer Get(Camera& cam, std::uint32_t sel, Bytes& data) {
    return cam.Property(cam.Generation(), MainUnitSet(), sel, kFlagGet | kFlagTopology, 3, data.data(),
                        static_cast<std::uint32_t>(data.size()), nullptr);
}

TEST(BootLoaderFamily, UpdateModeIsAskedForBySelector9AndEndsIntoTheFirmware) {
    auto bus = OneCamera(FamilyImage());
    Camera& cam = *bus->At(1, 1);
    ASSERT_TRUE(Same(cam.Identity(), kFirmware));
    // The running firmware has no download service of its own.
    EXPECT_NE(Set(cam, 10, Bytes(64, 0)), Answer::Ok);
    ASSERT_EQ(Set(cam, 9, {1}), Answer::Ok);
    EXPECT_FALSE(cam.Present());
    bus->Advance(cam.Config().reenumerateDelayUs);
    ASSERT_TRUE(cam.Present());
    EXPECT_TRUE(Same(cam.Identity(), kUpdateMode));
    // In the update mode selector 9 = 1 starts the service; ending it
    // restarts into the firmware, which is still intact.
    ASSERT_EQ(Set(cam, 9, {1}), Answer::Ok);
    EXPECT_TRUE(cam.Present());
    bus->Advance(300'000);  // the pause the service's start asks for
    ASSERT_EQ(Set(cam, 9, {0}), Answer::Ok);
    bus->Advance(cam.Config().reenumerateDelayUs);
    EXPECT_TRUE(Same(cam.Identity(), kFirmware));
}

TEST(BootLoaderFamily, DamagedBlockIsProgrammedAndSummedAsItArrived) {
    auto bus = OneCamera(klm::firmware::BuiltInBootLoader());
    Camera& cam = *bus->At(1, 1);
    Fault f;
    f.kind = Fault::Kind::CorruptBlock;
    f.count = 1;
    f.mask = 0x80;
    cam.AddFault(f);
    ASSERT_EQ(LoadClass0Table(cam), Answer::Ok);
    ASSERT_EQ(Set(cam, 9, {1}), Answer::Ok);
    bus->Advance(300'000);
    ASSERT_EQ(Set(cam, 10, Bytes(64, 0x11)), Answer::Ok);  // protected: aimed at the boot loader
    Set(cam, 2, {0x0C, 0x00}), Set(cam, 3, {0x20}), Set(cam, 2, {0x0D, 0x00});
    ASSERT_EQ(Set(cam, 3, {0x00}), Answer::Ok);
    ASSERT_EQ(Set(cam, 10, Bytes(64, 0x22)), Answer::Ok);
    Bytes sum(1);
    ASSERT_EQ(Get(cam, 11, sum), Answer::Ok);
    EXPECT_EQ(sum[0], 0x80);  // 64 equal bytes cancel out; only the flipped bit is left
    EXPECT_EQ(cam.FlashBytes()[0x2000], 0x22);  // the damaged block was the first, dropped one
}

TEST(BootLoaderFamily, ScenarioDescribesEachSourceState) {
    struct Row {
        const char* flash;
        UsbIdentity expected;
    } rows[] = {
        {R"({"generator": "boot_loader_family"})", kFirmware},
        {R"({"generator": "boot_loader_family", "boot_loader_family": {"boot_loader": {"version": ["0x2019", "0x0100"], "release": "0xBEFC"}, "release": "0x0300"}})",
         {0x2588, 0xF401, 0x0300}},
        {R"({"generator": "boot_loader_family", "boot_loader_family": {"firmware": false}})", kUpdateMode},
        {R"({"generator": "boot_loader_family", "boot_loader_family": {"boot_loader": false}})", kRom},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.flash);
        const std::string json =
            std::string(R"({"cameras": [{"chip": {"letter": "l"}, "flash": )") + row.flash + "}]}";
        Scenario s;
        std::string error;
        ASSERT_TRUE(ParseScenario(json, ".", &s, &error)) << error;
        auto bus = MakeBus(s);
        EXPECT_TRUE(Same(bus->At(1, 1)->Identity(), row.expected));
    }
    Scenario s;
    std::string error;
    EXPECT_FALSE(ParseScenario(
        R"({"cameras": [{"flash": {"generator": "boot_loader_family", "boot_loader_family": {"boot_loader": 3}}}]})", ".",
        &s, &error));
}

}  // namespace
}  // namespace sim
