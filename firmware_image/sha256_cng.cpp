/*
 * Computes SHA-256 with Windows CNG: it opens the algorithm, creates a hash, feeds the data in
 * parts and finishes into the digest. It then releases both handles, whichever step failed.
 */
#include <windows.h>
#include <bcrypt.h>

#include <climits>

#include "firmware_image/sha256.h"

namespace klm::firmware {

bool Sha256(const std::uint8_t* data, std::size_t size, Sha256Digest* digest) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return false;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
    // The service takes 32-bit lengths.
    for (std::size_t done = 0; ok && done < size;) {
        // Parts of at most ULONG_MAX / 2 bytes keep each length within a ULONG. An empty input
        // feeds nothing and finishes the empty hash.
        const std::size_t part = size - done < ULONG_MAX / 2 ? size - done : ULONG_MAX / 2;
        ok = BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<PUCHAR>(data + done), static_cast<ULONG>(part), 0));
        done += part;
    }
    ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash, digest->data(), static_cast<ULONG>(digest->size()), 0));
    // The handle stays null when its creation failed.
    if (hash) BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return ok;
}

}  // namespace klm::firmware
