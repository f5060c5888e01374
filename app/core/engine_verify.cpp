// The engine's check of a download, apart from the rest of the engine: it
// compares with the image by the camera library's image layouts.
#include "app/core/engine.h"

namespace app {

FlashVerify Engine::Verify(std::int32_t index, std::span<const std::uint8_t> image,
                           std::optional<std::uint8_t> knownType) {
    FlashVerify v;
    if (Busy()) {
        v.read.result = E_INVALID_STATE;
        return v;
    }
    if (index < 0 || static_cast<std::size_t>(index) >= cameras_.size()) {
        v.read.result = E_INVALIDARG;
        return v;
    }
    v.camera = cameras_[static_cast<std::size_t>(index)];
    v.read = ReadFlash(index, {}, knownType);
    if (v.read.Ok()) v.report = VerifyWritten(image, v.camera.chipType, v.read.flashType, v.read.data);
    return v;
}

}  // namespace app
