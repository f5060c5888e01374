// Reliability sweep through the product: the default update, run by the
// application core that the dialog and klm-tool use, is cut at every one of
// its requests (the camera leaves the bus and comes back). Then the user's
// next steps, search and update through the same core, must end with the new
// firmware in place and the flash equal to the image. No run may report
// success while the flash differs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/core/camlib_cameras.h"
#include "app/core/update_view.h"
#include "app/core/updater.h"
#include "platform/emu/emu_backend.h"
#include "sim/scenario.h"
#include "tools/firmware_gen/firmware_image.h"

namespace {

class NullView final : public app::UpdateView {
public:
    void SetCaption(std::u16string_view) override {}
    void SetPaneText(std::u16string_view) override {}
    void ScrollToEnd() override {}
    void EnableButton(app::Control, bool) override {}
    void SetProgressRange(int, int) override {}
    void SetProgress(int) override {}
    void ApplyFonts() override {}
};

// Thousands of updates: the library's log lines are not wanted here.
class QuietBackend final : public emu::EmuBackend {
public:
    using emu::EmuBackend::EmuBackend;
    void DebugOutput(const std::string&) override {}
};

// The watchdog's tick: returns when the progress byte moves or the run is
// over, so the watchdog never takes a slow host for a stalled camera and
// leaves as soon as the sweep has its answer.
class FollowingTimer final : public app::PollTimer {
public:
    void Follow(app::UpdateState& state) { state_ = &state; }
    void WaitPoll() override {
        const std::uint8_t start = Progress();
        for (int i = 0; i < 20000 && Progress() == start && !state_->stop.load(); ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }

private:
    std::uint8_t Progress() const { return std::atomic_ref<std::uint8_t>(state_->progress).load(); }
    app::UpdateState* state_ = nullptr;
};

// Every byte of the image but offset 2 (the flash class the updater stamps).
bool FlashHolds(const sim::Camera& cam, const std::vector<std::uint8_t>& image) {
    const std::vector<std::uint8_t> flash = cam.FlashBytes();
    if (flash.size() < image.size()) return false;
    for (std::size_t i = 0; i < image.size(); ++i)
        if (i != 2 && flash[i] != image[i]) return false;
    return true;
}

sim::Scenario WithChunk(std::uint32_t chunk) {
    sim::Scenario scenario = sim::DefaultScenario();
    auto sizes = sim::DefaultSelectorSizes(scenario.cameras[0].chip.letter);
    sizes[15] = chunk;
    // A unit with 1,024-byte flash transfers has a 1,024-byte window control too.
    if (chunk == 1024) sizes[10] = 1024;
    scenario.cameras[0].selectorSizes = sizes;
    return scenario;
}

// One bus, one camera, the application core on the real camera library.
class Product {
public:
    explicit Product(const sim::Scenario& scenario) {
        backend_ = std::make_shared<QuietBackend>(sim::MakeBus(scenario), nullptr);
        platform::InstallBackend(backend_);
        updater_ = std::make_unique<app::Updater>(cameras_, view_, image_, timer_);
        timer_->Follow(updater_->MutableState());
        updater_->Initialise({2026, 3, 7});
    }
    ~Product() {
        updater_->Close();
        updater_.reset();
        cameras_.DestroyAll();
        platform::InstallBackend(nullptr);
    }

    sim::Camera& Cam() { return *backend_->GetBus().At(1, 1); }
    app::SearchOutcome Search() { return updater_->Search(); }

    // Update as the tool runs it; the download's result.
    HRESULT Update() {
        updater_->Update();
        updater_->WaitForDownload();
        updater_->MutableState().stop.store(true);
        updater_->JoinWorkers();
        return updater_->State().downloadResult.value_or(E_FAIL);
    }

    // The user waits for the camera to come back.
    void Wait() {
        platform::Current().GetClock().SleepMicros(3'000'000);
        backend_->GetBus().Poll();
    }

    const std::vector<std::uint8_t>& Image() const { return image_; }

private:
    std::shared_ptr<QuietBackend> backend_;
    app::CamlibCameras cameras_;
    NullView view_;
    std::vector<std::uint8_t> image_ = klm::firmware::NewImage();
    std::shared_ptr<FollowingTimer> timer_ = std::make_shared<FollowingTimer>();
    std::unique_ptr<app::Updater> updater_;
};

struct Tally {
    std::uint64_t covered = 0;
    std::uint64_t recovered = 0;
    std::uint64_t cutButSucceeded = 0;      // the update's own reopen rode out the cut
    std::uint64_t claimsNewButIncomplete = 0;  // 0x0708 after the cut, flash not the image
};

// Cuts the update with `fault` (its request counted from the update's start),
// then searches and updates again. Adds the outcome to `tally`.
void CutAndRecover(const sim::Scenario& scenario, sim::Fault fault, Tally* tally) {
    Product product(scenario);
    ASSERT_EQ(product.Search(), app::SearchOutcome::Found);
    fault.request += product.Cam().RequestCount();
    product.Cam().AddFault(fault);
    const HRESULT cut = product.Update();
    product.Wait();
    ++tally->covered;
    if (cut == S_OK) {
        // Success is claimed only for a flash that holds the image.
        ASSERT_TRUE(FlashHolds(product.Cam(), product.Image()));
        ++tally->cutButSucceeded;
    }
    if (product.Cam().Identity().rev == app::kLatestRevision && !FlashHolds(product.Cam(), product.Image()))
        ++tally->claimsNewButIncomplete;

    const app::SearchOutcome found = product.Search();
    if (found == app::SearchOutcome::Found) {
        ASSERT_EQ(product.Update(), S_OK);
        product.Wait();
    } else {
        ASSERT_EQ(found, app::SearchOutcome::UpToDate);
    }
    ASSERT_TRUE(FlashHolds(product.Cam(), product.Image()));
    ASSERT_EQ(product.Cam().Identity().rev, app::kLatestRevision);
    ASSERT_EQ(product.Search(), app::SearchOutcome::UpToDate);
    ++tally->recovered;
}

// Requests of one uncut update on a fresh bus.
std::uint64_t RequestsOfAnUpdate(const sim::Scenario& scenario) {
    Product product(scenario);
    EXPECT_EQ(product.Search(), app::SearchOutcome::Found);
    const std::uint64_t before = product.Cam().RequestCount();
    EXPECT_EQ(product.Update(), S_OK);
    return product.Cam().RequestCount() - before;
}

void Print(const char* what, const Tally& t) {
    std::printf("[ SWEEP    ] %s: %llu cut points covered, %llu recovered (%llu cut updates succeeded by their own "
                "reopen, %llu claimed 0x0708 with an incomplete flash)\n",
                what, static_cast<unsigned long long>(t.covered), static_cast<unsigned long long>(t.recovered),
                static_cast<unsigned long long>(t.cutButSucceeded),
                static_cast<unsigned long long>(t.claimsNewButIncomplete));
}

class BetweenRequests : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(BetweenRequests, EveryCutIsRecoveredBySearchAndUpdate) {
    const sim::Scenario scenario = WithChunk(GetParam());
    const std::uint64_t requests = RequestsOfAnUpdate(scenario);
    ASSERT_GT(requests, 50u);
    Tally tally;
    for (std::uint64_t k = 1; k <= requests; ++k) {
        SCOPED_TRACE("cut before request " + std::to_string(k));
        sim::Fault unplug;
        unplug.kind = sim::Fault::Kind::UnplugAtRequest;
        unplug.request = k;
        unplug.replugAfterUs = 300'000;
        CutAndRecover(scenario, unplug, &tally);
        if (HasFatalFailure()) break;
    }
    Print(("chunk " + std::to_string(GetParam())).c_str(), tally);
    EXPECT_EQ(tally.covered, requests);
    EXPECT_EQ(tally.recovered, requests);
    EXPECT_EQ(tally.claimsNewButIncomplete, 0u);
}

INSTANTIATE_TEST_SUITE_P(Chunks, BetweenRequests, ::testing::Values(1024u, 4096u));

}  // namespace
