// Whole updates of the device-firmware-update families through
// camera::Download_FW on simulated cameras.
#include "camlib/session/camera.h"
#include "tests/download/sim_fixture.h"

namespace {

using testsim::SimFixture;

class DfuUpdate : public SimFixture {
protected:
    void OneCamera(char letter) {
        sim::Scenario scenario = sim::DefaultScenario();
        scenario.cameras[0].chip.letter = letter;
        TearDown();
        SetUpBus(scenario);
    }

    // Search, flash type and update of the only camera, as the download
    // thread runs it.
    testsim::UpdateResult SearchAndUpdate(const std::vector<std::uint8_t>& image) {
        testsim::UpdateResult failed;
        failed.result = E_FAIL;
        if (Search() != 1) return failed;
        std::uint8_t flashType = 0;
        if (Handle().Get_FlashType(&flashType) != S_OK) return failed;
        return Update(Handle(), image, flashType);
    }

    Information_OS FoundAgain() {
        Information_OS info{};
        EXPECT_EQ(Search(), 1u);
        if (handles_) {
            EXPECT_EQ(Handle().Get_information_OS(&info), S_OK);
        }
        return info;
    }
};

TEST_F(DfuUpdate, Chip039CameraIsUpdatedAndStartsTheNewCode) {
    OneCamera('j');
    ASSERT_EQ(Cam().Identity().rev, 0x0428);
    const testsim::UpdateResult r = SearchAndUpdate(image_);
    ASSERT_EQ(ChipType(), 'j');
    EXPECT_EQ(r.result, S_OK);
    EXPECT_EQ(r.status, 25);
    EXPECT_EQ(r.progress, 100);
    EXPECT_TRUE(FlashHolds(Cam(), image_));
    Bus().Advance(5'000'000);
    const Information_OS info = FoundAgain();
    EXPECT_EQ(info.VID, 0x2588);
    EXPECT_EQ(info.PID, 0xF401);
    EXPECT_EQ(info.REV, 0x0708);
}

}  // namespace
