// The envelope that may wrap a firmware image: an 80-byte header carrying the
// SHA-256 digest of the image bytes from its body offset to the end. The
// header may stand in clear, or the whole image, header included, may be
// AES-192 enciphered with the product key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "camlib/image/byte_view.h"
#include "platform/hresult.h"

struct EncryptEnvelope {
    static constexpr std::size_t kSize = 80;
    static constexpr std::string_view kMarker = "encrypt";
    static constexpr std::size_t kBodyOffsetField = 8;  // 32-bit big-endian
    static constexpr std::size_t kDigestField = 16;     // 32 bytes
    // The marker is looked for at these offsets of the data.
    static constexpr std::size_t kSearchLimit = 256;

    std::size_t at = 0;            // offset of the header in the data
    std::uint32_t bodyOffset = 0;  // first byte covered by the digest
    std::array<std::uint8_t, 32> digest{};
};

namespace image {

// Offset of the first marker at 0..255 that lies wholly inside the data.
[[nodiscard]] std::optional<std::size_t> FindEnvelopeMarker(ByteView data);

// The header at `at`; absent when its 80 bytes do not fit in the data.
[[nodiscard]] std::optional<EncryptEnvelope> ReadEnvelope(ByteView data, std::size_t at);

// Replaces *buffer by size + 4096 bytes (0xFF beyond the image) holding the
// image in plain form. 0: enveloped, digest matches, the firmware starts
// 80 bytes in; E_NOTIMPL: a plain image, copied as it is; E_UNEXPECTED:
// digest mismatch or an envelope that cannot be checked; E_INVALIDARG:
// null arguments (buffer untouched).
[[nodiscard]] HRESULT FWDecryption(const std::uint8_t* image, std::uint32_t size,
                                   std::unique_ptr<std::uint8_t[]>* buffer);

}  // namespace image
