/*
 * Checks the public-key operation and two modulus helpers against hand-checked small numbers,
 * precomputed 32-byte results and values sealed with the key tool's private key. A Block is 32
 * little-endian bytes, and PublicBlock runs RsaPublicBlock on one and expects S_OK.
 * RsaAboveModulus and RsaAddModulus are probed on edge values around kRsaModulus, including counts
 * that grow, stay or cannot take a carry.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "camlib/crypto/keys.h"
#include "camlib/crypto/rsa.h"
#include "tests/crypto/hex.h"
#include "tools/keys/rsa_seal.h"

namespace {

using Block = std::array<std::uint8_t, 32>;

Block ToBlock(const std::vector<std::uint8_t>& bytes) {
    // Shorter input leaves the high digits zero.
    Block b{};
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return b;
}

Block PublicBlock(const Block& operand) {
    Block out{};
    EXPECT_EQ(RsaPublicBlock(operand.data(), out.data()), S_OK);
    return out;
}

TEST(RsaPublic, SmallModulusCheckedByHand) {
    // n = 61 * 53 = 3233 (0x0CA1); 65^65537 mod 3233 = 2790, 3000^65537 mod 3233 = 1780.
    const std::uint8_t n[] = {0xA1, 0x0C};
    // 0 and 1 map to themselves under any positive exponent.
    struct Case { std::uint16_t operand, expected; } cases[] = {{65, 2790}, {3000, 1780}, {0, 0}, {1, 1}};
    for (const auto& c : cases) {
        // Split into two little-endian digits, so 3000 = 0x0BB8 becomes B8 0B.
        const std::uint8_t operand[] = {static_cast<std::uint8_t>(c.operand), static_cast<std::uint8_t>(c.operand >> 8)};
        std::uint8_t result[2] = {};
        ASSERT_EQ(crypto::RsaPublicOperation(n, 65537, operand, result), S_OK);
        EXPECT_EQ(result[0] | result[1] << 8, c.expected) << c.operand;
    }
}

TEST(RsaPublic, ProductKeyAgainstIndependentComputation) {
    // Expected values computed outside OpenSSL (arbitrary-precision pow).
    struct Case { const char* operand; const char* result; } cases[] = {
        {"0200000000000000000000000000000000000000000000000000000000000000",
         "e20a0b227ea2d7b603252d80348db5337187ca8a42aad6e8cb9f0ae2c18e4708"},
        {"efcdab8967452301efcdab8967452301efcdab8967452301efcdab8967452301",
         "ca4834251a4716af55ccf3fcea53de11850fe2f048df8135541dc89b6496e68a"},
        // above the modulus: reduced first
        {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
         "d0f3df83cd7fef88a82d7b7158364badc26248dc503df6a1c6da5fb527e7487c"},
        // a value sealed with the private key comes back
        {"91cf370d5d200d2e32cac2797ae5768cc208c86041370168f424517305a15a8c",
         "4b4c4d207369676e61747572652076616c756520333020627974657321210000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PublicBlock(ToBlock(Hex(c.operand))), ToBlock(Hex(c.result))) << c.operand;
    }
}

// RsaAboveModulus returns 1 only for values strictly greater than the modulus; equality counts as
// not above.
TEST(RsaModulus, AboveModulusIsStrict) {
    Block n = crypto::kRsaModulus;
    Block nMinus1 = n;
    nMinus1[0] -= 1;  // low digit 0x19
    Block nPlus1 = n;
    nPlus1[0] += 1;
    Block highDigitLower = n;
    // A lower top digit makes the value smaller than n whatever the low digits hold.
    highDigitLower[31] -= 1;
    highDigitLower[0] = 0xFF;  // a larger low digit does not matter
    Block ones{};
    ones.fill(0xFF);
    struct Case { const char* name; Block value; int expected; } cases[] = {
        {"equal", n, 0}, {"n-1", nMinus1, 0}, {"n+1", nPlus1, 1},
        {"high digit lower", highDigitLower, 0}, {"all ones", ones, 1}, {"zero", Block{}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(RsaAboveModulus(c.value.data()), c.expected) << c.name;
}

TEST(RsaModulus, AddModulusCarriesAndGrows) {
    crypto::RsaNumber number;
    number.count = 32;
    std::copy(crypto::kRsaModulus.begin(), crypto::kRsaModulus.end(), number.digits.begin());
    // n + n carries out of the 32nd digit, so count grows to 33.
    ASSERT_EQ(RsaAddModulus(&number), S_OK);
    // 2n = 0x1395583b0c76fd92419880ad464093744d33a861a9c48215de3707e5eff40a432
    EXPECT_EQ(number.count, 33);
    const auto twoN = Hex("32a440ff5e7e70e35d21489c1a863ad344370964d40a881924d96fc7b083553901");
    EXPECT_TRUE(std::equal(twoN.begin(), twoN.end(), number.digits.begin()));

    // Adding to a default-constructed number yields the modulus itself, with count 32.
    crypto::RsaNumber empty;
    ASSERT_EQ(RsaAddModulus(&empty), S_OK);
    EXPECT_EQ(empty.count, 32);
    EXPECT_TRUE(std::equal(crypto::kRsaModulus.begin(), crypto::kRsaModulus.end(), empty.digits.begin()));

    crypto::RsaNumber wide;  // leading zero digits keep their count
    wide.count = 40;
    wide.digits[0] = 1;
    ASSERT_EQ(RsaAddModulus(&wide), S_OK);
    EXPECT_EQ(wide.count, 40);
    // The low digit becomes 1 + 0x19 = 0x1A; with no carry out of digit 31, digit 32 stays 0 and
    // count stays 40.
    EXPECT_EQ(wide.digits[0], 0x1A);
    EXPECT_EQ(wide.digits[32], 0);

    crypto::RsaNumber full;  // 768 digits of 0xFF cannot take a carry
    full.count = crypto::RsaNumber::kMaxDigits;
    full.digits.fill(0xFF);
    // With no digit left for the carry, the call fails and leaves the number as it was.
    EXPECT_EQ(RsaAddModulus(&full), E_INVALIDARG);
    EXPECT_EQ(full.count, crypto::RsaNumber::kMaxDigits);
    EXPECT_EQ(full.digits[0], 0xFF);
}

TEST(RsaPublic, RecoversValuesSealedByTheKeyTool) {
    klm::keys::RsaPrivateKey key;
    // Loading the private key must succeed, or the test stops here.
    ASSERT_TRUE(klm::keys::LoadRsaPrivateKey(KLM_RSA_PRIVATE_KEY_FILE, &key));
    for (std::uint8_t seed : {0x00, 0x11, 0x7F, 0xC3}) {
        Block value{};
        // Only the low 30 bytes are set and the top two stay zero, so each value is below the
        // modulus and survives sealing and the public operation unchanged.
        for (std::size_t i = 0; i < 30; ++i) value[i] = static_cast<std::uint8_t>(seed + 37 * i);
        Block sealed{};
        ASSERT_TRUE(klm::keys::SealBlock(key, value, &sealed));
        Block out{};
        ASSERT_EQ(RsaPublicBlock(sealed.data(), out.data()), S_OK);
        EXPECT_EQ(out, value) << int(seed);
    }
}

}  // namespace
