// Why an update failed, and the one line that tells the user what happened
// and what to do next. The reason is taken from what the library reported
// for the run (the reason it noted, its result code) and from what the
// updater saw after it, never guessed from the camera.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/core/messages.h"
#include "app/core/updater.h"
#include "camlib/diag/reason.h"

namespace app {

enum class Failure {
    None,
    NoCamera,              // search: no camera of the model
    SeveralCameras,        // search: more than one to update
    FlashTypeQuery,        // the flash type of the camera could not be read; nothing written
    DownloadNotBuilt,      // this program lacks the download of the camera's chip family
    MissingDownload,       // the same, for this camera and image; {detail} says which
    ImageRefused,          // the host's checks refused the image for this camera; {detail} says why
    WriteProtected,        // the firmware reports its flash write-protected; nothing written
    ImageLargerThanFlash,  // nothing written
    ImageEmpty,            // nothing written
    UnknownImageType,      // the camera's chip takes no image of this layout; nothing written
    SecureMismatch,        // signed image and camera without signing, or the other way; nothing written
    NoFlashDescription,    // custom flash part without its description file; nothing written
    LengthNotAllowed,      // a request length the camera driver does not allow; nothing written
    ReadBackDiffers,       // written, but the flash did not keep it
    CutOff,                // the camera went away, or stopped answering
    NotRestarted,          // written and read back; the camera never left the bus
    NotStarted,            // written and read back; the camera came back without the image
    NotReturned,           // written and read back; the camera did not come back
    Other,                 // any other result of the download
};

// What the download of the last update reported, and how the update ended.
Failure FailureOfUpdate(UpdateOutcome outcome, std::optional<HRESULT> result, diag::Reason noted);

// The facts some lines name.
struct FailureFacts {
    HRESULT result = 0;        // the download's result
    std::string cameraAfter;   // what came back: "2588:F401 rev 0428, running its firmware"
    std::string identityAfter; // the same without what it runs: "2588:F401 rev 0428"
    std::string wanted;        // what should have: "2588:F401 rev 0708"
    int waitedSeconds = 0;     // how long the camera was looked for after its restart
    std::string detail;        // the check's own words (English)
    std::string program = "klm-tool";
};

// One line, no line break, in UTF-8: what happened, then what to do.
std::string FailureLine(Failure failure, Language language, const FailureFacts& facts = {});

// The line of a failure the dialog's pane adds after its own report, in
// the language of the pane's texts, as a paragraph of its own; empty for a
// failure whose report the pane's catalogue carries already.
std::u16string FailurePaneText(Failure failure, const Catalogue& texts);

// A stable name for scripts ("write-protected", ...).
const char* FailureName(Failure failure);

}  // namespace app
