/*
 * Checks the AES-192 CBC helpers, which always start from a zero IV, against published vectors by
 * XORing each vector's IV into the first plain block, and checks the SHA-256 digest against its
 * standard examples. The AES tests also cover decrypting in place, a last block shorter than 16
 * bytes that is still written whole, a zero length, and a round trip through the envelope tool's
 * product-key encryption. Each case is independent and shares only the constant vectors.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "camlib/crypto/aes.h"
#include "camlib/crypto/sha256.h"
#include "tests/crypto/hex.h"
#include "tools/envelope/envelope_writer.h"

namespace {

// Copies the decoded bytes to the front of a zeroed key, so fewer than 24 hex bytes leave the rest
// of the key zero.
std::array<std::uint8_t, 24> Key24(std::string_view hex) {
    auto bytes = Hex(hex);
    std::array<std::uint8_t, 24> key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

// SP 800-38A F.2.4, CBC-AES192.Decrypt.
const auto kSpKey = Key24("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b");
// Kept apart from the key because the helpers take no IV. The tests apply it by hand to the first
// 16 bytes only.
const auto kSpIv = Hex("000102030405060708090a0b0c0d0e0f");
const auto kSpCipher = Hex(
    "4f021db243bc633d7178183a9fa071e8 b4d9ada9ad7dedf4e5e738763f69145a"
    "571b242012fb7ae07fa9baac3df102e0 08b0e27988598881d920a9e64f5615cd");
const auto kSpPlain = Hex(
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710");

TEST(AesDecrypt, Fips197AppendixC2SingleBlock) {
    // With a zero IV the first CBC block is the bare block decryption.
    const auto key = Key24("000102030405060708090a0b0c0d0e0f1011121314151617");
    const auto cipher = Hex("dda97ca4864cdfe06eaf70a0ec0d7191");
    std::vector<std::uint8_t> plain(16);
    ASSERT_EQ(crypto::AesDecryptCbcZeroIv(key, cipher.data(), cipher.size(), plain.data()), S_OK);
    EXPECT_EQ(plain, Hex("00112233445566778899aabbccddeeff"));
}

TEST(AesDecrypt, Sp80038aCbcAes192Decrypt) {
    // The vector's IV is not zero: only the first block depends on it.
    std::vector<std::uint8_t> plain(kSpCipher.size());
    ASSERT_EQ(crypto::AesDecryptCbcZeroIv(kSpKey, kSpCipher.data(), kSpCipher.size(), plain.data()), S_OK);
    // In CBC the first plain block is D(C1) XOR IV. The zero-IV helper yields D(C1) alone, so
    // XORing the IV here gives the vector's plain text.
    for (std::size_t i = 0; i < 16; ++i) plain[i] ^= kSpIv[i];
    EXPECT_EQ(plain, kSpPlain);
}

TEST(AesEncrypt, Sp80038aCbcAes192EncryptAndRoundTrip) {
    // The vector's IV folded into the first plain block gives the zero-IV form.
    std::vector<std::uint8_t> plain = kSpPlain;
    for (std::size_t i = 0; i < 16; ++i) plain[i] ^= kSpIv[i];
    std::vector<std::uint8_t> cipher(plain.size());
    ASSERT_EQ(crypto::AesEncryptCbcZeroIv(kSpKey, plain.data(), plain.size(), cipher.data()), S_OK);
    EXPECT_EQ(cipher, kSpCipher);
    // Decrypting into the cipher buffer itself must give back the IV-folded plain text, not
    // kSpPlain.
    ASSERT_EQ(crypto::AesDecryptCbcZeroIv(kSpKey, cipher.data(), cipher.size(), cipher.data()), S_OK);
    EXPECT_EQ(cipher, plain);
}

TEST(AesDecrypt, InPlaceEqualsSeparateBuffers) {
    std::vector<std::uint8_t> buffer = kSpCipher;
    // This passes only if each cipher block needed for chaining survives until it is used,
    // although the output overwrites the input.
    ASSERT_EQ(crypto::AesDecryptCbcZeroIv(kSpKey, buffer.data(), buffer.size(), buffer.data()), S_OK);
    for (std::size_t i = 0; i < 16; ++i) buffer[i] ^= kSpIv[i];
    EXPECT_EQ(buffer, kSpPlain);
}

TEST(AesDecrypt, PartialLastBlockDecipheredWhole) {
    // L = 20: two blocks; the second is D(C2) XOR C1, written whole, and
    // nothing beyond it is touched.
    std::vector<std::uint8_t> out(48, 0xEE);
    // A length of 20 rounds up to two blocks, so bytes 0 to 31 are written. The 0xEE fill in bytes
    // 32 to 47 shows any write past them.
    ASSERT_EQ(crypto::AesDecryptCbcZeroIv(kSpKey, kSpCipher.data(), 20, out.data()), S_OK);
    std::vector<std::uint8_t> second(out.begin() + 16, out.begin() + 32);
    EXPECT_EQ(second, std::vector<std::uint8_t>(kSpPlain.begin() + 16, kSpPlain.begin() + 32));
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(out[i] ^ kSpIv[i], kSpPlain[i]) << i;
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 32, out.end()), std::vector<std::uint8_t>(16, 0xEE));
}

TEST(AesDecrypt, ProductKeyRecoversWhatTheToolEnciphered) {
    const std::string text = "NAME=Unknown Flash\r\n";  // L = 20: a partial second block
    const auto cipher = klm::envelope::EncipherWithProductKey(
        std::vector<std::uint8_t>(text.begin(), text.end()));
    ASSERT_EQ(text.size(), 20u);
    ASSERT_EQ(cipher.size(), 32u);
    std::vector<std::uint8_t> plain(cipher.size());
    // The length passed is 20, yet the check expects 32 bytes of output, the last 12 of which must
    // be zero.
    ASSERT_EQ(AesDecryptBuffer(cipher.data(), text.size(), plain.data()), S_OK);
    EXPECT_EQ(std::string(plain.begin(), plain.begin() + text.size()), text);
    EXPECT_EQ(std::vector<std::uint8_t>(plain.begin() + text.size(), plain.end()), std::vector<std::uint8_t>(12, 0));
}

TEST(AesDecrypt, ZeroLengthWritesNothing) {
    std::uint8_t out = 0x5A;
    // A null input with zero length succeeds, and the single output byte keeps its sentinel value.
    EXPECT_EQ(AesDecryptBuffer(nullptr, 0, &out), S_OK);
    EXPECT_EQ(out, 0x5A);
}

// The name is only used to label a failing case in the assertion messages.
struct ShaCase {
    const char* name;
    std::string message;
    const char* digest;
};

TEST(Sha256Digest, Fips1804Examples) {
    const ShaCase cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448-bit", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"million a", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // The million-'a' case runs through many 64-byte blocks, while the empty case is padding
    // alone.
    for (const auto& c : cases) {
        std::vector<std::uint8_t> out(32);
        ASSERT_EQ(Sha256(out.data(), reinterpret_cast<const std::uint8_t*>(c.message.data()), c.message.size()),
                  S_OK)
            << c.name;
        EXPECT_EQ(out, Hex(c.digest)) << c.name;
    }
}

}  // namespace
