#include "app/core/updater.h"

#include <atomic>
#include <chrono>
#include <utility>

#include "app/core/failure_reason.h"
#include "app/core/messages.h"
#include "camlib/diag/log.h"

namespace app {

void RealPollTimer::WaitPoll() { std::this_thread::sleep_for(std::chrono::milliseconds(kPollPeriodMs)); }

Updater::Updater(CameraLibrary& library, UpdateView& view, std::span<const std::uint8_t> image,
                 std::shared_ptr<PollTimer> timer)
    : library_(library), view_(view), image_(image), engine_(library, image), timer_(std::move(timer)) {
    if (!timer_) timer_ = std::make_shared<RealPollTimer>();
    // The engine's reads wait for no worker: they refuse while one runs.
    engine_.SetBusy([this] { return WorkerInFlight(); });
}

Updater::~Updater() {
    // The workers hold references to this object and to the view: stop the
    // download and the search through their tokens, let the watchdog leave
    // its loop, join them all.
    {
        std::lock_guard guard(lock_);
        if (state_.download) {
            state_.download->reported = true;
            state_.download->token->Cancel();
        }
        if (search_) search_->token->Cancel();
    }
    state_.stop.store(true);
    JoinWorkers();
}

void Updater::SetTexts(std::shared_ptr<const Catalogue> texts, Audience audience) {
    if (texts) texts_ = std::move(texts);
    audience_ = audience;
}

std::u16string Updater::Say(Message id) const {
    std::u16string text = texts_->Text(id);
    return audience_ == Audience::Terminal ? WithoutButtonLines(*texts_, text) : text;
}

void Updater::Initialise(const platform::LocalTime&) {
    view_.SetCaption(LocalizedCaption(*texts_, Caption()));
    std::lock_guard guard(lock_);
    state_.infos.clear();
    state_.selected.reset();
    view_.ApplyFonts();
    state_.paneText.assign(Say(Message::SearchGuide));
    view_.SetPaneText(state_.paneText);
    view_.SetProgressRange(0, 100);
    SetButtons(true, false);
}

void Updater::Append(std::u16string_view text) {
    std::lock_guard guard(lock_);
    state_.paneText.append(text);
    view_.SetPaneText(state_.paneText);
    view_.ScrollToEnd();
}

std::u16string Updater::PaneText() {
    std::lock_guard guard(lock_);
    return state_.paneText;
}

void Updater::SetButtons(bool search, bool update) {
    std::lock_guard guard(lock_);
    view_.EnableButton(Control::Search, search);
    view_.EnableButton(Control::Update, update);
}

namespace {

// Takes a worker's run out of its slot and joins it once its thread has
// returned, waiting until `deadline` at most. Looked at under the lock each
// time: Close and a search may settle the same run at once, and only one of
// them takes it. False, with the run left in its slot, when it is still
// inside a request at the deadline.
template <typename Run>
bool SettleRun(std::recursive_mutex& lock, std::unique_ptr<Run>& slot, std::chrono::steady_clock::time_point deadline,
               const char* what) {
    std::unique_ptr<Run> done;
    for (;;) {
        {
            std::lock_guard guard(lock);
            if (!slot) return true;
            if (slot->returned.load()) {
                done = std::move(slot);
                break;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            KLOG_WRN("the %s is still inside a request; it stays parked until it returns\r\n", what);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (done->thread.joinable()) done->thread.join();  // returned: cannot block
    return true;
}

}  // namespace

bool Updater::SettleDownload(std::chrono::steady_clock::time_point deadline) {
    return SettleRun(lock_, state_.download, deadline, "stopped download");
}

bool Updater::SettleSearch(std::chrono::steady_clock::time_point deadline) {
    return SettleRun(lock_, search_, deadline, "search");
}

bool Updater::DownloadInFlightLocked() const { return state_.download && !state_.download->returned.load(); }

bool Updater::SearchInFlightLocked() const { return search_ && !search_->returned.load(); }

bool Updater::SearchDecidingLocked() const { return SearchInFlightLocked() && !search_->decided.load(); }

void Updater::RetireWatchdogs() {
    // Retired before anything of the new search or update is visible, so that
    // an old watchdog never appends, moves the bar or switches the buttons.
    std::scoped_lock guard(lock_, workersLock_);
    for (Watchdog& w : watchdogs_) w.retired->store(true);
}

bool Updater::UpdateRunning() {
    std::lock_guard guard(lock_);
    return state_.download && !state_.download->reported;
}

std::size_t Updater::WatchdogsWatching() const { return watching_.load(); }

void Updater::BeginSearch() {
    SetButtons(false, false);
    view_.SetProgress(0);
}

SearchOutcome Updater::Search() {
    BeginSearch();
    bool decided = false;
    const SearchOutcome outcome = SearchBody(&decided);
    if (decided) SetButtons(true, outcome == SearchOutcome::Found);
    return outcome;
}

bool Updater::StartSearch(std::function<void(SearchOutcome)> done) {
    std::unique_ptr<SearchRun> last;
    {
        std::lock_guard guard(lock_);
        // The buttons are off while a search runs; a second press that got
        // through anyway must not search the same cameras twice at once.
        if (SearchDecidingLocked()) {
            KLOG_WRN("a search is running already\r\n");
            return false;
        }
        last = std::move(search_);
    }
    // The last search has decided: its thread only hands on its outcome
    // before it ends.
    if (last && last->thread.joinable()) last->thread.join();
    BeginSearch();
    std::lock_guard guard(lock_);
    search_ = std::make_unique<SearchRun>();
    SearchRun* run = search_.get();
    run->thread = std::thread([this, run, done = std::move(done)] { SearchThread(run, done); });
    return true;
}

void Updater::SearchThread(SearchRun* run, const std::function<void(SearchOutcome)>& done) {
    // Made and undone on this thread, around everything it does with the
    // cameras (on Windows: the multithreaded apartment, where the download
    // calls the cameras too).
    const std::unique_ptr<WorkerThreadScope> threadScope = library_.EnterWorkerThread();
    SearchOutcome outcome;
    bool decided = false;
    {
        platform::ScopedCancellation cancellation(run->token);
        outcome = SearchBody(&decided);
    }
    if (decided) {
        // What the front end adds to the search's report comes before the
        // buttons are offered again; a search that never ran (a download
        // still parked) has nothing to add to.
        if (done) done(outcome);
        // The camera list is final: from here on an Update may run beside
        // what is left of this thread. Both under the lock Update checks
        // under, so that its disabling of the buttons always comes after
        // this enabling, never before it.
        std::lock_guard guard(lock_);
        run->decided.store(true);
        SetButtons(true, outcome == SearchOutcome::Found);
    }

    struct Returned {
        SearchRun* run;
        ~Returned() { run->returned.store(true); }
    };
    std::lock_guard guard(lock_);
    const Returned returned{run};  // set before the lock is let go
    // The dialog closed while this search was parked: its cameras go now,
    // unless a parked download still uses them (it releases them then).
    if (releaseWhenReturned_ && !DownloadInFlightLocked() && library_.HandleCount() > 0) library_.ReleaseAll();
}

std::u16string Updater::SearchPaneText(const SearchResult& found) const {
    switch (found.outcome) {
        case SearchOutcome::FlashTypeError: return FlashTypeError(*texts_, found.flashTypeResult);
        case SearchOutcome::NoCamera1012: return Say(Message::NoCamera1012);
        case SearchOutcome::NoCamera1011: return Say(Message::NoCamera1011);
        case SearchOutcome::UpToDate: return Say(Message::UpToDate);
        case SearchOutcome::Several: return Say(Message::Several);
        case SearchOutcome::Found: return Say(Message::Found);
    }
    return Say(Message::NoCamera1012);
}

SearchOutcome Updater::SearchBody(bool* decided) {
    *decided = false;
    // The previous download thread has reported, or was stopped by the
    // watchdog and is unwinding; it may still be inside the library with the
    // old camera, so the cameras go only once it has returned. One stuck in a
    // request stays parked: Search stays disabled until its thread returns
    // and enables it.
    if (!SettleDownload()) return engine_.LastSearch().outcome;
    // The download has ended; a watchdog left counting by a failed one would
    // otherwise declare a cut-off over this search's result and disable Update.
    RetireWatchdogs();

    {
        std::lock_guard guard(lock_);
        state_.selected.reset();
        state_.infos.clear();
    }
    const SearchResult found = engine_.SearchCameras();
    {
        std::lock_guard guard(lock_);
        state_.cameraCount = found.count;
        state_.infos = found.cameras;
        state_.selected = found.chosen;
        state_.flashTypeResult = found.flashTypeResult;
        state_.flashType = found.flashType;
    }
    Append(SearchPaneText(found));
    *decided = true;
    return found.outcome;
}

bool Updater::Update() {
    // Update is off until the search has decided; it owns the camera list.
    if (std::lock_guard guard(lock_); SearchDecidingLocked()) {
        KLOG_WRN("update refused: a search is running\r\n");
        return false;
    }
    // A watchdog of an earlier update may still be counting (a download that
    // failed below 100 % leaves it running). It must not take this update's
    // reset progress byte for a stall and stop the new download.
    RetireWatchdogs();
    SetButtons(false, false);
    // The selected camera could not tell its flash type at the search. Its
    // size and commands are what the download would erase and program by:
    // a guessed type can program the part with another part's commands, so
    // nothing is written. The failure is shown now, as every later search
    // shows it.
    if (state_.flashTypeResult != 0) {
        KLOG_ERR("update refused: the flash-type query failed with 0x%08X\r\n", state_.flashTypeResult);
        {
            std::lock_guard guard(lock_);
            state_.downloadResult.reset();
            state_.downloadReason = diag::Reason::None;
            state_.outcome = UpdateOutcome::Failed;
            state_.restartChecked = false;
            state_.cameraAfter.reset();
        }
        Append(FlashTypeError(*texts_, state_.flashTypeResult));
        SetButtons(true, false);
        return false;
    }
    Append(Say(Message::Updating));
    std::atomic_ref<std::uint8_t>(state_.progress).store(0);
    std::atomic_ref<std::uint8_t>(state_.status).store(0);
    state_.stop.store(false);

    // A run left by an earlier update has reported already; wait for its
    // unwinding before the state is reused (a download stopped by the
    // watchdog still writes its result when it returns). Update is enabled
    // only by a search, which settled it; one still in flight is not joined.
    if (!SettleDownload()) {
        Append(Say(Message::Failed2011));
        return false;
    }
    {
        std::lock_guard guard(lock_);
        state_.downloadResult.reset();
        state_.downloadReason = diag::Reason::None;
        state_.outcome.reset();
        state_.restartChecked = false;
        state_.cameraAfter.reset();
    }

    // The run (and its token) is in the state before either thread starts, so
    // a watchdog that declares a stall always finds the download to stop.
    DownloadRun* run = nullptr;
    {
        std::lock_guard guard(lock_);
        state_.download = std::make_unique<DownloadRun>();
        run = state_.download.get();
    }
    // The bar starts at 0 % before either thread runs: a download that ends
    // before the watchdog's first look has its outcome shown after the bar,
    // never before it.
    view_.SetProgress(0);
    {
        std::lock_guard guard(workersLock_);
        // Watchdogs of earlier updates that have ended are joined here, so
        // that a long session does not keep one finished thread per update.
        std::erase_if(watchdogs_, [](Watchdog& w) {
            if (!w.ended->load()) return false;
            w.thread.join();
            return true;
        });
        Watchdog& w = watchdogs_.emplace_back();
        watching_.fetch_add(1);
        w.thread = std::thread([this, ended = w.ended, retired = w.retired] {
            ProgressWatchThread(*retired);
            watching_.fetch_sub(1);
            ended->store(true);
        });
    }
    std::lock_guard guard(lock_);
    run->thread = std::thread([this, run] { DownloadThread(run); });
    return true;
}

namespace {

Message ReportOf(UpdateOutcome outcome) {
    switch (outcome) {
        case UpdateOutcome::Updated: return Message::Success;
        case UpdateOutcome::Failed: return Message::Failed2011;
        case UpdateOutcome::CutOff: return Message::CutOff3011;
        case UpdateOutcome::NotStarted: return Message::NotStarted2012;
        case UpdateOutcome::NotReturned: return Message::NotReturned2013;
    }
    return Message::Failed2011;
}

}  // namespace

void Updater::DownloadThread(DownloadRun* run) {
    // Undone on this thread when the function returns, never from a
    // thread-exit hook.
    const std::unique_ptr<WorkerThreadScope> threadScope = library_.EnterWorkerThread();
    HRESULT result = E_POINTER;
    diag::Reason reason = diag::Reason::None;
    UpdateOutcome outcome = UpdateOutcome::Failed;
    std::optional<CameraRecord> after;
    {
        platform::ScopedCancellation cancellation(run->token);
        if (!state_.selected) {
            KLOG_ERR("no camera selected\r\n");
        } else {
            DownloadArguments args;
            args.image = image_.data();
            args.imageSize = static_cast<std::int32_t>(image_.size());
            args.flashType = state_.flashType;
            args.arg4 = &state_.spare[0];
            args.arg5 = &state_.spare[1];
            args.statusByte = &state_.status;
            args.progressByte = &state_.progress;
            args.resetAfter = 1;
            args.eraseWholeFlash = 0;
            {
                std::lock_guard guard(lock_);
                run->inDownload = true;
            }
            // What the library notes while it refuses or fails: the reason
            // the front end gives its user.
            diag::ReasonScope reasons;
            result = library_.Download(*state_.selected, args);
            reason = reasons.For(result);
            {
                std::lock_guard guard(lock_);
                run->inDownload = false;
                // The caller's stop came as the download returned: it was
                // meant for the download only.
                if (run->stoppedByCaller && !run->reported && result == 0) run->token->Reset();
            }
            KLOG_INF("download result 0x%08X\r\n", result);
            // The download is over, whatever its last progress value: the
            // watchdog ends, and never takes the camera's absence while it
            // restarts for a stalled download.
            if (result == 0) {
                std::atomic_ref<std::uint8_t> progress(state_.progress);
                if (progress.load() < kProgressDone) progress.store(kProgressDone);
            }
            outcome = engine_.DownloadEnd(result, *state_.selected, &after);
        }
    }

    // The last act of the thread, on every path below: Search and Close join
    // a run only once this is set.
    struct Returned {
        DownloadRun* run;
        ~Returned() { run->returned.store(true); }
    };
    std::lock_guard guard(lock_);
    const Returned returned{run};  // set before the lock is let go
    state_.downloadResult = result;
    state_.downloadReason = reason;
    state_.restartChecked = result == 0;
    state_.cameraAfter = after;
    if (releaseWhenReturned_) {
        // The dialog closed while this run was parked: its cameras go now,
        // unless a parked search still uses them (it releases them then).
        if (!SearchInFlightLocked() && library_.HandleCount() > 0) library_.ReleaseAll();
        return;
    }
    // The watchdog declared the connection cut off and has reported already;
    // Search, kept disabled while the run was still inside the library, is
    // offered again now that it has returned.
    if (run->reported) {
        SetButtons(true, false);
        return;
    }
    run->reported = true;
    state_.outcome = outcome;
    // A cut is reported now; a watchdog still counting (the progress byte
    // stopped below 100) would only report it again.
    if (outcome == UpdateOutcome::CutOff) state_.stop.store(true);
    Append(Say(ReportOf(outcome)));
    // The dialog's one failure code does not tell the user that this camera
    // cannot be updated here at all; the tool prints its own line for it.
    if (audience_ == Audience::Dialog)
        if (const std::u16string more = FailurePaneText(FailureOfUpdate(outcome, result, reason), *texts_); !more.empty())
            Append(more);
    SetButtons(true, false);
}

UpdateResult Updater::LastUpdate() {
    std::lock_guard guard(lock_);
    UpdateResult r;
    r.outcome = state_.outcome.value_or(UpdateOutcome::Failed);
    r.download = state_.downloadResult;
    r.reason = state_.downloadReason;
    r.cutOff = r.outcome == UpdateOutcome::CutOff;
    if (state_.selected && static_cast<std::size_t>(*state_.selected) < state_.infos.size())
        r.before = state_.infos[static_cast<std::size_t>(*state_.selected)];
    r.restartChecked = state_.restartChecked;
    r.after = state_.cameraAfter;
    return r;
}

std::uint8_t Updater::ReadProgress() { return std::atomic_ref<std::uint8_t>(state_.progress).load(); }

void Updater::ProgressWatchThread(const std::atomic<bool>& retired) {
    std::uint8_t current = ReadProgress();
    std::uint8_t last = current;
    int unchanged = 0;
    while (current < kProgressDone && !state_.stop.load() && !retired.load()) {
        if (current != last) {
            view_.SetProgress(current);
            last = current;
            unchanged = 0;
        } else {
            ++unchanged;
            if ((current == 0 && unchanged > kStallPollsAtZero) || (current > 0 && unchanged > kStallPollsMoving)) {
                DeclareStall(retired);
                break;
            }
        }
        timer_->WaitPoll();
        current = ReadProgress();
    }
    // The bar belongs to the later update now.
    if (!retired.load()) view_.SetProgress(current);
}

void Updater::DeclareStall(const std::atomic<bool>& retired) {
    std::lock_guard guard(lock_);
    // Update retires the old watchdogs under this lock: checked here, a
    // retired watchdog can never stop the download of the later update.
    if (retired.load()) return;
    // No log line here: the watchdog never logs; the stopped download logs its
    // own result when it unwinds.
    if (state_.download && !state_.download->reported) {
        // Cooperative stop: every extension-unit request and platform sleep of
        // the download checks the token and fails fast. The message and the
        // buttons follow now, not when the unwinding ends.
        state_.download->reported = true;
        state_.download->token->Cancel();
    }
    if (!state_.outcome) state_.outcome = UpdateOutcome::CutOff;
    Append(Say(Message::CutOff3011));
    // Search only once the stopped download has returned (it enables Search
    // then): a search would have to wait for it.
    const bool returned = !state_.download || state_.download->returned.load();
    SetButtons(returned, false);
}

void Updater::Distributor() {
    Append(Say(Message::DistributorHeader) + Say(Message::MakerCompany) + Say(Message::MakerPhone) +
           Say(Message::MakerMail) + std::u16string(kBlankLine));
}

void Updater::Clear() {
    std::lock_guard guard(lock_);
    state_.paneText.clear();
    view_.SetPaneText(state_.paneText);
}

void Updater::Close() {
    // Releasing the cameras under a running download or search would pull
    // the channels away from it: stop the download through its token, and
    // wait for both first (one wait for the two). One that stays inside a
    // request is parked, the cameras with it. A search is let run to its end:
    // stopped, it would take its cut requests for the camera's answers.
    {
        std::lock_guard guard(lock_);
        if (state_.download) {
            state_.download->reported = true;
            state_.download->token->Cancel();
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kUnwindWaitMs);
    (void)SettleDownload(deadline);
    (void)SettleSearch(deadline);
    std::lock_guard guard(lock_);
    // Checked under the lock the threads end under: each either sees the
    // flag or has returned.
    if (DownloadInFlightLocked() || SearchInFlightLocked()) {
        releaseWhenReturned_ = true;
        return;
    }
    if (library_.HandleCount() > 0) library_.ReleaseAll();
}

bool Updater::StopDownload() {
    std::lock_guard guard(lock_);
    if (!state_.download || state_.download->reported || !state_.download->inDownload) return false;
    state_.download->stoppedByCaller = true;
    state_.download->token->Cancel();
    return true;
}

bool Updater::DownloadInFlight() {
    std::lock_guard guard(lock_);
    return DownloadInFlightLocked();
}

bool Updater::WorkerInFlight() {
    std::lock_guard guard(lock_);
    return DownloadInFlightLocked() || SearchInFlightLocked();
}

bool Updater::WorkersReturnedWithin(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (WorkerInFlight()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Both have returned: the joins cannot block.
    WaitForDownload();
    WaitForSearch();
    return true;
}

void Updater::WaitForDownload() {
    std::thread* thread = nullptr;
    {
        std::lock_guard guard(lock_);
        if (state_.download) thread = &state_.download->thread;
    }
    if (thread && thread->joinable()) thread->join();
}

void Updater::WaitForSearch() {
    std::thread* thread = nullptr;
    {
        std::lock_guard guard(lock_);
        if (search_) thread = &search_->thread;
    }
    if (thread && thread->joinable()) thread->join();
}

void Updater::JoinWorkers() {
    // Watchdogs first: they end at 100 %, at a stall or at the stop flag, and
    // a stall must still find the download in the state to stop it.
    std::vector<Watchdog> watchdogs;
    {
        std::lock_guard guard(workersLock_);
        watchdogs.swap(watchdogs_);
    }
    for (auto& w : watchdogs)
        if (w.thread.joinable()) w.thread.join();
    WaitForSearch();
    WaitForDownload();
}

SearchResult SearchNow(Updater& updater) {
    if (updater.WorkerInFlight()) {
        SearchResult refused;
        refused.searched = false;
        return refused;
    }
    const SearchOutcome outcome = updater.Search();
    SearchResult r = updater.GetEngine().LastSearch();
    r.outcome = outcome;
    return r;
}

UpdateResult UpdateNow(Updater& updater) {
    // Refused before anything was written: whatever the last update came to,
    // this one wrote nothing, and the running search is not waited for.
    if (!updater.Update()) return {};
    updater.WaitForDownload();
    return FinishUpdate(updater);
}

UpdateResult FinishUpdate(Updater& updater) {
    if (const auto download = updater.LastUpdate().download; download && *download != 0) updater.StopWatching();
    updater.JoinWorkers();
    return updater.LastUpdate();
}

}  // namespace app
