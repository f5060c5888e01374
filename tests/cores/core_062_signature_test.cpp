// The image digest of Core_062 and the recovery of the signature value from
// a sealed blob, with blobs made by the product key's private half.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "camlib/cores/core_062.h"
#include "camlib/crypto/sha256.h"
#include "camlib/image/signature_record.h"
#include "tests/e2e/q_signing.h"
#include "firmware_image/firmware_image_062.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using klm::firmware::Code062Spec;

Bytes Blob(const Bytes& image) {
    const auto blob = image::FindSignatureBlob(image::ByteView(image.data(), image.size()));
    return blob ? Bytes(blob->begin(), blob->end()) : Bytes{};
}

HRESULT Decode(const Bytes& image, const Bytes& blob, std::array<std::uint8_t, 32>* value) {
    return Core_062::DecodeImageSignature(image.data(), static_cast<std::uint32_t>(image.size()), blob.data(),
                                          static_cast<std::uint32_t>(blob.size()), value->data());
}

// Only images whose digest leaves out their trailer can carry a signature:
// secure code (hashed length) and ext secure images (the code behind 0x3000).
TEST(Core062Signature, SignedImagesMatchAndTheirImageIsLeftAlone) {
    struct Row {
        const char* name;
        Bytes image;
    } rows[] = {
        {"secure code", klm::firmware::Code062(Code062Spec{3, 0x0708, true})},
        {"ext secure", klm::firmware::ExtSecureImage062(2, Code062Spec{3, 0x0708, false})},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(qtest::Sign(&row.image));
        const Bytes before = row.image;
        std::array<std::uint8_t, 32> value{};
        EXPECT_EQ(Decode(row.image, Blob(row.image), &value), S_OK);
        EXPECT_EQ(row.image, before);
        EXPECT_NE(value, (std::array<std::uint8_t, 32>{}));
    }
}

TEST(Core062Signature, MismatchesAndUndecodableBlobs) {
    Bytes image = klm::firmware::Code062(Code062Spec{3, 0x0708, true});
    ASSERT_TRUE(qtest::Sign(&image));
    const Bytes blob = Blob(image);
    std::array<std::uint8_t, 32> value{};

    Bytes changed = image;
    changed[0x400] ^= 1;  // inside the hashed code
    EXPECT_EQ(Decode(changed, blob, &value), Core_062::kSignatureMismatch);
    EXPECT_NE(value, (std::array<std::uint8_t, 32>{}));  // the value is handed out even so

    Bytes damaged = blob;
    damaged[5] ^= 1;
    EXPECT_EQ(Decode(image, damaged, &value), Core_062::kSignatureMismatch);
    // No blob at all (a secure work area of length 0) recovers a zero value.
    EXPECT_EQ(Decode(image, Bytes{}, &value), Core_062::kSignatureMismatch);
    EXPECT_EQ(value, (std::array<std::uint8_t, 32>{}));

    // More blocks than the payload buffer holds, and an image without a
    // digest: the destination is filled with 'x'.
    std::array<std::uint8_t, 32> xs;
    xs.fill('x');
    for (const std::size_t blocks : {17u, 18u}) {
        value.fill(0);
        EXPECT_EQ(Decode(image, Bytes(blocks * 32, 0x01), &value), Core_062::kSignatureMismatch) << blocks;
        EXPECT_EQ(value, xs) << blocks;
    }
    value.fill(0);
    EXPECT_EQ(Decode(Bytes(0x8000, 0), blob, &value), Core_062::kSignatureMismatch);
    EXPECT_EQ(value, xs);
}

TEST(Core062Signature, SecureCodeDigestIsThatOfItsHashedLength) {
    Bytes image = klm::firmware::Code062(Code062Spec{3, 0x0708, true});
    std::array<std::uint8_t, 32> expected{}, digest{};
    ASSERT_EQ(Sha256(expected.data(), image.data(), klm::firmware::k062CodeSize), S_OK);
    const auto size = static_cast<std::uint32_t>(image.size());
    EXPECT_EQ(Core_062::RaraviZAZ_SHA_Reader(image.data(), size, digest.data(), size), S_OK);
    EXPECT_EQ(digest, expected);
    image[0x12C] = 0x01;  // hashed length past the image
    EXPECT_EQ(Core_062::RaraviZAZ_SHA_Reader(image.data(), size, digest.data(), size), E_INVALIDARG);
}

TEST(SignatureTrailer, OnlyWellFormedTrailersGiveABlob) {
    struct Row {
        const char* name;
        Bytes tail;
        std::size_t blob;
    } rows[] = {
        {"one block", Bytes{0x00, 0x20, 'K', 'S', 'I', 'G'}, 32},
        {"sixteen blocks: the secure work area", Bytes{0x02, 0x00, 'K', 'S', 'I', 'G'}, 512},
        {"seventeen blocks", Bytes{0x02, 0x20, 'K', 'S', 'I', 'G'}, 0},
        {"not whole blocks", Bytes{0x00, 0x21, 'K', 'S', 'I', 'G'}, 0},
        {"empty", Bytes{0x00, 0x00, 'K', 'S', 'I', 'G'}, 0},
        {"no tag", Bytes{0x00, 0x20, 'K', 'S', 'I', 'X'}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes image(600 + row.tail.size(), 0x33);
        std::copy(row.tail.begin(), row.tail.end(), image.end() - static_cast<std::ptrdiff_t>(row.tail.size()));
        EXPECT_EQ(Blob(image).size(), row.blob);
        // A refused trailer still marks the image as carrying one.
        EXPECT_EQ(image::EndsWithSignatureTag(image::ByteView(image.data(), image.size())), row.tail.back() == 'G');
    }
    // A length that reaches before the image start.
    const Bytes shortImage{0x00, 0x40, 'K', 'S', 'I', 'G'};
    EXPECT_TRUE(Blob(shortImage).empty());
}

}  // namespace
