/*
 * Runs AES-192 in CBC mode with a zero IV through OpenSSL EVP: one context is initialised for
 * AES-192-CBC with padding off, fed whole blocks in int-sized slices and then finalised. The
 * integer flag is EVP's enc argument, 1 enciphering and 0 deciphering, which the two exported
 * functions pass.
 */
#include "camlib/crypto/aes.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "camlib/crypto/keys.h"

namespace crypto {

namespace {

// Lets unique_ptr free the context on every early return.
struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

HRESULT AesCbcZeroIv(const std::array<std::uint8_t, kAes192KeySize>& key, const std::uint8_t* source,
                     std::size_t length, std::uint8_t* destination, int encipher) {
    const std::size_t total = AesPaddedLength(length);
    // Length 0 gives no blocks and succeeds before the pointers are checked or a context is made.
    if (total == 0) return S_OK;
    if (source == nullptr || destination == nullptr) return E_INVALIDARG;

    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> context(EVP_CIPHER_CTX_new());
    if (!context) return E_OUTOFMEMORY;
    const std::uint8_t zeroIv[kAesBlockSize] = {};
    if (EVP_CipherInit_ex(context.get(), EVP_aes_192_cbc(), nullptr, key.data(), zeroIv, encipher) != 1) return E_FAIL;
    // With padding off, nothing is added or stripped, so the output length equals the padded input
    // length the caller supplies.
    if (EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1) return E_FAIL;

    // EVP takes int lengths; whole blocks are fed in slices that fit.
    constexpr std::size_t kSlice = (static_cast<std::size_t>(INT_MAX) / kAesBlockSize) * kAesBlockSize;
    std::size_t done = 0;
    while (done < total) {
        const std::size_t part = total - done < kSlice ? total - done : kSlice;
        int written = 0;
        if (EVP_CipherUpdate(context.get(), destination + done, &written, source + done,
                              static_cast<int>(part)) != 1 ||
            static_cast<std::size_t>(written) != part) {
            return E_FAIL;
        }
        done += part;
    }
    int tail = 0;
    // With padding off and only whole blocks fed, the final call emits nothing; a nonzero tail is
    // treated as failure.
    if (EVP_CipherFinal_ex(context.get(), destination + done, &tail) != 1 || tail != 0) return E_FAIL;
    return S_OK;
}

}  // namespace

HRESULT AesDecryptCbcZeroIv(const std::array<std::uint8_t, kAes192KeySize>& key, const std::uint8_t* source,
                            std::size_t length, std::uint8_t* destination) {
    // 0 makes EVP decipher.
    return AesCbcZeroIv(key, source, length, destination, 0);
}

HRESULT AesEncryptCbcZeroIv(const std::array<std::uint8_t, kAes192KeySize>& key, const std::uint8_t* source,
                            std::size_t length, std::uint8_t* destination) {
    return AesCbcZeroIv(key, source, length, destination, 1);
}

}  // namespace crypto

HRESULT AesDecryptBuffer(const std::uint8_t* source, std::size_t length, std::uint8_t* destination) {
    return crypto::AesDecryptCbcZeroIv(crypto::kProductAesKey, source, length, destination);
}
