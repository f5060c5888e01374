// CameraLibrary on the camera library itself: the handle array of one search
// and the calls the dialog makes, in the order it makes them.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/core/camera_library.h"

class camera;

namespace app {

class CamlibCameras final : public CameraLibrary {
public:
    CamlibCameras();
    ~CamlibCameras() override;

    HRESULT CountCameras(std::int32_t* count) override;
    HRESULT CreateAndInitialise(std::int32_t count) override;
    HRESULT GetInformation(std::int32_t index, CameraRecord* record) override;
    HRESULT GetFlashType(std::int32_t index, std::uint8_t* flashType) override;
    HRESULT Download(std::int32_t index, const DownloadArguments& args) override;
    HRESULT GetFlashSize(std::int32_t index, std::uint8_t flashType, std::uint32_t* size) override;
    HRESULT ReadFlash(std::int32_t index, std::uint8_t flashType, std::uint32_t start, std::uint32_t end,
                      std::vector<std::uint8_t>* data) override;
    bool LastDownloadLostTheCamera() const override { return lostTheCamera_; }
    HRESULT FindAgain(std::int32_t index, const std::string& hubName, std::uint8_t port,
                      CameraRecord* record) override;
    void ReleaseAll() override;
    void DestroyAll() override;
    std::int32_t HandleCount() const override { return count_; }
    bool DownloadBuilt() const override;

    // The handle at index, or null.
    camera* Handle(std::int32_t index);
    // Why this build cannot write `image` into camera index (the chip
    // family's download is not built), or empty when it can.
    std::string MissingDownload(std::int32_t index, std::span<const std::uint8_t> image);

private:
    std::unique_ptr<camera[]> handles_;
    std::int32_t count_ = 0;
    bool lostTheCamera_ = false;
};

// The calls into the download orchestration (download_linked.cpp).
[[nodiscard]] HRESULT LinkedGetFlashType(camera& handle, std::uint8_t* flashType);
[[nodiscard]] HRESULT LinkedDownload(camera& handle, const DownloadArguments& args);
[[nodiscard]] bool LinkedDownloadBuilt();
[[nodiscard]] std::string LinkedMissingDownload(camera& handle, std::span<const std::uint8_t> image);

}  // namespace app
