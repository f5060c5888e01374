// The digest record that a 062-family code image carries behind its code:
// "PREFIX", 12 bytes, then the SHA-256 digest of the image. Header words at
// 0x120..0x12F of the image locate it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/hresult.h"

namespace image {

inline constexpr std::size_t kDigestRecordTagSize = 6;           // "PREFIX"
inline constexpr std::size_t kDigestRecordDigestOffset = 18;     // digest after tag and 12 bytes
inline constexpr std::size_t kDigestRecordSize = 50;             // room needed behind the image
inline constexpr std::size_t kHeaderEndWordOffset = 0x120;       // code end rounded up, plus one sector
inline constexpr std::size_t kHeaderCodeLengthOffset = 0x128;    // code end rounded up to a sector
inline constexpr std::size_t kHeaderHashedLengthOffset = 0x12C;  // bytes covered by the digest
// Bit 23 of the prefix attribute address word marks a digest record.
inline constexpr std::uint32_t kPrefixAttrFlag = 0x00800000;
// The record's address is kept in the low 20 bits of that word.
inline constexpr std::uint32_t kPrefixAttrAddressMask = 0x000FFFFF;
// Images shorter than this are not served.
inline constexpr std::uint32_t kDigestMinImageSize = 0x10000;

// SHA-256 digest of a 062-family image, creating the image's digest
// record (header words, "PREFIX" and the digest at length + 18) when it
// has none. `capacity` is the writable size of the image buffer; the
// record needs length + 50. E_INVALIDARG for images it cannot serve.
[[nodiscard]] HRESULT RaraviZAZ_SHA_Reader(std::uint8_t* image, std::uint32_t length, std::uint8_t* digest,
                                           std::uint32_t capacity);

}  // namespace image
