// The application's main job on the simulator, through the dialog's own
// workflow on the real camera library: the default KLM-TR4410C with the old
// firmware is found by Search, written with the embedded image by Update's
// download thread, and comes back running the new firmware.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "app/core/camlib_cameras.h"
#include "app/core/messages.h"
#include "app/core/updater.h"
#include "app/firmware/firmware.h"
#include "platform/emu/emu_backend.h"
#include "sim/scenario.h"
#include "tests/app/fakes.h"

namespace {

// The library's log lines are not wanted here.
class QuietBackend final : public emu::EmuBackend {
public:
    using emu::EmuBackend::EmuBackend;
    void DebugOutput(const std::string&) override {}
};

// Virtual time that also notes every value of the download's progress byte:
// the camera's device time is read for every request, so each value the
// download leaves between two requests is seen.
class ProgressNotingClock final : public platform::Clock {
public:
    std::uint64_t NowMicros() override {
        Note();
        return time_.NowMicros();
    }
    void SleepMicros(std::uint64_t micros) override {
        Note();
        time_.SleepMicros(micros);
    }
    void Watch(std::uint8_t* progress) { progress_.store(progress); }
    std::vector<int> Seen() {
        std::lock_guard g(m_);
        return seen_;
    }

private:
    void Note() {
        std::uint8_t* p = progress_.load();
        if (p == nullptr) return;
        const int value = std::atomic_ref<std::uint8_t>(*p).load();
        std::lock_guard g(m_);
        if (seen_.empty() || seen_.back() != value) seen_.push_back(value);
    }
    platform::InstantClock time_;
    std::atomic<std::uint8_t*> progress_{nullptr};
    std::mutex m_;
    std::vector<int> seen_;
};

TEST(MainJob, SearchAndUpdateBringTheDefaultCameraToTheNewFirmware) {
    auto clock = std::make_shared<ProgressNotingClock>();
    auto backend = std::make_shared<QuietBackend>(sim::MakeBus(sim::DefaultScenario()), clock);
    platform::InstallBackend(backend);
    sim::Camera& cam = *backend->GetBus().At(1, 1);
    ASSERT_EQ(cam.Identity().rev, 0x0428);

    const std::span<const std::uint8_t> image(EmbeddedFirmware(), EmbeddedFirmwareSize());
    ASSERT_EQ(image.size(), 102851u);
    app::CamlibCameras cameras;
    apptest::RecordingView view;
    auto timer = std::make_shared<apptest::FollowingTimer>();
    {
        app::Updater updater(cameras, view, image, timer);
        timer->Follow(updater.MutableState());
        updater.Initialise({2026, 3, 7});

        ASSERT_EQ(updater.Search(), app::SearchOutcome::Found);
        EXPECT_EQ(view.pane, std::u16string(app::kSearchGuide) + std::u16string(app::kFound));
        EXPECT_TRUE(view.update);
        EXPECT_EQ(updater.State().flashTypeResult, 0);
        EXPECT_EQ(updater.State().flashType, 17);  // W25X10CL

        updater.Clear();
        cam.ClearTranscript();
        clock->Watch(&updater.MutableState().progress);
        updater.Update();
        updater.WaitForDownload();
        updater.JoinWorkers();
        clock->Watch(nullptr);

        EXPECT_EQ(updater.State().downloadResult, std::optional<HRESULT>(S_OK));
        EXPECT_EQ(updater.State().outcome, std::optional(app::UpdateOutcome::Updated));
        EXPECT_EQ(view.pane, std::u16string(app::kUpdating) + std::u16string(app::kSuccess));
        EXPECT_TRUE(view.search);
        EXPECT_FALSE(view.update);
        EXPECT_EQ(updater.State().status, 25);

        // The progress byte, every value in order: reset by Update; 5 at the
        // start, held through the erase; 5 + 90 * position / size before every
        // 4096-byte chunk but the first; 100.
        const std::vector<int> progress = {0,  5,  8,  12, 15, 19, 22, 26, 30, 33, 37, 40, 44, 48,
                                           51, 55, 58, 62, 65, 69, 73, 76, 80, 83, 87, 91, 94, 100};
        EXPECT_EQ(clock->Seen(), progress);
        // The bar shows some of them, in the same order, and ends full.
        ASSERT_FALSE(view.positions.empty());
        EXPECT_EQ(view.positions.back(), 100);
        auto next = progress.begin();
        for (const int shown : view.positions) {
            next = std::find(next, progress.end(), shown);
            ASSERT_NE(next, progress.end()) << "the bar showed " << shown << " out of order";
        }

        // The flash holds the image, with the flash class of the W25X10CL
        // (class 0: 4) stamped at offset 2.
        std::vector<std::uint8_t> expected(image.begin(), image.end());
        expected[2] = 0x04;
        const std::vector<std::uint8_t> flash = cam.FlashBytes();
        ASSERT_GE(flash.size(), expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flash.begin()));

        // The first chunk goes out after every other chunk has been read back.
        const std::vector<sim::Request>& transcript = cam.Transcript();
        std::size_t lastRead = 0, firstChunkWrite = 0;
        std::uint32_t address = 0xFFFFFFFF;
        for (std::size_t i = 0; i < transcript.size(); ++i) {
            const sim::Request& q = transcript[i];
            if (q.op == sim::Request::Op::Set && q.selector == 14 && q.data.size() == 4)
                address = q.data[0] | (q.data[1] << 8) | (q.data[2] << 16) | (q.data[3] << 24);
            if (q.selector == 15 && q.op == sim::Request::Op::Get && address != 0) lastRead = i;
            if (q.selector == 15 && q.op == sim::Request::Op::Set && address == 0 && firstChunkWrite == 0)
                firstChunkWrite = i;
        }
        EXPECT_GT(lastRead, 0u);
        EXPECT_GT(firstChunkWrite, lastRead);

        // The download thread saw the camera come back with the new firmware,
        // and the next search finds nothing left to update.
        ASSERT_TRUE(updater.State().cameraAfter.has_value());
        EXPECT_EQ(updater.State().cameraAfter->vid, 0x2588);
        EXPECT_EQ(updater.State().cameraAfter->pid, 0xF401);
        EXPECT_EQ(updater.State().cameraAfter->rev, 0x0708);
        EXPECT_EQ(cam.Identity().rev, 0x0708);
        updater.Clear();
        EXPECT_EQ(updater.Search(), app::SearchOutcome::UpToDate);
        EXPECT_EQ(view.pane, app::kUpToDate);
        updater.Close();
    }
    cameras.DestroyAll();
    platform::InstallBackend(nullptr);
}

}  // namespace
