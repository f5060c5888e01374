#include "firmware_image/firmware_image.h"

#include <algorithm>

namespace klm::firmware {
namespace {

// splitmix64: small, well-mixed and identical on every platform.
std::uint64_t Next(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

constexpr std::uint8_t kDescriptorHead[8] = {0x12, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40};
constexpr std::uint32_t kCodeOffset = 0x200;

}  // namespace

std::vector<std::uint8_t> Generate058Image(const ImageSpec& spec) {
    const std::uint32_t size = std::max<std::uint32_t>(spec.size, kCodeOffset);
    std::vector<std::uint8_t> image(size, 0x00);
    image[0] = 0xA5;
    image[1] = 0x58;
    image[2] = 0x04;  // flash class code of the common command set
    image[3] = 0x01;
    image[4] = static_cast<std::uint8_t>(size >> 24);
    image[5] = static_cast<std::uint8_t>(size >> 16);
    image[6] = static_cast<std::uint8_t>(size >> 8);
    image[7] = static_cast<std::uint8_t>(size);
    image[0x100] = 'C';
    image[0x101] = 'Y';
    std::uint8_t* d = image.data() + kDescriptorOffset;
    std::copy(std::begin(kDescriptorHead), std::end(kDescriptorHead), d);
    d[8] = static_cast<std::uint8_t>(spec.vendor);
    d[9] = static_cast<std::uint8_t>(spec.vendor >> 8);
    d[10] = static_cast<std::uint8_t>(spec.product);
    d[11] = static_cast<std::uint8_t>(spec.product >> 8);
    d[12] = static_cast<std::uint8_t>(spec.release);
    d[13] = static_cast<std::uint8_t>(spec.release >> 8);
    d[14] = 1;
    d[15] = 2;
    d[16] = 0;
    d[17] = 1;

    std::uint64_t state = spec.seed;
    for (std::uint32_t i = kCodeOffset; i < size; i += 8) {
        std::uint64_t v = Next(state);
        for (std::uint32_t k = 0; k < 8 && i + k < size; ++k) image[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    // The descriptor above must stay the first one in the image: break any
    // accidental copy of its leading bytes in the code.
    for (std::uint32_t i = kCodeOffset; i + 8 <= size; ++i)
        if (std::equal(std::begin(kDescriptorHead), std::end(kDescriptorHead), image.begin() + i)) image[i] ^= 0x80;
    return image;
}

std::vector<std::uint8_t> NewImage() { return Generate058Image(ImageSpec{}); }

std::vector<std::uint8_t> OldImage() {
    ImageSpec spec;
    spec.release = kOldRelease;
    spec.seed = 0x4B4C4D0428ull;
    return Generate058Image(spec);
}

}  // namespace klm::firmware
