// Scenario files: what they build, and what they refuse.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "sim/scenario.h"
#include "firmware_image/firmware_image.h"

namespace sim {
namespace {

// The default scenario yields one camera at hub 1, port 1, that boots the old image from a
// W25X10CL; its release 0x0428 is the one the old image carries.
TEST(Scenario, DefaultIsOneOldCameraAtHubOnePortOne) {
    auto bus = MakeBus(DefaultScenario());
    auto present = bus->Present();
    ASSERT_EQ(present.size(), 1u);
    Camera& cam = *present[0];
    EXPECT_EQ(cam.Hub(), 1);
    EXPECT_EQ(cam.Port(), 1);
    EXPECT_EQ(cam.Identity(), (UsbIdentity{0x2588, 0xF401, 0x0428}));
    EXPECT_FALSE(cam.RunningFromRom());
    EXPECT_EQ(cam.Register(0x20FF), 0xC3);
    ASSERT_NE(cam.GetFlash(), nullptr);
    EXPECT_STREQ(cam.GetFlash()->Part().name, "W25X10CL");
    const auto old = klm::firmware::OldImage();
    const auto flash = cam.FlashBytes();
    // The flash holds the part's full 0x20000 bytes, 131,072, which is longer than the
    // 102,851-byte image, so the tail past the image must read 0xFF like erased flash.
    ASSERT_EQ(flash.size(), 0x20000u);
    // std::equal runs over old's range only, so it compares just the image-sized prefix.
    EXPECT_TRUE(std::equal(old.begin(), old.end(), flash.begin()));
    EXPECT_TRUE(std::all_of(flash.begin() + static_cast<long>(old.size()), flash.end(), [](std::uint8_t b) { return b == 0xFF; }));
}

TEST(Scenario, ParsesEveryFieldItKnows) {
    // Numbers may be written as JSON integers or as hex strings; the second camera names only
    // kind, hub and port, so its other fields take defaults.
    const std::string json = R"({"cameras": [
      {"kind": "quorran", "hub": 2, "port": "0x03", "interface": 0, "device_class": "camera",
       "chip": {"letter": "n", "registers": {"0x20D9": "0x80"}},
       "flash": {"part": "GD25Q16C", "generator": "erased"},
       "nodes": ["camera_terminal", "main2"],
       "selector_sizes": {"2": 2, "3": 1, "15": 1024},
       "rom_identity": {"vid": "0x1234", "pid": "0x5678"},
       "reenumerate_delay_ms": 250,
       "faults": [{"type": "fail_request", "request": 5, "answer": "not_ready"},
                  {"type": "bit_flip", "address": "0x10", "on": "read"},
                  {"type": "control_size", "selector": 15, "size": 3}]},
      {"kind": "webcam", "hub": 1, "port": 1}]})";
    Scenario s;
    std::string error;
    ASSERT_TRUE(ParseScenario(json, ".", &s, &error)) << error;
    ASSERT_EQ(s.cameras.size(), 2u);
    const CameraConfig& c = s.cameras[0];
    // The string "0x03" parses to the integer 3.
    EXPECT_EQ(c.port, 3);
    EXPECT_EQ(c.deviceClass, "camera");
    EXPECT_EQ(c.chip.letter, 'n');
    EXPECT_EQ(c.chip.registers.at(0x20D9), 0x80);
    EXPECT_EQ(c.flashPart, "GD25Q16C");
    // The erased generator leaves the image empty; the bus then boots that camera from ROM, as
    // checked below.
    EXPECT_TRUE(c.flashImage.empty());
    ASSERT_EQ(c.nodes.size(), 2u);
    EXPECT_EQ(c.nodes[1].kind, NodeKind::MainUnitSecond);
    EXPECT_EQ(c.selectorSizes.at(15), 1024u);
    EXPECT_EQ(c.romIdentity, (UsbIdentity{0x1234, 0x5678, 0}));
    // The file gives milliseconds and the config keeps microseconds: 250 ms becomes 250,000 us.
    EXPECT_EQ(c.reenumerateDelayUs, 250'000u);
    ASSERT_EQ(c.faults.size(), 3u);
    EXPECT_EQ(c.faults[0].answer, Answer::StallNotReady);
    EXPECT_TRUE(c.faults[1].onRead);
    EXPECT_EQ(s.cameras[1].kind, CameraKind::Webcam);

    auto bus = MakeBus(s);
    // At takes hub then port; a camera running from ROM reports the rom_identity from the file
    // rather than the firmware's.
    EXPECT_TRUE(bus->At(2, 3)->RunningFromRom()) << "erased flash boots the ROM";
    EXPECT_EQ(bus->At(2, 3)->Identity(), (UsbIdentity{0x1234, 0x5678, 0}));
}

TEST(Scenario, RefusesMalformedInput) {
    // Each text is refused for one fault: not JSON, a top level that is not an object, cameras
    // that is not an array, an unknown kind, name, type, target or family, a zero hub, a bad hex
    // digit, an out-of-range number, a missing image file, both generator and image, a fault
    // without its fields, or a flash size outside the accepted range.
    const char* bad[] = {
        "not json",
        "[]",
        R"({"cameras": {}})",
        R"({"cameras": [{"kind": "phone"}]})",
        R"({"cameras": [{"hub": 0}]})",
        R"({"cameras": [{"port": "0x1G"}]})",
        R"({"cameras": [{"port": 70000}]})",
        R"({"cameras": [{"chip": {"letter": "z"}}]})",
        R"({"cameras": [{"flash": {"part": "NO-SUCH-PART"}}]})",
        R"({"cameras": [{"flash": {"image": "does-not-exist.bin"}}]})",
        R"({"cameras": [{"flash": {"generator": "old", "image": "x.bin"}}]})",
        R"({"cameras": [{"faults": [{"type": "meteor"}]}]})",
        R"({"cameras": [{"faults": [{"type": "fail_request"}]}]})",
        R"({"cameras": [{"faults": [{"type": "stuck_busy", "target": "usb"}]}]})",
        R"({"cameras": [{"chip": {"registers": {"0x12345": 1}}}]})",
        R"({"cameras": [{"nodes": ["toaster"]}]})",
        R"({"cameras": [{"flash": {"custom": {"family": "nand"}}}]})",
        R"({"cameras": [{"flash": {"generator": "old", "size": "0x1FF"}}]})",
        R"({"cameras": [{"flash": {"generator": "new", "size": "0x1000001"}}]})",
    };
    for (const char* text : bad) {
        Scenario s;
        std::string error;
        // A refusal must also explain itself: a false return with an empty error fails the test.
        EXPECT_FALSE(ParseScenario(text, ".", &s, &error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}

// A part too small for the 102,851-byte image carries a shorter firmware,
// which runs.
TEST(Scenario, GeneratedFirmwareTakesTheSizeGiven) {
    Scenario s;
    std::string error;
    // 0xC000 is 49,152 bytes, under the 102,851 of a full image, and the second camera asks for
    // only 4096 bytes.
    ASSERT_TRUE(ParseScenario(R"({"cameras": [{"flash": {"part": "GD25Q512", "generator": "old", "size": "0xC000"}},
                                             {"hub": 2, "flash": {"generator": "new", "size": 4096}}]})",
                              ".", &s, &error))
        << error;
    ASSERT_EQ(s.cameras[0].flashImage.size(), 0xC000u);
    auto bus = MakeBus(s);
    // Both cameras reach the Firmware state although their images are cut short; the releases
    // 0x0428 and 0x0708 are those of the old and new generators.
    EXPECT_EQ(bus->All()[0]->State(), BootState::Firmware);
    EXPECT_EQ(bus->All()[0]->Identity().rev, 0x0428);
    EXPECT_EQ(bus->All()[1]->State(), BootState::Firmware);
    EXPECT_EQ(bus->All()[1]->Identity().rev, 0x0708);
}

TEST(Scenario, ImageFilesAreReadRelativeToTheScenario) {
    namespace fs = std::filesystem;
    // The process id in the name keeps parallel runs of this test apart.
    const fs::path dir = fs::temp_directory_path() / ("klm-sim-scn-" + std::to_string(static_cast<long>(::getpid())));
    fs::create_directories(dir);
    {
        std::ofstream img(dir / "tiny.bin", std::ios::binary);
        img << "AB";
        std::ofstream scn(dir / "s.json");
        scn << R"({"cameras": [{"flash": {"image": "tiny.bin"}}]})";
    }
    Scenario s;
    std::string error;
    // tiny.bin is found in the scenario's own directory, dir, not in the working directory.
    ASSERT_TRUE(LoadScenarioFile((dir / "s.json").string(), &s, &error)) << error;
    ASSERT_EQ(s.cameras[0].flashImage.size(), 2u);
    EXPECT_EQ(s.cameras[0].flashImage[0], 'A');
    auto bus = MakeBus(s);
    EXPECT_TRUE(bus->All()[0]->RunningFromRom()) << "no boot signature in the file";
    fs::remove_all(dir);
}

// A part outside the catalogue keeps its answers and its command family
// through a save and a load.
TEST(Scenario, CustomFlashPartSurvivesSaveAndLoad) {
    namespace fs = std::filesystem;
    // The part gives answers for 0x9F and 0xAB but none for 0x90, so id90 must stay unset after
    // the round trip.
    const std::string json = R"({"cameras": [{"flash": {"custom": {"name": "X25Q", "size": "0x40000",
        "id9F": ["0xEF", "0x40", "0x16"], "idAB": ["0x15", "0x15", "0x15"], "family": "page32"}}}]})";
    Scenario s;
    std::string error;
    ASSERT_TRUE(ParseScenario(json, ".", &s, &error)) << error;
    const fs::path dir = fs::temp_directory_path() / ("klm-sim-custom-" + std::to_string(static_cast<long>(::getpid())));
    fs::create_directories(dir);
    auto bus = MakeBus(s);
    // The file is written from the built bus, so the part must pass through the Flash model and
    // back into the saved config.
    ASSERT_TRUE(SaveScenarioFile(*bus, (dir / "saved.json").string(), &error)) << error;
    Scenario again;
    ASSERT_TRUE(LoadScenarioFile((dir / "saved.json").string(), &again, &error)) << error;
    fs::remove_all(dir);
    // The same checks run on the parsed and on the reloaded scenario.
    for (const Scenario* loaded : {&s, &again}) {
        ASSERT_TRUE(loaded->cameras.at(0).customFlash.has_value());
        const CustomFlashPart& part = *loaded->cameras[0].customFlash;
        EXPECT_EQ(part.name, "X25Q");
        EXPECT_EQ(part.size, 0x40000u);
        EXPECT_EQ(part.id9F, (std::array<std::uint8_t, 3>{0xEF, 0x40, 0x16}));
        EXPECT_EQ(part.idAB, (std::array<std::uint8_t, 3>{0x15, 0x15, 0x15}));
        EXPECT_FALSE(part.id90.has_value());
        EXPECT_EQ(part.family, FlashFamily::Page32);
    }
    // Building a bus from the reloaded scenario hands the Page32 family on to the Flash model.
    EXPECT_EQ(MakeBus(again)->All()[0]->GetFlash()->Part().family, FlashFamily::Page32);
}

// Block protection and its lock are non-volatile: set in the scenario, they
// survive a save and load as the run left them; the byte-programmed parts
// leave the factory protected. Per-camera times override the part's.
TEST(Scenario, FlashProtectionAndTimesSurviveSaveAndLoad) {
    namespace fs = std::filesystem;
    Scenario s;
    std::string error;
    EXPECT_FALSE(ParseScenario(R"({"cameras": [{"flash": {"status": "0x02"}}]})", ".", &s, &error))
        << "the write-enable latch is not stored";
    // erase is not a timing key; sector_erase, used below, is.
    EXPECT_FALSE(ParseScenario(R"({"cameras": [{"flash": {"timing_us": {"erase": 1}}}]})", ".", &s, &error));
    // Hub defaults to 1 and the first camera to port 1, so the four cameras sit at ports 1 to 4 of
    // hub 1.
    ASSERT_TRUE(ParseScenario(R"({"cameras": [
        {"flash": {"part": "W25X10CL", "status": "0x9C", "timing_us": {"sector_erase": 80000}, "cut_seed": 99}},
        {"port": 2, "flash": {"part": "SST25VF512"}},
        {"port": 3},
        {"port": 4, "flash": {"part": "SST25VF512", "status": "0x00"}}]})", ".", &s, &error)) << error;
    auto bus = MakeBus(s);
    EXPECT_EQ(bus->At(1, 1)->Config().flashCutSeed, 99u);
    // Port 4 stores status 0x00, but an SST25VF512 sets BP0 and BP1, 0x0C, whenever it powers up.
    EXPECT_EQ(bus->At(1, 4)->FlashProtection(), 0x0C) << "BP0 and BP1 set again at power-up";
    EXPECT_EQ(bus->At(1, 1)->FlashProtection(), 0x9C);
    EXPECT_EQ(bus->At(1, 1)->GetFlash()->Timing().sectorErase, 80'000u);
    // Without a status, an SST25VF512 starts with all block protection bits set.
    EXPECT_EQ(bus->At(1, 2)->FlashProtection(), kStatusBpMask) << "factory state of a byte-programmed part";
    EXPECT_EQ(bus->At(1, 3)->FlashProtection(), 0);
    // Changed after MakeBus, this must show in the saved file as 0x0C, checked below.
    bus->At(1, 3)->GetFlash()->SetStatusBits(0x0C);  // as a run that protected two blocks leaves it

    const fs::path dir = fs::temp_directory_path() / ("klm-sim-status-" + std::to_string(static_cast<long>(::getpid())));
    fs::create_directories(dir);
    ASSERT_TRUE(SaveScenarioFile(*bus, (dir / "saved.json").string(), &error)) << error;
    Scenario again;
    ASSERT_TRUE(LoadScenarioFile((dir / "saved.json").string(), &again, &error)) << error;
    fs::remove_all(dir);
    auto reloaded = MakeBus(again);
    // Values from the file and from the run both survive: 0x9C and the timing as parsed, 0x0C as
    // the run left it.
    EXPECT_EQ(reloaded->At(1, 1)->FlashProtection(), 0x9C);
    EXPECT_EQ(reloaded->At(1, 1)->GetFlash()->Timing().sectorErase, 80'000u);
    EXPECT_EQ(reloaded->At(1, 2)->FlashProtection(), kStatusBpMask);
    EXPECT_EQ(reloaded->At(1, 3)->FlashProtection(), 0x0C);
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

// Every .json file in KLM_SCENARIO_DIR must load and name at least one camera; other extensions
// are skipped, and at least three files must be found.
TEST(Scenario, ExampleFilesLoad) {
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(KLM_SCENARIO_DIR)) {
        if (entry.path().extension() != ".json") continue;
        ++files;
        Scenario s;
        std::string error;
        EXPECT_TRUE(LoadScenarioFile(entry.path().string(), &s, &error)) << entry.path() << ": " << error;
        EXPECT_FALSE(s.cameras.empty()) << entry.path();
    }
    EXPECT_GE(files, 3);
}

// The 'q' layouts of the example file: each camera starts the code of its
// slot table (or of offset 0) with the release the scenario gives.
TEST(Scenario, QLayoutsStartTheirCode) {
    Scenario s;
    std::string error;
    ASSERT_TRUE(LoadScenarioFile(std::string(KLM_SCENARIO_DIR) + "/q_layouts.json", &s, &error)) << error;
    ASSERT_EQ(s.cameras.size(), 4u);
    auto bus = MakeBus(s);
    for (int port = 1; port <= 4; ++port) {
        SCOPED_TRACE(port);
        Camera& cam = *bus->At(1, port);
        EXPECT_FALSE(cam.RunningFromRom());
        // The scenario gives port 4 release 0x0530 and the others 0x0428.
        EXPECT_EQ(cam.Identity().rev, port == 4 ? 0x0530 : 0x0428);
        const auto flash = cam.FlashBytes();
        // Ports 3 and 4 begin with the bytes 0x95 0x28; ports 1 and 2 must carry 0x95 0x27 at
        // 0x100 instead.
        const bool record = flash[0] == 0x95 && flash[1] == 0x28;
        EXPECT_EQ(record, port >= 3);  // the ext layouts start with a prefix record
        if (!record) {
            EXPECT_TRUE(flash[0x100] == 0x95 && flash[0x101] == 0x27);
        }
    }
}

}  // namespace
}  // namespace sim
