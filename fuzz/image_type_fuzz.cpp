// Image and sector classification on arbitrary bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "camlib/image/digest_record.h"
#include "camlib/image/image_type.h"
#include "camlib/image/prefix_record.h"
#include "fuzz/quiet_backend.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    klmfuzz::InstallQuietBackend();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto size32 = static_cast<std::uint32_t>(size);
    // An exactly sized copy, so that any read past the input shows.
    std::vector<std::uint8_t> exact(data, data + size);
    const std::uint8_t* bytes = exact.empty() ? nullptr : exact.data();
    if (bytes == nullptr) return 0;

    (void)GetFWChipType(bytes, size32);
    std::uint8_t type = 0;
    (void)image::GetFWType_062(bytes, &type, size32, size32);
    (void)image::GetFWType_062(bytes, &type, 0, size32);
    std::uint32_t value = 0;
    (void)image::GetFWCodeOffset_062(bytes, size32, &value);
    (void)image::GetFWPrefixAttrAddr(bytes, size32, &value);
    char kind = 0;
    (void)image::GetFWType_056(bytes, &kind, size32);
    (void)image::GetFWCodeOffset_056(bytes, size32, &value);
    (void)image::FindUsbDeviceDescriptor(image::ByteView(bytes, size), 0, 0x2000);

    if (size >= sizeof(PrefixRecord)) {
        PrefixRecord record;
        std::memcpy(&record, bytes, sizeof(record));
        SwapPrefixRecord(&record);
        SwapPrefixRecord(&record);
        if (std::memcmp(&record, bytes, sizeof(record)) != 0) __builtin_trap();
    }

    // The digest reader serves images of 64 KiB and more: the input stands at
    // the start of such an image, in a buffer with just the room its record needs.
    const std::uint32_t length = 0x10000 + static_cast<std::uint32_t>(size % 0x1000);
    std::vector<std::uint8_t> image(length + 50, 0);
    std::memcpy(image.data(), bytes, size < length ? size : length);
    std::uint8_t digest[32];
    (void)image::RaraviZAZ_SHA_Reader(image.data(), length, digest, static_cast<std::uint32_t>(image.size()));
    return 0;
}
