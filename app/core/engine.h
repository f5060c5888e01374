// The operations a front end runs on the cameras, each with a structured
// result: the search, the read of a camera's flash, the check of what a
// download wrote, and the update. The search and the update are the
// updater's (its view shows them as they run); the engine hands their
// results on in the same shape to every front end.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "app/core/camera_library.h"
#include "app/core/updater.h"
#include "app/core/verify.h"
#include "camlib/diag/reason.h"

namespace app {

// Catalogue parts are at most 16 MiB; a camera that claims more is not
// believed.
inline constexpr std::uint32_t kLargestFlash = 16u * 1024 * 1024;

struct SearchResult {
    SearchOutcome outcome = SearchOutcome::NoCamera1012;
    std::vector<CameraRecord> cameras;
    // The camera to update, and its flash-type query at the search.
    std::optional<std::int32_t> chosen;
    HRESULT flashTypeResult = 0;
    std::uint8_t flashType = 0;
    // False when nothing was searched: a search or a download of the
    // updater's was still in flight (its records are not this search's, and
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
    // The updater runs the search and the update on library, with its view.
    Engine(CameraLibrary& library, Updater& updater) : library_(library), updater_(updater) {}

    // Searches on the caller's thread (the updater shows it in its view);
    // while a search of the updater's StartSearch or a download still runs on
    // a worker, nothing is searched (`searched` false). The reads and checks
    // below use that search's handles and records; while a search or
    // a download still runs on a worker they read nothing and fail with
    // E_INVALID_STATE.
    SearchResult Search();
    // What the last search found, once it has decided.
    SearchResult LastSearch() const;

    // The flash type of camera index (knownType: already asked, else asked
    // now) and the size of its part; the result carries no data.
    FlashRead FlashOf(std::int32_t index, std::optional<std::uint8_t> knownType = std::nullopt);
    // Reads range of camera index's flash. A range beyond the part, a size
    // the camera gives beyond kLargestFlash and a read that returns other
    // than the range are failures, with no data.
    FlashRead ReadFlash(std::int32_t index, FlashRange range = {},
                        std::optional<std::uint8_t> knownType = std::nullopt);
    // Reads camera index's whole flash and compares it with what a download
    // of image leaves there.
    FlashVerify Verify(std::int32_t index, std::span<const std::uint8_t> image,
                       std::optional<std::uint8_t> knownType = std::nullopt);

    // One update of the chosen camera, start to end, on the caller's thread.
    // Refused (a search still deciding, the flash type unknown, an earlier
    // download that would not unwind), it is a failed update that wrote
    // nothing, with no download code.
    UpdateResult Update();
    // The end of an update the front end started with the updater's Update
    // and whose download thread has returned: ends the watchdog of a failed
    // download (it would report a cut-off later), joins the workers, and
    // gives the result.
    UpdateResult FinishUpdate();

private:
    CameraLibrary& library_;
    Updater& updater_;
};

}  // namespace app
