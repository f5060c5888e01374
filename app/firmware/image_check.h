// The checks every firmware image for this camera passes before it is
// embedded at build time or taken from a file with `klm-tool update --image`:
// the dialog's fixed length and the 058-family mark "CY" at 0x100.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace firmware_check {

inline constexpr std::size_t kImageLength = 102851;
inline constexpr std::size_t kMarkOffset = 0x100;

// Empty when the image fits; otherwise why not, for a message that names the image.
inline std::string ImageProblem(const std::uint8_t* data, std::size_t size) {
    if (size != kImageLength)
        return "has " + std::to_string(size) + " bytes; an image for this camera has " + std::to_string(kImageLength);
    if (data[kMarkOffset] != 'C' || data[kMarkOffset + 1] != 'Y')
        return "is not a firmware of this camera's chip family (no \"CY\" mark at 0x100)";
    return {};
}

}  // namespace firmware_check
