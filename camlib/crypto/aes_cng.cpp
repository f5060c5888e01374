/*
 * Runs AES-192 in CBC mode with a zero IV through the Windows CNG (bcrypt) service. One internal
 * routine opens the AES provider, sets CBC chaining, makes a key object from the 24-byte key and
 * processes the padded length in slices; the exported functions only choose the direction. Small
 * owning wrappers release the handles on every return path, and AesDecryptBuffer binds the product
 * key.
 */
#include "platform/win32.h"

#include <climits>

#include "camlib/crypto/aes.h"
#include "camlib/crypto/keys.h"

namespace crypto {

namespace {

struct Algorithm {
    BCRYPT_ALG_HANDLE handle = nullptr;
    ~Algorithm() {
        if (handle) BCryptCloseAlgorithmProvider(handle, 0);
    }
};
// Declared after the Algorithm inside the routine, so the key is destroyed before the provider it
// was made from (reverse declaration order).
struct Key {
    BCRYPT_KEY_HANDLE handle = nullptr;
    ~Key() {
        if (handle) BCryptDestroyKey(handle);
    }
};

HRESULT FromStatus(NTSTATUS status) {
    // Only out-of-memory keeps its meaning; every other failing status becomes E_FAIL.
    if (status == static_cast<NTSTATUS>(0xC0000017L)) return E_OUTOFMEMORY;  // STATUS_NO_MEMORY
    return E_FAIL;
}

HRESULT AesCbcZeroIv(const std::array<std::uint8_t, kAes192KeySize>& key, const std::uint8_t* source,
                     std::size_t length, std::uint8_t* destination, bool encipher) {
    // Rounds up to whole blocks: length 20 gives 32. Length 0 gives 0 and succeeds before the
    // pointers are checked or any handle is opened.
    const std::size_t total = AesPaddedLength(length);
    if (total == 0) return S_OK;
    if (source == nullptr || destination == nullptr) return E_INVALIDARG;

    Algorithm algorithm;
    NTSTATUS status = BCryptOpenAlgorithmProvider(&algorithm.handle, BCRYPT_AES_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(status)) return FromStatus(status);
    status = BCryptSetProperty(algorithm.handle, BCRYPT_CHAINING_MODE,
                               reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_CBC)),
                               sizeof(BCRYPT_CHAIN_MODE_CBC), 0);
    if (!BCRYPT_SUCCESS(status)) return FromStatus(status);
    Key handle;
    // No key-object buffer is passed (nullptr, 0), so the service allocates the key object itself.
    status = BCryptGenerateSymmetricKey(algorithm.handle, &handle.handle, nullptr, 0,
                                        const_cast<PUCHAR>(key.data()), static_cast<ULONG>(key.size()), 0);
    if (!BCRYPT_SUCCESS(status)) return FromStatus(status);

    // The service writes the chaining value back into the IV buffer after each
    // call, so the slices below continue one CBC stream.
    std::uint8_t iv[kAesBlockSize] = {};
    // ULONG_MAX / 2 rounded down to a multiple of 16, so each slice is whole blocks and fits a
    // ULONG: 4294967295 / 2 = 2147483647, / 16 = 134217727 blocks, 2147483632 bytes.
    constexpr std::size_t kSlice = (static_cast<std::size_t>(ULONG_MAX) / 2 / kAesBlockSize) * kAesBlockSize;
    std::size_t done = 0;
    while (done < total) {
        const std::size_t part = total - done < kSlice ? total - done : kSlice;
        ULONG written = 0;
        auto* input = const_cast<PUCHAR>(source + done);
        status = encipher ? BCryptEncrypt(handle.handle, input, static_cast<ULONG>(part), nullptr, iv, sizeof iv,
                                          destination + done, static_cast<ULONG>(part), &written, 0)
                          : BCryptDecrypt(handle.handle, input, static_cast<ULONG>(part), nullptr, iv, sizeof iv,
                                          destination + done, static_cast<ULONG>(part), &written, 0);
        if (!BCRYPT_SUCCESS(status)) return FromStatus(status);
        // With whole blocks and no padding flag, a slice must come back at its own length; any
        // other count ends the call with E_FAIL.
        if (written != part) return E_FAIL;
        done += part;
    }
    return S_OK;
}

}  // namespace

HRESULT AesDecryptCbcZeroIv(const std::array<std::uint8_t, kAes192KeySize>& key, const std::uint8_t* source,
                            std::size_t length, std::uint8_t* destination) {
    // false selects BCryptDecrypt.
    return AesCbcZeroIv(key, source, length, destination, false);
}

HRESULT AesEncryptCbcZeroIv(const std::array<std::uint8_t, kAes192KeySize>& key, const std::uint8_t* source,
                            std::size_t length, std::uint8_t* destination) {
    return AesCbcZeroIv(key, source, length, destination, true);
}

}  // namespace crypto

HRESULT AesDecryptBuffer(const std::uint8_t* source, std::size_t length, std::uint8_t* destination) {
    // Binds crypto::kProductAesKey, so callers pass only the buffers.
    return crypto::AesDecryptCbcZeroIv(crypto::kProductAesKey, source, length, destination);
}
