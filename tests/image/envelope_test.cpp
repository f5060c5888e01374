/*
 * Tests image::FWDecryption, which takes an image and replaces the caller's buffer with a new one
 * holding the image followed by a 4096-byte margin of 0xFF. An image whose marker is not found is
 * copied unchanged and answered with E_NOTIMPL. An envelope made by klm::envelope::WrapInEnvelope,
 * clear or enciphered, is answered with S_OK once the SHA-256 digest in its header matches its
 * body. The digest mismatches and uncheckable headers shown here give E_UNEXPECTED and one
 * "Invalid FW hash" line, which LogCapture collects.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "camlib/crypto/sha256.h"
#include "camlib/image/envelope.h"
#include "tests/image/log_capture.h"
#include "tools/envelope/envelope_writer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
// Size of the 0xFF-filled tail that the new buffer carries after the image bytes.
constexpr std::size_t kMargin = 4096;

// Firmware-like bytes without the envelope marker; 1,003 bytes so that an
// enciphered copy has a partial last block unless the tool pads it.
Bytes Firmware(std::size_t size = 1003) {
    Bytes b(size);
    // A fixed byte pattern, so every call with the same size yields the same bytes and output can
    // be compared against a fresh Firmware().
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + 7) ^ (i >> 8));
    return b;
}

struct Outcome {
    HRESULT hr;
    Bytes buffer;  // the whole new buffer, size + 4096 bytes
};

// Runs FWDecryption on a heap copy and returns its result with image.size() + kMargin bytes of the
// buffer that comes back; a 16-byte allocation plays the caller's old buffer, which the call
// replaces.
Outcome Decrypt(const Bytes& image) {
    // An exactly sized copy of the image: the operation must not read past it.
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[image.size()]);
    // new[0] is valid, but an empty vector's data() may be null, so the copy is skipped for the
    // empty-image test.
    if (!image.empty()) std::memcpy(exact.get(), image.data(), image.size());
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[16]);  // the caller's old buffer is replaced
    const HRESULT hr =
        image::FWDecryption(exact.get(), static_cast<std::uint32_t>(image.size()), &buffer);
    Outcome out{hr, {}};
    // Copies size + 4096 bytes, so every test can check the margin as well; for an empty image
    // this is the 4096-byte margin alone.
    if (buffer) out.buffer.assign(buffer.get(), buffer.get() + image.size() + kMargin);
    return out;
}

// Head needs n <= b.size(); the cast gives the iterator a signed offset.
Bytes Head(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }
Bytes Tail(const Bytes& b, std::size_t from) { return Bytes(b.begin() + static_cast<long>(from), b.end()); }

void PutBE32(Bytes& b, std::size_t at, std::uint32_t v) {
    // Big-endian: the most significant byte goes first, e.g. 0x43C becomes 00 00 04 3C.
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

TEST(FWDecryption, PlainImageIsCopiedAsItIs) {
    LogCapture log;
    const Bytes image = Firmware();
    const Outcome out = Decrypt(image);
    EXPECT_EQ(out.hr, E_NOTIMPL);
    EXPECT_EQ(Head(out.buffer, image.size()), image);
    EXPECT_EQ(Tail(out.buffer, image.size()), Bytes(kMargin, 0xFF));
    EXPECT_EQ(log.Count("[ERR] Invalid FW hash\n"), 0);
    // The trial decipherment completed the partial last block with zeros.
    EXPECT_TRUE(log.Contains("[DBG] Image of 1003 bytes: last cipher block completed with zeros"));
    // The entry and exit trace lines each appear once per call.
    EXPECT_EQ(log.Count("[ETC] =====  IN MyCoreExtBase::FWDecryption \r\n"), 1);
    EXPECT_EQ(log.Count("[ETC] ===== OUT MyCoreExtBase::FWDecryption \r\n"), 1);
}

TEST(FWDecryption, ClearEnvelopeIsCheckedNotDeciphered) {
    LogCapture log;
    // The wrapped image starts with the seven-byte "encrypt" marker, then the rest of the
    // EncryptEnvelope::kSize-byte header, then the firmware.
    const Bytes wrapped = klm::envelope::WrapInEnvelope(Firmware());
    ASSERT_EQ(Head(wrapped, 7), Bytes({'e', 'n', 'c', 'r', 'y', 'p', 't'}));
    const Outcome out = Decrypt(wrapped);
    EXPECT_EQ(out.hr, S_OK);
    // A clear envelope is checked in place: the new buffer holds the wrapped bytes unchanged,
    // header included.
    EXPECT_EQ(Head(out.buffer, wrapped.size()), wrapped);
    EXPECT_EQ(Tail(out.buffer, wrapped.size()), Bytes(kMargin, 0xFF));
    EXPECT_EQ(Tail(Head(out.buffer, wrapped.size()), EncryptEnvelope::kSize), Firmware());
    EXPECT_EQ(log.Count("[ERR] Invalid FW hash\n"), 0);
}

TEST(FWDecryption, EncipheredEnvelopeIsDecipheredAndChecked) {
    const Bytes wrapped = klm::envelope::WrapInEnvelope(Firmware(), {.encipher = true});
    // The tool pads an enciphered envelope to whole 16-byte blocks; the clear form of 80 + 1003 =
    // 1083 bytes is not a multiple of 16.
    ASSERT_EQ(wrapped.size() % 16, 0u);
    const Outcome out = Decrypt(wrapped);
    EXPECT_EQ(out.hr, S_OK);
    EXPECT_EQ(Head(out.buffer, 7), Bytes({'e', 'n', 'c', 'r', 'y', 'p', 't'}));
    // Only the first 1003 body bytes are compared, since the padding stays behind the deciphered
    // firmware.
    EXPECT_EQ(Head(Tail(out.buffer, EncryptEnvelope::kSize), 1003), Firmware());
    EXPECT_EQ(Tail(out.buffer, wrapped.size()), Bytes(kMargin, 0xFF));
}

TEST(FWDecryption, OneChangedByteIsADigestMismatch) {
    struct Case {
        const char* name;
        bool encipher;
        std::size_t at;
    } cases[] = {
        {"clear, body byte", false, 500},
        {"clear, last byte", false, 1082},
        {"enciphered, body byte", true, 700},
    };
    // Flipping the lowest bit of one byte must change the body digest; 1082 is the last byte of
    // the 1083-byte clear envelope.
    for (const auto& c : cases) {
        LogCapture log;
        Bytes wrapped = klm::envelope::WrapInEnvelope(Firmware(), {.encipher = c.encipher});
        // Checks the index before the write, so a shorter envelope fails the test instead of being
        // written out of range.
        ASSERT_LT(c.at, wrapped.size());
        wrapped[c.at] ^= 0x01;
        const Outcome out = Decrypt(wrapped);
        EXPECT_EQ(out.hr, E_UNEXPECTED) << c.name;
        EXPECT_EQ(log.Count("[ERR] Invalid FW hash\n"), 1) << c.name;
    }
}

TEST(FWDecryption, BodyOffsetAtTheEndHashesTheEmptyMessage) {
    const Bytes firmware = Firmware();
    // 80 + 1003 = 1083: a body offset equal to the image size leaves an empty body.
    const auto total = static_cast<std::uint32_t>(EncryptEnvelope::kSize + firmware.size());
    const Bytes wrapped = klm::envelope::WrapInEnvelope(firmware, {.bodyOffset = total});
    // SHA-256 of zero bytes.
    const Bytes empty = {0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4,
                         0xc8, 0x99, 0x6f, 0xb9, 0x24, 0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b,
                         0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};
    // The tool wrote the digest of the empty body into the header's digest field.
    EXPECT_EQ(Head(Tail(wrapped, EncryptEnvelope::kDigestField), 32), empty);
    // An offset equal to the size is accepted; one more, 1084, is refused in the next test.
    EXPECT_EQ(Decrypt(wrapped).hr, S_OK);
}

TEST(FWDecryption, UncheckableEnvelopesAreRefused) {
    Bytes beyond = klm::envelope::WrapInEnvelope(Firmware());
    // 1083 + 1 = 1084 = 0x43C, one byte past the end, which the logged reason names.
    PutBE32(beyond, EncryptEnvelope::kBodyOffsetField, static_cast<std::uint32_t>(beyond.size() + 1));
    Bytes huge = klm::envelope::WrapInEnvelope(Firmware());
    PutBE32(huge, EncryptEnvelope::kBodyOffsetField, 0xFFFFFFFF);
    // Sixty bytes is fewer than the 80-byte header holds.
    Bytes cut = Head(klm::envelope::WrapInEnvelope(Firmware()), 60);  // header cut off
    struct Case {
        const char* name;
        Bytes image;
        const char* reason;
    } cases[] = {
        {"body offset one past the end", beyond, "0x43C beyond image of 1083 bytes"},
        {"body offset 0xFFFFFFFF", huge, "beyond image of 1083 bytes"},
        {"header cut off", cut, "cut off: image of 60 bytes"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        // Every refusal logs the shared digest error line and adds its own reason.
        EXPECT_EQ(Decrypt(c.image).hr, E_UNEXPECTED) << c.name;
        EXPECT_EQ(log.Count("[ERR] Invalid FW hash\n"), 1) << c.name;
        EXPECT_TRUE(log.Contains(c.reason)) << c.name;
    }
}

TEST(FWDecryption, MarkerIsLookedForInTheFirst256Offsets) {
    // The envelope stands where its marker is found; its body offset counts
    // from the start of the image.
    const Bytes wrapped = klm::envelope::WrapInEnvelope(Firmware());
    for (std::size_t at : {std::size_t{1}, std::size_t{255}}) {
        // Putting at zero bytes ahead of the envelope moves its marker to offset at.
        Bytes image(at, 0x00);
        image.insert(image.end(), wrapped.begin(), wrapped.end());
        // The body offset counts from the image start, so it becomes at + 80; the digest of the
        // bytes from there to the end is then written at the moved digest field.
        PutBE32(image, at + EncryptEnvelope::kBodyOffsetField, static_cast<std::uint32_t>(at + 80));
        ASSERT_EQ(Sha256(image.data() + at + EncryptEnvelope::kDigestField, image.data() + at + 80,
                         image.size() - at - 80),
                  S_OK);
        EXPECT_EQ(Decrypt(image).hr, S_OK) << at;
    }
    // Offset 256 is outside the searched range, so the envelope goes unseen and the image counts
    // as plain.
    Bytes late(256, 0x00);
    late.insert(late.end(), wrapped.begin(), wrapped.end());
    EXPECT_EQ(Decrypt(late).hr, E_NOTIMPL);
}

TEST(FWDecryption, NullArgumentsLeaveTheBufferAlone) {
    LogCapture log;
    const Bytes image = Firmware();
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[4]{1, 2, 3, 4});
    const std::uint8_t* before = buffer.get();
    // A null image is refused before the caller's buffer is touched, so the same pointer remains.
    EXPECT_EQ(image::FWDecryption(nullptr, 10, &buffer), E_INVALIDARG);
    EXPECT_EQ(buffer.get(), before);
    EXPECT_EQ(image::FWDecryption(image.data(), 10, nullptr), E_INVALIDARG);
    // Each null argument logs once.
    EXPECT_EQ(log.Count("[ERR] Parameter is NULL\r\n"), 2);
}

TEST(FWDecryption, EmptyImageIsPlain) {
    // A zero-length image has no marker, so it is plain, and the new buffer is the margin alone.
    const Outcome out = Decrypt(Bytes{});
    EXPECT_EQ(out.hr, E_NOTIMPL);
    EXPECT_EQ(out.buffer, Bytes(kMargin, 0xFF));
}

}  // namespace
