/*
 * Computes SHA-256 with the OpenSSL EVP digest interface. A context is created, set up for
 * SHA-256, fed the whole input in one update and finalised into out; the unique_ptr frees it on
 * every return.
 */
#include "camlib/crypto/sha256.h"

#include <openssl/evp.h>

#include <memory>

namespace {

struct DigestContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

HRESULT Sha256(std::uint8_t* out, const std::uint8_t* data, std::size_t length) {
    if (out == nullptr || (data == nullptr && length != 0)) return E_INVALIDARG;
    std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
    if (!context) return E_OUTOFMEMORY;
    if (EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return E_FAIL;
    // Skipped for empty input, so a null data pointer never reaches OpenSSL.
    if (length != 0 && EVP_DigestUpdate(context.get(), data, length) != 1) return E_FAIL;
    unsigned int written = 0;
    // A digest of any length other than 32 counts as a failure even when finalising succeeds.
    if (EVP_DigestFinal_ex(context.get(), out, &written) != 1 || written != crypto::kSha256Size) return E_FAIL;
    return S_OK;
}
