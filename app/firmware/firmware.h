// The firmware image this program writes into a camera, embedded at build
// time (the generated 058-family image, or the file named by the build option
// KLM_FIRMWARE_IMAGE).
#pragma once

#include <cstddef>
#include <cstdint>

const std::uint8_t* EmbeddedFirmware();
std::size_t EmbeddedFirmwareSize();
