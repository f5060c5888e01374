// Updater::StopDownload, which klm-tool calls on an interrupt: it reaches the
// library's download through its token and nothing after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <thread>

#include "app/core/messages.h"
#include "app/core/updater.h"
#include "tests/app/fakes.h"

namespace {

// Filler with the camera firmware's USB device descriptor at 0x110, naming
// the model with the current revision.
std::vector<std::uint8_t> Image() {
    std::vector<std::uint8_t> image(app::kImageLength, 0x5A);
    const std::uint8_t descriptor[] = {0x12, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40, 0x88, 0x25, 0x01, 0xF4, 0x08, 0x07};
    std::copy(std::begin(descriptor), std::end(descriptor), image.begin() + 0x110);
    return image;
}

class StopDownload : public ::testing::Test {
protected:
    void SetUp() override {
        platform::InstallBackend(std::make_shared<platform::NullBackend>(std::make_shared<platform::InstantClock>()));
        bus.cameras = {apptest::Camera(app::kVendorId, app::kProductId, app::kTargetRevision)};
    }
    void TearDown() override { platform::InstallBackend(nullptr); }

    // Starts the update and stops its download once the thread is inside it.
    void UpdateAndStop(app::Updater& updater) {
        ASSERT_EQ(updater.Search(), app::SearchOutcome::Found);
        updater.Clear();
        EXPECT_FALSE(updater.StopDownload()) << "no download yet";
        updater.Update();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!updater.StopDownload()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        updater.WaitForDownload();
        // As the tool does once it has the download's answer.
        updater.StopWatching();
        updater.JoinWorkers();
        EXPECT_FALSE(updater.StopDownload()) << "nothing left to stop";
    }

    apptest::ScriptedBus bus;
    apptest::RecordingView view;
    std::shared_ptr<apptest::FollowingTimer> timer = std::make_shared<apptest::FollowingTimer>();
};

// The download ends with the cancellation code at its next request; the
// download thread reports it as a failed download, the camera is not looked
// for, and the watchdog does not report a cut-off.
TEST_F(StopDownload, EndsTheDownloadAtItsNextRequest) {
    bus.download = apptest::HangUntilCancelled;
    const std::vector<std::uint8_t> image = Image();
    app::Updater updater(bus, view, image, timer);
    timer->Follow(updater.MutableState());
    UpdateAndStop(updater);
    EXPECT_EQ(updater.State().downloadResult, std::optional<HRESULT>(E_CANCELLED));
    EXPECT_EQ(updater.State().outcome, app::UpdateOutcome::Failed);
    EXPECT_TRUE(bus.findAgain.empty());
    EXPECT_EQ(view.pane, std::u16string(app::kUpdating) + std::u16string(app::kFailed2011));
}

// A stop that comes as the download finishes its last request (it returns
// success all the same) does not reach the look for the restarted camera:
// the flash is complete, and the camera is found running the image.
TEST_F(StopDownload, ComingAsTheDownloadSucceedsLeavesTheRestartCheckAlone) {
    bus.download = [](const app::DownloadArguments&) {
        while (!platform::CancellationRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return HRESULT{0};
    };
    const std::vector<std::uint8_t> image = Image();
    app::Updater updater(bus, view, image, timer);
    timer->Follow(updater.MutableState());
    UpdateAndStop(updater);
    EXPECT_EQ(updater.State().downloadResult, std::optional<HRESULT>(0));
    EXPECT_FALSE(bus.findAgain.empty());
    EXPECT_EQ(updater.State().outcome, app::UpdateOutcome::Updated);
}

}  // namespace
