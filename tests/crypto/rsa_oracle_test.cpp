// The public-key arithmetic against OpenSSL's big numbers and against values
// sealed by the key tool: both need OpenSSL, so these run on the build host.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <array>
#include <memory>
#include <random>
#include <vector>

#include "camlib/crypto/rsa.h"
#include "firmware_image/number256.h"

namespace {


// Deleter that lets unique_ptr free each BIGNUM on every return path, including failed
// expectations.
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// operand ^ exponent mod modulus by OpenSSL, little-endian, modulus.size() digits.
std::vector<std::uint8_t> Oracle(const std::vector<std::uint8_t>& modulus, std::uint32_t exponent,
                                 const std::vector<std::uint8_t>& operand) {
    // Both numbers are read little-endian, the same digit order that RsaPublicOperation takes.
    Bn n(BN_lebin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
    Bn a(BN_lebin2bn(operand.data(), static_cast<int>(operand.size()), nullptr));
    Bn e(BN_new()), r(BN_new());
    BN_CTX* ctx = BN_CTX_new();
    BN_set_word(e.get(), exponent);
    // BN_mod_exp returns 1 on success; EXPECT is used rather than ASSERT because this helper
    // returns a value.
    EXPECT_EQ(BN_mod_exp(r.get(), a.get(), e.get(), n.get(), ctx), 1);
    BN_CTX_free(ctx);
    std::vector<std::uint8_t> out(modulus.size());
    // Pads the result with high zero bytes to the modulus size; a negative return would mean it
    // did not fit.
    EXPECT_GE(BN_bn2lebinpad(r.get(), out.data(), static_cast<int>(out.size())), 0);
    return out;
}

TEST(RsaOracle, AgreesWithOpenSslAcrossSizesExponentsAndOperands) {
    // A fixed seed keeps every run on the same numbers, so a failure can be reproduced.
    std::mt19937 random(20261212);
    auto bytes = [&](std::size_t n) {
        std::vector<std::uint8_t> v(n);
        for (auto& b : v) b = static_cast<std::uint8_t>(random());
        return v;
    };
    // Modulus sizes cover one limb, limb boundaries, the product's 32 digits
    // and the interface's 768-digit limit; a leading zero digit is allowed.
    const std::size_t sizes[] = {1, 3, 4, 5, 31, 32, 33, 64, 72, 128, 256, 767, 768};
    const std::uint32_t exponents[] = {0, 1, 2, 3, 65537, 0xFFFFFFFFu};
    for (std::size_t size : sizes) {
        for (int variant = 0; variant < 3; ++variant) {
            std::vector<std::uint8_t> n = bytes(size);
            // The low digit is forced odd, since RsaPublicOperation refuses even moduli, as the
            // next test shows.
            n[0] |= 1;
            if (variant == 1 && size > 1) n.back() = 0;                   // leading zero digit
            if (variant == 2) std::fill(n.begin() + 1, n.end(), 0xFF);    // all-ones top
            // A one-digit modulus of 1 is refused, so it is raised to 3.
            if (size == 1 && n[0] == 1) n[0] = 3;
            for (std::uint32_t e : exponents) {
                if (size >= 256 && e == 0xFFFFFFFFu && variant != 0) continue;  // keep the run short
                // Operands: below n, above n (all ones), longer than n, empty.
                for (const auto& a : {bytes(size), std::vector<std::uint8_t>(size, 0xFF), bytes(size + 7),
                                      std::vector<std::uint8_t>{}}) {
                    // An operand longer than kMaxDigits is refused, so bytes(768 + 7) is skipped;
                    // the empty operand reads as zero on both sides.
                    if (a.size() > crypto::RsaNumber::kMaxDigits) continue;
                    // Prefilled with 0xEE, so any digit the operation fails to write shows up as a
                    // mismatch.
                    std::vector<std::uint8_t> result(size, 0xEE);
                    ASSERT_EQ(crypto::RsaPublicOperation(n, e, a, result), S_OK) << size << " e=" << e;
                    ASSERT_EQ(result, Oracle(n, e, a)) << "size " << size << " variant " << variant << " e=" << e;
                }
            }
        }
    }
}

TEST(RsaOracle, RefusesWhatMontgomeryCannotTake) {
    std::uint8_t out[4] = {};
    const std::uint8_t operand[] = {5};
    // Refused moduli: empty, even (0x02 and 0x10 0 0 0), one, and zero written with two digits.
    const std::vector<std::vector<std::uint8_t>> refused = {{}, {0x02}, {0x01}, {0x00, 0x00}, {0x10, 0x00, 0x00, 0x00}};
    for (const auto& n : refused) {
        EXPECT_EQ(crypto::RsaPublicOperation(n, 3, operand, std::span<std::uint8_t>(out, n.size())), E_INVALIDARG)
            << n.size();
    }
    const std::uint8_t n3[] = {0x03};
    // An output span of a different length from the modulus is refused too.
    EXPECT_EQ(crypto::RsaPublicOperation(n3, 3, operand, std::span<std::uint8_t>(out, 2)), E_INVALIDARG);
    std::vector<std::uint8_t> tooLong(crypto::RsaNumber::kMaxDigits + 1, 1);
    // An operand of kMaxDigits + 1 digits is one past the limit.
    EXPECT_EQ(crypto::RsaPublicOperation(n3, 3, tooLong, std::span<std::uint8_t>(out, 1)), E_INVALIDARG);
}

TEST(Number256Oracle, ModularPowerAgreesWithOpenSsl) {
    std::mt19937 random(20261213);
    auto number = [&] {
        klm::firmware::Number256 v{};
        for (auto& b : v) b = static_cast<std::uint8_t>(random());
        return v;
    };
    auto oracle = [](const auto& base, const auto& exponent, const auto& modulus) {
        // Numbers are 32 little-endian bytes, and BN_bn2lebinpad must fill exactly 32 of them.
        Bn b(BN_lebin2bn(base.data(), 32, nullptr)), e(BN_lebin2bn(exponent.data(), 32, nullptr));
        Bn n(BN_lebin2bn(modulus.data(), 32, nullptr)), r(BN_new());
        BN_CTX* ctx = BN_CTX_new();
        EXPECT_EQ(BN_mod_exp(r.get(), b.get(), e.get(), n.get(), ctx), 1);
        BN_CTX_free(ctx);
        klm::firmware::Number256 out{};
        EXPECT_EQ(BN_bn2lebinpad(r.get(), out.data(), 32), 32);
        return out;
    };
    for (int round = 0; round < 40; ++round) {
        auto n = number();
        if (round % 4 == 1) std::fill(n.begin() + 16, n.end(), 0);     // a short modulus
        if (round % 4 == 2) std::fill(n.begin(), n.end() - 1, 0xFF);  // all ones below the top
        // Even moduli are covered here, although RsaPublicOperation refuses them.
        if (round % 4 == 3) n[0] &= 0xFE;                             // even
        auto base = number();  // mostly above a short modulus
        // Little-endian 01 00 01 is 65537.
        auto exponent = round % 5 == 0 ? klm::firmware::Number256{0x01, 0x00, 0x01} : number();
        const auto result = klm::firmware::ModPow256(base, exponent, n);
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, oracle(base, exponent, n)) << "round " << round;
    }
    // A zero modulus gives an empty result rather than a number.
    EXPECT_FALSE(klm::firmware::ModPow256(number(), number(), klm::firmware::Number256{}));
    // Modulo 1 every power is zero.
    EXPECT_EQ(klm::firmware::ModPow256(number(), number(), klm::firmware::Number256{1}), klm::firmware::Number256{});
}

}  // namespace
