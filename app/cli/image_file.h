// The image file of --image, read and checked before anything is sent to a
// camera.
#pragma once

#include <string>

#include "app/core/image_fit.h"
#include "app/core/phrases.h"

namespace cli {

// Reads an image file and takes the firmware out of it. For an update, a
// plain image (one that carries no digest of its own) must match the SHA-256
// its maker published.
bool LoadImage(const std::string& path, const std::string& sha256, bool forUpdate, app::PlainFirmware* firmware,
               app::Text* error);

}  // namespace cli
