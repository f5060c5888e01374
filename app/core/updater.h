// The update workflow of the dialog, free of any toolkit, on the engine that
// works the cameras: the update state, Search shown in the pane (on a worker
// for the dialogs), Update with its download thread and progress watchdog,
// Distributor, Clear and Close.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <chrono>
#include <thread>
#include <vector>

#include "app/core/camera_library.h"
#include "app/core/engine.h"
#include "app/core/image_identity.h"
#include "app/core/messages.h"
#include "app/core/update_view.h"
#include "camlib/diag/reason.h"
#include "platform/platform.h"

namespace app {

// Model check constants, compared as unsigned 16-bit values.
inline constexpr std::uint16_t kVendorId = 0x2588;
inline constexpr std::uint16_t kProductId = 0xF401;
inline constexpr std::uint16_t kLatestRevision = 0x0708;
inline constexpr std::uint16_t kTargetRevision = 0x0428;
inline constexpr std::int32_t kImageLength = 102851;

// Watchdog limits: polls 100 ms apart; a byte that has not moved for more than
// 50 polls at 0 % (about 5 s) or more than 100 polls above 0 % (about 10 s)
// means the camera no longer answers.
inline constexpr int kPollPeriodMs = 100;
inline constexpr int kStallPollsAtZero = 50;
inline constexpr int kStallPollsMoving = 100;
inline constexpr int kProgressDone = 100;

// The watchdog's tick source: one call per poll period.
class PollTimer {
public:
    virtual ~PollTimer() = default;
    virtual void WaitPoll() = 0;
};

// Real time: sleeps one poll period.
class RealPollTimer final : public PollTimer {
public:
    void WaitPoll() override;
};

// One update: the download thread, its cancellation token and who reported
// its end. The watchdog stops a stalled download through the token (never by
// ending the thread) and claims the report, so the download thread, when it
// unwinds, stays silent.
struct DownloadRun {
    std::thread thread;
    std::shared_ptr<platform::CancellationToken> token = std::make_shared<platform::CancellationToken>();
    bool reported = false;   // guarded by the state's lock
    // While the library's download runs (guarded by the state's lock); a stop
    // asked by StopDownload reaches only that call, never the restart check.
    bool inDownload = false;
    bool stoppedByCaller = false;
    // Set by the download thread as its last act: joining it then cannot block.
    std::atomic<bool> returned{false};
};

// One search of a dialog on its worker thread: its cancellation token (only
// the updater's end stops it) and the flag the thread sets as its last act.
struct SearchRun {
    std::thread thread;
    std::shared_ptr<platform::CancellationToken> token = std::make_shared<platform::CancellationToken>();
    // Set once the camera list and the choice are final, as the buttons are
    // offered again.
    std::atomic<bool> decided{false};
    std::atomic<bool> returned{false};
};

// How long Search and Close wait for a stopped download to unwind (and Close
// for a running search to end) before they leave it parked: a request stuck
// in the driver (uvcvideo gives up after 5 s, a Windows driver may never)
// must not freeze the dialog.
inline constexpr int kUnwindWaitMs = 500;

struct UpdateState {
    std::u16string paneText;
    // The last search as the engine found it, kept for the download and the
    // update's result.
    std::int32_t cameraCount = 0;
    std::vector<CameraRecord> infos;
    std::optional<std::int32_t> selected;
    HRESULT flashTypeResult = 0;
    std::uint8_t flashType = 0;
    // Written by the download without a lock, read by the watchdog with
    // single-byte atomic loads.
    std::uint8_t progress = 0;
    std::uint8_t status = 0;
    std::uint8_t spare[2] = {};
    std::unique_ptr<DownloadRun> download;
    // Result of the last download, set by the download thread before it
    // reports (the dialog shows only success or 2011; the tool prints it).
    std::optional<HRESULT> downloadResult;
    // The first reason the library gave for ending the last download.
    diag::Reason downloadReason = diag::Reason::None;
    // How the last update ended; set with its report in the pane.
    std::optional<UpdateOutcome> outcome;
    // Whether the last update looked for the camera after its restart, and
    // what it found there (empty: nothing came back).
    bool restartChecked = false;
    std::optional<CameraRecord> cameraAfter;
    // Ends every watchdog loop quietly; Update clears it, the tool sets it
    // once it has its answer, and the updater sets it when it goes.
    std::atomic<bool> stop{false};
};

class Updater {
public:
    // image: the firmware passed whole to every download. timer: the
    // watchdog's tick source (a RealPollTimer when null).
    Updater(CameraLibrary& library, UpdateView& view, std::span<const std::uint8_t> image,
            std::shared_ptr<PollTimer> timer = nullptr);
    // Stops and joins every worker; nothing runs on after the updater is gone.
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Caption with the program's version, guide text, progress range, fonts,
    // buttons. The start time is no longer shown.
    void Initialise(const platform::LocalTime& start);
    // Searches on the caller's thread and returns what it decided (the tool).
    // Not while a search of StartSearch runs.
    SearchOutcome Search();
    // The dialogs' search: disables both buttons at once and runs the same
    // search on a worker thread (each request to a slow camera may take
    // seconds), which reports through the view, calls `done` with the outcome
    // on that thread (a front end adds to the report from there or hands it
    // on to its GUI thread), then sets the buttons. A search that could not
    // run (a stopped download still inside a request) calls nothing and
    // leaves the buttons off. False, and nothing started, while a search
    // still runs.
    bool StartSearch(std::function<void(SearchOutcome)> done = {});
    // Searches from now on take a camera with the current firmware for one
    // to update (the tool's update --force rewrites it).
    void SetRewriteLatest(bool rewrite) { engine_.SetRewriteLatest(rewrite); }
    // The texts shown from now on and who reads them (the catalogue's
    // Japanese texts for a dialog until this is called). The front end
    // chooses once, before Initialise.
    void SetTexts(std::shared_ptr<const Catalogue> texts, Audience audience);
    // The text of a message as this updater shows it.
    std::u16string Say(Message id) const;
    // Searches from now on decide on the cameras `accept` takes only: the
    // others stay in the list of records but count as cameras of another
    // model (the tool's choice of one camera among several). The dialogs set
    // none and keep their refusal of several cameras.
    void SetCameraFilter(std::function<bool(const CameraRecord&)> accept) { engine_.SetCameraFilter(std::move(accept)); }
    // Starts the watchdog and the download thread; when the selected camera's
    // flash-type query failed, writes nothing and shows the flash-type error.
    // Does nothing while a search runs and has not decided yet. True when
    // the download thread was started.
    bool Update();
    void Distributor();
    void Clear();
    // Releases every camera's data; stops a running download first. A
    // download that does not unwind within kUnwindWaitMs, or a search that
    // does not end within it, is parked: the cameras stay alive and are
    // released when the last of them returns.
    void Close();

    // Appends to the pane: extend the text, show it, scroll to the end; one
    // lock for the whole append so that the three threads never interleave.
    void Append(std::u16string_view text);

    // Waits until the download thread of the last update has ended; the
    // watchdog may go on (the tool and tests; the dialog never waits).
    void WaitForDownload();
    // Waits for every worker to end (the tool and tests); the download run
    // stays in the state until the next search.
    void JoinWorkers();

    // Stops the download at its next request or pause through its token, as
    // the watchdog does, but leaves the report to the download thread. Only
    // the library's download is stopped: once it has returned the flash is
    // written, and the look for the restarted camera runs to its end. False
    // when there was no download left to stop.
    bool StopDownload();

    // True from Update until the download thread reports or is stopped: the
    // flash is being written and must not be abandoned.
    bool UpdateRunning();
    // A download thread has not returned yet (running, or stopped and parked
    // inside a request): the object must stay alive until it does.
    bool DownloadInFlight();
    // The download thread or a search thread has not returned yet.
    bool WorkerInFlight();
    // Waits at most `bound` for the download and search threads to return,
    // and joins them if they did; false when one is still inside a request.
    // A front end that ends with one parked ends its process rather than
    // destroy this object (whose destructor would wait for the request
    // without a bound).
    bool WorkersReturnedWithin(std::chrono::milliseconds bound);
    // Watchdogs whose watch has not ended yet, retired ones included (a
    // retired watchdog ends at its next poll).
    std::size_t WatchdogsWatching() const;

    // Ends the watchdog of the last update quietly, before its bound: the
    // front end has its answer (a download that failed below 100 % would
    // otherwise be reported as a cut-off later).
    void StopWatching() { state_.stop.store(true); }
    // The progress byte of the running download (0..100), from any thread.
    std::uint8_t ReadProgress();

    // The identity the image gives its camera (empty when it names none).
    const std::optional<ImageIdentity>& ExpectedIdentity() const { return engine_.ExpectedIdentity(); }

    // What the last search decided (empty before the first).
    std::optional<SearchOutcome> LastSearchOutcome() const { return engine_.LastSearchOutcome(); }
    // What the last update came to, from its state in one place.
    UpdateResult LastUpdate();

    // Snapshot of the pane text.
    std::u16string PaneText();
    const UpdateState& State() const { return state_; }
    // The engine this updater runs its search and its downloads' ends on; a
    // front end reads and checks the cameras through it.
    Engine& GetEngine() { return engine_; }
    // Tests drive the watchdog and the fake timers through it.
    UpdateState& MutableState() { return state_; }

private:
    // What every search shows at once: both buttons off, the bar at 0 %.
    void BeginSearch();
    // The search itself, on the caller's thread (Search) or on the thread of
    // a StartSearch run; leaves the buttons off. *decided: the cameras were
    // searched (false when a download still in a request kept them, and the
    // buttons stay off until it returns).
    SearchOutcome SearchBody(bool* decided);
    // What the pane says of a search's decision.
    std::u16string SearchPaneText(const SearchResult& found) const;
    void SearchThread(SearchRun* run, const std::function<void(SearchOutcome)>& done);
    // With the lock held: the threads still inside the library.
    bool DownloadInFlightLocked() const;
    bool SearchInFlightLocked() const;
    // A search thread that has not decided yet.
    bool SearchDecidingLocked() const;
    void DownloadThread(DownloadRun* run);
    // retired: set when a later update starts; the watchdog then leaves
    // without touching the bar, the pane or that update's download.
    void ProgressWatchThread(const std::atomic<bool>& retired);
    // Reports nothing when the watchdog was retired before it got the lock.
    void DeclareStall(const std::atomic<bool>& retired);
    void SetButtons(bool search, bool update);
    // Every watchdog started so far leaves without touching anything.
    void RetireWatchdogs();
    // Takes the download run out of the state and joins it once its thread
    // has returned, waiting until `deadline` at most (kUnwindWaitMs from now
    // by default). True when no download is left in flight; false when it is
    // still inside the library: it stays in the state, parked, with
    // everything it uses alive. Safe from the dialog's and a search's thread
    // at once.
    bool SettleDownload(std::chrono::steady_clock::time_point deadline =
                            std::chrono::steady_clock::now() + std::chrono::milliseconds(kUnwindWaitMs));
    // The same for the search thread.
    bool SettleSearch(std::chrono::steady_clock::time_point deadline);
    void WaitForSearch();

    CameraLibrary& library_;
    UpdateView& view_;
    std::span<const std::uint8_t> image_;
    // The work on the cameras; its reads refuse while a worker runs here.
    Engine engine_;
    std::shared_ptr<PollTimer> timer_;
    UpdateState state_;
    std::recursive_mutex lock_;
    struct Watchdog {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
        std::shared_ptr<std::atomic<bool>> retired = std::make_shared<std::atomic<bool>>(false);
    };
    std::mutex workersLock_;
    std::vector<Watchdog> watchdogs_;
    std::atomic<std::size_t> watching_{0};
    std::shared_ptr<const Catalogue> texts_ = std::make_shared<BuiltInCatalogue>(Language::Japanese);
    Audience audience_ = Audience::Dialog;
    // The search thread of StartSearch (guarded by lock_).
    std::unique_ptr<SearchRun> search_;
    // Close came while a download or a search was parked: the last of them to
    // return releases the cameras.
    bool releaseWhenReturned_ = false;
};

// The search and the update of a front end that waits for them (the tool),
// run by the updater with its view, its download thread and its watchdog.
// SearchNow searches on the caller's thread; while a search of StartSearch
// or a download still runs on a worker, nothing is searched (`searched`
// false).
SearchResult SearchNow(Updater& updater);
// One update of the chosen camera, start to end. Refused (a search still
// deciding, the flash type unknown, an earlier download that would not
// unwind), it is a failed update that wrote nothing, with no download code.
UpdateResult UpdateNow(Updater& updater);
// The end of an update started with the updater's Update whose download
// thread has returned: ends the watchdog of a failed download (it would
// report a cut-off later), joins the workers, and gives the result.
UpdateResult FinishUpdate(Updater& updater);

}  // namespace app
