// Built when the download orchestration is not part of the build: every
// download and flash-type query fails plainly instead of pretending to work.
#include "app/core/camlib_cameras.h"
#include "camlib/diag/log.h"

namespace app {

HRESULT LinkedGetFlashType(camera&, std::uint8_t*) {
    KLOG_ERR("the firmware download is not built into this program\r\n");
    return kDownloadNotBuilt;
}

HRESULT LinkedDownload(camera&, const DownloadArguments&) {
    KLOG_ERR("the firmware download is not built into this program\r\n");
    return kDownloadNotBuilt;
}

bool LinkedDownloadBuilt() { return false; }

std::string LinkedMissingDownload(camera&, std::span<const std::uint8_t>) {
    return "the firmware download is not built into this program";
}

}  // namespace app
