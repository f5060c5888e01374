// The dialog's workflow on a scripted bus: the search decision, the sticky
// flash-type error, the pane, and the download worker with its watchdog.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/failure_reason.h"
#include "app/core/messages.h"
#include "app/core/updater.h"
#include "klm_version.h"
#include "tests/app/decision_rows.h"
#include "tests/app/fakes.h"

namespace {

using apptest::Camera;
using apptest::RecordingView;
using apptest::ScriptedBus;
using apptest::ScriptedTimer;

constexpr std::uint16_t V = app::kVendorId;
constexpr std::uint16_t P = app::kProductId;

// Filler with the camera firmware's USB device descriptor at 0x110, naming
// the model with the current revision.
std::vector<std::uint8_t> Image() {
    std::vector<std::uint8_t> image(app::kImageLength, 0x5A);
    const std::uint8_t descriptor[] = {0x12, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40, 0x88, 0x25, 0x01, 0xF4, 0x08, 0x07};
    std::copy(std::begin(descriptor), std::end(descriptor), image.begin() + 0x110);
    return image;
}

// The download's pauses and the wait for the restarted camera run on virtual time.
class VirtualTime : public ::testing::Environment {
public:
    void SetUp() override {
        clock = std::make_shared<platform::InstantClock>();
        platform::InstallBackend(std::make_shared<platform::NullBackend>(clock));
    }
    void TearDown() override { platform::InstallBackend(nullptr); }
    static inline std::shared_ptr<platform::InstantClock> clock;
};
[[maybe_unused]] auto* const kVirtualTime = ::testing::AddGlobalTestEnvironment(new VirtualTime);

std::u16string Guide() { return std::u16string(app::kSearchGuide); }

// The shared decision rows on a scripted bus: the finder counts the devices
// with the extension unit, each with its device record.
TEST(Search, DecisionTable) {
    for (const apptest::DecisionRow& row : apptest::DecisionRows()) {
        SCOPED_TRACE(row.name);
        ScriptedBus bus;
        for (const apptest::BusDevice& d : row.bus) {
            if (d.kind == apptest::BusDevice::Kind::Webcam) continue;
            bus.cameras.push_back(d.kind == apptest::BusDevice::Kind::Blank ? app::CameraRecord{}
                                                                             : Camera(d.vid, d.pid, d.rev));
        }
        RecordingView view;
        const auto image = Image();
        app::Updater updater(bus, view, image);
        updater.Initialise({2026, 3, 7});
        EXPECT_EQ(updater.Search(), row.outcome);

        EXPECT_EQ(view.pane, Guide() + std::u16string(apptest::MessageOf(row.outcome)));
        EXPECT_TRUE(view.search);
        EXPECT_EQ(view.update, row.outcome == app::SearchOutcome::Found);
        EXPECT_EQ(updater.State().selected, row.selected);
        // Only the first target is queried, even when there are several.
        if (row.selected) {
            EXPECT_EQ(bus.flashTypeQueries, std::vector<int>{*row.selected});
        } else {
            EXPECT_TRUE(bus.flashTypeQueries.empty());
        }
        // Handles are made only when the finder counted something.
        EXPECT_EQ(updater.State().infos.size(), bus.cameras.size());
    }
}

TEST(Search, RewriteLatestTakesACameraWithTheCurrentFirmwareAsTheTarget) {
    ScriptedBus bus;
    bus.cameras = {Camera(V, P, 0x0708)};
    RecordingView view;
    const auto image = Image();
    app::Updater updater(bus, view, image);
    updater.Initialise({2026, 3, 7});
    EXPECT_EQ(updater.Search(), app::SearchOutcome::UpToDate);
    updater.SetRewriteLatest(true);
    EXPECT_EQ(updater.Search(), app::SearchOutcome::Found);
    EXPECT_EQ(updater.State().selected, 0);
    bus.cameras.push_back(Camera(V, P, 0x0428));
    EXPECT_EQ(updater.Search(), app::SearchOutcome::Several);
}

TEST(Search, FailedFlashTypeQueryBlocksEveryLaterSearch) {
    ScriptedBus bus;
    bus.cameras = {Camera(V, P, 0x0428)};
    bus.flashTypeAnswer = E_POINTER;
    RecordingView view;
    const auto image = Image();
    app::Updater updater(bus, view, image);
    updater.Initialise({2026, 3, 7});

    // The search that made the failing query still offers the update.
    EXPECT_EQ(updater.Search(), app::SearchOutcome::Found);
    EXPECT_TRUE(view.update);
    // Update writes nothing with a guessed flash type: it shows the failure
    // and gives Search back.
    updater.Clear();
    bool downloaded = false;
    bus.download = [&](const app::DownloadArguments&) {
        downloaded = true;
        return HRESULT{0};
    };
    updater.Update();
    updater.JoinWorkers();
    EXPECT_FALSE(downloaded);
    EXPECT_EQ(view.pane, u"■ エラー：更新失敗、エラーコード 0x80004003\r\n\r\n");
    EXPECT_EQ(updater.State().outcome, std::optional(app::UpdateOutcome::Failed));
    EXPECT_TRUE(view.search);
    EXPECT_FALSE(view.update);

    updater.Clear();
    bus.calls.clear();
    EXPECT_EQ(updater.Search(), app::SearchOutcome::FlashTypeError);
    EXPECT_EQ(view.pane, u"■ エラー：更新失敗、エラーコード 0x80004003\r\n\r\n");
    EXPECT_FALSE(view.update);
    EXPECT_TRUE(view.search);
    // The cameras are counted but no handle is made any more.
    EXPECT_EQ(bus.calls, (std::vector<std::string>{"release", "destroy", "count"}));

    // Never cleared, even when the bus is empty now.
    bus.cameras.clear();
    EXPECT_EQ(updater.Search(), app::SearchOutcome::FlashTypeError);
}

TEST(Search, AfterAnUpdateReleasesAndDestroysTheOldHandlesFirst) {
    ScriptedBus bus;
    bus.cameras = {Camera(V, P, 0x0428)};
    bus.download = [&](const app::DownloadArguments& a) {
        apptest::StoreProgress(a.progressByte, 100);
        return HRESULT{0};
    };
    RecordingView view;
    const auto image = Image();
    // The download ends at once with the byte at 100; the watchdog sees it
    // at its first read or after one poll.
    auto timer = std::make_shared<ScriptedTimer>([](int) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
    app::Updater updater(bus, view, image, timer);
    updater.Initialise({2026, 3, 7});
    ASSERT_EQ(updater.Search(), app::SearchOutcome::Found);
    updater.Update();
    updater.JoinWorkers();

    bus.calls.clear();
    bus.cameras = {Camera(V, P, 0x0708)};
    EXPECT_EQ(updater.Search(), app::SearchOutcome::UpToDate);
    EXPECT_EQ(bus.calls, (std::vector<std::string>{"release", "destroy", "count", "create"}));
    EXPECT_FALSE(updater.State().selected);
}

TEST(Dialog, StartsWithCaptionGuideAndSearchOnly) {
    ScriptedBus bus;
    RecordingView view;
    const auto image = Image();
    app::Updater updater(bus, view, image);
    updater.Initialise({2026, 3, 7});
    // The program's version, whatever the day: never the start date.
    std::u16string version;
    for (const char c : std::string_view(KLM_VERSION)) version.push_back(static_cast<char16_t>(c));
    EXPECT_EQ(view.caption, u"KLM-TR4410Cファームウェア更新ツール Ver." + version);
    // The project's version, and the commit when the build came from one.
    const std::string_view built = KLM_VERSION;
    EXPECT_TRUE(built == KLM_PROJECT_VERSION || built.starts_with(KLM_PROJECT_VERSION "+g")) << built;
    EXPECT_EQ(view.pane, Guide());
    EXPECT_EQ(view.scrolls, 0);  // the guide is assigned, not appended
    EXPECT_TRUE(view.search);
    EXPECT_FALSE(view.update);
    EXPECT_EQ(view.rangeLow, 0);
    EXPECT_EQ(view.rangeHigh, 100);
    EXPECT_TRUE(view.fontsApplied);
}

TEST(Dialog, ClearThenDistributorLeavesOnlyTheMakerBlock) {
    ScriptedBus bus;
    RecordingView view;
    const auto image = Image();
    app::Updater updater(bus, view, image);
    updater.Initialise({2026, 3, 7});
    (void)updater.Search();
    updater.Clear();
    EXPECT_EQ(view.pane, u"");
    const bool searchBefore = view.search;
    updater.Distributor();

    const std::u16string pane = view.pane;
    EXPECT_TRUE(pane.starts_with(u"【本アプリとカメラの開発元】\r\n"));
    EXPECT_TRUE(pane.ends_with(u"\r\n\r\n"));
    // Header, three maker lines, blank line.
    std::size_t lines = 0;
    for (std::size_t at = pane.find(u"\r\n"); at != std::u16string::npos; at = pane.find(u"\r\n", at + 2)) ++lines;
    EXPECT_EQ(lines, 5u);
    EXPECT_EQ(view.search, searchBefore);
}

TEST(Dialog, CloseReleasesTheCamerasButKeepsTheArray) {
    ScriptedBus bus;
    bus.cameras = {Camera(V, P, 0x0708)};
    RecordingView view;
    const auto image = Image();
    app::Updater updater(bus, view, image);
    updater.Initialise({2026, 3, 7});
    (void)updater.Search();
    bus.calls.clear();
    updater.Close();
    EXPECT_EQ(bus.calls, std::vector<std::string>{"release"});
}

// --- Download worker and watchdog -----------------------------------------

struct UpdateRun {
    ScriptedBus bus;
    RecordingView view;
    std::vector<std::uint8_t> image = Image();
    std::shared_ptr<ScriptedTimer> timer;
    std::unique_ptr<app::Updater> updater;

    explicit UpdateRun(std::function<void(app::Updater&, int)> script) {
        bus.cameras = {Camera(V, P, 0x0428)};
        timer = std::make_shared<ScriptedTimer>([this, script](int poll) { script(*updater, poll); });
        updater = std::make_unique<app::Updater>(bus, view, image, timer);
        updater->Initialise({2026, 3, 7});
    }
    void SearchAndUpdate() {
        ASSERT_EQ(updater->Search(), app::SearchOutcome::Found);
        updater->Clear();
        updater->Update();
        updater->JoinWorkers();
    }
};

void SetProgress(app::Updater& u, std::uint8_t value) { apptest::StoreProgress(&u.MutableState().progress, value); }

// Holds a poll until the pane shows text: the download's own pace, which the
// real 100 ms polls leave it.
void WaitForPane(app::Updater& u, std::u16string_view text) {
    while (u.PaneText().find(text) == std::u16string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::u16string Pane(std::initializer_list<std::u16string_view> parts) {
    std::u16string s;
    for (auto p : parts) s += p;
    return s;
}

TEST(Watchdog, StallAtZeroIsCutOffAfter51Polls) {
    UpdateRun run([](app::Updater&, int) {});
    run.bus.download = apptest::HangUntilCancelled;
    run.SearchAndUpdate();

    // 51 reads of the byte: the first and one after each of 50 sleeps.
    EXPECT_EQ(run.timer->polls.load(), 50);
    // The stopped download reports nothing of its own.
    EXPECT_EQ(run.view.pane, Pane({app::kUpdating, app::kCutOff3011}));
    EXPECT_TRUE(run.view.search);
    EXPECT_FALSE(run.view.update);
    EXPECT_EQ(run.view.positions, (std::vector<int>{0, 0, 0}));  // Search, watchdog start, watchdog end
}

TEST(Watchdog, StallAbove0IsCutOff101PollsAfterTheLastChange) {
    int changedAt = 0;
    UpdateRun run([&](app::Updater& u, int poll) {
        if (poll == 3) {
            SetProgress(u, 37);
            changedAt = poll;
        }
    });
    run.bus.download = apptest::HangUntilCancelled;
    run.SearchAndUpdate();

    EXPECT_EQ(run.timer->polls.load() - changedAt, 101);
    EXPECT_EQ(run.view.pane, Pane({app::kUpdating, app::kCutOff3011}));
    EXPECT_EQ(run.view.positions, (std::vector<int>{0, 0, 37, 37}));
    EXPECT_TRUE(run.view.search);
    EXPECT_FALSE(run.view.update);
}

TEST(Watchdog, JumpFrom0To100EndsQuietly) {
    std::atomic<bool> finish{false};
    UpdateRun run([&](app::Updater& u, int poll) {
        if (poll == 5) {
            SetProgress(u, 100);
            finish = true;
        }
    });
    run.bus.download = [&](const app::DownloadArguments&) {
        while (!finish) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return HRESULT{0};
    };
    run.SearchAndUpdate();

    EXPECT_EQ(run.timer->polls.load(), 5);
    // Set to 100 once, at the end; never an intermediate value.
    EXPECT_EQ(run.view.positions, (std::vector<int>{0, 0, 100}));
    EXPECT_EQ(run.view.pane, Pane({app::kUpdating, app::kSuccess}));
    EXPECT_TRUE(run.view.search);
    EXPECT_FALSE(run.view.update);
}

TEST(Watchdog, FailedDownloadAt0Shows2011Then3011) {
    UpdateRun run([](app::Updater& u, int poll) {
        // Hold the first poll until the download thread has reported, as the
        // five seconds of real time would.
        if (poll == 1)
            while (u.PaneText().find(app::kFailed2011) == std::u16string::npos)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    run.bus.download = [](const app::DownloadArguments&) { return E_FAIL; };
    run.SearchAndUpdate();

    EXPECT_EQ(run.timer->polls.load(), 50);
    EXPECT_EQ(run.view.pane, Pane({app::kUpdating, app::kFailed2011, app::kCutOff3011}));
    EXPECT_TRUE(run.view.search);
    EXPECT_FALSE(run.view.update);
}

// A length the camera driver does not allow: the dialog's one failure code
// is followed by the line that says why nothing was written, in the pane's
// language; the tool prints its own line and gets no second one.
TEST(DownloadThread, ALengthTheDriverRefusesIsExplainedInTheDialog) {
    for (const app::Audience audience : {app::Audience::Dialog, app::Audience::Terminal}) {
        SCOPED_TRACE(audience == app::Audience::Dialog ? "dialog" : "terminal");
        UpdateRun run([](app::Updater& u, int poll) {
            if (poll == 1) WaitForPane(u, app::kFailed2011);
        });
        run.updater->SetTexts(nullptr, audience);
        run.bus.download = [](const app::DownloadArguments&) {
            return diag::NoteReason(diag::Reason::LengthNotAllowed, E_LENGTH_FIXED_BY_DRIVER);
        };
        run.SearchAndUpdate();
        const std::u16string line =
            app::FailurePaneText(app::Failure::LengthNotAllowed, app::BuiltInCatalogue(app::Language::Japanese));
        ASSERT_FALSE(line.empty());
        const std::size_t at = run.view.pane.find(line);
        if (audience == app::Audience::Dialog) {
            ASSERT_NE(at, std::u16string::npos);
            EXPECT_EQ(at, run.view.pane.find(app::kFailed2011) + app::kFailed2011.size());
        } else {
            EXPECT_EQ(at, std::u16string::npos);
        }
    }
    // The code alone, without the download saying where it stopped, does
    // not tell that nothing was written.
    EXPECT_EQ(app::FailureOfUpdate(app::UpdateOutcome::Failed, E_LENGTH_FIXED_BY_DRIVER, diag::Reason::None),
              app::Failure::Other);
    // Another failure adds nothing; the English pane gets the English line.
    EXPECT_TRUE(app::FailurePaneText(app::Failure::Other, app::BuiltInCatalogue(app::Language::English)).empty());
    const std::string english =
        app::ToUtf8(app::FailurePaneText(app::Failure::LengthNotAllowed, app::BuiltInCatalogue(app::Language::English)));
    EXPECT_NE(english.find("nothing was written"), std::string::npos) << english;
}

TEST(Watchdog, OneLeftByAFailedDownloadNeverStopsTheNextUpdate) {
    std::mutex m;
    std::thread::id firstWatchdog;
    std::atomic<bool> secondStarted{false}, secondDone{false}, secondCancelled{false};
    std::atomic<int> downloads{0};
    // Polls of the first watchdog once it is let go.
    std::atomic<int> firstPollsAfterRelease{0};
    UpdateRun run([&](app::Updater&, int poll) {
        std::unique_lock g(m);
        if (poll == 1) firstWatchdog = std::this_thread::get_id();
        const bool first = std::this_thread::get_id() == firstWatchdog;
        g.unlock();
        if (first && secondStarted) ++firstPollsAfterRelease;
        // The first watchdog is held until the next download runs and then
        // counts on at full speed; the second one keeps pace with its download.
        const std::atomic<bool>& gate = first ? secondStarted : secondDone;
        while (!gate) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    run.bus.download = [&](const app::DownloadArguments& a) {
        if (downloads++ == 0) return E_FAIL;  // progress left at 0: its watchdog runs on
        secondStarted = true;
        // The byte stays at 0, as while a camera is prepared, until the first
        // watchdog has either counted past its stall limit at full speed or
        // ended its watch: only this download's own one is left watching.
        while (firstPollsAfterRelease <= app::kStallPollsAtZero + 1 && run.updater->WatchdogsWatching() > 1 &&
               !platform::CancellationRequested())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        secondCancelled = platform::CancellationRequested();
        apptest::StoreProgress(a.progressByte, 100);
        secondDone = true;
        return secondCancelled ? E_CANCELLED : HRESULT{0};
    };
    ASSERT_EQ(run.updater->Search(), app::SearchOutcome::Found);
    run.updater->Update();
    WaitForPane(*run.updater, app::kFailed2011);
    while (run.timer->polls.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    ASSERT_EQ(run.updater->Search(), app::SearchOutcome::Found);
    run.updater->Clear();
    run.updater->Update();
    run.updater->JoinWorkers();

    EXPECT_FALSE(secondCancelled.load());
    EXPECT_EQ(run.view.pane, Pane({app::kUpdating, app::kSuccess}));
    EXPECT_TRUE(run.view.search);
    EXPECT_FALSE(run.view.update);
    EXPECT_EQ(run.view.positions.back(), 100);
}

TEST(Watchdog, OneLeftByAFailedDownloadNeverSpoilsTheNextSearch) {
    // The watchdog of the failed download is held at its first poll until the
    // search has decided, then counts on to where it would declare a cut-off.
    std::atomic<bool> searched{false};
    UpdateRun run([&](app::Updater&, int poll) {
        if (poll == 1)
            while (!searched) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    run.bus.download = [](const app::DownloadArguments&) { return E_FAIL; };
    ASSERT_EQ(run.updater->Search(), app::SearchOutcome::Found);
    run.updater->Clear();
    run.updater->Update();
    run.updater->WaitForDownload();
    while (run.timer->polls.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    ASSERT_EQ(run.updater->Search(), app::SearchOutcome::Found);
    {
        std::lock_guard g(run.view.m);
        run.view.positions.clear();
    }
    searched = true;
    run.updater->JoinWorkers();

    EXPECT_EQ(run.view.pane, Pane({app::kUpdating, app::kFailed2011, app::kFound}));
    EXPECT_TRUE(run.view.search);
    EXPECT_TRUE(run.view.update);
    EXPECT_TRUE(run.view.positions.empty());
}

TEST(DownloadThread, PassesTheSearchResultsAndTheWholeImage) {
    UpdateRun run([](app::Updater& u, int poll) {
        if (poll == 1) WaitForPane(u, app::kSuccess);
    });
    run.bus.cameras = {Camera(1, 2, 3), Camera(V, P, 0x0428)};
    run.bus.flashTypeValue = 42;
    run.bus.download = [](const app::DownloadArguments& a) {
        apptest::StoreProgress(a.progressByte, 100);
        *a.statusByte = 25;
        return HRESULT{0};
    };
    run.SearchAndUpdate();

    const auto& a = run.bus.lastArgs;
    const auto& s = run.updater->State();
    EXPECT_EQ(run.bus.downloadIndex, 1);
    EXPECT_EQ(a.image, run.image.data());
    EXPECT_EQ(a.imageSize, 102851);
    EXPECT_EQ(a.flashType, 42);
    EXPECT_EQ(a.arg4, &s.spare[0]);
    EXPECT_EQ(a.arg5, &s.spare[1]);
    EXPECT_EQ(a.statusByte, &s.status);
    EXPECT_EQ(a.progressByte, &s.progress);
    EXPECT_EQ(a.resetAfter, 1u);
    EXPECT_EQ(a.eraseWholeFlash, 0u);
    EXPECT_EQ(a.progressCallback, nullptr);
    EXPECT_EQ(a.last, nullptr);
    EXPECT_EQ(run.view.pane, Pane({app::kUpdating, app::kSuccess}));
}

TEST(DownloadThread, SearchAfterACutOffWaitsForTheStoppedDownloadBeforeDroppingCameras) {
    std::atomic<bool> downloadReturned{false};
    std::atomic<bool> returnedBeforeRelease{false};
    UpdateRun run([](app::Updater&, int) {});
    run.bus.onRelease = [&] { returnedBeforeRelease = downloadReturned.load(); };
    run.bus.download = [&](const app::DownloadArguments& a) {
        const HRESULT hr = apptest::HangUntilCancelled(a);
        // Unwinding takes a while after the cut-off was declared.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        downloadReturned = true;
        return hr;
    };
    ASSERT_EQ(run.updater->Search(), app::SearchOutcome::Found);
    run.updater->Update();
    // Wait for the cut-off, then search at once, as a user could.
    while (run.updater->PaneText().find(app::kCutOff3011) == std::u16string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    run.bus.calls.clear();
    run.bus.cameras = {Camera(V, P, 0x0428)};
    (void)run.updater->Search();
    ASSERT_FALSE(run.bus.calls.empty());
    EXPECT_EQ(run.bus.calls.front(), "release");
    EXPECT_TRUE(returnedBeforeRelease.load());
}

TEST(DownloadThread, CloseDuringAnUpdateStopsTheDownloadBeforeReleasing) {
    std::atomic<bool> started{false};
    UpdateRun run([](app::Updater&, int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    run.bus.download = [&](const app::DownloadArguments& a) {
        started = true;
        return apptest::HangUntilCancelled(a);
    };
    ASSERT_EQ(run.updater->Search(), app::SearchOutcome::Found);
    run.updater->Update();
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    run.bus.calls.clear();
    run.updater->Close();
    EXPECT_EQ(run.bus.calls, std::vector<std::string>{"release"});
    // The stopped download reports neither success nor failure.
    EXPECT_EQ(run.updater->PaneText().find(app::kFailed2011), std::u16string::npos);
}

// --- After the download: the restarted camera ------------------------------

app::CameraRecord At(app::CameraRecord r) {
    r.hubName = "usb\\root_hub\\1";
    r.port = 4;
    return r;
}

// Holds the watchdog's first poll until the download has reported after a
// cleared pane, as its seconds of real time would.
void HoldFirstPollForTheReport(app::Updater& u, int poll) {
    if (poll != 1) return;
    while (u.PaneText().size() <= app::kUpdating.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Each look at the hub and port answers the next entry (the last one
// repeats); an empty entry is a port with nothing on it.
void Script(ScriptedBus& bus, std::vector<std::optional<app::CameraRecord>> looks) {
    bus.cameraAfter = [looks, n = std::size_t{0}](app::CameraRecord* r) mutable {
        const auto& look = looks[std::min(n++, looks.size() - 1)];
        if (!look) return HRESULT{1627};
        *r = *look;
        return HRESULT{0};
    };
}

TEST(RestartCheck, UpdatedOnlyWhenTheCameraComesBackRunningTheImage) {
    const app::CameraRecord latest = Camera(V, P, 0x0708), old = Camera(V, P, 0x0428);
    const app::CameraRecord rom = Camera(V, 0x0058, 0x0001), otherProduct = Camera(V, 0xF402, 0x0708);
    const std::optional<app::CameraRecord> none;
    struct Row {
        const char* name;
        std::vector<std::optional<app::CameraRecord>> looks;
        std::u16string_view message;
        app::UpdateOutcome outcome;
        std::optional<app::CameraRecord> after;
        std::size_t lookCount;
    };
    const std::vector<Row> rows = {
        {"back at once with the image", {latest}, app::kSuccess, app::UpdateOutcome::Updated, latest, 1},
        {"back after 3 s", {none, none, none, none, none, latest}, app::kSuccess, app::UpdateOutcome::Updated, latest, 6},
        {"seen before it restarted", {old, none, none, latest}, app::kSuccess, app::UpdateOutcome::Updated, latest, 4},
        {"back in its boot ROM", {rom}, app::kNotStarted2012, app::UpdateOutcome::NotStarted, rom, 20},
        {"back with the old firmware", {old}, app::kNotStarted2012, app::UpdateOutcome::NotStarted, old, 20},
        {"back as another product", {otherProduct}, app::kNotStarted2012, app::UpdateOutcome::NotStarted, otherProduct, 20},
        {"never back", {none}, app::kNotReturned2013, app::UpdateOutcome::NotReturned, none, 20},
        {"back in its ROM, then gone", {rom, rom, none}, app::kNotReturned2013, app::UpdateOutcome::NotReturned, none, 20},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UpdateRun run(HoldFirstPollForTheReport);
        run.bus.cameras = {Camera(0x046D, 0x0825, 0x0010), At(old)};
        run.bus.download = [](const app::DownloadArguments& a) {
            apptest::StoreProgress(a.progressByte, 100);
            return HRESULT{0};
        };
        Script(run.bus, row.looks);
        const std::uint64_t start = VirtualTime::clock->NowMicros();
        run.SearchAndUpdate();

        EXPECT_EQ(run.view.pane, Pane({app::kUpdating, row.message}));
        const auto& s = run.updater->State();
        EXPECT_EQ(s.outcome, row.outcome);
        EXPECT_EQ(s.downloadResult, std::optional<HRESULT>(0));
        EXPECT_TRUE(s.restartChecked);
        ASSERT_EQ(s.cameraAfter.has_value(), row.after.has_value());
        if (row.after) {
            EXPECT_EQ(s.cameraAfter->vid, row.after->vid);
            EXPECT_EQ(s.cameraAfter->pid, row.after->pid);
            EXPECT_EQ(s.cameraAfter->rev, row.after->rev);
        }
        // Looks 500 ms apart on the platform clock, at most 10 s, always at
        // the selected camera's hub and port.
        ASSERT_EQ(run.bus.findAgain.size(), row.lookCount);
        EXPECT_EQ(VirtualTime::clock->NowMicros() - start, row.lookCount * 500'000u);
        for (const auto& look : run.bus.findAgain) {
            EXPECT_EQ(look.index, 1);
            EXPECT_EQ(look.hubName, "usb\\root_hub\\1");
            EXPECT_EQ(look.port, 4);
        }
        EXPECT_TRUE(run.view.search);
        EXPECT_FALSE(run.view.update);
    }
}

// The identity the camera must come back with is the image's own: the first
// USB device descriptor that is not the boot loader's (1BCF:2089).
TEST(RestartCheck, ExpectsTheIdentityTheImageNames) {
    struct Row {
        const char* name;
        std::vector<std::pair<std::size_t, std::array<std::uint8_t, 6>>> descriptors;  // offset, ids
        std::optional<std::array<std::uint16_t, 3>> expected;
    };
    const std::vector<Row> rows = {
        {"058 image", {{0x110, {0x88, 0x25, 0x01, 0xF4, 0x08, 0x07}}}, std::array<std::uint16_t, 3>{V, P, 0x0708}},
        {"boot loader first", {{0x40, {0xCF, 0x1B, 0x89, 0x20, 0xF8, 0xBE}}, {0x2010, {0x88, 0x25, 0x01, 0xF4, 0x09, 0x07}}},
         std::array<std::uint16_t, 3>{V, P, 0x0709}},
        {"descriptor cut by the end", {{app::kImageLength - 10, {0x88, 0x25, 0x01, 0xF4, 0x08, 0x07}}}, std::nullopt},
        {"none", {}, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::uint8_t> image(app::kImageLength, 0x5A);
        for (const auto& [offset, ids] : row.descriptors) {
            const std::uint8_t head[] = {0x12, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40};
            for (std::size_t i = 0; i < 8 && offset + i < image.size(); ++i) image[offset + i] = head[i];
            for (std::size_t i = 0; i < 6 && offset + 8 + i < image.size(); ++i) image[offset + 8 + i] = ids[i];
        }
        UpdateRun run(HoldFirstPollForTheReport);
        run.image = image;
        run.updater = std::make_unique<app::Updater>(run.bus, run.view, run.image, run.timer);
        run.updater->Initialise({2026, 3, 7});
        const auto& id = run.updater->ExpectedIdentity();
        ASSERT_EQ(id.has_value(), row.expected.has_value());
        if (!id) {
            // Without an identity nothing that comes back can be confirmed.
            run.SearchAndUpdate();
            EXPECT_EQ(run.updater->State().outcome, app::UpdateOutcome::NotStarted);
            EXPECT_EQ(run.view.pane, Pane({app::kUpdating, app::kNotStarted2012}));
            continue;
        }
        EXPECT_EQ(id->vendorId, (*row.expected)[0]);
        EXPECT_EQ(id->productId, (*row.expected)[1]);
        EXPECT_EQ(id->revision, (*row.expected)[2]);
    }
}

// A camera that went away during the download is reported as a cut at once,
// and only once: the watchdog left counting at 0 % adds nothing. So is a
// download that ends with a code of its own after a request found the camera
// gone.
TEST(CutOff, ADownloadThatLostItsCameraIsACut) {
    struct Row {
        const char* name;
        HRESULT result;
        bool lost;  // a request of the download found the camera gone
        std::u16string pane;
        app::UpdateOutcome outcome;
    };
    const std::vector<Row> rows = {
        {"unplugged", E_DEVICE_NOT_FUNCTIONING, true, Pane({app::kUpdating, app::kCutOff3011}),
         app::UpdateOutcome::CutOff},
        {"not back after a restart inside the download", 1627, false, Pane({app::kUpdating, app::kCutOff3011}),
         app::UpdateOutcome::CutOff},
        {"a failure of its own after a lost answer", 1, true, Pane({app::kUpdating, app::kCutOff3011}),
         app::UpdateOutcome::CutOff},
        {"another failure", E_FAIL, false, Pane({app::kUpdating, app::kFailed2011, app::kCutOff3011}),
         app::UpdateOutcome::Failed},
        // Stopped by its caller: a stop, not a cut, whatever a request of
        // the download had found before it.
        {"stopped after a lost answer", E_CANCELLED, true, Pane({app::kUpdating, app::kFailed2011, app::kCutOff3011}),
         app::UpdateOutcome::Failed},
        // Only 0 is success: the library's own small positive codes (1 a
        // failed read-back, 2 a flash that never got ready, 87 a refused
        // flash type, ...) are failures, though no failure bit is set.
        {"read-back differs (1)", 1, false, Pane({app::kUpdating, app::kFailed2011, app::kCutOff3011}),
         app::UpdateOutcome::Failed},
        {"code 2", 2, false, Pane({app::kUpdating, app::kFailed2011, app::kCutOff3011}), app::UpdateOutcome::Failed},
        {"code 21", 21, false, Pane({app::kUpdating, app::kFailed2011, app::kCutOff3011}),
         app::UpdateOutcome::Failed},
        {"code 87", 87, false, Pane({app::kUpdating, app::kFailed2011, app::kCutOff3011}),
         app::UpdateOutcome::Failed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UpdateRun run([](app::Updater& u, int poll) {
            // The first poll waits for the download's report, as the seconds
            // of real time before a stall would.
            if (poll == 1)
                while (u.PaneText().size() <= app::kUpdating.size())
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        run.bus.download = [&](const app::DownloadArguments&) { return row.result; };
        run.bus.lostTheCamera = row.lost;
        run.SearchAndUpdate();
        EXPECT_EQ(run.view.pane, row.pane);
        EXPECT_EQ(run.updater->State().outcome, row.outcome);
        EXPECT_FALSE(run.updater->State().restartChecked);
        EXPECT_TRUE(run.bus.findAgain.empty());
    }
}

// A rewrite of the release the camera already runs (update --force): the
// camera proves its restart only by leaving the bus; one that never does may
// still run its old code, whatever the flash now holds.
TEST(RestartCheck, ARewriteOfTheSameReleaseCountsOnceTheCameraHasLeftTheBus) {
    const app::CameraRecord latest = Camera(V, P, 0x0708);
    const std::optional<app::CameraRecord> none;
    struct Row {
        const char* name;
        std::vector<std::optional<app::CameraRecord>> looks;
        app::UpdateOutcome outcome;
        std::size_t lookCount;
    };
    const std::vector<Row> rows = {
        {"left and came back", {none, latest}, app::UpdateOutcome::Updated, 2},
        {"never left the bus", {latest}, app::UpdateOutcome::NotStarted, 20},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UpdateRun run(HoldFirstPollForTheReport);
        run.bus.cameras = {At(latest)};
        run.updater->SetRewriteLatest(true);
        run.bus.download = [](const app::DownloadArguments& a) {
            apptest::StoreProgress(a.progressByte, 100);
            return HRESULT{0};
        };
        Script(run.bus, row.looks);
        run.SearchAndUpdate();
        EXPECT_EQ(run.updater->State().outcome, row.outcome);
        EXPECT_EQ(run.bus.findAgain.size(), row.lookCount);
    }
}

// A download that reports success has ended, whatever its last progress
// value: the watchdog never takes the restarting camera for a stall.
TEST(RestartCheck, TheWatchdogEndsWhenTheDownloadSucceeds) {
    UpdateRun run([](app::Updater&, int) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    run.bus.download = [](const app::DownloadArguments& a) {
        apptest::StoreProgress(a.progressByte, 95);
        return HRESULT{0};
    };
    // The camera is found again only once the watchdog has ended or given up.
    run.bus.cameraAfter = [&](app::CameraRecord* r) {
        for (;;) {
            {
                std::lock_guard g(run.view.m);
                if (!run.view.positions.empty() && run.view.positions.back() == 100) break;
            }
            if (run.updater->PaneText().find(app::kCutOff3011) != std::u16string::npos) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        *r = Camera(V, P, 0x0708);
        return HRESULT{0};
    };
    run.SearchAndUpdate();
    EXPECT_EQ(run.view.pane, Pane({app::kUpdating, app::kSuccess}));
    EXPECT_EQ(run.view.positions.back(), 100);
}

}  // namespace
