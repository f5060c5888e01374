/*
 * Searches image bytes for USB device descriptors of the boot-loader family, and in GetFWChipType
 * names an image's chip family from marks at fixed offsets. FindUsbDeviceDescriptor finds the
 * first descriptor head and reads its three ids. FindBootLoaderDescriptor calls it repeatedly,
 * resuming one byte past each descriptor with other ids. GetFWChipType tests its marks in a fixed
 * order and returns the letter of the first match, so earlier tests win over later ones.
 */
#include "camlib/image/image_type.h"

#include <cstring>

#include "camlib/image/prefix_record.h"

namespace image {

std::optional<UsbDeviceDescriptor> FindUsbDeviceDescriptor(ByteView data, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end && data.Has(i, sizeof(kUsbDeviceDescriptorHead)); ++i) {
        // The first-byte test rejects most offsets before the eight-byte compare.
        if (data.data()[i] != kUsbDeviceDescriptorHead[0] ||
            !data.Matches(i, kUsbDeviceDescriptorHead, sizeof(kUsbDeviceDescriptorHead))) {
            continue;
        }
        auto vendor = data.U16LE(i + 8);
        auto product = data.U16LE(i + 10);
        auto release = data.U16LE(i + 12);
        // A head whose ids run past the data ends the search; any later head starts further on and
        // would be cut off too.
        if (!vendor || !product || !release) return std::nullopt;  // cut off at the end of the data
        return UsbDeviceDescriptor{i, *vendor, *product, *release};
    }
    return std::nullopt;
}

bool HasUsbDeviceDescriptorHead(ByteView data, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end && data.Has(i, sizeof(kUsbDeviceDescriptorHead)); ++i) {
        if (data.Matches(i, kUsbDeviceDescriptorHead, sizeof(kUsbDeviceDescriptorHead))) return true;
    }
    return false;
}

bool IsBootLoaderDescriptor(const UsbDeviceDescriptor& descriptor) {
    return descriptor.vendorId == kBootLoaderVendorId && descriptor.productId == kBootLoaderProductId &&
           descriptor.release >= kBootLoaderMinRelease;
}

std::optional<UsbDeviceDescriptor> FindBootLoaderDescriptor(ByteView data, std::size_t begin, std::size_t end) {
    for (std::size_t from = begin; from < end;) {
        const auto descriptor = FindUsbDeviceDescriptor(data, from, end);
        if (!descriptor) break;
        if (IsBootLoaderDescriptor(*descriptor)) return descriptor;
        // Resuming at offset + 1 tries each descriptor once: a foreign descriptor at 0x40 restarts
        // the search at 0x41.
        from = descriptor->offset + 1;
    }
    return std::nullopt;
}

}  // namespace image

char GetFWChipType(const std::uint8_t* image, std::uint32_t size) {
    using namespace image;
    const ByteView view(image, size);
    const auto b0 = view.U8(0);
    const auto b1 = view.U8(1);
    // Comparing an absent byte gives false, so an image under two bytes never carries the chip
    // mark.
    const bool chipMark = b0 == 0x89;

    // The pre-signature is tested before every chip mark, so a 'q' image is never classed by its
    // first bytes.
    if (view.Matches(kPreSigOffset, kPreSig, sizeof(kPreSig))) return 'q';
    if (chipMark && (b1 == 0x19 || b1 == 0x1A || b1 == 0x1B)) {
        // 'm' needs both the "IT" mark and exactly 0x4800 bytes; otherwise the second byte picks
        // 'n', 'o' or 'l'.
        if (view.Matches(0x3E, "IT") && size == 0x4800) return 'm';
        return b1 == 0x1B ? 'n' : b1 == 0x1A ? 'o' : 'l';
    }
    if (view.Matches(0x0B, "2630")) return 'j';
    if (view.Matches(6, "\xFF\xFF\xFF\xFF\xFF")) return 'j';
    if (chipMark && b1 == 0x1C) return 'p';
    if (chipMark && (b1 == 0x17 || b1 == 0x18)) return 'g';
    // The byte at 0x6781 splits this case: 0x12 gives 'e'; any other value, or none, gives 'h'.
    if (chipMark && b1 == 0x16) return view.U8(0x6781) == 0x12 ? 'e' : 'h';
    if (chipMark && b1 == 0x26) return 'i';
    // The 056 family is "CY" or "DZ" at 0x100, or two zero bytes there with "CY" at 0x7100.
    if (view.Matches(k056TagOffset, "CY") ||
        (view.Matches(k056TagOffset, "\0\0", 2) && view.Matches(0x7100, "CY")) ||
        view.Matches(k056TagOffset, "DZ")) {
        return 'k';
    }
    // The tests from here on run only when no mark above matched, so an 0x89 first byte with an
    // unlisted second byte still reaches them.
    if (size > 0x8000 && view.U8(0x8000) == 0x12) return 'c';
    if (size > 0xB701 && view.U8(0xB701) == 0x12) return 'd';
    if (size > 0x6781 && view.Matches(0x6780, "\x00\x12\x12\x01\x00\x02\xEF", 7)) return 'e';
    // A boot loader's own descriptor in the first 0x2000 bytes gives 'f'; other descriptors there
    // are passed over.
    if (FindBootLoaderDescriptor(view, 0, 0x2000)) return 'f';
    // Only the head counts here: the ids of this descriptor are not read.
    if (HasUsbDeviceDescriptorHead(view, 0x2000, 0x5000)) return 'f';
    return 'r';
}
