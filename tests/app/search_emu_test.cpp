// The dialog's workflow on simulated buses through the real camera library:
// the decision table, and a whole update followed by a search.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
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
    // The watchdog follows the download's pace: a slow host (a sanitizer
    // build) is never taken for a stalled camera.
    auto timer = std::make_shared<apptest::FollowingTimer>();
    {
        app::Updater updater(cameras, view, image, timer);
        timer->Follow(updater.MutableState());
        updater.Initialise({2026, 3, 7});
        ASSERT_EQ(updater.Search(), app::SearchOutcome::Found);
        updater.Clear();
        updater.Update();
        updater.JoinWorkers();
        EXPECT_EQ(view.pane, std::u16string(app::kUpdating) + std::u16string(app::kSuccess));
        EXPECT_EQ(view.positions.back(), 100);
        EXPECT_EQ(updater.State().downloadResult, std::optional<HRESULT>(0));
        // The camera was found again after its restart, running the image.
        EXPECT_EQ(updater.State().outcome, app::UpdateOutcome::Updated);
        ASSERT_TRUE(updater.State().cameraAfter);
        EXPECT_EQ(updater.State().cameraAfter->pid, 0xF401);
        EXPECT_EQ(updater.State().cameraAfter->rev, 0x0708);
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

// What the camera does after the download's restart decides the outcome.
// Each row stages it on the simulated camera; the product's own search,
// update and check run unchanged.
TEST_F(EmuBus, OutcomeFollowsWhatTheCameraDoesAfterTheDownload) {
    const std::vector<std::uint8_t> image = klm::firmware::NewImage();
    const auto run = [&](const sim::CameraConfig& camera, std::optional<app::UpdateOutcome>* outcome,
                         std::optional<app::CameraRecord>* after, std::u16string* pane) {
        Install({camera});
        app::CamlibCameras cameras;
        apptest::RecordingView view;
        auto timer = std::make_shared<apptest::FollowingTimer>();
        {
            app::Updater updater(cameras, view, image, timer);
            timer->Follow(updater.MutableState());
            updater.Initialise({2026, 3, 7});
            ASSERT_EQ(updater.Search(), app::SearchOutcome::Found);
            updater.Clear();
            updater.Update();
            updater.JoinWorkers();
            *outcome = updater.State().outcome;
            *after = updater.State().cameraAfter;
            *pane = view.pane;
            updater.Close();
        }
        cameras.DestroyAll();
    };

    // The moment to cut the power while the camera restarts comes from an
    // update without the cut: it ends just after the camera was found again,
    // at least a second (its re-enumeration) after the restart.
    std::optional<app::UpdateOutcome> outcome;
    std::optional<app::CameraRecord> after;
    std::u16string pane;
    run(Model(1, 0x0428), &outcome, &after, &pane);
    ASSERT_EQ(outcome, app::UpdateOutcome::Updated);
    const std::uint64_t end = emu_->GetClock().NowMicros();

    sim::CameraConfig inRom = Model(1, 0x0428);
    inRom.chip.signature = std::array<std::uint8_t, 2>{0xA5, 0x59};  // the boot code never finds its mark
    sim::CameraConfig oldIdentity = inRom;
    oldIdentity.romIdentity = {0x2588, 0xF401, 0x0428};
    sim::CameraConfig gone = Model(1, 0x0428);
    sim::Fault cut;
    cut.kind = sim::Fault::Kind::UnplugAtTime;
    cut.timeUs = end - 250'000;
    gone.faults.push_back(cut);
    sim::CameraConfig unplugged = Model(1, 0x0428);
    sim::Fault unplug;
    unplug.kind = sim::Fault::Kind::UnplugAtRequest;
    unplug.request = 150;
    unplugged.faults.push_back(unplug);

    struct Row {
        const char* name;
        sim::CameraConfig camera;
        std::u16string_view message;
        app::UpdateOutcome outcome;
        std::optional<sim::UsbIdentity> after;
    };
    const std::vector<Row> rows = {
        {"back in its boot ROM", inRom, app::kNotStarted2012, app::UpdateOutcome::NotStarted,
         sim::UsbIdentity{0x2588, 0x0058, 0x0001}},
        {"back with the old revision", oldIdentity, app::kNotStarted2012, app::UpdateOutcome::NotStarted,
         sim::UsbIdentity{0x2588, 0xF401, 0x0428}},
        {"never back", gone, app::kNotReturned2013, app::UpdateOutcome::NotReturned, std::nullopt},
        {"unplugged during the write", unplugged, app::kCutOff3011, app::UpdateOutcome::CutOff, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        run(row.camera, &outcome, &after, &pane);
        EXPECT_EQ(pane, std::u16string(app::kUpdating) + std::u16string(row.message));
        EXPECT_EQ(outcome, row.outcome);
        ASSERT_EQ(after.has_value(), row.after.has_value());
        if (after) {
            EXPECT_EQ((sim::UsbIdentity{after->vid, after->pid, after->rev}), *row.after);
        }
    }
}

}  // namespace
