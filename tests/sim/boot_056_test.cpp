// The 056 boot code: which area a camera of chip type 'n' starts, with which
// USB identity, for every layout that scenario files can describe; the state
// registers and mode writes; the digest handshake.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "sim/bus.h"
#include "sim/layout_056.h"
#include "sim/scenario.h"
#include "tests/sim/command_table.h"
#include "firmware_image/firmware_image.h"

namespace sim {
namespace {

struct Row {
    const char* name;
    const char* registers;  // JSON object of chip registers
    const char* layout;     // JSON object of "layout_056"
    std::optional<std::uint16_t> release;  // nullopt: the ROM
};

TEST(Boot056, TheCameraStartsTheAreaItsFlashNamesWithThatAreasIdentity) {
    const Row rows[] = {
        {"S: first area", "{}", R"({"first": "old"})", 0x0428},
        {"U: first area marked DZ", "{}", R"({"first": "new", "first_mark": "DZ"})", 0x0708},
        {"W: nothing", "{}", R"({"first": "erased"})", std::nullopt},
        {"T: prefix without active entry, second area", "{}",
         R"({"first": "old", "active_entry": 0, "second": "new"})", 0x0708},
        {"V: entry 1 names the second area", "{}", R"({"first": "new", "active_entry": 1, "second": "old"})",
         0x0428},
        {"V: entry 2 at 0x9000", "{}",
         R"({"first": "old", "active_entry": 2, "code_address": "0x9000", "second": "new"})", 0x0708},
        {"V: second area without its code", "{}", R"({"first": "old", "active_entry": 1})", 0x0428},
        {"V: neither area", "{}", R"({"first": "erased", "active_entry": 1})", std::nullopt},
        {"V: entry 1's digest is not its code's", "{}",
         R"({"first": "old", "active_entry": 1, "second": "new", "digest": "wrong"})", 0x0428},
        {"V: entry 1 has no digest", "{}",
         R"({"first": "erased", "active_entry": 1, "second": "new", "digest": "erased"})", std::nullopt},
        {"V: active entry 3 names nothing", "{}", R"({"first": "old", "active_entry": 3, "second": "new"})",
         0x0428},
        {"0x20D9 bit 7 without prefix data", R"({"0x20D9": "0x80"})", R"({"first": "old", "second": "new"})",
         0x0708},
        {"second area without prefix data or 0x20D9", "{}", R"({"first": "old", "second": "new"})", 0x0428},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string json = std::string(R"({"cameras": [{"chip": {"letter": "n", "registers": )") +
                                 row.registers + R"(}, "flash": {"part": "MX25L4006E", "layout_056": )" + row.layout +
                                 "}}]}";
        Scenario scenario;
        std::string error;
        ASSERT_TRUE(ParseScenario(json, ".", &scenario, &error)) << error;
        const auto bus = MakeBus(scenario);
        Camera& cam = *bus->At(1, 1);
        EXPECT_EQ(cam.RunningFromRom(), !row.release.has_value());
        if (row.release) {
            EXPECT_EQ(cam.Identity(), (UsbIdentity{klm::firmware::kVendor, klm::firmware::kProduct, *row.release}));
        }
    }
}

TEST(Boot056, MalformedLayoutsAreRefused) {
    for (const char* layout : {R"({"first": "newer"})", R"({"first_mark": "XY"})", R"({"active_entry": 256})",
                               R"({"digest": "good"})",
                               R"({"code_address": "0x10000"})", R"({"second_size": "0x100000"})"}) {
        SCOPED_TRACE(layout);
        const std::string json = std::string(R"({"cameras": [{"chip": {"letter": "n"}, "flash": {"layout_056": )") +
                                 layout + "}}]}";
        Scenario scenario;
        std::string error;
        EXPECT_FALSE(ParseScenario(json, ".", &scenario, &error));
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A host's register access: selector 2 takes the address, selector 3 moves
// the byte.
struct Host {
    Camera& cam;
    Answer Set(std::uint32_t sel, Bytes data) {
        return cam.Property(cam.Generation(), MainUnitSet(), sel, kFlagSet | kFlagTopology, 3, data.data(),
                            static_cast<std::uint32_t>(data.size()), nullptr);
    }
    Answer Write(std::uint16_t address, std::uint8_t value) {
        const Answer a = Set(2, {static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8)});
        return a == Answer::Ok ? Set(3, {value}) : a;
    }
    std::uint8_t Read(std::uint16_t address) {
        EXPECT_EQ(Set(2, {static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8)}), Answer::Ok);
        Bytes v(1);
        EXPECT_EQ(cam.Property(cam.Generation(), MainUnitSet(), 3, kFlagGet | kFlagTopology, 3, v.data(), 1, nullptr),
                  Answer::Ok);
        return v[0];
    }
};

std::unique_ptr<Bus> Camera056(const Layout056& layout, std::uint8_t stateA = 0) {
    Scenario scenario = DefaultScenario();
    CameraConfig& cam = scenario.cameras[0];
    cam.chip.letter = 'n';
    cam.chip.registers[0x20DA] = stateA;
    cam.chip.registers[0x20D9] = 0x03;  // the firmware's pro version
    cam.flashPart = "MX25L4006E";
    cam.flashImage = BuildFlash056(layout);
    cam.selectorSizes = DefaultSelectorSizes('n');
    return MakeBus(scenario);
}

Layout056 SecondAreaRunning() {
    Layout056 layout;
    layout.activeEntry = 1;
    layout.second = Area056::Old;
    return layout;
}

constexpr std::uint16_t kOld = klm::firmware::kOldRelease;

// 0x20D9 bit 7 follows the area that runs, the ROM shows neither register,
// and the two mode writes restart the chip into what the host's next step
// expects: 0x5A the ROM that takes a whole flash, 0x78 the area update that
// still shows which area ran.
TEST(Boot056, StateRegistersShowWhichAreaRunsAndTheModeWritesActOnThem) {
    struct Row {
        const char* name;
        Layout056 layout;
        std::uint8_t stateA;
        std::uint16_t reg;
        std::uint8_t value;
        bool restarts;
        std::array<std::uint8_t, 2> before;  // A, B
        std::array<std::uint8_t, 2> after;
    };
    Layout056 wrongDigest = SecondAreaRunning();
    wrongDigest.digest = Digest056::Wrong;
    const Row rows[] = {
        {"second area, 0x78", SecondAreaRunning(), 1, 0x20DA, 0x78, true, {1, 0x83}, {1, 0x83}},
        {"second area, state A 0, 0x78", SecondAreaRunning(), 0, 0x20DA, 0x78, true, {0, 0x83}, {0, 0x83}},
        {"second area, 0x5A", SecondAreaRunning(), 1, 0x20D8, 0x5A, true, {1, 0x83}, {0, 0}},
        {"first area with state A, 0x78", Layout056{}, 1, 0x20DA, 0x78, true, {1, 0x03}, {1, 0x03}},
        {"plain first area, 0x78", Layout056{}, 0, 0x20DA, 0x78, false, {0, 0x03}, {0x78, 0x03}},
        {"second area refused, 0x5A", wrongDigest, 0, 0x20D8, 0x5A, true, {0, 0x03}, {0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto bus = Camera056(row.layout, row.stateA);
        Camera& cam = *bus->At(1, 1);
        Host host{cam};
        ASSERT_EQ(cam.Identity().rev, kOld);
        EXPECT_EQ(host.Read(0x20DA), row.before[0]);
        EXPECT_EQ(host.Read(0x20D9), row.before[1]);
        ASSERT_EQ(host.Write(row.reg, row.value), Answer::Ok);
        EXPECT_EQ(cam.Present(), !row.restarts);
        bus->Advance(cam.Config().reenumerateDelayUs);
        ASSERT_TRUE(cam.Present());
        EXPECT_EQ(cam.RunningFromRom(), row.restarts);
        EXPECT_EQ(host.Read(0x20DA), row.after[0]);
        EXPECT_EQ(host.Read(0x20D9), row.after[1]);
        // What the area update kept is gone after the next start.
        cam.Replug();
        EXPECT_EQ(host.Read(0x20D9), row.before[1]);
    }
}

// The device hashes the code area when the host ends the handshake, stays
// busy while it does, and records the digest in the erased field of the
// entry it booted with; the boot code then starts the code only with that
// digest. A field left unerased gets neither digest, and a restart before
// the end loses it.
TEST(Boot056, TheHandshakeRecordsTheDigestTheBootCodeChecks) {
    enum class Host056 { Erases, LeavesTheField, RestartsEarly };
    for (const Host056 way : {Host056::Erases, Host056::LeavesTheField, Host056::RestartsEarly}) {
        SCOPED_TRACE(static_cast<int>(way));
        const auto bus = Camera056(SecondAreaRunning(), 1);
        Camera& cam = *bus->At(1, 1);
        Host host{cam};
        ASSERT_EQ(LoadClass0Table(cam), Answer::Ok);  // the firmware records the digest with the host's commands
        Flash& flash = *cam.GetFlash();
        // What a host writes, by a programmer here: the new code area
        // without its mark, and sector 7 erased (or not).
        Bytes code = Code056(Area056::New, 0x18000, true);
        code[0x100] = code[0x101] = 0xFF;
        const Bytes start = cam.FlashBytes();
        const Bytes prefix(start.begin() + 0x7000, start.begin() + 0x7100);
        if (way != Host056::LeavesTheField) flash.Load(Bytes(0x1000, 0xFF), 0x7000);
        ASSERT_EQ(host.Write(0x6000, 1), Answer::Ok);
        flash.Load(code, 0x8000);
        ASSERT_EQ(host.Write(0x6000, 0), Answer::Ok);
        EXPECT_EQ(host.Read(0x6000), 0x01);
        const auto expected = CodeDigest056(cam.FlashBytes(), 0x8000);
        if (way == Host056::RestartsEarly) cam.Replug();
        bus->Advance(100'000);
        EXPECT_EQ(host.Read(0x6000), 0x00);
        const Bytes now = cam.FlashBytes();
        const bool recorded = std::equal(expected.begin(), expected.end(), now.begin() + 0x706C);
        EXPECT_EQ(recorded, way == Host056::Erases);
        // The rest of the prefix data back, then the mark.
        Bytes sector(now.begin() + 0x7000, now.begin() + 0x7100);
        for (std::size_t i = 0; i < sector.size(); ++i)
            if (i < 0x6C || i >= 0x8C) sector[i] = prefix[i];
        flash.Load(sector, 0x7000);
        flash.Load(Bytes{'D', 'Z'}, 0x8100);
        cam.Replug();
        EXPECT_EQ(cam.Identity().rev, recorded ? klm::firmware::kNewRelease : kOld);
        EXPECT_EQ(host.Read(0x20D9) & 0x80, recorded ? 0x80 : 0x00);
    }
}

// The handshake is refused while the device still hashes (the digest under
// way is not disturbed), and for an entry whose flag forbids writing it. A
// valid digest in the entry that is not active starts nothing.
TEST(Boot056, TheHandshakeIsRefusedWhileBusyOrForAnEntryThatMayNotBeWritten) {
    {
        const auto bus = Camera056(SecondAreaRunning(), 1);
        Camera& cam = *bus->At(1, 1);
        Host host{cam};
        ASSERT_EQ(LoadClass0Table(cam), Answer::Ok);
        cam.GetFlash()->Load(Bytes(0x1000, 0xFF), 0x7000);
        ASSERT_EQ(host.Write(0x6000, 1), Answer::Ok);
        ASSERT_EQ(host.Write(0x6000, 0), Answer::Ok);
        const auto expected = CodeDigest056(cam.FlashBytes(), 0x8000);
        EXPECT_EQ(host.Write(0x6000, 1), Answer::StallNotReady);
        EXPECT_EQ(host.Write(0x6000, 0), Answer::StallNotReady);
        bus->Advance(100'000);
        EXPECT_EQ(host.Read(0x6000), 0x00);
        const Bytes now = cam.FlashBytes();
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), now.begin() + 0x706C)) << "the first digest stands";
        EXPECT_EQ(host.Write(0x6000, 1), Answer::Ok) << "done: a new handshake is taken";
    }
    {
        Layout056 locked = SecondAreaRunning();
        locked.entryFlag = 0;
        const auto bus = Camera056(locked, 1);
        Camera& cam = *bus->At(1, 1);
        Host host{cam};
        EXPECT_EQ(host.Write(0x6000, 1), Answer::Stall);
        EXPECT_EQ(host.Read(0x6000), 0x00);
    }
    {
        // Entry 1 is active and names 0x8000, but the code's digest stands
        // in entry 2's field.
        Bytes flash = BuildFlash056(SecondAreaRunning());
        const auto digest = CodeDigest056(flash, 0x8000);
        std::copy(digest.begin(), digest.end(), flash.begin() + 0x70AC);
        flash[0x706C] ^= 0x01;
        Scenario scenario = DefaultScenario();
        CameraConfig& config = scenario.cameras[0];
        config.chip.letter = 'n';
        config.flashPart = "MX25L4006E";
        config.flashImage = flash;
        config.selectorSizes = DefaultSelectorSizes('n');
        const auto bus = MakeBus(scenario);
        Camera& cam = *bus->At(1, 1);
        Host host{cam};
        EXPECT_EQ(host.Read(0x20D9) & 0x80, 0x00) << "the second area did not start";
        EXPECT_EQ(cam.Identity().rev, kOld) << "the first area runs";
    }
}

}  // namespace
}  // namespace sim
