// The dialog's workflow on simulated buses through the real camera library:
// the decision table, and a whole update followed by a search.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/core/camlib_cameras.h"
#include "app/core/messages.h"
#include "app/core/updater.h"
#include "platform/emu/emu_backend.h"
#include "sim/scenario.h"
#include "tests/app/fakes.h"
#include "firmware_image/firmware_image.h"

namespace {

sim::CameraConfig Model(int port, std::uint16_t release, std::uint16_t product = 0xF401) {
    sim::CameraConfig c = sim::DefaultCamera();
    c.port = port;
    c.serial = "ab" + std::to_string(port);
    klm::firmware::ImageSpec image;
    image.release = release;
    image.product = product;
    c.flashImage = klm::firmware::Generate058Image(image);
    return c;
}

// A camera whose flash holds no bootable firmware: its chip starts from the ROM.
sim::CameraConfig InBootRom(int port) {
    sim::CameraConfig c = Model(port, 0x0428);
    c.flashImage.clear();
    return c;
}

sim::CameraConfig Webcam(int port) {
    sim::CameraConfig c;
    c.kind = sim::CameraKind::Webcam;
    c.port = port;
    c.friendlyName = "USB Webcam";
    return c;
}

class EmuBus : public ::testing::Test {
protected:
    void Install(const std::vector<sim::CameraConfig>& cameras) {
        sim::Scenario s;
        s.cameras = cameras;
        emu_ = emu::EmuBackend::Make(sim::MakeBus(s));
        platform::InstallBackend(emu_);
    }
    void TearDown() override { platform::InstallBackend(nullptr); }
    std::shared_ptr<emu::EmuBackend> emu_;
};

struct Row {
    const char* name;
    std::vector<sim::CameraConfig> bus;
    app::SearchOutcome outcome;
    std::optional<int> selected;
};

TEST_F(EmuBus, DecisionTable) {
    const std::vector<Row> rows = {
        {"no capture device", {}, app::SearchOutcome::NoCamera1012, {}},
        {"webcam without the unit", {Webcam(1)}, app::SearchOutcome::NoCamera1012, {}},
        {"other product", {Model(1, 0x0428, 0xF402)}, app::SearchOutcome::NoCamera1011, {}},
        {"one latest", {Model(1, 0x0708)}, app::SearchOutcome::UpToDate, {}},
        {"two latest", {Model(1, 0x0708), Model(2, 0x0708)}, app::SearchOutcome::UpToDate, {}},
        {"target among others",
         {Model(1, 0x0708, 0xF402), Model(2, 0x0428), Webcam(3), Model(4, 0x0100, 0xF403)},
         app::SearchOutcome::Found,
         1},
        {"target and latest", {Model(1, 0x0708), Model(2, 0x0428)}, app::SearchOutcome::Found, 1},
        {"two targets", {Model(1, 0x0428), Model(2, 0x0428)}, app::SearchOutcome::Several, 0},
        {"third revision", {Model(1, 0x0500)}, app::SearchOutcome::NoCamera1011, {}},
        {"in boot ROM", {InBootRom(1)}, app::SearchOutcome::Found, 0},
        {"in boot ROM and latest", {Model(1, 0x0708), InBootRom(2)}, app::SearchOutcome::Found, 1},
        {"in boot ROM and target", {InBootRom(1), Model(2, 0x0428)}, app::SearchOutcome::Several, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Install(row.bus);
        app::CamlibCameras cameras;
        apptest::RecordingView view;
        const std::vector<std::uint8_t> image = klm::firmware::NewImage();
        {
            app::Updater updater(cameras, view, image);
            updater.Initialise({2026, 3, 7});
            EXPECT_EQ(updater.Search(), row.outcome);
            EXPECT_EQ(updater.State().selected, row.selected);
            EXPECT_EQ(view.update, row.outcome == app::SearchOutcome::Found);
            EXPECT_TRUE(view.search);
            // The selected camera's flash type was read from its flash part.
            if (row.selected) {
                EXPECT_EQ(updater.State().flashTypeResult, 0u);
            }
            updater.Close();
        }
        cameras.DestroyAll();
    }
}

// A camera with the old firmware is updated; one left in its boot ROM (an
// earlier update cut after sector 0 was erased) is recovered the same way.
TEST_F(EmuBus, UpdateThenSearchAgainFindsTheCameraUpToDate) {
  for (const sim::CameraConfig& camera : {Model(1, 0x0428), InBootRom(1)}) {
    SCOPED_TRACE(camera.flashImage.empty() ? "in boot ROM" : "old firmware");
    Install({camera});
    app::CamlibCameras cameras;
    apptest::RecordingView view;
    const std::vector<std::uint8_t> image = klm::firmware::NewImage();
    auto timer = std::make_shared<apptest::ScriptedTimer>(
        [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    {
        app::Updater updater(cameras, view, image, timer);
        updater.Initialise({2026, 3, 7});
        ASSERT_EQ(updater.Search(), app::SearchOutcome::Found);
        updater.Clear();
        updater.Update();
        updater.JoinWorkers();
        EXPECT_EQ(view.pane, std::u16string(app::kUpdating) + std::u16string(app::kSuccess));
        EXPECT_EQ(view.positions.back(), 100);
        EXPECT_EQ(updater.State().downloadResult, std::optional<HRESULT>(0));
        EXPECT_TRUE(view.search);
        EXPECT_FALSE(view.update);

        // The camera restarts after the download; the user waits for it.
        platform::Current().GetClock().SleepMicros(3'000'000);
        emu_->GetBus().Poll();
        EXPECT_EQ(emu_->GetBus().At(1, 1)->Identity().rev, 0x0708);
        EXPECT_EQ(updater.Search(), app::SearchOutcome::UpToDate);
        updater.Close();
    }
    cameras.DestroyAll();
  }
}

}  // namespace
