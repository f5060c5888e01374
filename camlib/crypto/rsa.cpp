#include "camlib/crypto/rsa.h"

#include <openssl/bn.h>

#include <memory>

#include "camlib/crypto/keys.h"

namespace crypto {

namespace {

struct BnFree {
    void operator()(BIGNUM* value) const { BN_free(value); }
};
struct BnCtxFree {
    void operator()(BN_CTX* context) const { BN_CTX_free(context); }
};
struct MontFree {
    void operator()(BN_MONT_CTX* context) const { BN_MONT_CTX_free(context); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn FromLittleEndian(std::span<const std::uint8_t> digits) {
    return Bn(BN_lebin2bn(digits.data(), static_cast<int>(digits.size()), nullptr));
}

}  // namespace

HRESULT RsaPublicOperation(std::span<const std::uint8_t> modulus, std::uint32_t exponent,
                           std::span<const std::uint8_t> operand, std::span<std::uint8_t> result) {
    if (modulus.empty() || modulus.size() > RsaNumber::kMaxDigits || operand.size() > RsaNumber::kMaxDigits ||
        result.size() != modulus.size()) {
        return E_INVALIDARG;
    }
    Bn n = FromLittleEndian(modulus);
    Bn c = FromLittleEndian(operand);
    Bn e(BN_new());
    Bn m(BN_new());
    std::unique_ptr<BN_CTX, BnCtxFree> context(BN_CTX_new());
    if (!n || !c || !e || !m || !context) return E_OUTOFMEMORY;
    // Montgomery arithmetic needs an odd modulus; an RSA modulus always is.
    if (!BN_is_odd(n.get()) || BN_is_one(n.get())) return E_INVALIDARG;
    if (BN_set_word(e.get(), exponent) != 1) return E_FAIL;

    std::unique_ptr<BN_MONT_CTX, MontFree> mont(BN_MONT_CTX_new());
    if (!mont) return E_OUTOFMEMORY;
    if (BN_MONT_CTX_set(mont.get(), n.get(), context.get()) != 1) return E_FAIL;
    if (BN_mod_exp_mont(m.get(), c.get(), e.get(), n.get(), context.get(), mont.get()) != 1) return E_FAIL;
    if (BN_bn2lebinpad(m.get(), result.data(), static_cast<int>(result.size())) < 0) return E_FAIL;
    return S_OK;
}

}  // namespace crypto

HRESULT RsaPublicBlock(const std::uint8_t* operand, std::uint8_t* result) {
    if (operand == nullptr || result == nullptr) return E_INVALIDARG;
    return crypto::RsaPublicOperation(crypto::kRsaModulus, crypto::kRsaPublicExponent,
                                      std::span<const std::uint8_t>(operand, crypto::kRsaBlockSize),
                                      std::span<std::uint8_t>(result, crypto::kRsaBlockSize));
}

int RsaAboveModulus(const std::uint8_t* value) {
    if (value == nullptr) return 0;
    for (std::size_t i = crypto::kRsaBlockSize; i-- > 0;) {
        if (value[i] != crypto::kRsaModulus[i]) return value[i] > crypto::kRsaModulus[i] ? 1 : 0;
    }
    return 0;
}

HRESULT RsaAddModulus(crypto::RsaNumber* number) {
    using crypto::RsaNumber;
    if (number == nullptr || number->count > RsaNumber::kMaxDigits) return E_INVALIDARG;
    crypto::Bn sum = crypto::FromLittleEndian(std::span<const std::uint8_t>(number->digits.data(), number->count));
    crypto::Bn n = crypto::FromLittleEndian(crypto::kRsaModulus);
    if (!sum || !n) return E_OUTOFMEMORY;
    if (BN_add(sum.get(), sum.get(), n.get()) != 1) return E_FAIL;

    // The count follows the digit-by-digit addition: the longer operand's
    // length, one more on a final carry (leading zero digits of the input are
    // kept).
    const std::size_t longer = number->count > crypto::kRsaBlockSize ? number->count : crypto::kRsaBlockSize;
    const std::size_t needed = static_cast<std::size_t>(BN_num_bytes(sum.get()));
    const std::size_t count = needed > longer ? needed : longer;
    if (count > RsaNumber::kMaxDigits) return E_INVALIDARG;
    if (BN_bn2lebinpad(sum.get(), number->digits.data(), static_cast<int>(count)) < 0) return E_FAIL;
    number->count = static_cast<std::uint16_t>(count);
    return S_OK;
}
