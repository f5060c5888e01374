// The signature blob a signed 062-family image carries at its very end:
//   blob (a whole number of 32-byte sealed blocks), the blob length as a
//   big-endian 16-bit word, then the four bytes "KSIG".
// The blob lies outside the hashed range of the code, so the digest it seals
// never covers it. The download entry hands the blob to the signature check,
// which recovers the 32-byte signature value the device verifies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "camlib/image/byte_view.h"

namespace image {

inline constexpr char kSignatureTrailerTag[4] = {'K', 'S', 'I', 'G'};
inline constexpr std::size_t kSignatureTrailerSize = 6;  // length word and tag
inline constexpr std::size_t kSignatureBlockSize = 32;
// The blob is kept in the camera's 512-byte secure work area: 16 blocks.
inline constexpr std::size_t kMaxSignatureBlocks = 16;

// The blob of an image that ends with a well-formed trailer; absent when the
// image has none, or its length word is not a whole number of blocks, is
// larger than kMaxSignatureBlocks blocks or reaches before the image start.
[[nodiscard]] std::optional<std::span<const std::uint8_t>> FindSignatureBlob(ByteView image);
// Whether the image ends with the trailer tag "KSIG", well-formed or not: an
// image that carries a trailer FindSignatureBlob refuses is malformed, not
// unsigned.
[[nodiscard]] bool EndsWithSignatureTag(ByteView image);

}  // namespace image
