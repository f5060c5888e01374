// The image digest of Core_062 and the check of the signature value the
// device verifies: the value is sealed in a blob of RSA blocks, and is itself
// the RSA signature of the image's SHA-256 digest.
#include <algorithm>
#include <cstring>
#include <vector>

#include "camlib/cores/core_062.h"
#include "camlib/crypto/rsa.h"
#include "camlib/crypto/sha256.h"
#include "camlib/diag/log.h"
#include "camlib/image/byte_view.h"
#include "camlib/image/digest_record.h"
#include "camlib/image/prefix_record.h"
#include "camlib/image/signature_record.h"

HRESULT Core_062::RaraviZAZ_SHA_Reader(std::uint8_t* image, std::uint32_t length, std::uint8_t* digest,
                                       std::uint32_t capacity) {
    const image::ByteView view(image, length);
    // A secure code image (prefix attribute address 0) has no digest record:
    // its digest is that of its hashed length. Everything else is read as the
    // base reader reads it.
    const bool secureCode = length >= image::kDigestMinImageSize &&
                            !view.Matches(0, image::kPrefixSignature, sizeof image::kPrefixSignature) &&
                            !(view.Matches(0x100, "CY") && view.Matches(0x8100, "DZ")) &&
                            view.Matches(image::kPreSigOffset, image::kPreSig, sizeof image::kPreSig) &&
                            view.U32BE(image::kPrefixAttrAddrOffset) == 0u;
    if (!secureCode) return image::RaraviZAZ_SHA_Reader(image, length, digest, capacity);
    KLOG_IN("Core_062::RaraviZAZ_SHA_Reader");
    if (digest == nullptr) return KLOG_MISSING_PARAMETER();
    HRESULT hr = S_OK;
    const std::uint32_t hashed = *view.U32BE(image::kHeaderHashedLengthOffset);
    if (hashed > length) {
        KLOG_ERR("Hashed length 0x%X exceeds the image of %u bytes\r\n", hashed, length);
        hr = E_INVALIDARG;
    } else {
        hr = Sha256(digest, image, hashed);
    }
    KLOG_OUT("Core_062::RaraviZAZ_SHA_Reader");
    return hr;
}

namespace {

// The digest the signature covers. The reader may create a digest record, so
// it works on a copy with room for one.
HRESULT ImageDigest(const std::uint8_t* image, std::uint32_t length, std::uint8_t* digest) {
    const std::uint32_t capacity = length + static_cast<std::uint32_t>(image::kDigestRecordSize);
    std::vector<std::uint8_t> copy(capacity, 0xFF);
    std::copy(image, image + length, copy.begin());
    return Core_062::RaraviZAZ_SHA_Reader(copy.data(), length, digest, capacity);
}

void Reverse32(const std::uint8_t* in, std::uint8_t* out) {
    for (std::size_t i = 0; i < 32; ++i) out[i] = in[31 - i];
}

}  // namespace

HRESULT Core_062::DecodeImageSignature(const std::uint8_t* image, std::uint32_t length, const std::uint8_t* blob,
                                       std::uint32_t blobLength, std::uint8_t* destination) {
    KLOG_IN("Core_062::DecodeImageSignature");
    if (image == nullptr || destination == nullptr || (blob == nullptr && blobLength != 0)) {
        return KLOG_MISSING_PARAMETER();
    }
    auto undecodable = [&] {
        std::memset(destination, 'x', 32);
        KLOG_OUT("Core_062::DecodeImageSignature");
        return kSignatureMismatch;
    };
    crypto::Sha256Digest digest{};
    if (ImageDigest(image, length, digest.data()) != S_OK) {
        KLOG_ERR("No digest for the image of %u bytes\r\n", length);
        return undecodable();
    }

    // The blob comes from the camera data's 512-byte secure work area: at
    // most 16 whole blocks. A longer blob is not one this check can read.
    const std::uint32_t blocks = blobLength / crypto::kRsaBlockSize;
    if (blocks > kMaxBlobBlocks) {
        KLOG_ERR("Signature blob of %u blocks; at most %u are read\r\n", blocks,
                 static_cast<unsigned>(kMaxBlobBlocks));
        return undecodable();
    }
    std::uint8_t payload[512] = {};
    for (std::uint32_t b = 0; b < blocks; ++b) {
        std::uint8_t plain[crypto::kRsaBlockSize];
        if (RsaPublicBlock(blob + b * crypto::kRsaBlockSize, plain) != S_OK) return undecodable();
        std::memcpy(payload + b * crypto::kRsaPayloadSize, plain, crypto::kRsaPayloadSize);
    }
    std::uint8_t spread[33] = {};
    for (std::size_t group = 0; group < 32; ++group) {
        const std::uint8_t value = payload[group * 3 + 1];
        const std::uint8_t index = payload[group * 3 + 2];
        if (index <= 32) spread[index] = value;
    }
    std::uint8_t value[32];
    std::memcpy(value, spread, sizeof value);

    std::uint8_t reversedValue[32];
    Reverse32(value, reversedValue);
    crypto::RsaNumber recovered;
    recovered.count = 32;
    if (RsaPublicBlock(reversedValue, recovered.digits.data()) != S_OK) return undecodable();
    std::uint8_t reversedDigest[32];
    Reverse32(digest.data(), reversedDigest);
    if (RsaAboveModulus(reversedDigest) != 0) {
        // A library never writes to the program's standard output: a front end
        // may be printing one JSON document there.
        KLOG_DBG("SHA256 is bigger! \n");
        if (RsaAddModulus(&recovered) != S_OK) return undecodable();
    }
    bool match = recovered.count <= 32;
    for (std::size_t i = 0; match && i < 32; ++i) match = recovered.digits[31 - i] == digest[i];
    std::memcpy(destination, value, sizeof value);
    KLOG_OUT("Core_062::DecodeImageSignature");
    return match ? S_OK : kSignatureMismatch;
}
