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

// The W25X10CL, protected or locked, is updated through klm-tool (tests/cli).

}  // namespace
