// Flash identification and command-table loads against the simulated camera.

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "camlib/flash/command_table.h"
#include "camlib/flash/custom_flash.h"
#include "camlib/flash/flash_catalogue.h"
#include "camlib/flash/flash_identification.h"
#include "camlib/xu/core_base.h"
#include "camlib/xu/ext_unit.h"
#include "camlib/xu/registers.h"
#include "platform/emu/emu_backend.h"
#include "sim/bus.h"
#include "sim/scenario.h"
#include "tests/flash/flash_fixture.h"

namespace {

// The emulated bus with the fixture's program and temporary directories, so
// that description files are found where the test put them.
class TestEmu : public emu::EmuBackend {
public:
    TestEmu(std::shared_ptr<sim::Bus> bus, std::string prog, std::string tmp)
        : EmuBackend(std::move(bus), nullptr), prog_(std::move(prog)), tmp_(std::move(tmp)) {}
    std::string ProgramDirectory() override { return prog_; }
    std::string TempDirectory() override { return tmp_; }

private:
    std::string prog_, tmp_;
};

std::string Hex(std::uint8_t b) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", b);
    return text;
}

// The 26 requests of one command-table load.
std::vector<std::string> TableTranscript(const std::array<std::uint8_t, 12>& commands, std::uint8_t attribute) {
    std::vector<std::string> lines;
    for (int slot = 1; slot <= 12; ++slot) {
        lines.push_back("SET sel=7 len=1 " + Hex(static_cast<std::uint8_t>(slot)) + " -> ok");
        lines.push_back("SET sel=8 len=1 " + Hex(commands[slot - 1]) + " -> ok");
    }
    lines.push_back("SET sel=16 len=1 " + Hex(attribute) + " -> ok");
    lines.push_back("SIZE sel=15 -> 4096");
    return lines;
}

class FlashDevice : public flashtest::FlashFixture {
protected:
    void InstallHost() override {}  // each test attaches its own camera

    // Plugs one camera, opens its main channel on `core_` and clears the
    // transcript of the opening.
    sim::Camera& Attach(sim::CameraConfig config) {
        auto bus = std::make_shared<sim::Bus>();
        sim::Camera& camera = bus->Add(std::move(config));
        emu_ = std::make_shared<TestEmu>(bus, Prog(), Tmp());
        auto previous = platform::InstallBackend(emu_);
        if (!previous_) previous_ = previous;

        std::shared_ptr<platform::DeviceEnumerator> enumerator;
        std::shared_ptr<platform::MonikerEnum> monikers;
        std::shared_ptr<platform::Moniker> moniker;
        std::shared_ptr<platform::CaptureFilter> filter;
        std::shared_ptr<platform::KsTopologyInfo> topology;
        delete core_.session.pExt;  // the core owns its channel, as the camera's data does
        auto* ext = new ExtUnitDevice();
        core_.session.pExt = ext;
        EXPECT_EQ(emu_->CreateSystemDeviceEnumerator(&enumerator), S_OK);
        EXPECT_EQ(enumerator->CreateClassEnumerator(platform::CLSID_VideoInputDeviceCategory, &monikers), S_OK);
        EXPECT_EQ(monikers->Next(&moniker), S_OK);
        EXPECT_EQ(moniker->BindToFilter(&filter), S_OK);
        EXPECT_EQ(filter->QueryKsControl(&ext->control), S_OK);
        EXPECT_EQ(filter->QueryKsTopologyInfo(&topology), S_OK);
        EXPECT_EQ(ext->VerifyDevice(topology.get()), S_OK);
        ext->ChipType = camera.Config().chip.letter;
        camera.ClearTranscript();
        return camera;
    }

    static sim::CameraConfig Camera(char letter, std::uint8_t idByte, const char* part = "W25X10CL") {
        sim::CameraConfig config = sim::DefaultCamera();
        config.chip.letter = letter;
        config.chip.idByte = idByte;
        config.flashPart = part;
        config.flashImage = {0x00};  // identification and command loads do not depend on the content
        return config;
    }

    // A firmware without the identification slot (selectors 7, 8 and 23).
    static sim::CameraConfig WithoutIdentificationSlot(sim::CameraConfig config) {
        config.selectorSizes = {{2, 2}, {3, 1}, {9, 1}, {13, 4}, {14, 4}, {15, 4096}, {16, 1}, {22, 64}, {26, 4}, {27, 4}};
        return config;
    }

    // Makes the camera's `after`-th request from now (and `count` - 1 more)
    // answer a stall.
    static void FailRequest(sim::Camera& camera, std::uint64_t after, int count = 1) {
        sim::Fault fault;
        fault.kind = sim::Fault::Kind::FailRequest;
        fault.request = camera.RequestCount() + after;
        fault.count = count;
        camera.AddFault(fault);
    }

    std::shared_ptr<TestEmu> emu_;
    MyCoreExtBase core_;
};

TEST_F(FlashDevice, CommandTableTranscripts) {
    struct Case {
        FlashType type;
        std::array<std::uint8_t, 12> commands;
        std::uint8_t attribute;
    };
    const Case cases[] = {
        {63, {0x03, 0xFF, 0x05, 0x06, 0x04, 0x20, 0x52, 0x60, 0x02, 0xAF, 0x50, 0x01}, 0x01},
        {65, {0x03, 0x0B, 0x05, 0x06, 0x04, 0xD7, 0xD8, 0xC7, 0x02, 0xFF, 0xFF, 0x01}, 0x00},
        {67, {0x03, 0x0B, 0x05, 0x06, 0x04, 0x20, 0xD8, 0xFF, 0x02, 0xFF, 0xFF, 0x01}, 0x00},
        {60, {0x03, 0x0B, 0x05, 0x06, 0x04, 0x20, 0xD8, 0xC7, 0x02, 0xFF, 0xFF, 0x01}, 0x02},
        {0, {0x03, 0x0B, 0x05, 0x06, 0x04, 0x20, 0xD8, 0xC7, 0x02, 0xFF, 0xFF, 0x01}, 0x00},
        {200, {0x03, 0x0B, 0x05, 0x06, 0x04, 0x20, 0xD8, 0xC7, 0x02, 0xFF, 0xFF, 0x01}, 0x00},
    };
    sim::Camera& camera = Attach(Camera('k', 0xC3));
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        camera.ClearTranscript();
        ASSERT_EQ(SetFlashType(core_, c.type), S_OK);
        EXPECT_EQ(camera.TranscriptLines(), TableTranscript(c.commands, c.attribute));
        std::array<std::uint8_t, 13> loaded{};
        std::copy(c.commands.begin(), c.commands.end(), loaded.begin());
        loaded[12] = c.attribute;
        EXPECT_EQ(camera.CommandTable(), loaded);

        camera.ClearTranscript();
        ASSERT_EQ(LoadFlashCommandTable(core_, c.type), S_OK);
        EXPECT_EQ(camera.TranscriptLines(), TableTranscript(c.commands, c.attribute));
    }
    EXPECT_TRUE(Logged("Update flash command\r\n"));
    EXPECT_TRUE(Logged("Update special command for SST\r\n"));
    EXPECT_TRUE(Logged("Get XU 0x0F length\r\n"));
}

TEST_F(FlashDevice, CommandTableLoadStopsAtTheFirstFailure) {
    sim::Camera& camera = Attach(Camera('k', 0xC3));
    FailRequest(camera, 4);  // the command byte of slot 2
    EXPECT_EQ(SetFlashType(core_, 63), E_IO_DEVICE);
    EXPECT_EQ(camera.TranscriptLines().size(), 4u);
    EXPECT_TRUE(Logged("[0x8007045D]"));

    MyCoreExtBase noChannel;
    EXPECT_EQ(SetFlashType(noChannel, 63), E_POINTER);
    EXPECT_EQ(LoadFlashCommandTable(noChannel, 63), E_POINTER);
}

TEST_F(FlashDevice, CustomDescriptionIsSentWithReadKept) {
    AddDescription("ef4016.dat",
                   flashtest::CustomDescription(
                       "EF4016", "EF", "40", "16",
                       "[FLASH_COMMAND]\nREAD=13\nFAST_READ=0B\nRDSR=05\nWREN=06\nWRDI=04\nSECTOR_ERASE=21\n"
                       "BLOCK_ERASE=52\nCHIP_ERASE=60\nPAGE_PROGRAM=12\nAAI_PROGRAM=AD\nEWSR=50\nWRSR=01\nPP32=0\n"));
    sim::Camera& camera = Attach(Camera('k', 0xC3));
    core_.flashId = {0xEF, 0x40, 0x16, 0};
    std::vector<ExtensionFileEntry> list;
    ASSERT_EQ(GetListAndDecrypt(&list), S_OK);

    const std::array<std::uint8_t, 12> custom = {0x03, 0x0B, 0x05, 0x06, 0x04, 0x21,
                                                 0x52, 0x60, 0x12, 0xAD, 0x50, 0x01};
    ASSERT_EQ(SetFlashType(core_, 74, &list), S_OK);
    EXPECT_EQ(camera.TranscriptLines(), TableTranscript(custom, 0x00)) << "READ stays 03, not the file's 13";

    // Later loads of the custom type send the same commands again; a
    // built-in part loaded afterwards still gets its own class 0 commands.
    camera.ClearTranscript();
    ASSERT_EQ(LoadFlashCommandTable(core_, 74), S_OK);
    EXPECT_EQ(camera.TranscriptLines(), TableTranscript(custom, 0x00));
    camera.ClearTranscript();
    ASSERT_EQ(LoadFlashCommandTable(core_, 19), S_OK);
    EXPECT_EQ(camera.TranscriptLines(), TableTranscript(kClassZeroDefaultTable.commands, 0x00));

    // Without a list the object's own list is filled first.
    camera.ClearTranscript();
    *core_.state.customFlashTable = kClassZeroDefaultTable;
    ASSERT_EQ(SetFlashType(core_, 74), S_OK);
    EXPECT_EQ(core_.extensionFiles.size(), 1u);
    EXPECT_EQ(camera.TranscriptLines(), TableTranscript(custom, 0x00));
}

TEST_F(FlashDevice, CustomFlashIsIdentifiedAndLoadedFromTheDevice) {
    AddDescription("ef4016.dat", flashtest::CustomDescription("Mine", "EF", "40", "16",
                                                              "[FLASH_COMMAND]\nREAD=3B\nFAST_READ=0B\nRDSR=05\nWREN=06\n"
                                                              "WRDI=04\nSECTOR_ERASE=D7\nBLOCK_ERASE=D8\n"
                                                              "CHIP_ERASE=C7\nPAGE_PROGRAM=02\nAAI_PROGRAM=FF\n"
                                                              "EWSR=FF\nWRSR=01\n"
                                                              "[OTHERS]\nFLASH_SIZE=400000\n"));
    sim::CameraConfig config = Camera('k', 0xC3);
    sim::CustomFlashPart part;
    part.size = 0x400000;
    part.id9F = std::array<std::uint8_t, 3>{0xEF, 0x40, 0x16};
    config.customFlash = part;
    sim::Camera& camera = Attach(config);

    // Nothing cached yet: the command update reads the identification first.
    // (The firmware then works with the loaded commands: a description
    // without RDSR would leave it polling status with 00 and failing.)
    ASSERT_EQ(SetFlashType(core_, 74), S_OK);
    EXPECT_EQ(core_.flashId[0], 0xEF);
    EXPECT_EQ(core_.flashId[1], 0x40);
    EXPECT_EQ(core_.flashId[2], 0x16);
    EXPECT_EQ(camera.CommandTable()[0], 0x03);
    EXPECT_EQ(camera.CommandTable()[5], 0xD7);

    FlashId id{};
    ASSERT_EQ(ReadSF_ID(core_, &id), S_OK);
    EXPECT_EQ(Get_FlashType_By_ID(core_, id, 0x9F), 74u);
    std::uint32_t size = 0;
    char name[30];
    ASSERT_EQ(GetFlashSizeAndName(core_, 74, &size, name), S_OK);
    EXPECT_STREQ(name, "*Mine");
    EXPECT_EQ(size, 0x400000u);
}

TEST_F(FlashDevice, CustomTypeWithoutAUsableDescription) {
    sim::Camera& camera = Attach(Camera('k', 0xC3));
    core_.flashId = {0x30, 0x64, 0x78, 0};
    std::vector<ExtensionFileEntry> list;
    EXPECT_EQ(SetFlashType(core_, 74, &list), E_NOTIMPL) << "no descriptions at all";

    AddDescription("name.dat", "[EXTENSION_TYPE]\nNAME=Only a name\n");
    ASSERT_EQ(GetListAndDecrypt(&list), S_OK);
    EXPECT_EQ(SetFlashType(core_, 74, &list), kFlashTypeRefused) << "a name-only file cannot be sent";

    core_.flashId = {0xEF, 0x40, 0x16, 0};
    EXPECT_EQ(SetFlashType(core_, 74, &list), E_NOINTERFACE);
    EXPECT_TRUE(camera.TranscriptLines().empty()) << "nothing reaches the device";
    EXPECT_EQ(CustomFlashCommandTable(core_), kClassZeroDefaultTable);
}

TEST_F(FlashDevice, ReadSfIdThroughTheFirmware) {
    sim::Camera& camera = Attach(Camera('k', 0xC3));
    FlashId id{};
    ASSERT_EQ(ReadSF_ID(core_, &id), S_OK);
    EXPECT_EQ(id, (FlashId{0xEF, 0x30, 0x11}));
    const std::vector<std::string> lines = camera.TranscriptLines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "SET sel=2 len=2 FF 20 -> ok");
    EXPECT_EQ(lines[2], "SET sel=7 len=1 0D -> ok");
    EXPECT_EQ(lines[3], "SET sel=7 len=1 0D -> ok");
    EXPECT_EQ(lines[4], "SET sel=8 len=1 9F -> ok");
    EXPECT_EQ(lines[5], "GET sel=23 len=3 -> ok EF 30 11");
    EXPECT_EQ(Get_FlashType_By_ID(core_, id, 0x9F), 17u);
}

// A firmware answer is no answer only when it is all 0x00 or all 0xFF: the
// parts whose identification holds a 0x00 byte are named on chips without a
// register path too.
TEST_F(FlashDevice, FirmwareAnswersWithAZeroByteNameTheirPart) {
    struct Case {
        char letter;
        std::uint8_t idByte;
        std::array<std::uint8_t, 3> answer9F;
        FlashType type;
    };
    const Case cases[] = {
        {'k', 0xC3, {0x1F, 0x65, 0x00}, 67},  // AT25F512B
        {'k', 0xC3, {0x00, 0x62, 0x06}, 33},
        {'j', 0xB3, {0x1F, 0x65, 0x00}, 67},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.letter << " " << int(c.type));
        sim::CameraConfig config = Camera(c.letter, c.idByte);
        sim::CustomFlashPart part;
        part.size = 0x10000;
        part.id9F = c.answer9F;
        config.customFlash = part;
        Attach(config);
        FlashId id{};
        EXPECT_EQ(ReadSF_ID(core_, &id), S_OK);
        EXPECT_EQ(id, c.answer9F);
        EXPECT_EQ(Get_FlashType_By_ID(core_, id, 0x9F), c.type);
    }
}

// Without the firmware's identification slot the chip's own SPI registers
// are driven instead: the 0x2020 engine on odd revisions and on 0xA_ chips,
// the 0x2C24 engine on the even ones, none on 0xB_..0xD_.
TEST_F(FlashDevice, ReadSfIdFallsBackToTheRegisterEngines) {
    struct Case {
        char letter;
        std::uint8_t idByte;
        const char* part;
        const char* engine;  // the data register used, as its address bytes on selector 2
        HRESULT result;
        FlashId id;
    };
    const Case cases[] = {
        {'i', 0xA1, "W25X10CL", "22 20", S_OK, {0xEF, 0x30, 0x11}},
        {'p', 0x13, "EN25F40", "22 20", S_OK, {0x1C, 0x31, 0x13}},
        {'n', 0x12, "W25X10CL", "24 2C", S_OK, {0xEF, 0x30, 0x11}},
        // Answers only 0xAB, which wants three dummy bytes before its answer.
        {'n', 0x0E, "PM25LV512", "24 2C", S_OK, {0x9D, 0x7B, 0x7F}},
        {'n', 0x0E, "SST25VF512", "24 2C", S_OK, {0xBF, 0x48, 0xBF}},
        {'h', 0x81, "W25X10CL", "22 20", S_OK, {0xEF, 0x30, 0x11}},
        {'f', 0x62, "W25X10CL", "24 2C", S_OK, {0xEF, 0x30, 0x11}},
        {'k', 0xC3, "W25X10CL", nullptr, kFlashIdNoRegisterPath, kUnknownFlashId},
        {'j', 0xB3, "W25X10CL", nullptr, kFlashIdNoRegisterPath, kUnknownFlashId},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.letter << " 0x" << std::hex << int(c.idByte));
        sim::Camera& camera = Attach(WithoutIdentificationSlot(Camera(c.letter, c.idByte, c.part)));
        core_.session.pExt->spiCsActive = camera.Config().chip.letter == 'f' ? 2 : 0;
        FlashId id{};
        EXPECT_EQ(ReadSF_ID(core_, &id), c.result);
        EXPECT_EQ(id, c.id);
        std::set<std::string> engines;
        for (const std::string& line : camera.TranscriptLines()) {
            if (line == "SET sel=2 len=2 22 20 -> ok" || line == "SET sel=2 len=2 24 2C -> ok") {
                engines.insert(line.substr(16, 5));
            }
        }
        EXPECT_EQ(engines, c.engine ? std::set<std::string>{c.engine} : std::set<std::string>{});
    }
}

// 0x9F first, then 0xAB, then 0x90, whose answer is taken as it is. The part
// leaves the bus floating (FF FF FF) for the commands it does not know.
TEST_F(FlashDevice, ReadSfIdTriesTheCommandsInTurn) {
    using Id = std::array<std::uint8_t, 3>;
    constexpr Id kFloating{0xFF, 0xFF, 0xFF};
    struct Case {
        Id answer9F, answerAB, answer90;
        FlashId expected;
        std::vector<std::string> commands;
    };
    const Case cases[] = {
        {{0xC2, 0x20, 0x10}, kFloating, kFloating, {0xC2, 0x20, 0x10}, {"9F"}},
        {kFloating, {0x9D, 0x7B, 0x7F}, kFloating, {0x9D, 0x7B, 0x7F}, {"9F", "AB"}},
        {kFloating, kFloating, {0x11, 0x22, 0x33}, {0x11, 0x22, 0x33}, {"9F", "AB", "90"}},
        {kFloating, kFloating, kFloating, {0xFF, 0xFF, 0xFF}, {"9F", "AB", "90"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.commands));
        sim::CameraConfig config = Camera('i', 0xA1);
        sim::CustomFlashPart part;
        part.id9F = c.answer9F;
        part.idAB = c.answerAB;
        part.id90 = c.answer90;
        config.customFlash = part;
        sim::Camera& camera = Attach(config);
        FlashId id{};
        EXPECT_EQ(ReadSF_ID(core_, &id), S_OK);
        EXPECT_EQ(id, c.expected);
        std::vector<std::string> commands;
        for (const std::string& line : camera.TranscriptLines()) {
            if (line.rfind("SET sel=8 len=1 ", 0) == 0) commands.push_back(line.substr(16, 2));
        }
        EXPECT_EQ(commands, c.commands) << "commands sent to the identification slot";
    }
}

// A read that fails leaves the unknown marker, which the custom
// descriptions then decide on; the register engines report their failures
// rather than a successful read of whatever the registers held.
TEST_F(FlashDevice, ReadSfIdGivesTheMarkerWhenTheChannelFails) {
    const std::pair<sim::CameraConfig, std::uint64_t> cases[] = {
        {Camera('n', 0x12), 1},                                // everything fails; 0x2C24 engine
        {WithoutIdentificationSlot(Camera('i', 0xA1)), 4},    // from the first 0x2020 engine request
    };
    for (const auto& [config, from] : cases) {
        SCOPED_TRACE(config.chip.letter);
        sim::Camera& camera = Attach(config);
        FailRequest(camera, from, 1000);
        FlashId id{};
        EXPECT_EQ(ReadSF_ID(core_, &id), E_IO_DEVICE);
        EXPECT_EQ(id, kUnknownFlashId);
        EXPECT_EQ(Get_FlashType_By_ID(core_, id, 0x9F), 74u);
    }
}

TEST_F(FlashDevice, SizeAndNameOfAnUnreadFlash) {
    AddDescription("w.dat", flashtest::CustomDescription("W-custom", "EF", "30", "11",
                                                         "[OTHERS]\nFLASH_SIZE=100000\n"));
    Attach(Camera('k', 0xC3));
    char name[30];
    std::uint32_t size = 0;
    ASSERT_EQ(GetFlashSizeAndName(core_, 0, &size, name), S_OK);
    EXPECT_STREQ(name, "*W-custom");
    EXPECT_EQ(size, 0x100000u);
    EXPECT_EQ(core_.flashId[1], 0x30) << "read from the flash and cached";
}

}  // namespace
