// Built when the download orchestration is part of the build.
#include "app/core/camlib_cameras.h"
#include "camlib/session/camera.h"

namespace app {

HRESULT LinkedGetFlashType(camera& handle, std::uint8_t* flashType) { return handle.Get_FlashType(flashType); }

HRESULT LinkedDownload(camera& handle, const DownloadArguments& a) {
    return handle.Download_FW(a.image, a.imageSize, a.flashType, a.arg4, a.arg5, a.statusByte, a.progressByte,
                              static_cast<std::int32_t>(a.resetAfter), static_cast<std::int32_t>(a.eraseWholeFlash),
                              a.progressCallback, a.last);
}

bool LinkedDownloadBuilt() { return true; }

}  // namespace app
