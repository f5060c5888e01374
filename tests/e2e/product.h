// One simulated bus with the application core on the real camera library:
// search and update exactly as the dialog and klm-tool run them, and what
// the camera does afterwards, and the harness of the sweeps that cut updates.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/camlib_cameras.h"
#include "app/core/update_view.h"
#include "app/core/updater.h"
#include "platform/emu/emu_backend.h"
#include "sim/scenario.h"
#include "tests/app/fakes.h"

namespace e2e {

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

// Thousands of updates: the library's log lines are not wanted here, unless
// E2E_LOG is set in the environment (to see why one cut point failed).
class QuietBackend final : public emu::EmuBackend {
public:
    using emu::EmuBackend::EmuBackend;
    void DebugOutput(const std::string& line) override {
        if (std::getenv("E2E_LOG") != nullptr) std::fputs(line.c_str(), stderr);
    }
};

// What a camera is after a cut and a wait long enough for it to come back.
enum class After { Dead, Rom, Old, New };

inline const char* Name(After a) {
    switch (a) {
        case After::Dead: return "dead";
        case After::Rom: return "boot ROM or update mode";
        case After::Old: return "old firmware";
        case After::New: return "new firmware";
    }
    return "?";
}

class Product {
public:
    Product(const sim::Scenario& scenario, std::vector<std::uint8_t> image) : image_(std::move(image)) {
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
    Product(const Product&) = delete;
    Product& operator=(const Product&) = delete;

    sim::Camera& Cam() { return *backend_->GetBus().At(1, 1); }
    sim::Bus& Bus() { return backend_->GetBus(); }
    app::SearchOutcome Search() { return updater_->Search(); }

    // Update as the tool runs it; how the product says it ended.
    app::UpdateOutcome Update() {
        updater_->Update();
        updater_->WaitForDownload();
        updater_->StopWatching();
        updater_->JoinWorkers();
        return updater_->State().outcome.value_or(app::UpdateOutcome::Failed);
    }
    // The last download's own result.
    HRESULT DownloadResult() const { return updater_->State().downloadResult.value_or(E_FAIL); }
    std::u16string Pane() { return updater_->PaneText(); }

    // The user waits five seconds for the camera to come back (the bus is
    // looked at every 100 ms, as a system's hub driver would).
    void Wait() {
        for (int i = 0; i < 50; ++i) {
            platform::Current().GetClock().SleepMicros(100'000);
            backend_->GetBus().Poll();
        }
    }

    After State() {
        sim::Camera& cam = Cam();
        if (!cam.Present()) return After::Dead;
        const sim::UsbIdentity id = cam.Identity();
        if (cam.RunningFromRom() || id.vid != app::kVendorId || id.pid != app::kProductId) return After::Rom;
        return id.rev == app::kLatestRevision ? After::New : After::Old;
    }

    const std::vector<std::uint8_t>& Image() const { return image_; }

private:
    std::vector<std::uint8_t> image_;
    std::shared_ptr<QuietBackend> backend_;
    app::CamlibCameras cameras_;
    NullView view_;
    std::shared_ptr<apptest::FollowingTimer> timer_ = std::make_shared<apptest::FollowingTimer>();
    std::unique_ptr<app::Updater> updater_;
};

// One request of an uncut update: its number counted from the update's
// start, what it was, and the device time from its arrival to the next one's.
struct Window {
    std::uint64_t request;
    sim::Request::Op op;
    std::uint32_t selector;
    std::uint64_t begin, end;
    std::uint32_t address;  // the 32-bit little-endian value a 4-byte set sends (an address); else 0
};

// The requests of one uncut update on a fresh bus (every run of the same
// scenario has the same timeline on the virtual clock).
inline std::vector<Window> RequestsOfAnUpdate(const sim::Scenario& scenario, const std::vector<std::uint8_t>& image,
                                              app::UpdateOutcome* outcome) {
    Product product(scenario, image);
    std::vector<Window> out;
    if (product.Search() != app::SearchOutcome::Found) {
        *outcome = app::UpdateOutcome::Failed;
        return out;
    }
    const std::uint64_t before = product.Cam().RequestCount();
    *outcome = product.Update();
    for (const sim::Request& q : product.Cam().Transcript()) {
        if (q.number <= before) continue;
        if (!out.empty()) out.back().end = q.timeUs;
        const std::uint32_t address =
            q.op == sim::Request::Op::Set && q.data.size() == 4
                ? static_cast<std::uint32_t>(q.data[0] | (q.data[1] << 8) | (q.data[2] << 16) |
                                             (static_cast<std::uint32_t>(q.data[3]) << 24))
                : 0;
        out.push_back({q.number - before, q.op, q.selector, q.timeUs, q.timeUs, address});
    }
    if (!out.empty()) out.back().end = out.back().begin + 1000;
    return out;
}

// The end of a download that writes its first chunk last: from that chunk's
// write (the last chunk write of the update) to the request that restarts the
// chip, the first one after it that the camera does not follow within 100 ms
// (it is away, re-enumerating). Between the two lie the first chunk's
// read-back and the boot mark's own program and read-back, whichever way the
// chip programs it. Empty (begin == end) when the update writes no chunk.
struct Span {
    std::uint64_t begin = 0, end = 0;
};
inline Span EndOfTheDownload(const std::vector<Window>& requests) {
    constexpr std::uint32_t kChunkData = 15;
    constexpr std::uint64_t kAwayUs = 100'000;
    std::size_t first = requests.size();
    for (std::size_t i = 0; i < requests.size(); ++i)
        if (requests[i].op == sim::Request::Op::Set && requests[i].selector == kChunkData) first = i;
    if (first == requests.size()) return {};
    Span span{requests[first].begin, requests.back().end};
    for (std::size_t i = first + 1; i < requests.size(); ++i) {
        if (requests[i].end - requests[i].begin >= kAwayUs) {
            span.end = requests[i].begin;
            break;
        }
    }
    return span;
}

inline const char* Name(app::UpdateOutcome o) {
    switch (o) {
        case app::UpdateOutcome::Updated: return "updated";
        case app::UpdateOutcome::Failed: return "failed";
        case app::UpdateOutcome::CutOff: return "cut off";
        case app::UpdateOutcome::NotStarted: return "written but not started";
        case app::UpdateOutcome::NotReturned: return "written but not back";
    }
    return "?";
}

inline sim::Fault Cut(sim::Fault::Kind kind) {
    sim::Fault f;
    f.kind = kind;
    f.replugAfterUs = 300'000;
    return f;
}

// --- the cut-and-recover harness of every sweep ------------------------------

// A sweep's record of its cuts.
struct Tally {
    std::map<After, std::uint64_t> afterCut;  // where each cut left the camera
    std::uint64_t covered = 0;
    std::uint64_t recovered = 0;
    std::uint64_t cutButSucceeded = 0;  // the update's own reopen rode out the cut
    std::vector<std::string> failures;  // what went wrong, per cut
};

struct SweepChecks {
    // Whether the camera's flash holds the image where the family writes
    // it; not checked when empty.
    std::function<bool(const sim::Camera&, const std::vector<std::uint8_t>&)> holds;
    // The camera must never be left starting its boot ROM.
    bool romIsAFailure = false;
    // Flash bytes [first, second) that no update changes: after a recovered
    // cut they still hold what the camera held before it.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> kept = std::nullopt;
};

// Cuts one update of `image` on a fresh bus of `scenario` with `fault` (a
// request fault counts from the update's start; a timed cut is at device
// time), waits for the camera, then searches and updates again as the user
// would, through the application core. Adds the outcome to `tally`. With
// E2E_ONLY set in the environment, only the cut named so runs.
inline void CutAndRecover(const sim::Scenario& scenario, const std::vector<std::uint8_t>& image, sim::Fault fault,
                          const std::string& what, Tally* tally, const SweepChecks& checks = {}) {
    if (const char* only = std::getenv("E2E_ONLY"); only != nullptr && what != only) return;
    Product product(scenario, image);
    ++tally->covered;
    if (product.Search() != app::SearchOutcome::Found) {
        tally->failures.push_back(what + ": the camera was not offered before the cut");
        return;
    }
    if (fault.kind != sim::Fault::Kind::UnplugAtTime) fault.request += product.Cam().RequestCount();
    product.Cam().AddFault(fault);
    const app::UpdateOutcome cut = product.Update();
    product.Cam().ClearFaults();
    product.Wait();
    const After after = product.State();
    ++tally->afterCut[after];
    if (cut == app::UpdateOutcome::Updated) ++tally->cutButSucceeded;
    const auto holds = [&] { return !checks.holds || checks.holds(product.Cam(), product.Image()); };
    std::string failure;
    // Every one of these cuts takes the camera off the bus: the product
    // reports a cut, unless its own reopen rode it out.
    if (cut != app::UpdateOutcome::CutOff && cut != app::UpdateOutcome::Updated) {
        failure = std::string("the cut update ended ") + Name(cut) + ", not as a cut";
    } else if (after == After::Dead) {
        failure = "the cut left a dead camera";
    } else if (after == After::Rom && checks.romIsAFailure) {
        failure = "the cut left the camera starting its boot ROM";
    } else if (after == After::New && !holds()) {
        failure = "0x0708 with an incomplete flash";
    } else if (cut == app::UpdateOutcome::Updated && after != After::New) {
        failure = std::string("the cut update reported success; the camera runs its ") + Name(after);
    } else {
        const app::SearchOutcome found = product.Search();
        if (found == app::SearchOutcome::Found) {
            const app::UpdateOutcome again = product.Update();
            product.Wait();
            if (again != app::UpdateOutcome::Updated) {
                char code[16];
                std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(product.DownloadResult()));
                failure = std::string("the second update ended ") + Name(again) + ", result " + code;
            }
        } else if (found != app::SearchOutcome::UpToDate) {
            failure = "the search after the cut did not offer the camera";
        }
    }
    if (failure.empty() && !holds()) failure = "the flash differs from the image";
    if (failure.empty() && checks.kept) {
        const std::vector<std::uint8_t>& was = scenario.cameras[0].flashImage;
        const std::vector<std::uint8_t> now = product.Cam().FlashBytes();
        const auto [first, end] = *checks.kept;
        if (was.size() < end || now.size() < end ||
            !std::equal(was.begin() + first, was.begin() + end, now.begin() + first))
            failure = "bytes the update keeps changed (a torn header taken up again)";
    }
    if (failure.empty() && product.State() != After::New) failure = "not running the new firmware at the end";
    if (failure.empty() && product.Search() != app::SearchOutcome::UpToDate) failure = "not up to date at the end";
    if (failure.empty()) ++tally->recovered;
    else tally->failures.push_back(what + ": " + failure);
}

inline void Print(const std::string& what, const Tally& t) {
    const auto count = [&](After a) {
        const auto it = t.afterCut.find(a);
        return static_cast<unsigned long long>(it == t.afterCut.end() ? 0 : it->second);
    };
    std::printf("[ SWEEP    ] %s: %llu cuts; after the cut %llu new (%llu reported as updated), %llu old, %llu ROM "
                "or update mode, %llu dead; %llu recovered\n",
                what.c_str(), static_cast<unsigned long long>(t.covered), count(After::New),
                static_cast<unsigned long long>(t.cutButSucceeded), count(After::Old), count(After::Rom),
                count(After::Dead), static_cast<unsigned long long>(t.recovered));
    for (const std::string& line : t.failures) std::printf("[ SWEEP    ]   not recovered: %s\n", line.c_str());
}

}  // namespace e2e
