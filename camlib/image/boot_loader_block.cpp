/*
 * Builds the 8 KiB boot-loader block at compile time. The block is filled with 0xFF and starts
 * with the 0x89, 0x19 marks that GetFWChipType tests for the 'l' family. It also carries a USB
 * device descriptor with the boot loader's ids and the two version words in its last four bytes.
 * MakeBootLoaderBlock fills the array, and the constinit global BootLoaderBlock holds the result,
 * so the bytes exist before any dynamic initialisation runs.
 */
#include "camlib/image/boot_loader_block.h"

#include "camlib/image/image_type.h"

namespace {

constexpr std::array<std::uint8_t, 0x2000> MakeBootLoaderBlock() {
    std::array<std::uint8_t, 0x2000> block{};
    for (auto& b : block) b = 0xFF;
    block[0] = 0x89;
    block[1] = 0x19;
    constexpr std::size_t d = image::kBuiltInBootLoaderDescriptorOffset;
    for (std::size_t i = 0; i < sizeof(image::kUsbDeviceDescriptorHead); ++i) {
        block[d + i] = image::kUsbDeviceDescriptorHead[i];
    }
    const std::uint16_t words[3] = {image::kBootLoaderVendorId, image::kBootLoaderProductId,
                                    image::kBuiltInBootLoaderRelease};
    for (std::size_t i = 0; i < 3; ++i) {
        // The ids are stored little-endian, as FindUsbDeviceDescriptor reads them with U16LE at
        // +8, +10 and +12: vendor 0x1BCF gives 0xCF, then 0x1B.
        block[d + 8 + 2 * i] = static_cast<std::uint8_t>(words[i] & 0xFF);
        block[d + 9 + 2 * i] = static_cast<std::uint8_t>(words[i] >> 8);
    }
    block[d + 14] = 0x01;  // manufacturer string index
    block[d + 15] = 0x02;  // product string index
    block[d + 16] = 0x00;  // no serial number string
    block[d + 17] = 0x01;  // one configuration
    // The version words are big-endian, unlike the ids: 0x2017 puts 0x20 at 0x1FFC and 0x17 at
    // 0x1FFD.
    block[image::kBootLoaderVersion1Offset] = image::kBuiltInBootLoaderVersion1 >> 8;
    block[image::kBootLoaderVersion1Offset + 1] = image::kBuiltInBootLoaderVersion1 & 0xFF;
    block[image::kBootLoaderVersion2Offset] = image::kBuiltInBootLoaderVersion2 >> 8;
    block[image::kBootLoaderVersion2Offset + 1] = image::kBuiltInBootLoaderVersion2 & 0xFF;
    return block;
}

}  // namespace

constinit const std::array<std::uint8_t, 0x2000> BootLoaderBlock = MakeBootLoaderBlock();
