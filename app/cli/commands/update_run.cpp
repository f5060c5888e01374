// The download of an update as klm-tool runs it: its progress on the
// terminal, and what an interrupt does at each point of it.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "app/cli/backend.h"
#include "app/cli/commands/update.h"
#include "app/cli/interrupt_stage.h"
#include "app/cli/output.h"
#include "app/cli/signals.h"
#include "app/cli/terminal_view.h"
#include "camlib/chip/chip_families.h"

namespace cli {
namespace {

// The progress of the download, read from its bytes and the platform clock.
class Progress {
public:
    Progress(app::Updater& updater, TerminalView& view, std::uint64_t imageSize)
        : updater_(updater),
          view_(view),
          clock_(platform::Current().GetClock()),
          meter_(imageSize, clock_.NowMicros()) {}

    std::uint8_t Byte() { return updater_.ReadProgress(); }
    // status: read only on the download's thread, which writes it; elsewhere
    // the phase is told by the progress byte alone.
    void Sample(std::optional<std::uint8_t> status) {
        std::lock_guard g(lock_);
        const std::uint8_t progress = Byte();
        const std::uint8_t known = status.value_or(progress > 5 && progress < 100 ? kStatusWriting
                                                   : progress >= 100              ? kStatusEnded
                                                                                  : 0);
        view_.ShowProgress(meter_.Sample(clock_.NowMicros(), progress, known));
    }
    // On the download's thread, after every step of device time.
    void SampleWithStatus() { Sample(updater_.State().status); }
    Phase Current() {
        std::lock_guard g(lock_);
        return meter_.Current();
    }
    void Close(UpdateRun* run) {
        std::lock_guard g(lock_);
        meter_.Close(clock_.NowMicros());
        for (int i = 0; i < kPhaseCount; ++i) run->phaseMicros[i] = meter_.PhaseMicros(static_cast<Phase>(i));
    }

private:
    app::Updater& updater_;
    TerminalView& view_;
    platform::Clock& clock_;
    std::mutex lock_;
    ProgressMeter meter_;
};

void Note(TerminalView& view, const app::Text& text) { view.Note("klm-tool: " + Say(text) + "\n"); }

// The first interrupt of the download. An interrupt stops the download at
// its next request or pause through the updater, which is safe at any point
// of the flash write: the first chunk and its boot mark go last, and an image
// cut before them leaves a camera that starts its boot ROM and takes the
// update again. Two moments are let run to their end instead: the 062
// family's download, whose boot header a stop could leave torn (the next
// update repairs it from the copy the download keeps, but the camera would
// not start until then), and the look for the restarted camera, after which
// the flash is complete. False when the download could not be asked yet.
bool FirstInterrupt(app::Updater& updater, TerminalView& view, Progress& progress, char chipType, UpdateRun* run) {
    const std::uint8_t byte = progress.Byte();
    const Phase phase = progress.Current();
    // The 062 family rewrites its boot header while the byte still reads
    // "preparing": from the library's first request on, it is let run to its
    // end.
    if (chip::CoreFor(chipType) == chip::CoreId::C062 && byte < 100) {
        Note(view, app::Phrase::InterruptedBootHeader);
    } else if (updater.StopDownload()) {
        run->stopped = true;
        run->stoppedIn = phase;
        Note(view, app::Text(app::Phrase::InterruptedStopping, {PhaseText(phase)}));
    } else if (progress.Byte() < 100) {
        // The download thread has not entered the library yet (or is leaving
        // it with a failure): asked again at the next look.
        return false;
    } else {
        const auto seconds = app::kRestartCheckAttempts * app::kRestartCheckPauseMs / 1000;
        Note(view, app::Text(app::Phrase::InterruptedWritten, {std::to_string(seconds)}));
    }
    return true;
}

}  // namespace

UpdateRun RunUpdate(app::Updater& updater, TerminalView& view, std::uint64_t imageSize,
                    char chipType, ObservedClock* observed) {
    UpdateRun run;
    Progress progress(updater, view, imageSize);
    const std::function<void()> onDeviceTime = [&] { progress.SampleWithStatus(); };

    SetStage(Stage::Updating);
    view.SetActive(true);
    if (observed) observed->Observe(&onDeviceTime);
    updater.Update();
    int handled = 0;
    while (updater.DownloadInFlight()) {
        if (!observed) progress.Sample(std::nullopt);
        const int interrupts = Interrupts();
        if (interrupts > handled && handled > 0) {
            // Never ends the process: a request cut short is what the stop avoids.
            Note(view, app::Text(app::Phrase::InterruptedAgain,
                                 {run.stopped ? app::Phrase::StillStopping : app::Phrase::StillRuns}));
        } else if (interrupts > handled && !FirstInterrupt(updater, view, progress, chipType, &run)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        handled = interrupts;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    updater.WaitForDownload();
    if (observed) observed->Observe(nullptr);
    progress.Close(&run);
    run.result = app::FinishUpdate(updater);
    view.SetActive(false, run.result.outcome == app::UpdateOutcome::Updated);
    SetStage(Stage::Working);
    return run;
}

app::Text StoppedState(Phase phase) {
    // Some families erase the start sector while they prepare (before any
    // progress is reported), so a stop there may have left the camera to
    // start from its boot ROM: said as it may be, not as it probably is.
    if (phase == Phase::Preparing) return app::Phrase::StoppedPreparing;
    return app::Text(app::Phrase::StoppedWhile, {PhaseText(phase)});
}

}  // namespace cli
