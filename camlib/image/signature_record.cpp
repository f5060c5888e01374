/*
 * Finds a signed image's trailer by its closing "KSIG" tag, reads the big-endian length word just
 * before it, and returns the blob that ends at that word.
 */
#include "camlib/image/signature_record.h"

namespace image {

bool EndsWithSignatureTag(ByteView image) {
    return image.size() >= sizeof(kSignatureTrailerTag) &&
           image.Matches(image.size() - sizeof(kSignatureTrailerTag), kSignatureTrailerTag,
                         sizeof(kSignatureTrailerTag));
}

std::optional<std::span<const std::uint8_t>> FindSignatureBlob(ByteView image) {
    if (image.size() < kSignatureTrailerSize || !EndsWithSignatureTag(image)) return std::nullopt;
    const std::size_t lengthAt = image.size() - kSignatureTrailerSize;
    // Length bytes 0x01, 0x00 give 256, which is 8 blocks of 32.
    const std::size_t length = (std::size_t{*image.U8(lengthAt)} << 8) | *image.U8(lengthAt + 1);
    // Checking against lengthAt keeps the blob from starting before byte 0 of the image.
    if (length == 0 || length % kSignatureBlockSize != 0 || length > kMaxSignatureBlocks * kSignatureBlockSize ||
        length > lengthAt) {
        return std::nullopt;
    }
    return std::span<const std::uint8_t>(image.data() + lengthAt - length, length);
}

}  // namespace image
