// Test doubles for the update workflow: a recording view, a scripted camera
// bus and a poll timer that drives the progress byte instead of sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/core/camera_library.h"
#include "app/core/update_view.h"
#include "app/core/updater.h"
#include "platform/platform.h"

namespace apptest {

class RecordingView final : public app::UpdateView {
public:
    void SetCaption(std::u16string_view caption) override {
        std::lock_guard g(m);
        this->caption = caption;
    }
    void SetPaneText(std::u16string_view text) override {
        std::lock_guard g(m);
        pane = text;
    }
    void ScrollToEnd() override {
        std::lock_guard g(m);
        ++scrolls;
    }
    void EnableButton(app::Control button, bool enabled) override {
        {
            std::lock_guard g(m);
            if (button == app::Control::Search) search = enabled;
            if (button == app::Control::Update) update = enabled;
        }
        if (onEnable) onEnable(button, enabled);
    }
    // Runs after each button change, on the thread that made it: a press that
    // comes the moment a button is offered.
    std::function<void(app::Control, bool)> onEnable;
    void SetProgressRange(int low, int high) override {
        std::lock_guard g(m);
        rangeLow = low;
        rangeHigh = high;
    }
    void SetProgress(int position) override {
        std::lock_guard g(m);
        positions.push_back(position);
    }
    void ApplyFonts() override { fontsApplied = true; }

    std::mutex m;
    std::u16string caption, pane;
    int scrolls = 0;
    bool search = false, update = false;
    int rangeLow = -1, rangeHigh = -1;
    std::vector<int> positions;
    bool fontsApplied = false;
};

// A bus of cameras described by their device records. Calls are logged by
// name so that tests can check the order of releases and counts.
class ScriptedBus final : public app::CameraLibrary {
public:
    std::vector<app::CameraRecord> cameras;
    HRESULT flashTypeAnswer = 0;
    std::uint8_t flashTypeValue = 7;
    std::function<HRESULT(const app::DownloadArguments&)> download = [](const app::DownloadArguments&) {
        return HRESULT{0};
    };

    std::vector<std::string> calls;
    std::vector<int> flashTypeQueries;
    app::DownloadArguments lastArgs;
    int downloadIndex = -1;

    HRESULT CountCameras(std::int32_t* count) override {
        calls.push_back("count");
        if (onCount) onCount();
        *count = static_cast<std::int32_t>(cameras.size());
        return 0;
    }
    // Run inside every count (after it is logged) and every information read.
    std::function<void()> onCount, onInformation;
    HRESULT CreateAndInitialise(std::int32_t count) override {
        calls.push_back("create");
        handles_ = count;
        return 0;
    }
    HRESULT GetInformation(std::int32_t index, app::CameraRecord* record) override {
        if (onInformation) onInformation();
        *record = cameras.at(static_cast<std::size_t>(index));
        return 0;
    }
    HRESULT GetFlashType(std::int32_t index, std::uint8_t* flashType) override {
        flashTypeQueries.push_back(index);
        if (flashTypeAnswer == 0) *flashType = flashTypeValue;
        return flashTypeAnswer;
    }
    HRESULT Download(std::int32_t index, const app::DownloadArguments& args) override {
        downloadIndex = index;
        lastArgs = args;
        return download(args);
    }
    // Whether the scripted download had a request find the camera gone.
    bool lostTheCamera = false;
    bool LastDownloadLostTheCamera() const override { return lostTheCamera; }
    HRESULT FindAgain(std::int32_t index, const std::string& hubName, std::uint8_t port,
                      app::CameraRecord* record) override {
        findAgain.push_back({index, hubName, port});
        *record = app::CameraRecord{};
        return cameraAfter(record);
    }
    // What answers at the camera's hub and port after its restart, at each
    // look: by default at once the model with the current firmware.
    std::function<HRESULT(app::CameraRecord*)> cameraAfter = [](app::CameraRecord* r) {
        r->vid = app::kVendorId;
        r->pid = app::kProductId;
        r->rev = app::kLatestRevision;
        return HRESULT{0};
    };
    struct Look {
        std::int32_t index;
        std::string hubName;
        std::uint8_t port;
    };
    std::vector<Look> findAgain;

    void ReleaseAll() override {
        if (onRelease) onRelease();
        calls.push_back("release");
    }
    std::function<void()> onRelease;
    void DestroyAll() override {
        calls.push_back("destroy");
        handles_ = 0;
    }
    std::int32_t HandleCount() const override { return handles_; }
    bool DownloadBuilt() const override { return true; }

private:
    std::int32_t handles_ = 0;
};

// A request to a camera that does not answer until the test opens it, as a
// driver call waits for its time-out. It opens by itself after 20 s, so
// that a fault which waits for it on the test's own thread fails the test
// rather than hanging it.
class HeldRequest {
public:
    void Pass() {
        std::unique_lock lock(m_);
        inside = true;
        arrived_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(20), [this] { return open_; });
        inside = false;
    }
    // Returns once a request has come (and may have passed since).
    void WaitArrived() {
        std::unique_lock lock(m_);
        changed_.wait(lock, [this] { return arrived_; });
    }
    void Open() {
        {
            std::lock_guard lock(m_);
            open_ = true;
        }
        changed_.notify_all();
    }
    std::atomic<bool> inside{false};

private:
    std::mutex m_;
    std::condition_variable changed_;
    bool open_ = false;
    bool arrived_ = false;
};

inline app::CameraRecord Camera(std::uint16_t vid, std::uint16_t pid, std::uint16_t rev) {
    app::CameraRecord r;
    r.vid = vid;
    r.pid = pid;
    r.rev = rev;
    return r;
}

// Writes the progress byte as a download does: the watchdog reads it from
// its own thread.
inline void StoreProgress(std::uint8_t* byte, std::uint8_t value) { std::atomic_ref<std::uint8_t>(*byte).store(value); }

// Each poll runs the script with the poll number (1, 2, ...) instead of
// sleeping; the script may move the progress byte.
class ScriptedTimer final : public app::PollTimer {
public:
    explicit ScriptedTimer(std::function<void(int)> script) : script_(std::move(script)) {}
    void WaitPoll() override { script_(++polls); }
    std::atomic<int> polls{0};

private:
    std::function<void(int)> script_;
};

// Virtual time that can hold the download at its next protocol pause, so a
// test acts while the flash write is certainly under way. A held pause ends
// when the download is cancelled, as every platform sleep does.
class GatedClock final : public platform::Clock {
public:
    std::uint64_t NowMicros() override { return time_.NowMicros(); }
    void SleepMicros(std::uint64_t micros) override {
        while (held && !platform::CancellationRequested()) {
            waiting = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        waiting = false;
        time_.SleepMicros(micros);
    }
    std::atomic<bool> held{false};
    std::atomic<bool> waiting{false};

private:
    platform::InstantClock time_;
};

// The watchdog's tick for runs on the virtual clock: returns when the
// progress byte moves, the run stops, or two seconds of real time pass, so a
// slow or loaded host is never taken for a stalled camera (a stall then needs
// minutes). The cap is a deadline on the steady clock, not a count of short
// sleeps: some systems round a sleep below a millisecond down to nothing.
class FollowingTimer final : public app::PollTimer {
public:
    void Follow(app::UpdateState& state) { state_ = &state; }
    void WaitPoll() override {
        const std::uint8_t start = Progress();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (Progress() == start && !state_->stop.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

private:
    std::uint8_t Progress() const { return std::atomic_ref<std::uint8_t>(state_->progress).load(); }
    app::UpdateState* state_ = nullptr;
};

// A download that runs until the watchdog cancels it, as a camera that no
// longer answers would.
inline HRESULT HangUntilCancelled(const app::DownloadArguments&) {
    while (!platform::CancellationRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return E_CANCELLED;
}

}  // namespace apptest
