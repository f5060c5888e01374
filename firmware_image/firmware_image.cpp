/*
 * Builds deterministic firmware images: a 058-family image, and a boot-loader family image made of
 * a boot loader followed by its firmware. Each generator writes the header fields and a USB
 * descriptor, fills the code from a seeded generator and breaks stray copies of the descriptor
 * head. It seals last, so the check value covers the final bytes. Balance bytes are set after
 * sealing, which works because the check leaves them out.
 */
#include "firmware_image/firmware_image.h"

#include <algorithm>
#include <span>

#include "firmware_image/boot_check.h"
#include "firmware_image/splitmix.h"

namespace klm::firmware {
namespace {

// The first eight descriptor bytes; the generators search the code for this sequence so that the
// real descriptor stays the first match in the image.
constexpr std::uint8_t kDescriptorHead[8] = {0x12, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40};
constexpr std::uint32_t kCodeOffset = 0x200;

}  // namespace

std::vector<std::uint8_t> Generate058Image(const ImageSpec& spec) {
    // An image is never shorter than its header: a spec size of 0x100 still gives 0x200 bytes.
    // That length is what 0x004 declares, so the declared extent equals the vector size.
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
    // Each NextSeeded draw fills eight code bytes, lowest byte first; the last draw is cut at the
    // image end, so a size of 0x205 uses only five bytes of it.
    for (std::uint32_t i = kCodeOffset; i < size; i += 8) {
        std::uint64_t v = NextSeeded(state);
        for (std::uint32_t k = 0; k < 8 && i + k < size; ++k) image[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    // The descriptor above must stay the first one in the image: break any
    // accidental copy of its leading bytes in the code.
    for (std::uint32_t i = kCodeOffset; i + 8 <= size; ++i)
        if (std::equal(std::begin(kDescriptorHead), std::end(kDescriptorHead), image.begin() + i)) image[i] ^= 0x80;
    // Sealing comes last because the check value covers the header filler, descriptor and code;
    // any later change to those bytes needs SealImage again.
    SealImage(CheckFormat::Image058, image);
    return image;
}

std::vector<std::uint8_t> NewImage() { return Generate058Image(ImageSpec{}); }

std::vector<std::uint8_t> OldImage() { return OldImageOfSize(kImageSize); }

std::vector<std::uint8_t> OldImageOfSize(std::uint32_t size) {
    ImageSpec spec;
    spec.size = size;
    spec.release = kOldRelease;
    spec.seed = 0x4B4C4D0428ull;
    return Generate058Image(spec);
}

namespace {

void PutDescriptor(std::uint8_t* d, std::uint16_t vendor, std::uint16_t product, std::uint16_t release) {
    std::copy(std::begin(kDescriptorHead), std::end(kDescriptorHead), d);
    d[8] = static_cast<std::uint8_t>(vendor);
    d[9] = static_cast<std::uint8_t>(vendor >> 8);
    d[10] = static_cast<std::uint8_t>(product);
    d[11] = static_cast<std::uint8_t>(product >> 8);
    d[12] = static_cast<std::uint8_t>(release);
    d[13] = static_cast<std::uint8_t>(release >> 8);
    d[14] = 1;
    d[15] = 2;
    d[16] = 0;
    d[17] = 1;
}

// Seeded code bytes in [begin, end), with every accidental copy of a
// descriptor head broken so that the real descriptor stays the first one.
void FillCode(std::vector<std::uint8_t>& image, std::uint32_t begin, std::uint32_t end, std::uint64_t seed) {
    std::uint64_t state = seed;
    for (std::uint32_t i = begin; i < end; i += 8) {
        const std::uint64_t v = NextSeeded(state);
        for (std::uint32_t k = 0; k < 8 && i + k < end; ++k) image[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
    for (std::uint32_t i = begin; i + 8 <= end; ++i)
        if (std::equal(std::begin(kDescriptorHead), std::end(kDescriptorHead), image.begin() + i)) image[i] ^= 0x80;
}

// With the balance byte set to zero first, storing this XOR in it makes the XOR of the whole range
// zero.
std::uint8_t Xor(const std::vector<std::uint8_t>& image, std::uint32_t begin, std::uint32_t end) {
    std::uint8_t x = 0;
    for (std::uint32_t i = begin; i < end; ++i) x ^= image[i];
    return x;
}

}  // namespace

std::vector<std::uint8_t> GenerateBootLoader(const BootLoaderSpec& spec) {
    std::vector<std::uint8_t> block(kBootLoaderSize, 0xFF);
    block[0] = 0x89;
    block[1] = 0x19;
    PutDescriptor(block.data() + kBootLoaderDescriptorOffset, kBootLoaderVendor, kBootLoaderProduct, spec.release);
    FillCode(block, 0x100, kBootLoaderBalanceOffset, spec.seed);
    block[0x1FFC] = static_cast<std::uint8_t>(spec.version1 >> 8);
    block[0x1FFD] = static_cast<std::uint8_t>(spec.version1);
    block[0x1FFE] = static_cast<std::uint8_t>(spec.version2 >> 8);
    block[0x1FFF] = static_cast<std::uint8_t>(spec.version2);
    SealImage(CheckFormat::BootLoader, block);
    // Cleared first because the 0xFF fill left this byte set; the check value ignores it, so
    // changing it after sealing keeps the check valid.
    block[kBootLoaderBalanceOffset] = 0;
    block[kBootLoaderBalanceOffset] = Xor(block, 0, kBootLoaderSize);
    return block;
}

std::vector<std::uint8_t> BuiltInBootLoader() { return GenerateBootLoader(BootLoaderSpec{}); }

std::vector<std::uint8_t> GenerateBootLoaderFamilyImage(const BootLoaderFamilySpec& spec) {
    // The firmware gets at least 0x100 bytes, its header up to the code start at 0x2100; the
    // default 0x8000 gives a length of 0x6000 at 0x2004.
    const std::uint32_t size = std::max<std::uint32_t>(spec.size, kBootLoaderSize + 0x100);
    std::vector<std::uint8_t> image = GenerateBootLoader(spec.bootLoader);
    image.resize(size, 0x00);
    const std::uint32_t length = size - kBootLoaderSize;
    image[0x2000] = 'K';
    image[0x2001] = 'U';
    image[0x2002] = 'N';
    image[0x2003] = 0x01;
    image[kFirmwareLengthOffset] = static_cast<std::uint8_t>(length >> 24);
    image[kFirmwareLengthOffset + 1] = static_cast<std::uint8_t>(length >> 16);
    image[kFirmwareLengthOffset + 2] = static_cast<std::uint8_t>(length >> 8);
    image[kFirmwareLengthOffset + 3] = static_cast<std::uint8_t>(length);
    PutDescriptor(image.data() + kFirmwareDescriptorOffset, spec.vendor, spec.product, spec.release);
    FillCode(image, 0x2100, size, spec.seed);
    // The firmware is sealed as its own image with offsets from 0x2000, so its check field lands
    // at 0x20C0 and the boot loader's bytes stay out of it.
    SealImage(CheckFormat::BootLoaderFirmware, std::span(image).subspan(kBootLoaderSize));
    image[kFirmwareBalanceOffset] = 0;
    // This balance covers only 0x2000 to the end, tag and check value included; the boot loader
    // keeps its own balance.
    image[kFirmwareBalanceOffset] = Xor(image, kBootLoaderSize, size);
    return image;
}

}  // namespace klm::firmware
