// Images and cameras that several end-to-end tests share: 058-family images
// small enough to cut a few hundred times, a camera of any 058-family letter
// holding the old release, boot-loader family images, and the names of
// parameterised cases.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "firmware_image/firmware_image.h"
#include "sim/scenario.h"

namespace e2e {

inline std::vector<std::uint8_t> Small058(std::uint16_t release) {
    klm::firmware::ImageSpec spec;
    spec.size = 0x4A00;
    spec.release = release;
    spec.seed = 0x5EE0000 + release;
    return klm::firmware::Generate058Image(spec);
}

// A camera of the given letter holding the old release, with flash transfers
// of `chunk` bytes (the letter's own size when none is given).
inline sim::Scenario Letter(char letter, std::optional<std::uint32_t> chunk = std::nullopt) {
    sim::Scenario s = sim::DefaultScenario();
    sim::CameraConfig& cam = s.cameras[0];
    cam.chip.letter = letter;
    cam.flashImage = Small058(klm::firmware::kOldRelease);
    cam.selectorSizes = sim::DefaultSelectorSizes(letter);
    if (chunk) {
        cam.selectorSizes[15] = *chunk;
        // A unit with 1,024-byte flash transfers has a 1,024-byte window control too.
        if (*chunk == 1024) cam.selectorSizes[10] = 1024;
    }
    return s;
}

inline std::vector<std::uint8_t> BootLoaderFamily(std::uint16_t version2, std::uint16_t blRelease,
                                                  std::uint16_t release, std::uint32_t size) {
    klm::firmware::BootLoaderFamilySpec spec;
    spec.bootLoader = {0x2017, version2, blRelease, blRelease};
    spec.release = release;
    spec.size = size;
    spec.seed = release;
    return klm::firmware::GenerateBootLoaderFamilyImage(spec);
}

// A case name gtest accepts: spaces become underscores.
inline std::string CaseName(std::string name) {
    for (char& c : name)
        if (c == ' ') c = '_';
    return name;
}

}  // namespace e2e
