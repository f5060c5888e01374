// A download stuck inside a request that no cancellation reaches (a driver
// call that does not return), and a search whose camera is slow to answer:
// the dialog thread never waits for either without a bound, and nothing they
// use is released while they are in flight.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "app/core/messages.h"
#include "tests/app/fakes.h"

namespace {

using apptest::Camera;
using Clock = std::chrono::steady_clock;

std::vector<std::uint8_t> Image() { return std::vector<std::uint8_t>(app::kImageLength, 0x5A); }

// The watchdog's polls run at once, so a stall at 0 % is declared quickly.
struct StuckRun {
    apptest::ScriptedBus bus;
    apptest::RecordingView view;
    std::vector<std::uint8_t> image = Image();
    std::atomic<bool> inside{false};
    std::atomic<bool> latch{false};  // opens the stuck request
    std::atomic<int> releasesInFlight{0};
    std::unique_ptr<app::Updater> updater;

    StuckRun() {
        bus.cameras = {Camera(app::kVendorId, app::kProductId, 0x0428)};
        bus.download = [this](const app::DownloadArguments&) {
            inside = true;
            while (!latch) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // deaf to the token
            inside = false;
            return HRESULT{E_CANCELLED};
        };
        bus.onRelease = [this] { releasesInFlight += inside ? 1 : 0; };
        updater = std::make_unique<app::Updater>(bus, view, image, std::make_shared<apptest::ScriptedTimer>([](int) {}));
        updater->Initialise({2026, 3, 7});
    }
    ~StuckRun() { latch = true; }

    void UpdateUntilCutOff() {
        ASSERT_EQ(updater->Search(), app::SearchOutcome::Found);
        updater->Update();
        while (!inside || updater->PaneText().find(app::kCutOff3011) == std::u16string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    bool SearchEnabled() {
        std::lock_guard g(view.m);
        return view.search;
    }
};

template <typename F>
std::chrono::milliseconds Timed(F f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Log lines and the library's clock go through a backend.
class Backend : public ::testing::Environment {
public:
    void SetUp() override {
        platform::InstallBackend(std::make_shared<platform::NullBackend>(std::make_shared<platform::InstantClock>()));
    }
    void TearDown() override { platform::InstallBackend(nullptr); }
};
[[maybe_unused]] auto* const kBackend = ::testing::AddGlobalTestEnvironment(new Backend);

constexpr auto kBound = std::chrono::milliseconds(app::kUnwindWaitMs + 1500);

TEST(ParkedDownload, SearchAnswersAndKeepsTheCamerasWhileTheRequestIsStuck) {
    StuckRun run;
    run.UpdateUntilCutOff();
    EXPECT_FALSE(run.SearchEnabled());  // not offered while the download is inside

    run.bus.calls.clear();
    EXPECT_LT(Timed([&] { (void)run.updater->Search(); }), kBound);
    EXPECT_TRUE(run.bus.calls.empty());  // no release, no new count under the stuck request
    EXPECT_FALSE(run.SearchEnabled());

    // The request returns: Search is offered again, and works.
    run.latch = true;
    while (!run.SearchEnabled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(run.updater->Search(), app::SearchOutcome::Found);
    EXPECT_EQ(run.releasesInFlight.load(), 0);
}

TEST(ParkedDownload, CloseAnswersAndReleasesOnlyOnceTheRequestReturns) {
    StuckRun run;
    run.UpdateUntilCutOff();
    run.bus.calls.clear();
    EXPECT_LT(Timed([&] { run.updater->Close(); }), kBound);
    EXPECT_TRUE(run.bus.calls.empty());
    // What a front end asks before it destroys the updater: a bounded no.
    EXPECT_LT(Timed([&] { EXPECT_FALSE(run.updater->WorkersReturnedWithin(std::chrono::milliseconds(50))); }),
              kBound);

    run.latch = true;
    EXPECT_TRUE(run.updater->WorkersReturnedWithin(std::chrono::seconds(60)));
    EXPECT_EQ(run.bus.calls, std::vector<std::string>{"release"});
    EXPECT_EQ(run.releasesInFlight.load(), 0);
}

// One model camera with the old firmware; its count, or the read of its
// information once the handles are made, is held.
struct HeldSearch {
    apptest::ScriptedBus bus;
    apptest::RecordingView view;
    apptest::HeldRequest held;
    std::vector<std::uint8_t> image = Image();
    std::atomic<int> releasesInFlight{0};
    std::unique_ptr<app::Updater> updater;

    enum class Hold { Count, Information };
    explicit HeldSearch(Hold hold) {
        bus.cameras = {Camera(app::kVendorId, app::kProductId, app::kTargetRevision)};
        (hold == Hold::Count ? bus.onCount : bus.onInformation) = [this] { held.Pass(); };
        bus.onRelease = [this] { releasesInFlight += held.inside ? 1 : 0; };
        updater = std::make_unique<app::Updater>(bus, view, image, std::make_shared<apptest::ScriptedTimer>([](int) {}));
        updater->Initialise({2026, 3, 7});
    }
    ~HeldSearch() { held.Open(); }

    std::pair<bool, bool> Buttons() {
        std::lock_guard g(view.m);
        return {view.search, view.update};
    }
};

TEST(SearchThread, StartSearchAnswersAtOnceAndTheSearchReportsWhenTheCameraAnswers) {
    HeldSearch run(HeldSearch::Hold::Count);
    std::mutex m;
    std::condition_variable reported;
    std::optional<app::SearchOutcome> outcome;
    std::thread::id reportedOn;
    const auto done = [&](app::SearchOutcome o) {
        std::lock_guard g(m);
        outcome = o;
        reportedOn = std::this_thread::get_id();
        reported.notify_all();
    };
    EXPECT_LT(Timed([&] { EXPECT_TRUE(run.updater->StartSearch(done)); }), kBound);
    run.held.WaitArrived();
    EXPECT_EQ(run.Buttons(), std::make_pair(false, false));

    // Pressed again meanwhile (the buttons are off, a queued press is not):
    // nothing starts, nothing is written, and the answer is at once.
    EXPECT_LT(Timed([&] {
                  EXPECT_FALSE(run.updater->StartSearch(done));
                  run.updater->Update();
              }),
              kBound);
    EXPECT_EQ(run.bus.calls, std::vector<std::string>{"count"});
    EXPECT_EQ(run.updater->PaneText().find(app::kUpdating), std::u16string::npos);
    EXPECT_EQ(run.Buttons(), std::make_pair(false, false));

    run.held.Open();
    {
        std::unique_lock lock(m);
        reported.wait(lock, [&] { return outcome.has_value(); });
        EXPECT_EQ(*outcome, app::SearchOutcome::Found);
        EXPECT_NE(reportedOn, std::this_thread::get_id());
    }
    EXPECT_TRUE(run.updater->WorkersReturnedWithin(std::chrono::seconds(60)));
    EXPECT_EQ(run.Buttons(), std::make_pair(true, true));
    EXPECT_TRUE(run.updater->PaneText().ends_with(app::kFound));
    EXPECT_EQ(run.updater->State().selected, 0);
}

// Update pressed the moment the search offers it (its thread has not ended
// yet) is taken.
TEST(SearchThread, UpdateOfferedBySearchIsTakenAtOnce) {
    HeldSearch run(HeldSearch::Hold::Count);
    run.held.Open();
    bool pressed = false;
    run.view.onEnable = [&](app::Control button, bool enabled) {
        if (button != app::Control::Update || !enabled || pressed) return;
        pressed = true;
        run.updater->Update();
    };
    ASSERT_TRUE(run.updater->StartSearch());
    ASSERT_TRUE(run.updater->WorkersReturnedWithin(std::chrono::seconds(60)));
    EXPECT_TRUE(pressed);
    run.updater->JoinWorkers();
    EXPECT_NE(run.updater->PaneText().find(std::u16string(app::kFound) + std::u16string(app::kUpdating)),
              std::u16string::npos);
    EXPECT_EQ(run.bus.downloadIndex, 0);
}

TEST(SearchThread, CloseDuringASearchAnswersAndReleasesOnlyOnceTheSearchHasEnded) {
    HeldSearch run(HeldSearch::Hold::Information);
    ASSERT_TRUE(run.updater->StartSearch());
    run.held.WaitArrived();
    EXPECT_LT(Timed([&] { run.updater->Close(); }), kBound);
    EXPECT_EQ(run.bus.calls, (std::vector<std::string>{"count", "create"}));  // nothing released under the search
    EXPECT_FALSE(run.updater->WorkersReturnedWithin(std::chrono::milliseconds(50)));

    run.held.Open();
    EXPECT_TRUE(run.updater->WorkersReturnedWithin(std::chrono::seconds(60)));
    EXPECT_EQ(run.bus.calls, (std::vector<std::string>{"count", "create", "release"}));
    EXPECT_EQ(run.releasesInFlight.load(), 0);
}

}  // namespace
