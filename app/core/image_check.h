// The model check of a firmware image that a user hands to the updater, made
// before any camera is looked for (the chip family's rules are in
// image_fit.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "app/core/phrases.h"

namespace app {

// The image's own USB device descriptor (the first one it carries that is not
// its boot loader's) must name
// the model (2588:F401): an image for another product would start, if at all,
// as another device and never be found by this tool again.
[[nodiscard]] bool ImageNamesModel(std::span<const std::uint8_t> image, Text* why);

}  // namespace app
