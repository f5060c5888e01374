/*
 * Drives RaraviZAZ_SHA_Reader over synthetic code images held in byte vectors, and checks both the
 * digest it returns and the record it writes into the caller's buffer. CodeImage builds an image
 * that has no record and exactly kRecordRoom spare bytes behind it. Read passes the vector's size
 * as the writable capacity. BE32 and PutBE32 read and patch the big-endian header words around
 * 0x120. Each test checks which header words, record bytes and log lines appear, and that refused
 * inputs return E_INVALIDARG with the buffer untouched wherever that is checked.
 */
#include <gtest/gtest.h>

#include <vector>

#include "camlib/crypto/sha256.h"
#include "camlib/image/digest_record.h"
#include "tests/image/log_capture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
// Room behind the image for a new record: six prefix bytes, twelve untouched bytes and the 32-byte
// digest, so 6 + 12 + 32 = 50, as the first test confirms.
constexpr std::size_t kRecordRoom = 50;
// Exact log line expected once for each refused buffer whose refusal is not silenced.
const std::string kInvalid = "[ERR] Invalid buffer for RaraviZAZ\r\n";

std::uint32_t BE32(const Bytes& b, std::size_t at) {
    // Big-endian order, so the bytes 00 01 23 45 give 0x00012345.
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
void PutBE32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// A 062 code image of `length` bytes without a digest record, in a buffer
// with exactly the room the record needs behind it.
Bytes CodeImage(std::uint32_t length) {
    // Bytes past `length` stay 0xEE, so a test can tell which record bytes the reader wrote.
    Bytes b(length + kRecordRoom, 0xEE);
    // Mixing in i >> 9 makes bytes 512 apart differ, so hashing a wrong range changes the digest.
    for (std::uint32_t i = 0; i < length; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
    b[0] = 0x89, b[1] = 0x1C;
    b[0x100] = 0x95, b[0x101] = 0x27;
    // 0xFFFFFFFF at 0x124 is the record word of an image with no digest record yet; the refused
    // cases check that it stays so.
    PutBE32(b, 0x124, 0xFFFFFFFF);
    return b;
}

HRESULT Read(Bytes& buffer, std::uint32_t length, Bytes* digest) {
    // Zero-filled first, so a digest the reader never wrote shows up as 32 zero bytes.
    digest->assign(32, 0);
    return image::RaraviZAZ_SHA_Reader(buffer.data(), length, digest->data(),
                                               static_cast<std::uint32_t>(buffer.size()));
}

TEST(RaraviZAZ, CreatesTheDigestRecordOnceThenReadsIt) {
    LogCapture log;
    Bytes image = CodeImage(0x12345);
    Bytes digest;
    ASSERT_EQ(Read(image, 0x12345, &digest), S_OK);
    // For length 0x12345 the word at 0x128 is the next 0x1000 boundary above the length, 0x13000,
    // and the word at 0x120 is one step further, 0x14000; the low 20 bits of the 0x124 word,
    // 0x1234B, are the record's address.
    EXPECT_EQ(BE32(image, 0x120), 0x00014000u);
    EXPECT_EQ(BE32(image, 0x124), 0x0081234Bu);
    EXPECT_EQ(BE32(image, 0x128), 0x00013000u);
    EXPECT_EQ(BE32(image, 0x12C), 0x00012345u);
    // The six-byte prefix sits right at the image end, and the digest goes at 0x1234B + 12 =
    // 0x12357, running up to the buffer's end.
    EXPECT_EQ(std::string(image.begin() + 0x12345, image.begin() + 0x1234B), "PREFIX");
    EXPECT_EQ(Bytes(image.begin() + 0x1234B, image.begin() + 0x12357), Bytes(12, 0xEE));  // left as they were
    Bytes expected(32);
    ASSERT_EQ(Sha256(expected.data(), image.data(), 0x12345), S_OK);  // with the header words written
    EXPECT_EQ(digest, expected);
    EXPECT_EQ(Bytes(image.begin() + 0x12357, image.end()), expected);
    // Entry and exit traces are each logged exactly once for the call.
    EXPECT_EQ(log.Count("[ETC] =====  IN MyCoreExtBase::RaraviZAZ_SHA_Reader \r\n"), 1);
    EXPECT_EQ(log.Count("[ETC] ===== OUT MyCoreExtBase::RaraviZAZ_SHA_Reader \r\n"), 1);

    // Read again: the stored digest at (0x0081234B & 0xFFFFF) + 12 comes back
    // as it stands, without hashing the image anew.
    image[0x5000] ^= 0xFF;
    const Bytes before = image;
    Bytes again;
    ASSERT_EQ(Read(image, 0x12345, &again), S_OK);
    EXPECT_EQ(again, expected);
    // The second call rewrites neither a header word nor a record byte.
    EXPECT_EQ(image, before);
}

TEST(RaraviZAZ, LengthBoundaries) {
    struct Case {
        std::uint32_t length;
        HRESULT hr;
        std::uint32_t boundary;  // expected word at 0x128
    } cases[] = {
        {0xFFFF, E_INVALIDARG, 0},
        {0x10000, S_OK, 0x11000},
        {0x1FFFF, S_OK, 0x20000},
        {0x20000, S_OK, 0x21000},  // a whole multiple still moves to the next boundary
    };
    // Length 0xFFFF is refused and the record word stays 0xFFFFFFFF; for accepted lengths the
    // boundary is the length rounded down to 0x1000, plus 0x1000, e.g. 0x1FFFF gives 0x1F000 +
    // 0x1000 = 0x20000.
    for (const auto& c : cases) {
        LogCapture log;
        Bytes image = CodeImage(c.length);
        Bytes digest;
        EXPECT_EQ(Read(image, c.length, &digest), c.hr) << std::hex << c.length;
        if (c.hr == S_OK) {
            EXPECT_EQ(BE32(image, 0x128), c.boundary) << std::hex << c.length;
            EXPECT_EQ(BE32(image, 0x120), c.boundary + 0x1000) << std::hex << c.length;
        } else {
            EXPECT_EQ(log.Count(kInvalid), 1);
            EXPECT_EQ(BE32(image, 0x124), 0xFFFFFFFFu);
        }
    }
}

TEST(RaraviZAZ, PrefixFormHashesTheCodeImageBehindTheExtArea) {
    Bytes image(0x10000, 0x5A);
    // With this other signature pair at the start, the hashed length comes from the word at 0x312C
    // and hashing starts at 0x3000.
    image[0] = 0x95, image[1] = 0x28;
    PutBE32(image, 0x312C, 0x8000);
    Bytes digest;
    ASSERT_EQ(Read(image, 0x10000, &digest), S_OK);
    Bytes expected(32);
    ASSERT_EQ(Sha256(expected.data(), image.data() + 0x3000, 0x8000), S_OK);
    EXPECT_EQ(digest, expected);

    // A hashed length reaching past the image is refused, not read.
    LogCapture log;
    // 0x3000 + 0xD001 = 0x10001 runs one byte past the 0x10000-byte image.
    PutBE32(image, 0x312C, 0xD001);
    EXPECT_EQ(Read(image, 0x10000, &digest), E_INVALIDARG);
    EXPECT_EQ(log.Count(kInvalid), 1);
}

TEST(RaraviZAZ, ImagesItDoesNotServe) {
    // The pair at 0x100 is replaced, and 0x8100 carries its own pair; the reader declines this
    // layout.
    Bytes cy056 = CodeImage(0x10000);
    cy056[0x100] = 'C', cy056[0x101] = 'Y';
    cy056[0x8100] = 'D', cy056[0x8101] = 'Z';
    Bytes cy056Flag = cy056;
    // Setting the byte at 0x7041 to 2 keeps the same refusal out of the log, as the expected count
    // of 0 shows.
    cy056Flag[0x7041] = 2;
    struct Case {
        const char* name;
        Bytes image;
        int logged;
    } cases[] = {
        {"056 layout", cy056, 1},
        {"056 layout with flag 2 (quiet)", cy056Flag, 0},
    };
    for (auto& c : cases) {
        LogCapture log;
        Bytes digest;
        EXPECT_EQ(Read(c.image, 0x10000, &digest), E_INVALIDARG) << c.name;
        EXPECT_EQ(log.Count(kInvalid), c.logged) << c.name;
    }

    // Without either signature the complaint goes to the log, never to the
    // program's standard output.
    Bytes plain(0x10000, 0);
    LogCapture log;
    // gtest's stdout capture confirms that the refusal prints nothing there.
    testing::internal::CaptureStdout();
    Bytes digest;
    EXPECT_EQ(Read(plain, 0x10000, &digest), E_INVALIDARG);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(log.Count(kInvalid), 1);
}

TEST(RaraviZAZ, RecordOutsideTheBufferIsRefused) {
    struct Case {
        const char* name;
        std::uint32_t length;
        std::uint32_t capacity;  // writable bytes the caller declares
        std::uint32_t attr;      // word at 0x124
    } cases[] = {
        {"no room for a new record", 0x10000, 0x10000 + kRecordRoom - 1, 0xFFFFFFFF},
        {"record address beyond 20 bits", 0xFFFFA, 0xFFFFA + kRecordRoom, 0xFFFFFFFF},
        {"stored record beyond the buffer", 0x10000, 0x10000 + kRecordRoom, 0x00810020},
        {"capacity below the length", 0x10000, 0xFFFF, 0x00810006},
    };
    // Worked limits: 0xFFFFA + 6 = 0x100000 needs a 21st address bit; a stored record at 0x10020
    // needs its digest up to 0x10020 + 12 + 32 = 0x1004C, past the 0x10032 capacity; and a
    // capacity one byte short of kRecordRoom leaves no room for a new record.
    for (const auto& c : cases) {
        Bytes image = CodeImage(c.length);
        PutBE32(image, 0x124, c.attr);
        const Bytes before = image;
        Bytes digest(32);
        EXPECT_EQ(image::RaraviZAZ_SHA_Reader(image.data(), c.length, digest.data(), c.capacity),
                  E_INVALIDARG)
            << c.name;
        // A refusal writes nothing: neither header words nor record bytes.
        EXPECT_EQ(image, before) << c.name;
    }
}

}  // namespace
