// Reliability sweep through the product: the default update, run by the
// application core that the dialog and klm-tool use, is cut at every one of
// its requests (the camera leaves the bus and comes back). Then the user's
// next steps, search and update through the same core, must end with the new
// firmware in place and the flash equal to the image. No run may report
// success while the flash differs.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/core/camlib_cameras.h"
#include "app/core/update_view.h"
#include "app/core/updater.h"
#include "platform/emu/emu_backend.h"
#include "tests/app/fakes.h"
#include "sim/scenario.h"
#include "firmware_image/firmware_image.h"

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
    // What update --force does: a camera at 0x0708 counts as one to update.
    void RewriteLatest() { updater_->SetRewriteLatest(true); }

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
    std::shared_ptr<apptest::FollowingTimer> timer_ = std::make_shared<apptest::FollowingTimer>();
    std::unique_ptr<app::Updater> updater_;
};

struct Tally {
    std::uint64_t covered = 0;
    std::uint64_t recovered = 0;
    std::uint64_t cutButSucceeded = 0;         // the update's own reopen rode out the cut
    std::uint64_t claimsNewButIncomplete = 0;  // 0x0708 after the cut, flash not the image
    std::uint64_t rewrittenByForce = 0;        // of those, brought back by update --force
    std::vector<std::string> notRecovered;     // what went wrong, per cut point
};

// Cuts the update with `fault` (a request fault counts from the update's
// start; a timed cut is at device time), then searches and updates again as a
// user would. Adds the outcome to `tally`.
void CutAndRecover(const sim::Scenario& scenario, sim::Fault fault, const std::string& what, Tally* tally) {
    Product product(scenario);
    ASSERT_EQ(product.Search(), app::SearchOutcome::Found);
    if (fault.kind != sim::Fault::Kind::UnplugAtTime) fault.request += product.Cam().RequestCount();
    product.Cam().AddFault(fault);
    const HRESULT cut = product.Update();
    product.Wait();
    ++tally->covered;
    const bool holds = FlashHolds(product.Cam(), product.Image());
    if (cut == S_OK) {
        // Success is claimed only for a flash that holds the image.
        EXPECT_TRUE(holds) << what << ": the cut update reported success with a flash that differs";
        ++tally->cutButSucceeded;
    }
    const bool claimsNew = product.Cam().Present() && product.Cam().Identity().rev == app::kLatestRevision;
    if (claimsNew && !holds) ++tally->claimsNewButIncomplete;

    std::string failure;
    const app::SearchOutcome found = product.Search();
    if (found == app::SearchOutcome::Found) {
        const HRESULT again = product.Update();
        product.Wait();
        if (again == S_OK) {
            EXPECT_TRUE(FlashHolds(product.Cam(), product.Image())) << what << ": success, flash differs";
        } else {
            char code[16];
            std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(again));
            failure = std::string("the second update failed with ") + code;
        }
    } else if (found != app::SearchOutcome::UpToDate) {
        failure = "the search after the cut did not find the camera";
    }
    if (failure.empty() && !FlashHolds(product.Cam(), product.Image())) {
        failure = found == app::SearchOutcome::UpToDate ? "0x0708 with an incomplete flash; the search says up to date"
                                                        : "the flash differs from the image";
        // The user's way out: verify finds the difference, update --force rewrites.
        if (found == app::SearchOutcome::UpToDate) {
            product.RewriteLatest();
            if (product.Search() == app::SearchOutcome::Found && product.Update() == S_OK) {
                product.Wait();
                if (FlashHolds(product.Cam(), product.Image())) ++tally->rewrittenByForce;
            }
        }
    }
    if (failure.empty() && product.Cam().Identity().rev != app::kLatestRevision) failure = "not at 0x0708";
    if (failure.empty() && product.Search() != app::SearchOutcome::UpToDate) failure = "not up to date";
    if (failure.empty()) {
        ++tally->recovered;
    } else {
        tally->notRecovered.push_back(what + ": " + failure);
    }
}

// One request of an uncut update: its number counted from the update's
// start, what it was, and the device time from its arrival to the next one's.
struct Window {
    std::uint64_t request;
    sim::Request::Op op;
    std::uint32_t selector;
    std::uint64_t begin, end;
};

// The requests of one uncut update on a fresh bus (every run of the same
// scenario has the same timeline on the virtual clock).
std::vector<Window> RequestsOfAnUpdate(const sim::Scenario& scenario) {
    Product product(scenario);
    EXPECT_EQ(product.Search(), app::SearchOutcome::Found);
    const std::uint64_t before = product.Cam().RequestCount();
    EXPECT_EQ(product.Update(), S_OK);
    std::vector<Window> out;
    for (const sim::Request& q : product.Cam().Transcript()) {
        if (q.number <= before) continue;
        if (!out.empty()) out.back().end = q.timeUs;
        out.push_back({q.number - before, q.op, q.selector, q.timeUs, q.timeUs});
    }
    if (!out.empty()) out.back().end = out.back().begin + 1000;
    return out;
}

void Print(const std::string& what, const Tally& t) {
    std::printf("[ SWEEP    ] %s: %llu cut points covered, %llu recovered (%llu cut updates succeeded by their own "
                "reopen, %llu claimed 0x0708 with an incomplete flash, %llu of them rewritten by --force)\n",
                what.c_str(), static_cast<unsigned long long>(t.covered), static_cast<unsigned long long>(t.recovered),
                static_cast<unsigned long long>(t.cutButSucceeded),
                static_cast<unsigned long long>(t.claimsNewButIncomplete),
                static_cast<unsigned long long>(t.rewrittenByForce));
    for (const std::string& line : t.notRecovered) std::printf("[ SWEEP    ]   not recovered: %s\n", line.c_str());
}

sim::Fault Cut(sim::Fault::Kind kind) {
    sim::Fault f;
    f.kind = kind;
    f.replugAfterUs = 300'000;
    return f;
}

class Sweep : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(Sweep, EveryCutBetweenRequestsIsRecoveredBySearchAndUpdate) {
    const sim::Scenario scenario = WithChunk(GetParam());
    const std::vector<Window> requests = RequestsOfAnUpdate(scenario);
    ASSERT_GT(requests.size(), 50u);
    Tally tally;
    for (const Window& w : requests) {
        sim::Fault unplug = Cut(sim::Fault::Kind::UnplugAtRequest);
        unplug.request = w.request;
        CutAndRecover(scenario, unplug, "unplug at request " + std::to_string(w.request), &tally);
    }
    Print("between requests, chunk " + std::to_string(GetParam()), tally);
    EXPECT_EQ(tally.covered, requests.size());
    EXPECT_EQ(tally.recovered, requests.size());
    EXPECT_EQ(tally.claimsNewButIncomplete, 0u);
}

// Cuts inside the requests that change the flash: the device carries out a
// chunk write or an erase and the answer is lost; power goes a quarter, half
// or nine tenths of the way through a chunk write (pages done, a page part-way)
// or through an erase and the pause after it (a sector of old bytes and 0xFF).
TEST_P(Sweep, CutsInsideRequestsThatChangeTheFlash) {
    const sim::Scenario scenario = WithChunk(GetParam());
    const std::vector<Window> requests = RequestsOfAnUpdate(scenario);
    const auto isWrite = [](const Window& w) { return w.op == sim::Request::Op::Set && w.selector == 15; };
    std::uint64_t firstChunk = 0;  // written last
    for (const Window& w : requests)
        if (isWrite(w)) firstChunk = w.request;
    Tally tally;
    std::size_t chunkWrites = 0;
    for (const Window& w : requests) {
        const bool write = isWrite(w);
        const bool erase = w.op == sim::Request::Op::Set && w.selector == 13;
        if (!write && !erase) continue;
        // Every erase, every third chunk and the first chunk.
        if (write && chunkWrites++ % 3 != 0 && w.request != firstChunk) continue;
        const std::string name = std::string(write ? "chunk write" : "erase") + " at request " +
                                 std::to_string(w.request);
        sim::Fault lost = Cut(sim::Fault::Kind::LoseAnswerAtRequest);
        lost.request = w.request;
        CutAndRecover(scenario, lost, name + ", answer lost", &tally);
        for (const std::uint64_t percent : {25u, 50u, 90u}) {
            sim::Fault timed = Cut(sim::Fault::Kind::UnplugAtTime);
            timed.timeUs = w.begin + (w.end - w.begin) * percent / 100;
            CutAndRecover(scenario, timed, name + ", power cut at " + std::to_string(percent) + "%", &tally);
        }
    }
    Print("inside requests, chunk " + std::to_string(GetParam()), tally);
    EXPECT_GT(tally.covered, 50u);
    // Only a cut inside the first chunk (written last) can leave a camera that
    // is not brought back by search and update: the boot signature and the
    // identity are there, the rest of the chunk is not. Everything else must be.
    EXPECT_LE(tally.notRecovered.size(), 3u);
    EXPECT_EQ(tally.rewrittenByForce, tally.claimsNewButIncomplete);
}

INSTANTIATE_TEST_SUITE_P(Chunks, Sweep, ::testing::Values(1024u, 4096u));

}  // namespace
