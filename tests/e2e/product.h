// One simulated bus with the application core on the real camera library:
// search and update exactly as the dialog and klm-tool run them, and what
// the camera does afterwards. Shared by the sweeps that cut updates.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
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
        updater_->MutableState().stop.store(true);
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

}  // namespace e2e
