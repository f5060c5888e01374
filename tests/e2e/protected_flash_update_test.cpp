// Whole updates of the KLM-TR4410C when its flash part is write-protected or
// is a part the updater knows only from a custom description file.
//
// Byte-programmed parts of the SST25VF class leave the factory with every
// block protected; other parts can be left protected by an earlier tool. The
// camera's firmware clears the protection before it erases, with the
// status-write commands the updater loads into it, so the update works only
// when the right command table reaches the device. With the lock bit set and
// the write-protect pin active the part refuses that, and the update must
// fail with the flash as it was.

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "camlib/cores/core_types.h"
#include "camlib/download/camera_download.h"
#include "camlib/flash/command_table.h"
#include "camlib/flash/flash_identification.h"
#include "camlib/session/camera.h"
#include "tests/download/sim_fixture.h"
#include "tools/envelope/envelope_writer.h"

namespace {

using testsim::SimFixture;

// A 128 KB byte-programmed part of the SST25VF class (the catalogue's
// SST25VF512 holds 64 KB, too little for the image), and its description.
sim::CustomFlashPart ByteProgrammedPart() {
    sim::CustomFlashPart part;
    part.name = "SST25VF010-class";
    part.size = 0x20000;
    part.id9F = std::array<std::uint8_t, 3>{0xBF, 0x25, 0x49};
    part.family = sim::FlashFamily::ByteAai;
    return part;
}
constexpr const char* kByteProgrammedDescription =
    "[EXTENSION_TYPE]\nNAME=SST25VF010-class\nCUSTOM_FLASH=1\n[FLASH_ID]\nMANU_ID=BF\nINSTRUCTION=25\n"
    "DEVICE_ID=49\n[FLASH_COMMAND]\nREAD=03\nFAST_READ=0B\nRDSR=05\nWREN=06\nWRDI=04\nSECTOR_ERASE=20\n"
    "BLOCK_ERASE=52\nCHIP_ERASE=60\nPAGE_PROGRAM=02\nAAI_PROGRAM=AF\nEWSR=50\nWRSR=01\nPP32=1\n"
    "[OTHERS]\nFLASH_SIZE=20000\n";

class ProtectedFlashUpdate : public SimFixture {
protected:
    // The default camera with this flash; `description` goes into the
    // program's extension folder when given.
    void Start(const char* part, std::optional<sim::CustomFlashPart> custom, std::optional<std::uint8_t> status,
               const char* description) {
        sim::Scenario scenario = sim::DefaultScenario();
        sim::CameraConfig& config = scenario.cameras[0];
        if (part != nullptr) config.flashPart = part;
        config.customFlash = std::move(custom);
        config.flashStatus = status;
        TearDown();
        SetUpBus(scenario);
        if (description != nullptr) {
            std::filesystem::create_directories(root_ / "prog" / "extension");
            const std::string text(description);
            const std::vector<std::uint8_t> file =
                klm::envelope::EncipherWithProductKey(std::vector<std::uint8_t>(text.begin(), text.end()));
            std::ofstream(root_ / "prog" / "extension" / "part.dat", std::ios::binary)
                .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
        }
    }
};

TEST_F(ProtectedFlashUpdate, ProtectedFlashIsUnlockedAndTakesTheImage) {
    struct Row {
        const char* label;
        const char* part;
        bool byteProgrammed;
        std::optional<std::uint8_t> status;  // none: the part's factory state
        std::uint8_t flashType;
        std::uint8_t byte2;  // what the boot code reads at offset 2 after the update
    } rows[] = {
        {"EN25F40, lock bit set, pin inactive", "EN25F40", false, 0x9C, 69, 0},
        {"byte-programmed custom part, protected from the factory", nullptr, true, std::nullopt, 74, 0x7F},
        // Cleared by an earlier update, set again by the part at power-up.
        {"byte-programmed custom part, protected again at power-up", nullptr, true, 0x00, 74, 0x7F},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Start(row.part, row.byteProgrammed ? std::optional(ByteProgrammedPart()) : std::nullopt, row.status,
              row.byteProgrammed ? kByteProgrammedDescription : nullptr);
        ASSERT_NE(Cam().FlashProtection() & 0x1C, 0);
        ASSERT_EQ(Search(), 1u);
        std::uint8_t flashType = 0;
        ASSERT_EQ(download::Get_FlashType(Handle(), &flashType), S_OK);
        ASSERT_EQ(flashType, row.flashType);

        const testsim::UpdateResult r = Update(Handle(), image_, flashType);
        EXPECT_EQ(r.result, S_OK);
        EXPECT_EQ(r.status, 25);
        EXPECT_TRUE(FlashHolds(Cam(), image_));
        if (row.byte2 != 0) {
            EXPECT_EQ(Cam().FlashBytes()[2], row.byte2);
        }
        // The update's restart is a power cycle of the flash: the
        // byte-programmed part protects itself again, as at every power-up.
        EXPECT_EQ(Cam().FlashProtection(), row.byteProgrammed ? 0x0C : 0x00);

        Bus().Advance(5'000'000);
        EXPECT_EQ(Cam().Identity().rev, 0x0708);
    }
}

// The custom part's commands come from its description: without one the
// update is refused before anything is written (the camera is not even
// restarted into its ROM), rather than programming the part with a table
// meant for another.
TEST_F(ProtectedFlashUpdate, CustomPartWithoutDescriptionIsNotTouched) {
    Start(nullptr, ByteProgrammedPart(), 0, nullptr);
    ASSERT_EQ(Search(), 1u);
    const std::vector<std::uint8_t> before = Cam().FlashBytes();
    Cam().ClearTranscript();
    const testsim::UpdateResult r = Update(Handle(), image_, 74);
    EXPECT_NE(r.result, S_OK);
    EXPECT_EQ(r.status, 27);
    EXPECT_TRUE(Logged("no description of the custom flash part"));
    for (const sim::Request& q : Cam().Transcript()) {
        EXPECT_FALSE(q.op == sim::Request::Op::Set && (q.selector == 13 || q.selector == 15 || q.selector == 22))
            << "selector " << q.selector;
    }
    EXPECT_EQ(Cam().FlashBytes(), before);
}

// Two cameras in one process, each with a custom part of its own: a 1 MB
// page-programmed part and the 128 KB byte-programmed one. Every command
// table either camera is sent carries its own part's commands (or, before its
// part is looked up, the ordinary ones); the other camera's custom part never
// reaches it, whichever of them was updated last.
TEST_F(ProtectedFlashUpdate, TwoCamerasWithTheirOwnCustomPartsGetTheirOwnCommands) {
    sim::CustomFlashPart paged;
    paged.name = "PAGED-CUSTOM";
    paged.size = 0x100000;
    paged.id9F = std::array<std::uint8_t, 3>{0x5E, 0x77, 0x14};
    constexpr const char* kPagedDescription =
        "[EXTENSION_TYPE]\nNAME=PAGED-CUSTOM\nCUSTOM_FLASH=1\n[FLASH_ID]\nMANU_ID=5E\nINSTRUCTION=77\nDEVICE_ID=14\n"
        "[FLASH_COMMAND]\nREAD=03\nFAST_READ=0B\nRDSR=05\nWREN=06\nWRDI=04\nSECTOR_ERASE=20\nBLOCK_ERASE=D8\n"
        "CHIP_ERASE=60\nPAGE_PROGRAM=02\nAAI_PROGRAM=FF\nEWSR=FF\nWRSR=01\nPP32=0\n[OTHERS]\nFLASH_SIZE=100000\n";
    const FlashCommandTable pagedTable{{0x03, 0x0B, 0x05, 0x06, 0x04, 0x20, 0xD8, 0x60, 0x02, 0xFF, 0xFF, 0x01}, 0};
    const FlashCommandTable byteTable{{0x03, 0x0B, 0x05, 0x06, 0x04, 0x20, 0x52, 0x60, 0x02, 0xAF, 0x50, 0x01}, 1};

    sim::Scenario scenario = sim::DefaultScenario();
    scenario.cameras.push_back(sim::DefaultCamera());
    scenario.cameras[0].flashPart.clear();
    scenario.cameras[0].customFlash = paged;
    scenario.cameras[1].port = 2;
    scenario.cameras[1].serial = "second";
    scenario.cameras[1].flashPart.clear();
    scenario.cameras[1].customFlash = ByteProgrammedPart();
    TearDown();
    SetUpBus(scenario);
    std::filesystem::create_directories(root_ / "prog" / "extension");
    for (const auto& [name, text] : {std::pair{"paged.dat", kPagedDescription},
                                     std::pair{"byte.dat", kByteProgrammedDescription}}) {
        const std::string plain(text);
        const std::vector<std::uint8_t> file =
            klm::envelope::EncipherWithProductKey(std::vector<std::uint8_t>(plain.begin(), plain.end()));
        std::ofstream(root_ / "prog" / "extension" / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    sim::Camera& pagedCam = Cam(1, 1);
    sim::Camera& byteCam = Cam(1, 2);

    ASSERT_EQ(Search(), 2u);
    // The search takes the cameras in bus order.
    const struct {
        sim::Camera& cam;
        const FlashCommandTable& own;
        std::uint32_t size;
        const char* name;
    } cameras[] = {{pagedCam, pagedTable, 0x100000, "*PAGED-CUSTOM"}, {byteCam, byteTable, 0x20000, "*SST25VF010-class"}};
    for (std::size_t i = 0; i < 2; ++i) {
        std::uint8_t flashType = 0;
        ASSERT_EQ(download::Get_FlashType(Handle(i), &flashType), S_OK);
        ASSERT_EQ(flashType, 74);
        std::uint32_t size = 0;
        char name[30] = {};
        ASSERT_EQ(GetFlashSizeAndName(*Handle(i).hand->CurrentCore(), 74, &size, name), S_OK);
        EXPECT_EQ(size, cameras[i].size);
        EXPECT_STREQ(name, cameras[i].name);
    }

    // Every table a camera was sent since its transcript was cleared.
    auto tablesSent = [](const sim::Camera& cam) {
        std::vector<FlashCommandTable> tables;
        FlashCommandTable table;
        std::uint8_t slot = 0;
        for (const sim::Request& q : cam.Transcript()) {
            if (q.op != sim::Request::Op::Set || q.result != sim::Answer::Ok || q.data.size() != 1) continue;
            if (q.selector == 7) slot = q.data[0];
            if (q.selector == 8 && slot >= 1 && slot <= 12) table.commands[slot - 1] = q.data[0];
            if (q.selector == 16) {
                table.attribute = q.data[0];
                tables.push_back(table);
            }
        }
        return tables;
    };
    // Paged, byte-programmed, then the paged camera again: each update starts
    // after the other camera's part was loaded. An update restarts its
    // camera, which is found again by a new search as the application does.
    bool first = true;
    for (const std::size_t i : {0u, 1u, 0u}) {
        SCOPED_TRACE(cameras[i].name);
        if (!first) {
            Bus().Advance(5'000'000);
            ASSERT_EQ(Search(), 2u);
        }
        first = false;
        cameras[i].cam.ClearTranscript();
        const testsim::UpdateResult r = Update(Handle(i), image_, 74);
        EXPECT_EQ(r.result, S_OK);
        EXPECT_TRUE(FlashHolds(cameras[i].cam, image_));
        const std::vector<FlashCommandTable> sent = tablesSent(cameras[i].cam);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back(), cameras[i].own);
        for (const FlashCommandTable& table : sent) {
            EXPECT_TRUE(table == cameras[i].own || table == kClassZeroDefaultTable)
                << "attribute " << int(table.attribute) << ", AAI " << std::hex << int(table.commands[9]);
        }
    }

    // A handle released and bound again, as a restart or a reopen inside an
    // update does, still sends its camera's custom commands at the next load
    // of type 74 (a reopened 062 download writes its areas after one).
    Bus().Advance(5'000'000);
    ASSERT_EQ(Search(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(cameras[i].name);
        ASSERT_EQ(SetFlashType(*Handle(i).hand->CurrentCore(), 74), S_OK);
        ASSERT_EQ(Handle(i).Release(), S_OK);
        ASSERT_EQ(Handle(i).QuorranCam_Init_IC('e', static_cast<int>(i)), S_OK);
        cameras[i].cam.ClearTranscript();
        ASSERT_EQ(LoadFlashCommandTable(*Handle(i).hand->CurrentCore(), 74), S_OK);
        const std::vector<FlashCommandTable> sent = tablesSent(cameras[i].cam);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], cameras[i].own);
    }
}

// The W25X10CL, protected or locked, is updated through klm-tool (tests/cli).

}  // namespace
