/*
 * Reads the SHA-256 digest record of a 062-family image, and creates the record when the image has
 * none. RaraviZAZ_SHA_Reader checks the pointers and hands over to ReadDigest. ReadDigest turns
 * away short images, 056-layout images and images without the pre-signature; a prefix-form image
 * is hashed from behind its ext area. For other images the prefix attribute address word decides:
 * 0xFFFFFFFF means there is no record, so the header words, "PREFIX" and the digest are written
 * into the caller's buffer behind the image. Any other value locates an existing record, whose
 * digest is copied out.
 */
#include "camlib/image/digest_record.h"

#include <cstring>

#include "camlib/crypto/sha256.h"
#include "camlib/diag/log.h"
#include "camlib/image/byte_view.h"
#include "camlib/image/image_type.h"
#include "camlib/image/prefix_record.h"

namespace {

constexpr const char* kName = "MyCoreExtBase::RaraviZAZ_SHA_Reader";
constexpr const char* kInvalid = "Invalid buffer for RaraviZAZ\r\n";

void PutU32BE(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 24);
    at[1] = static_cast<std::uint8_t>(value >> 16);
    at[2] = static_cast<std::uint8_t>(value >> 8);
    at[3] = static_cast<std::uint8_t>(value);
}

HRESULT Refuse() {
    KLOG_ERR("%s", kInvalid);
    return E_INVALIDARG;
}

HRESULT ReadDigest(std::uint8_t* image, std::uint32_t length, std::uint8_t* digest, std::uint32_t capacity) {
    using namespace image;
    // capacity must cover length because the later buffer view spans capacity bytes and holds the
    // record; images under 0x10000 bytes are refused.
    if (length < kDigestMinImageSize || capacity < length) return Refuse();
    const ByteView view(image, length);

    // The 056 layout carries its own marks here; this reader does not serve it.
    if (view.Matches(k056TagOffset, "CY") && view.Matches(k056ProDzOffset, "DZ")) {
        // The message is logged only when the flag is neither 1 nor 2 (an absent flag included),
        // but the 056 image is refused either way.
        const auto flag = view.U8(k056FlagOffset);
        if (flag != 1 && flag != 2) KLOG_ERR("%s", kInvalid);
        return E_INVALIDARG;
    }

    // Prefix form: the code image stands behind the prefix and ext area.
    if (view.Matches(0, kPrefixSignature, sizeof(kPrefixSignature))) {
        // The hashed length comes from the code image's own header, kExtAreaSize bytes in, and
        // that many bytes must fit behind the ext area.
        const auto hashed = view.U32BE(kExtAreaSize + kHeaderHashedLengthOffset);
        if (!hashed || !view.Has(kExtAreaSize, *hashed)) {
            KLOG_ERR("Hashed length 0x%X of the code image exceeds the image of %u bytes\r\n",
                     hashed.value_or(0), length);
            return Refuse();
        }
        // The digest goes straight to the caller; a prefix-form image is never written to.
        return Sha256(digest, image + kExtAreaSize, *hashed);
    }

    if (!view.Matches(kPreSigOffset, kPreSig, sizeof(kPreSig))) {
        KLOG_ERR("%s", kInvalid);
        return E_INVALIDARG;
    }

    const ByteView buffer(image, capacity);
    const std::uint32_t attr = *view.U32BE(kPrefixAttrAddrOffset);
    std::size_t position = 0;
    if (attr == 0xFFFFFFFFu) {
        // No digest record yet: create it behind the image. Its address must
        // be expressible in the 20 address bits of the header word.
        if (length + kDigestRecordTagSize > kPrefixAttrAddressMask ||
            !buffer.Has(length, kDigestRecordSize)) {
            KLOG_ERR("No room for the digest record of an image of %u bytes in %u\r\n", length, capacity);
            return Refuse();
        }
        // Sectors are 4096 bytes. Length 0x12345 gives boundary 0x13000, so the code-length word
        // gets 0x13000 and the end word 0x14000. An exact multiple still moves up a whole sector:
        // 0x10000 gives 0x11000.
        const std::uint32_t boundary = (length / 4096 + 1) * 4096;
        PutU32BE(image + kHeaderEndWordOffset, boundary + 4096);
        // The address points past the tag, at length + 6, with bit 23 set. Later calls read it
        // back and add 12, which reaches length + 18, where the digest is stored.
        PutU32BE(image + kPrefixAttrAddrOffset, (length + kDigestRecordTagSize) | kPrefixAttrFlag);
        PutU32BE(image + kHeaderCodeLengthOffset, boundary);
        PutU32BE(image + kHeaderHashedLengthOffset, length);
        crypto::Sha256Digest sum{};
        // Only the first length bytes are hashed, and this happens after the header words above
        // were written, so their new values are part of the digest.
        HRESULT hr = Sha256(sum.data(), image, length);
        if (hr != S_OK) return hr;
        std::memcpy(image + length, "PREFIX", kDigestRecordTagSize);
        position = length + kDigestRecordDigestOffset;
        std::memcpy(image + position, sum.data(), sum.size());
    } else {
        // For an existing record the low 20 bits give the address, and the digest lies 12 bytes
        // on. The position is checked against capacity, not length, because the record lies behind
        // the image.
        position = (attr & kPrefixAttrAddressMask) + 12;
    }
    if (!buffer.Copy(position, crypto::kSha256Size, digest)) {
        KLOG_ERR("Digest at 0x%X lies outside the image buffer of %u bytes\r\n", static_cast<unsigned>(position),
                 capacity);
        return Refuse();
    }
    return S_OK;
}

}  // namespace

HRESULT image::RaraviZAZ_SHA_Reader(std::uint8_t* image, std::uint32_t length, std::uint8_t* digest,
                                    std::uint32_t capacity) {
    KLOG_IN(kName);
    if (image == nullptr || digest == nullptr) return KLOG_MISSING_PARAMETER();
    const HRESULT result = ReadDigest(image, length, digest, capacity);
    KLOG_OUT(kName);
    return result;
}
