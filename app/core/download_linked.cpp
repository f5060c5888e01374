// Built when the download orchestration is part of the build.
#include "app/core/camlib_cameras.h"
#include "camlib/download/camera_download.h"
#include "camlib/download/missing_downloads.h"
#include "camlib/session/camera.h"
#include "camlib/xu/ext_unit.h"

namespace app {

HRESULT LinkedGetFlashType(camera& handle, std::uint8_t* flashType) {
    return download::Get_FlashType(handle, flashType);
}

// Passes the fields in the library's order; resetAfter and eraseWholeFlash are converted to signed
// 32-bit for its parameters.
HRESULT LinkedDownload(camera& handle, const DownloadArguments& a) {
    return download::Download_FW(handle, a.image, a.imageSize, a.flashType, a.arg4, a.arg5, a.statusByte,
                                 a.progressByte, static_cast<std::int32_t>(a.resetAfter),
                                 static_cast<std::int32_t>(a.eraseWholeFlash), a.progressCallback, a.last);
}

bool LinkedDownloadBuilt() { return true; }

std::string LinkedMissingDownload(camera& handle, std::span<const std::uint8_t> image) {
    // With no hand or pExt there is no chip type to look up, so nothing is reported missing.
    if (!handle.hand || !handle.hand->session.pExt) return {};
    const download::MissingDownload* row = download::FindMissingDownload(
        handle.hand->session.pExt->ChipType, image.data(), static_cast<std::uint32_t>(image.size()));
    // A row for this chip type and image becomes the text a front end shows; no row means this
    // build can write the image.
    return row ? download::DescribeMissingDownload(*row) : std::string();
}

}  // namespace app
