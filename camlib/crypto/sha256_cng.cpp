/*
 * Computes SHA-256 through the Windows CNG service. Each call opens the SHA-256 provider, creates
 * a hash object on it, feeds the input in slices and finishes into the 32-byte output. The two
 * small owners release their handles on every return path, the hash before its provider because it
 * is declared later. A failing status becomes E_OUTOFMEMORY for no memory and E_FAIL otherwise.
 */
#include "platform/win32.h"

#include <climits>

#include "camlib/crypto/sha256.h"

namespace {

// Owns a provider handle; it stays null until the open succeeds, so a failed open closes nothing.
struct Algorithm {
    BCRYPT_ALG_HANDLE handle = nullptr;
    ~Algorithm() {
        if (handle) BCryptCloseAlgorithmProvider(handle, 0);
    }
};
struct Hash {
    BCRYPT_HASH_HANDLE handle = nullptr;
    ~Hash() {
        if (handle) BCryptDestroyHash(handle);
    }
};

// Only the no-memory status is told apart; every other failure becomes E_FAIL.
HRESULT FromStatus(NTSTATUS status) {
    if (status == static_cast<NTSTATUS>(0xC0000017L)) return E_OUTOFMEMORY;  // STATUS_NO_MEMORY
    return E_FAIL;
}

}  // namespace

HRESULT Sha256(std::uint8_t* out, const std::uint8_t* data, std::size_t length) {
    // A null data pointer is accepted only for empty input.
    if (out == nullptr || (data == nullptr && length != 0)) return E_INVALIDARG;
    Algorithm algorithm;
    NTSTATUS status = BCryptOpenAlgorithmProvider(&algorithm.handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(status)) return FromStatus(status);
    Hash hash;
    status = BCryptCreateHash(algorithm.handle, &hash.handle, nullptr, 0, nullptr, 0, 0);
    if (!BCRYPT_SUCCESS(status)) return FromStatus(status);
    // The service takes 32-bit lengths; larger inputs go in slices.
    constexpr std::size_t kSlice = static_cast<std::size_t>(ULONG_MAX) / 2;
    // With length 0 the loop never runs and the empty input's digest is finished. A length of
    // kSlice + 5 goes in two calls, kSlice bytes and then 5, and each part fits a ULONG, so the
    // cast below cannot truncate.
    for (std::size_t done = 0; done < length;) {
        const std::size_t part = length - done < kSlice ? length - done : kSlice;
        // The service's data parameter is typed non-const, hence the cast.
        status = BCryptHashData(hash.handle, const_cast<PUCHAR>(data + done), static_cast<ULONG>(part), 0);
        if (!BCRYPT_SUCCESS(status)) return FromStatus(status);
        done += part;
    }
    status = BCryptFinishHash(hash.handle, out, static_cast<ULONG>(crypto::kSha256Size), 0);
    return BCRYPT_SUCCESS(status) ? S_OK : FromStatus(status);
}
