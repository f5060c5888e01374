/*
 * Maps each exit code of the Exit enum to the English reason that the JSON document carries when
 * an outcome has no more precise one.
 */
#include "app/cli/exit_codes.h"

namespace cli {

const char* ReasonOf(int exitCode) {
    switch (exitCode) {
        // Success has no reason, and main asks for one only when the code is not kExitOk.
        case kExitOk: return "";
        case kExitFailed: return "the download or the flash read failed";
        case kExitUsage: return "bad command line, or an image refused before anything was written";
        case kExitNoCamera: return "no camera of the model was found";
        case kExitSeveral: return "several cameras are plugged in; choose one with --device ID";
        case kExitUpToDate: return "the camera already runs the current firmware";
        case kExitCutOff:
            return "the camera was disconnected during the update; plug it back in and run the update again: the "
                   "camera will be recovered";
        case kExitFlashType: return "the camera's flash-type query failed; nothing was written";
        case kExitNotBuilt: return "the download of the camera's chip family is not built into this program";
        case kExitDiffers: return "the flash differs from the image";
        case kExitNotRunning: return "the firmware was written and read back, but the camera does not run it";
        case kExitDeclined: return "the update was not confirmed; nothing was written";
        case kExitUnknownDevice: return "--device names no camera that is plugged in";
        case kExitInterrupted: return "interrupted; the tool stopped at a safe point";
    }
    // A number outside the enum falls through the switch and gets the same empty text as success.
    return "";
}

}  // namespace cli
