// The dialog's workflow on simulated buses through the real camera library:
// the decision table, and a whole update followed by a search.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/camlib_cameras.h"
#include "app/core/messages.h"
#include "app/core/updater.h"
#include "platform/emu/emu_backend.h"
#include "sim/scenario.h"
#include "tests/app/decision_rows.h"
#include "tests/app/fakes.h"
#include "firmware_image/firmware_image.h"

namespace {

sim::CameraConfig Model(int port, std::uint16_t release, std::uint16_t product = 0xF401,
                        std::uint16_t vendor = 0x2588) {
    sim::CameraConfig c = sim::DefaultCamera();
    c.port = port;
    c.serial = "ab" + std::to_string(port);
    klm::firmware::ImageSpec image;
    image.release = release;
    image.product = product;
    image.vendor = vendor;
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

// Virtual time that freezes the download at its first protocol pause once
// its progress has reached a threshold, until the download is cancelled or
// the clock is disarmed: a test acts while the flash write is certainly
// under way, whatever the pace of the host's threads.
class HoldAtProgressClock final : public platform::Clock {
public:
    std::uint64_t NowMicros() override { return time_.NowMicros(); }
    void SleepMicros(std::uint64_t micros) override {
        while (armed && progress && progress() >= kThreshold && !platform::CancellationRequested()) {
            waiting = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        waiting = false;
        time_.SleepMicros(micros);
    }
    static constexpr int kThreshold = 35;
    std::function<int()> progress;  // set before the download starts
    std::atomic<bool> armed{false};
    std::atomic<bool> waiting{false};

private:
    platform::InstantClock time_;
};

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

// The shared decision rows through the real camera library: each device is
// a simulated camera at its own port. Rows with devices the simulator does
// not stage here run on the scripted bus only.
TEST_F(EmuBus, DecisionTable) {
    std::size_t run = 0;
    for (const apptest::DecisionRow& row : apptest::DecisionRows()) {
        std::vector<sim::CameraConfig> bus;
        bool staged = true;
        for (const apptest::BusDevice& d : row.bus) {
            const int port = static_cast<int>(bus.size()) + 1;
            switch (d.kind) {
                case apptest::BusDevice::Kind::Firmware: bus.push_back(Model(port, d.rev, d.pid, d.vid)); break;
                case apptest::BusDevice::Kind::Webcam: bus.push_back(Webcam(port)); break;
                case apptest::BusDevice::Kind::BootRom: bus.push_back(InBootRom(port)); break;
                default: staged = false;
            }
        }
        if (!staged) continue;
        ++run;
        SCOPED_TRACE(row.name);
        Install(bus);
        app::CamlibCameras cameras;
        apptest::RecordingView view;
        const std::vector<std::uint8_t> image = klm::firmware::NewImage();
        {
            app::Updater updater(cameras, view, image);
            updater.Initialise({2026, 3, 7});
            EXPECT_EQ(updater.Search(), row.outcome);
            EXPECT_EQ(view.pane, std::u16string(app::kSearchGuide) + std::u16string(apptest::MessageOf(row.outcome)));
            EXPECT_EQ(updater.State().selected, row.selected);
            EXPECT_EQ(view.update, row.outcome == app::SearchOutcome::Found);
            EXPECT_TRUE(view.search);
            // The selected camera's flash type was read from its flash part.
            if (row.selected) {
                EXPECT_EQ(updater.State().flashTypeResult, 0u);
                EXPECT_EQ(updater.State().flashType, 17);  // W25X10CL
            }
            updater.Close();
        }
        cameras.DestroyAll();
    }
    EXPECT_GE(run, 14u);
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

// An update stopped halfway through the flash write, by the watchdog (the
// download stalled) or by the user closing the dialog and confirming: the
// camera is left with a partly written flash, and the next search, in the
// same session or in a program started afresh, offers it and the update
// brings it to the new firmware.
TEST_F(EmuBus, AnUpdateStoppedHalfwayLeavesACameraTheNextSearchFindsAndUpdates) {
    const std::vector<std::uint8_t> image = klm::firmware::NewImage();
    for (const bool byWatchdog : {true, false}) {
        SCOPED_TRACE(byWatchdog ? "stalled and cut off by the watchdog" : "dialog closed during the update");
        sim::Scenario s;
        s.cameras = {Model(1, 0x0428)};
        auto clock = std::make_shared<HoldAtProgressClock>();
        emu_ = emu::EmuBackend::Make(sim::MakeBus(s), clock);
        platform::InstallBackend(emu_);
        sim::Camera& cam = *emu_->GetBus().At(1, 1);
        const std::vector<std::uint8_t> before = cam.FlashBytes();

        app::CamlibCameras cameras;
        apptest::RecordingView view;
        app::Updater* running = nullptr;
        std::atomic<bool> stopped{false};
        const auto progress = [&] { return std::atomic_ref<std::uint8_t>(running->MutableState().progress).load(); };
        // The download is frozen at its first pause once a third through,
        // whatever the pace of the watchdog's thread. Until then the polls wait
        // for it; then the watchdog counts on at once, or, for the close,
        // waits until the updater goes. Once the download has been stopped,
        // polls keep pace with the download again.
        auto timer = std::make_shared<apptest::ScriptedTimer>([&](int) {
            if (stopped) {
                const std::uint8_t start = progress();
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
                while (progress() == start && !running->State().stop.load() &&
                       std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return;
            }
            while (!clock->waiting && running->UpdateRunning() && !stopped)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (!byWatchdog)
                while (!running->State().stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        {
            app::Updater updater(cameras, view, image, timer);
            running = &updater;
            updater.Initialise({2026, 3, 7});
            ASSERT_EQ(updater.Search(), app::SearchOutcome::Found);
            updater.Clear();
            clock->progress = progress;
            clock->armed = true;
            updater.Update();
            if (byWatchdog) {
                updater.WaitForDownload();
                stopped = true;
                clock->armed = false;
                updater.JoinWorkers();
                EXPECT_EQ(view.pane, std::u16string(app::kUpdating) + std::u16string(app::kCutOff3011));
                EXPECT_EQ(updater.State().outcome, app::UpdateOutcome::CutOff);
                EXPECT_EQ(updater.State().downloadResult, std::optional<HRESULT>(E_CANCELLED));
                EXPECT_NE(cam.FlashBytes(), before) << "stopped before anything was written";

                // The same session searches and updates again.
                platform::Current().GetClock().SleepMicros(5'000'000);
                emu_->GetBus().Poll();
                updater.Clear();
                ASSERT_EQ(updater.Search(), app::SearchOutcome::Found);
                updater.Update();
                updater.JoinWorkers();
                EXPECT_EQ(updater.State().outcome, app::UpdateOutcome::Updated);
                EXPECT_EQ(view.pane,
                          std::u16string(app::kFound) + std::u16string(app::kUpdating) + std::u16string(app::kSuccess));
            } else {
                while (!clock->waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                // The user closes the dialog and confirms: the download is
                // stopped through its cancellation, and the dialog ends.
                updater.Close();
                EXPECT_FALSE(updater.UpdateRunning());
                stopped = true;
                clock->armed = false;
                EXPECT_NE(cam.FlashBytes(), before) << "stopped before anything was written";
            }
        }
        cameras.DestroyAll();
        if (!byWatchdog) {
            // The program is started again.
            platform::Current().GetClock().SleepMicros(5'000'000);
            emu_->GetBus().Poll();
            app::CamlibCameras again;
            apptest::RecordingView view2;
            auto quick = std::make_shared<apptest::ScriptedTimer>(
                [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
            {
                app::Updater updater(again, view2, image, quick);
                updater.Initialise({2026, 3, 7});
                ASSERT_EQ(updater.Search(), app::SearchOutcome::Found);
                updater.Update();
                updater.JoinWorkers();
                EXPECT_EQ(updater.State().outcome, app::UpdateOutcome::Updated);
                updater.Close();
            }
            again.DestroyAll();
        }
        platform::Current().GetClock().SleepMicros(5'000'000);
        emu_->GetBus().Poll();
        EXPECT_EQ(cam.Identity().rev, 0x0708);
        {
            app::CamlibCameras last;
            apptest::RecordingView lastView;
            app::Updater updater(last, lastView, image);
            updater.Initialise({2026, 3, 7});
            EXPECT_EQ(updater.Search(), app::SearchOutcome::UpToDate);
            updater.Close();
            last.DestroyAll();
        }
    }
}

// A camera whose flash part the library cannot identify (a part outside the
// catalogue, with no description beside the program): the search still
// offers it, and Update writes nothing with a guessed flash type.
TEST_F(EmuBus, UpdateAfterAFailedFlashTypeQueryWritesNothing) {
    sim::CameraConfig camera = Model(1, 0x0428);
    sim::CustomFlashPart part;
    part.name = "SST25VF010-class";
    part.size = 0x20000;
    part.id9F = std::array<std::uint8_t, 3>{0xBF, 0x25, 0x49};
    part.family = sim::FlashFamily::ByteAai;
    camera.customFlash = part;
    Install({camera});
    sim::Camera& cam = *emu_->GetBus().At(1, 1);
    const std::vector<std::uint8_t> before = cam.FlashBytes();
    app::CamlibCameras cameras;
    apptest::RecordingView view;
    const std::vector<std::uint8_t> image = klm::firmware::NewImage();
    auto timer = std::make_shared<apptest::ScriptedTimer>(
        [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    {
        app::Updater updater(cameras, view, image, timer);
        updater.Initialise({2026, 3, 7});
        ASSERT_EQ(updater.Search(), app::SearchOutcome::Found);
        const HRESULT query = updater.State().flashTypeResult;
        ASSERT_NE(query, 0u);
        EXPECT_TRUE(view.update);

        updater.Clear();
        cam.ClearTranscript();
        updater.Update();
        updater.JoinWorkers();
        EXPECT_EQ(view.pane, app::FlashTypeError(query));
        EXPECT_TRUE(view.search);
        EXPECT_FALSE(view.update);
        EXPECT_EQ(cam.FlashBytes(), before);
        for (const sim::Request& q : cam.Transcript())
            EXPECT_FALSE(q.op == sim::Request::Op::Set && (q.selector == 13 || q.selector == 15 || q.selector == 22))
                << "selector " << q.selector;
        updater.Close();
    }
    cameras.DestroyAll();
}

}  // namespace
