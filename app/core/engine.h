// The work on the cameras, beneath every front end, each operation with a
// structured result: the search and its decision, the read of a camera's
// flash, the check of what a download wrote, the look for a camera restarted
// by its download and what a download's end came to. It runs on the caller's
// thread and shows nothing: the updater runs it on its workers and shows it
// in its view (its threads, buttons and watchdog are its own).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "app/core/camera_library.h"
#include "app/core/image_identity.h"
#include "app/core/verify.h"
#include "camlib/diag/reason.h"

namespace app {

// After a download that restarts the camera: looks for it at its hub and port
// every 500 ms, for up to 10 s of device time (a real camera re-enumerates in
// 2 to 5.5 s).
inline constexpr std::uint32_t kRestartCheckPauseMs = 500;
inline constexpr int kRestartCheckAttempts = 20;

// A download that ended with one of these lost its camera: it was unplugged
// (the device stopped answering), or it did not come back at its hub and port
// after a restart inside the download.
inline constexpr HRESULT kCameraNotAtHubPort = 1627;
[[nodiscard]] constexpr bool CameraWentAway(HRESULT result) {
    return result == E_DEVICE_NOT_FUNCTIONING || result == kCameraNotAtHubPort;
}

// What Search decided, for the tool's output and for tests.
enum class SearchOutcome {
    FlashTypeError,   // a flash-type query failed at an earlier search
    NoCamera1012,     // the finder counted nothing
    NoCamera1011,     // no model camera, or model cameras of other revisions only
    UpToDate,
    Several,
    Found,
};

// How an update ended, as reported in the pane.
enum class UpdateOutcome {
    Updated,      // written, and the camera came back running the image
    Failed,       // the download failed (2011)
    CutOff,       // the camera went away, or the watchdog saw no progress (3011)
    NotStarted,   // written and read back, but the camera came back without the image (2012)
    NotReturned,  // written and read back, but the camera did not come back (2013)
};

// What the last update came to, as every front end reads it once its
// download thread has returned.
struct UpdateResult {
    // An update that never reported (refused while a search ran, or its
    // earlier download would not unwind) counts as failed.
    UpdateOutcome outcome = UpdateOutcome::Failed;
    // The download's code (empty when no download ran) and the first reason
    // the library gave for ending it.
    std::optional<HRESULT> download;
    diag::Reason reason = diag::Reason::None;
    // The camera went away, or the watchdog saw no progress.
    bool cutOff = false;
    // The camera the update wrote, as the search found it.
    std::optional<CameraRecord> before;
    // Whether the camera was looked for after its restart, and what came
    // back (empty: nothing).
    bool restartChecked = false;
    std::optional<CameraRecord> after;
};

// Catalogue parts are at most 16 MiB; a camera that claims more is not
// believed.
inline constexpr std::uint32_t kLargestFlash = 16u * 1024 * 1024;

struct SearchResult {
    SearchOutcome outcome = SearchOutcome::NoCamera1012;
    // What the finder counted (0 when it counted nothing or failed).
    std::int32_t count = 0;
    std::vector<CameraRecord> cameras;
    // The camera to update, and its flash-type query at the search.
    std::optional<std::int32_t> chosen;
    HRESULT flashTypeResult = 0;
    std::uint8_t flashType = 0;
    // False when nothing was searched (SearchNow): a search or a download of
    // the updater's was still in flight (its records are not this search's, and
    // may change under a reader). Then nothing above holds a camera.
    bool searched = true;
};

// Bytes of a flash from start; length 0: to the end of the part.
struct FlashRange {
    std::uint32_t start = 0;
    std::uint32_t length = 0;
};

struct FlashRead {
    // 0 when data holds the whole range; else the failure and the first
    // reason the library noted for it.
    HRESULT result = E_UNEXPECTED;
    diag::Reason reason = diag::Reason::None;
    std::uint8_t flashType = 0;
    std::uint32_t flashSize = 0;  // as the camera gave it, once believed
    std::uint32_t start = 0;
    std::vector<std::uint8_t> data;
    [[nodiscard]] bool Ok() const { return result == 0; }
};

struct FlashVerify {
    CameraRecord camera;  // as the search found it
    FlashRead read;
    std::optional<VerifyReport> report;  // present once the flash was read
};

class Engine {
public:
    // image: the firmware every download writes, whose identity tells a
    // restarted camera that runs it.
    Engine(CameraLibrary& library, std::span<const std::uint8_t> image);
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Searches from now on take a camera with the current firmware for one
    // to update (the tool's update --force rewrites it).
    void SetRewriteLatest(bool rewrite) { rewriteLatest_ = rewrite; }
    // Searches from now on decide on the cameras `accept` takes only: the
    // others stay in the list of records but count as cameras of another
    // model (the tool's choice of one camera among several).
    void SetCameraFilter(std::function<bool(const CameraRecord&)> accept) { accept_ = std::move(accept); }
    // The reads below fail with E_INVALID_STATE while `busy` holds: a worker
    // of the updater's uses the cameras (a search replacing them, a download).
    void SetBusy(std::function<bool()> busy) { busy_ = std::move(busy); }

    // The search: releases the cameras of the last one, counts, binds and
    // reads every camera, asks the chosen one its flash type, and decides.
    // A flash-type query that failed at an earlier search decides every
    // later one (FlashTypeError) once the cameras are counted.
    SearchResult SearchCameras();
    // What the last search found (NoCamera1012 before the first).
    SearchResult LastSearch() const;
    std::optional<SearchOutcome> LastSearchOutcome() const { return lastOutcome_; }

    // The flash type of camera index (knownType: already asked, else asked
    // now) and the size of its part; the result carries no data.
    FlashRead FlashOf(std::int32_t index, std::optional<std::uint8_t> knownType = std::nullopt);
    // Reads range of camera index's flash. A range beyond the part, a size
    // the camera gives beyond kLargestFlash and a read that returns other
    // than the range are failures, with no data.
    FlashRead ReadFlash(std::int32_t index, FlashRange range = {},
                        std::optional<std::uint8_t> knownType = std::nullopt);
    // Reads camera index's whole flash and compares it with what a download
    // of image leaves there (with the camera library's image layouts: in
    // klm_app_camlib, not in the dialogs' core).
    FlashVerify Verify(std::int32_t index, std::span<const std::uint8_t> image,
                       std::optional<std::uint8_t> knownType = std::nullopt);

    // What a download of camera index that ended with result came to. A
    // download that restarted the camera (result 0) has succeeded only if
    // the camera comes back at its hub and port running the image: it is
    // looked for, bounded, and *after is what came back.
    UpdateOutcome DownloadEnd(HRESULT result, std::int32_t index, std::optional<CameraRecord>* after);
    // Waits, bounded, for the restarted camera of handle index and tells
    // whether it runs the image; *after: what came back.
    UpdateOutcome CheckRestart(std::int32_t index, std::optional<CameraRecord>* after);
    [[nodiscard]] bool RunsImage(const CameraRecord& record) const;
    // The identity the image gives its camera (empty when it names none).
    const std::optional<ImageIdentity>& ExpectedIdentity() const { return expected_; }

private:
    [[nodiscard]] bool Busy() const { return busy_ && busy_(); }

    CameraLibrary& library_;
    std::optional<ImageIdentity> expected_;
    bool rewriteLatest_ = false;
    std::function<bool(const CameraRecord&)> accept_;
    std::function<bool()> busy_;
    // The last search's records, choice and flash type. A failed flash-type
    // query stays until the program ends.
    std::int32_t count_ = 0;
    std::vector<CameraRecord> cameras_;
    std::optional<std::int32_t> chosen_;
    HRESULT flashTypeResult_ = 0;
    std::uint8_t flashType_ = 0;
    std::optional<SearchOutcome> lastOutcome_;
};

}  // namespace app
