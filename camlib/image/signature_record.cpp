#include "camlib/image/signature_record.h"

namespace image {

std::optional<std::span<const std::uint8_t>> FindSignatureBlob(ByteView image) {
    if (image.size() < kSignatureTrailerSize) return std::nullopt;
    const std::size_t tagAt = image.size() - sizeof(kSignatureTrailerTag);
    if (!image.Matches(tagAt, kSignatureTrailerTag, sizeof(kSignatureTrailerTag))) return std::nullopt;
    const std::size_t lengthAt = image.size() - kSignatureTrailerSize;
    const std::size_t length = (std::size_t{*image.U8(lengthAt)} << 8) | *image.U8(lengthAt + 1);
    if (length == 0 || length % kSignatureBlockSize != 0 || length > kMaxSignatureBlocks * kSignatureBlockSize ||
        length > lengthAt) {
        return std::nullopt;
    }
    return std::span<const std::uint8_t>(image.data() + lengthAt - length, length);
}

}  // namespace image
