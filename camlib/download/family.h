// The preparations that some chip families need between the working copy of
// the image and the hand-over to their core.
#pragma once

#include <cstdint>
#include <memory>

#include "camlib/session/camera.h"

namespace download {

// Larger than any serial flash of the catalogue (16 MiB); an image size above
// it is refused before anything is allocated.
inline constexpr std::uint32_t kMaxImageSize = 0x1000000;
// Answer of a download whose image does not fit into the camera's flash
// (the platform's "file too large").
inline constexpr HRESULT kImageLargerThanFlash = static_cast<HRESULT>(0x800700DF);
// Header that precedes the firmware of an enveloped image.
inline constexpr std::uint32_t kEnvelopeSize = 80;

// The working copy: a buffer of the image size plus one chunk, and the view
// of the firmware inside it.
struct WorkingImage {
    std::unique_ptr<std::uint8_t[]> buffer;
    std::uint8_t* start = nullptr;
    std::uint32_t size = 0;
};

struct DownloadContext {
    camera& cam;
    WorkingImage& work;
    const std::uint8_t* callerImage;
    std::uint8_t flashType;
    std::uint8_t* statusByte;
    std::uint8_t* progressByte;
    int resetAfter = 0;
    void (*progressCallback)(int) = nullptr;
};

// Where a preparation sends the download.
enum class Route { HandOver, Exit };

// Each sets *result (0 when it hands over).
[[nodiscard]] Route Prepare056(DownloadContext& context, HRESULT* result);
[[nodiscard]] Route Prepare058(DownloadContext& context, HRESULT* result);
[[nodiscard]] Route PrepareBootLoader(DownloadContext& context, HRESULT* result);
[[nodiscard]] Route PrepareMode062(DownloadContext& context, HRESULT* result);

// Status and progress a refused or failed preparation leaves, so that the
// progress watchdog stops.
void ReportRefused(const DownloadContext& context);

}  // namespace download
