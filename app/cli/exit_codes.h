// The exit codes of klm-tool (also listed by --help).
#pragma once

namespace cli {

enum Exit : int {
    kExitOk = 0,
    kExitFailed = 1,        // the download or the flash read failed (error 2011)
    kExitUsage = 2,         // bad command line, or an image refused before anything was written
    kExitNoCamera = 3,      // no camera of the model (1011 / 1012)
    kExitSeveral = 4,       // several cameras to update and none chosen
    kExitUpToDate = 5,      // update: the camera already carries the current firmware
    kExitCutOff = 6,        // the camera stopped answering during the download (3011)
    kExitFlashType = 7,     // the flash-type query failed
    kExitNotBuilt = 8,      // this program was built without the download of the camera's chip family
    kExitDiffers = 9,       // verify: the flash differs from the image
    kExitNotRunning = 10,   // written and read back, but the camera does not run it or did not come back
    kExitDeclined = 11,     // update: the user answered no to the question before the write
    kExitUnknownDevice = 12,  // --device names no camera that is plugged in
    kExitInterrupted = 13,  // SIGINT, SIGTERM, SIGHUP or Ctrl-C stopped the tool at a safe point
};

// The English text for an exit code, for the JSON document's "reason" when
// the outcome has no more precise one.
const char* ReasonOf(int exitCode);

}  // namespace cli
