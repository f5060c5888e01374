// Signs 062-family test images the way their maker does: the SHA-256 digest
// of the code is sealed with the product's private RSA key into the
// signature value, and the value is spread over a blob of sealed blocks in
// the image's signature trailer.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "firmware_image/firmware_image_062.h"
#include "firmware_image/number256.h"
#include "tools/keys/rsa_seal.h"

namespace qtest {

inline std::uint32_t Word(const std::vector<std::uint8_t>& image, std::size_t at) {
    return (std::uint32_t{image[at]} << 24) | (std::uint32_t{image[at + 1]} << 16) |
           (std::uint32_t{image[at + 2]} << 8) | image[at + 3];
}

// The digest the camera computes over the code it receives.
inline std::array<std::uint8_t, 32> CodeDigest(const std::vector<std::uint8_t>& image) {
    const std::size_t base = image[0] == 0x95 && image[1] == 0x28 ? klm::firmware::k062ExtAreaSize : 0;
    return klm::firmware::CodeDigest062(image.data() + base, image.size() - base);
}

// The signature value of a digest: the digest as a number (its bytes
// reversed, least significant first), reduced below the modulus (the camera
// adds the modulus back), sealed with the private key, bytes reversed again.
inline bool SignatureValue(const klm::keys::RsaPrivateKey& key, const std::array<std::uint8_t, 32>& digest,
                           std::array<std::uint8_t, 32>* value) {
    klm::firmware::Number256 number{};
    std::reverse_copy(digest.begin(), digest.end(), number.begin());
    const auto n = klm::firmware::ParseHex256(key.modulusHex);
    if (!n) return false;
    const auto m = klm::firmware::Mod256(number, *n);
    if (!m) return false;
    std::array<std::uint8_t, 32> sealed{};
    if (!klm::keys::SealBlock(key, *m, &sealed)) return false;
    std::reverse_copy(sealed.begin(), sealed.end(), value->begin());
    return true;
}

inline bool SignatureValue(const std::array<std::uint8_t, 32>& digest, std::array<std::uint8_t, 32>* value) {
    klm::keys::RsaPrivateKey key;
    return klm::keys::LoadRsaPrivateKey(KLM_RSA_PRIVATE_KEY_FILE, &key) && SignatureValue(key, digest, value);
}

// Fills the trailer's blob so that it seals the signature value of `digest`
// (by default the image's own code digest).
inline bool Sign(std::vector<std::uint8_t>* image, const std::array<std::uint8_t, 32>* digestOverride = nullptr) {
    klm::keys::RsaPrivateKey key;
    if (!klm::keys::LoadRsaPrivateKey(KLM_RSA_PRIVATE_KEY_FILE, &key)) return false;
    const std::array<std::uint8_t, 32> digest = digestOverride ? *digestOverride : CodeDigest(*image);
    std::array<std::uint8_t, 32> value{};
    if (!SignatureValue(key, digest, &value)) return false;
    std::array<std::uint8_t, 32> sealed{};

    std::array<std::uint8_t, 120> payload{};
    for (std::size_t i = 0; i < 32; ++i) {
        payload[i * 3 + 1] = value[i];
        payload[i * 3 + 2] = static_cast<std::uint8_t>(i);
    }
    const std::size_t blobAt = image->size() - 6 - klm::firmware::k062SignatureBlobSize;
    for (std::size_t b = 0; b < 4; ++b) {
        std::array<std::uint8_t, 32> block{};
        std::copy_n(payload.begin() + 30 * b, 30, block.begin());
        if (!klm::keys::SealBlock(key, block, &sealed)) return false;
        std::copy(sealed.begin(), sealed.end(), image->begin() + static_cast<std::ptrdiff_t>(blobAt + 32 * b));
    }
    return true;
}

}  // namespace qtest
