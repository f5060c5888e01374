/*
 * Drives a CameraLibrary for every front end: a search that counts, binds, reads and classifies
 * the cameras and picks one to update, flash reads bounded by the part's reported size, and the
 * verdict on a download's end, with a bounded watch for the camera after its restart. The search's
 * records and choice stay in members that LastSearch copies out and CheckRestart reads by index.
 */
#include "app/core/engine.h"

#include "app/core/camera_kind.h"
#include "camlib/diag/log.h"
#include "platform/platform.h"

namespace app {

// expected_ is empty when the image names no identity, and RunsImage is then false for every
// record.
Engine::Engine(CameraLibrary& library, std::span<const std::uint8_t> image)
    : library_(library), expected_(ImageCameraIdentity(image)) {}

SearchResult Engine::SearchCameras() {
    chosen_.reset();
    if (library_.HandleCount() > 0) {
        library_.ReleaseAll();
        library_.DestroyAll();
    }
    cameras_.clear();

    // Any negative count is taken as no camera.
    count_ = -1;
    (void)library_.CountCameras(&count_);
    if (count_ < 0) count_ = 0;

    SearchOutcome outcome;
    // An earlier flash-type failure decides here, before any handle is created, so cameras_ stays
    // empty.
    if (flashTypeResult_ != 0) {
        outcome = SearchOutcome::FlashTypeError;
    } else if (count_ == 0) {
        outcome = SearchOutcome::NoCamera1012;
    } else {
        (void)library_.CreateAndInitialise(count_);
        cameras_.assign(static_cast<std::size_t>(count_), CameraRecord{});

        int modelCount = 0, latestCount = 0, targetCount = 0;
        for (std::int32_t i = 0; i < count_; ++i) {
            CameraRecord& info = cameras_[static_cast<std::size_t>(i)];
            (void)library_.GetInformation(i, &info);
            CameraKind kind = Classify(info);
            // A camera the filter refuses keeps its record but counts toward no total.
            if (kind == CameraKind::NotModel || (accept_ && !accept_(info))) continue;
            ++modelCount;
            // A forced rewrite turns a current camera into a target.
            if (kind == CameraKind::Latest && rewriteLatest_) kind = CameraKind::Target;
            if (kind == CameraKind::Latest) {
                ++latestCount;
            } else if (kind == CameraKind::Target || kind == CameraKind::BootRom) {
                // A camera left in its boot ROM by a cut or failed update is
                // written as one with the old firmware: nothing else can
                // bring it back.
                ++targetCount;
                // Only the first target is chosen and asked its flash type.
                if (!chosen_) {
                    flashType_ = 1;
                    chosen_ = i;
                    flashTypeResult_ = library_.GetFlashType(i, &flashType_);
                    if (flashTypeResult_ != 0) KLOG_ERR("flash type query failed: 0x%08X\r\n", flashTypeResult_);
                }
            }
        }

        // Three model cameras that are all current give UpToDate; two current and one target give
        // Found; two targets give Several.
        if (modelCount == 0)
            outcome = SearchOutcome::NoCamera1011;
        else if (modelCount == latestCount)
            outcome = SearchOutcome::UpToDate;
        else if (targetCount == 0)
            outcome = SearchOutcome::NoCamera1011;
        else if (targetCount > 1)
            outcome = SearchOutcome::Several;
        else
            outcome = SearchOutcome::Found;
    }
    lastOutcome_ = outcome;
    return LastSearch();
}

SearchResult Engine::LastSearch() const {
    SearchResult r;
    // Before any search this reads NoCamera1012.
    r.outcome = lastOutcome_.value_or(SearchOutcome::NoCamera1012);
    r.cameras = cameras_;
    r.chosen = chosen_;
    r.count = count_;
    r.flashTypeResult = flashTypeResult_;
    r.flashType = flashType_;
    return r;
}

FlashRead Engine::FlashOf(std::int32_t index, std::optional<std::uint8_t> knownType) {
    FlashRead r;
    diag::ReasonScope reasons;
    std::uint8_t type = 1;
    HRESULT hr = S_OK;
    // The checks run busy, then index, then a known type that skips the query; a failure leaves
    // type at 1.
    if (Busy())
        hr = E_INVALID_STATE;
    else if (index < 0 || index >= library_.HandleCount())
        hr = E_INVALIDARG;
    else if (knownType)
        type = *knownType;
    else
        hr = library_.GetFlashType(index, &type);
    r.flashType = type;
    std::uint32_t size = 0;
    if (hr == 0) hr = library_.GetFlashSize(index, type, &size);
    // A size of 0 or above 16 MiB gives E_UNEXPECTED and leaves flashSize at 0.
    if (hr == 0 && (size == 0 || size > kLargestFlash)) hr = E_UNEXPECTED;
    if (hr == 0) r.flashSize = size;
    r.result = hr;
    r.reason = reasons.For(hr);
    return r;
}

FlashRead Engine::ReadFlash(std::int32_t index, FlashRange range, std::optional<std::uint8_t> knownType) {
    FlashRead r = FlashOf(index, knownType);
    if (!r.Ok()) return r;
    r.start = range.start;
    if (range.start >= r.flashSize) {
        r.result = E_INVALIDARG;
        return r;
    }
    // With flashSize 0x100000, start 0x80000 and length 0, the read takes 0x80000 bytes up to end
    // 0x100000; a length of 0x90000 runs past the part and is refused. The sum is 64-bit, so it
    // cannot wrap.
    const std::uint64_t length = range.length ? range.length : r.flashSize - range.start;
    if (range.start + length > r.flashSize) {
        r.result = E_INVALIDARG;
        return r;
    }
    const auto end = static_cast<std::uint32_t>(range.start + length);
    diag::ReasonScope reasons;
    HRESULT hr = library_.ReadFlash(index, r.flashType, range.start, end, &r.data);
    // A read of other than length bytes is a failure, and failures carry no data.
    if (hr == 0 && r.data.size() != length) hr = E_UNEXPECTED;
    if (hr != 0) r.data.clear();
    r.result = hr;
    r.reason = reasons.For(hr);
    return r;
}

UpdateOutcome Engine::DownloadEnd(HRESULT result, std::int32_t index, std::optional<CameraRecord>* after) {
    after->reset();
    if (result == 0) return CheckRestart(index, after);
    if (CameraWentAway(result)) return UpdateOutcome::CutOff;
    // A cancelled download stays Failed even when a request found the camera gone.
    if (result != E_CANCELLED && library_.LastDownloadLostTheCamera()) {
        // Some downloads end with a code of their own after a request found
        // the camera gone (and it was not bound afresh after): the camera was
        // cut off.
        KLOG_ERR("download result 0x%08X after the camera stopped answering: the update was cut off\r\n", result);
        return UpdateOutcome::CutOff;
    }
    return UpdateOutcome::Failed;
}

bool Engine::RunsImage(const CameraRecord& record) const {
    return expected_ && record.vid == expected_->vendorId && record.pid == expected_->productId &&
           record.rev == expected_->revision;
}

UpdateOutcome Engine::CheckRestart(std::int32_t index, std::optional<CameraRecord>* after) {
    // at() throws for an index the last search did not record.
    const CameraRecord where = cameras_.at(static_cast<std::size_t>(index));
    if (expected_) {
        KLOG_INF("waiting for the camera at hub %s port %u to start %04X:%04X rev %04X\r\n", where.hubName.c_str(),
                 static_cast<unsigned>(where.port), expected_->vendorId, expected_->productId, expected_->revision);
    } else {
        KLOG_ERR("the image names no USB identity; its camera cannot be recognised after the restart\r\n");
    }
    // The camera may still be on the bus, not yet restarted, at the first
    // look: only what answers at the last look counts when the image's
    // identity never shows.
    // A camera that already had the image's identity before the update (a
    // rewrite of the same release) proves its restart only by leaving the
    // bus once: until then it may be the old code, still running.
    bool restarted = !RunsImage(where);
    // seen holds only the last look, and a look that finds nothing clears it.
    std::optional<CameraRecord> seen;
    for (int attempt = 1; attempt <= kRestartCheckAttempts; ++attempt) {
        // A failed pause ends the watch, and the verdict rests on the looks made so far.
        if (platform::Sleep(kRestartCheckPauseMs) != S_OK) break;
        CameraRecord found;
        // A zero VID and PID count as no camera, and any look that finds nothing proves the camera
        // left the bus.
        if (library_.FindAgain(index, where.hubName, where.port, &found) == S_OK && (found.vid != 0 || found.pid != 0)) {
            seen = found;
            // The watch stops early only once the image's identity shows after the camera has left
            // the bus; otherwise it runs all 20 looks, 10 s.
            if (RunsImage(found) && restarted) break;
        } else {
            seen.reset();
            restarted = true;
        }
    }
    *after = seen;
    // Rewriting the same release to a camera that answers with that identity at all 20 looks gives
    // NotStarted.
    if (seen && RunsImage(*seen) && !restarted) {
        KLOG_ERR("the camera never left the bus after the download: it was not restarted\r\n");
        return UpdateOutcome::NotStarted;
    }
    if (!seen) {
        KLOG_ERR("the camera did not come back at hub %s port %u after its restart\r\n", where.hubName.c_str(),
                 static_cast<unsigned>(where.port));
        return UpdateOutcome::NotReturned;
    }
    if (!RunsImage(*seen)) {
        KLOG_ERR("the camera came back as %04X:%04X rev %04X, not with the image's identity\r\n", seen->vid,
                 seen->pid, seen->rev);
        return UpdateOutcome::NotStarted;
    }
    KLOG_INF("the camera runs the image: %04X:%04X rev %04X\r\n", seen->vid, seen->pid, seen->rev);
    return UpdateOutcome::Updated;
}

}  // namespace app
