#include "app/core/camlib_cameras.h"

#include <cstring>

#include "camlib/diag/log.h"
#include "camlib/flash/flash_identification.h"
#include "camlib/session/camera.h"
#include "camlib/xu/ext_unit.h"

namespace app {
namespace {

// A fixed ANSI field as text, never reading past its end.
template <std::size_t N>
std::string Field(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

}  // namespace

CamlibCameras::CamlibCameras() = default;
CamlibCameras::~CamlibCameras() = default;

HRESULT CamlibCameras::CountCameras(std::int32_t* count) {
    std::uint32_t found = 0;
    m_cam_finder finder;
    const HRESULT hr = finder.Howmany_Quorran_Camera(&found);
    // A count beyond the handles one process can hold is not a real bus.
    *count = found > 1024 ? 0 : static_cast<std::int32_t>(found);
    return hr;
}

HRESULT CamlibCameras::CreateAndInitialise(std::int32_t count) {
    if (count <= 0) return E_INVALIDARG;
    handles_ = std::make_unique<camera[]>(static_cast<std::size_t>(count));
    count_ = count;
    m_cam_finder finder;
    return finder.QuorranCam_Init_Multiple(handles_.get(), count);
}

HRESULT CamlibCameras::GetInformation(std::int32_t index, CameraRecord* record) {
    *record = CameraRecord{};
    camera* handle = Handle(index);
    if (!handle) return E_INVALIDARG;
    Information_OS info;
    std::memset(&info, 0, sizeof info);
    const HRESULT hr = handle->Get_information_OS(&info);
    record->vid = info.VID;
    record->pid = info.PID;
    record->rev = info.REV;
    record->port = info.Port;
    record->mi = info.MI;
    record->locationInfo = Field(info.LocationInfo);
    record->hubName = Field(info.HubName);
    record->deviceId = Field(info.DeviceID);
    record->friendlyName = Field(info.FriendlyName);
    record->devicePath = Field(info.DevicePath);
    if (handle->hand && handle->hand->session.pExt) {
        record->chipType = handle->hand->session.pExt->ChipType;
        record->chipSubType = handle->hand->session.pExt->ChipSubType;
    }
    return hr;
}

HRESULT CamlibCameras::GetFlashType(std::int32_t index, std::uint8_t* flashType) {
    camera* handle = Handle(index);
    if (!handle) return E_POINTER;
    return LinkedGetFlashType(*handle, flashType);
}

HRESULT CamlibCameras::Download(std::int32_t index, const DownloadArguments& args) {
    lostTheCamera_ = false;
    camera* handle = Handle(index);
    if (!handle) return E_POINTER;
    xu::NoteCameraOpened();
    const HRESULT hr = LinkedDownload(*handle, args);
    // Counted since the camera was last bound: answers that a restart the
    // download asked for cut short are followed by a fresh binding.
    lostTheCamera_ = xu::DeviceGoneAnswers() != 0;
    return hr;
}

HRESULT CamlibCameras::GetFlashSize(std::int32_t index, std::uint8_t flashType, std::uint32_t* size) {
    *size = 0;
    camera* handle = Handle(index);
    if (!handle || !handle->hand) return E_POINTER;
    return GetFlashSizeAndName(*handle->hand, flashType, size, nullptr);
}

HRESULT CamlibCameras::ReadFlash(std::int32_t index, std::uint8_t flashType, std::uint32_t start, std::uint32_t end,
                                 std::vector<std::uint8_t>* data) {
    data->clear();
    camera* handle = Handle(index);
    if (!handle || !handle->hand) return E_POINTER;
    if (end < start) return E_INVALIDARG;
    // The range transfer indexes its buffer by flash address and moves whole
    // 4,096-byte chunks: the buffer holds end plus one chunk.
    data->assign(static_cast<std::size_t>(end) + 4096, 0xFF);
    const HRESULT hr = handle->hand->BasicUploadSF(data->data(), flashType, start, end, nullptr);
    data->resize(end);
    data->erase(data->begin(), data->begin() + start);
    return hr;
}

HRESULT CamlibCameras::FindAgain(std::int32_t index, const std::string& hubName, std::uint8_t port,
                                 CameraRecord* record) {
    *record = CameraRecord{};
    camera* handle = Handle(index);
    if (!handle) return E_POINTER;
    // The channels of the handle belong to the camera as it was before its
    // restart; they answer nothing any more.
    (void)handle->Release();
    const HRESULT hr = handle->QuorranCam_Init_Hub_Port(hubName.c_str(), port);
    if (hr != S_OK) return hr;
    return GetInformation(index, record);
}

void CamlibCameras::ReleaseAll() {
    for (std::int32_t i = 0; i < count_; ++i) (void)handles_[static_cast<std::size_t>(i)].Release();
}

void CamlibCameras::DestroyAll() {
    handles_.reset();
    count_ = 0;
}

bool CamlibCameras::DownloadBuilt() const { return LinkedDownloadBuilt(); }

std::string CamlibCameras::MissingDownload(std::int32_t index, std::span<const std::uint8_t> image) {
    camera* handle = Handle(index);
    return handle ? LinkedMissingDownload(*handle, image) : std::string();
}

camera* CamlibCameras::Handle(std::int32_t index) {
    if (index < 0 || index >= count_ || !handles_) return nullptr;
    return &handles_[static_cast<std::size_t>(index)];
}

}  // namespace app
