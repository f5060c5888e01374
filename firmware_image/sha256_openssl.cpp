/*
 * Computes SHA-256 in one EVP_Digest call, failing when the call fails or writes other than 32
 * bytes.
 */
#include <openssl/evp.h>

#include "firmware_image/sha256.h"

namespace klm::firmware {

bool Sha256(const std::uint8_t* data, std::size_t size, Sha256Digest* digest) {
    unsigned int length = 0;
    return EVP_Digest(data, size, digest->data(), &length, EVP_sha256(), nullptr) == 1 && length == digest->size();
}

}  // namespace klm::firmware
