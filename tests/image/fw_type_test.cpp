/*
 * Tests how the image module tells firmware kinds apart and finds their code. GetFWType_062
 * answers a number either from a prefix record or from a code image. A prefix record has signature
 * 0x95 0x28, the slot count at byte 6, codeCurr at byte 7 and 44-byte slots from byte 12. A code
 * image has preSig 0x95 0x27 at 0x100 and an address word at 0x124. GetFWCodeOffset_062's answers
 * follow that type, taking the current slot's start address for type 3 and 0 otherwise.
 * GetFWPrefixAttrAddr reads the address word, GetFWType_056 and GetFWCodeOffset_056 look for
 * two-letter tags, and SwapPrefixRecord converts the record's big-endian words in place.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "camlib/image/image_type.h"
#include "camlib/image/prefix_record.h"
#include "tests/image/log_capture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void PutBE32(Bytes& b, std::size_t at, std::uint32_t v) {
    // Writes v most significant byte first.
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// A prefix-form image (or sector) of `size` bytes: record with codeCurr,
// slot 0 at 0x3000, slot 1 at 0x43000.
Bytes Prefix(std::size_t size, std::uint8_t codeCurr) {
    Bytes b(size, 0);
    // The signature needs two bytes; shorter vectors stay all zero.
    if (size >= 2) b[0] = 0x95, b[1] = 0x28;
    // Only a full 100-byte record gets the slot count of 2 and the two start addresses, at bytes
    // 16 and 60, four bytes into each slot.
    if (size >= 100) {
        b[6] = 2;
        b[7] = codeCurr;
        PutBE32(b, 12 + 4, 0x3000);
        PutBE32(b, 56 + 4, 0x43000);
    } else if (size > 7) {
        b[7] = codeCurr;
    }
    return b;
}

// A 062 code image with `preSig` and the prefix attribute address word.
Bytes Code(std::uint32_t attr, std::size_t size = 0x200) {
    Bytes b(size, 0);
    // preSig at 0x100 marks a code image.
    b[0x100] = 0x95;
    b[0x101] = 0x27;
    // The address word at 0x124 needs four bytes, so images shorter than 0x128 keep it cut off.
    if (size >= 0x128) PutBE32(b, 0x124, attr);
    return b;
}

TEST(GetFWType062, ClassifiesImagesAndSectors) {
    // Carries both the prefix signature and preSig, to show which rule is tried first.
    Bytes both = Prefix(0x200, 0xFF);
    both[0x100] = 0x95, both[0x101] = 0x27;
    // A sector, size 0, is judged by codeCurr: 0xFF gives 2 and 0 gives 3. An image larger than
    // 0x3000 bytes gives 3 (0x3001 does, 0x3000 does not), and so does one whose codeCurr is 1. A
    // code image gives 1 for address word 0 and 0 otherwise, even for all ones.
    struct Case {
        const char* name;
        Bytes bytes;
        std::uint32_t size;  // 0 for a sector
        HRESULT hr;
        std::uint8_t type;
    } cases[] = {
        {"sector, no current code", Prefix(100, 0xFF), 0, S_OK, 2},
        {"sector, codeCurr 0", Prefix(100, 0), 0, S_OK, 3},
        {"image of 0x3000 bytes", Prefix(0x3000, 0xFF), 0x3000, S_OK, 2},
        {"image of 0x3001 bytes", Prefix(0x3001, 0xFF), 0x3001, S_OK, 3},
        {"small image with code", Prefix(0x200, 1), 0x200, S_OK, 3},
        {"prefix rule before preSig", both, 0x200, S_OK, 2},
        {"code image, address 1", Code(1), 0x200, S_OK, 0},
        {"code image, address 0", Code(0), 0x200, S_OK, 1},
        {"code image, address all ones", Code(0xFFFFFFFF), 0x200, S_OK, 0},
        {"no mark", Bytes(0x200, 0), 0x200, E_INVALIDARG, 0xAA},
        {"100-byte sector without a mark", Bytes(100, 0), 0, E_INVALIDARG, 0xAA},
        {"signature only, codeCurr cut off", Prefix(2, 0), 0, E_INVALIDARG, 0xAA},
        {"preSig, address word cut off", Code(0, 0x126), 0x126, E_INVALIDARG, 0xAA},
    };
    // Failing cases must leave type at 0xAA, so each refusal here writes nothing.
    for (auto& c : cases) {
        // Exactly sized heap copies: a read past the end shows under ASan.
        std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[c.bytes.size()]);
        std::memcpy(exact.get(), c.bytes.data(), c.bytes.size());
        std::uint8_t type = 0xAA;
        // The third argument is the image size, 0 for a sector, and the fourth is the number of
        // bytes that can be read.
        EXPECT_EQ(image::GetFWType_062(exact.get(), &type, c.size, static_cast<std::uint32_t>(c.bytes.size())),
                  c.hr)
            << c.name;
        EXPECT_EQ(type, c.type) << c.name;
    }
}

// Each call logs its entry line before its null check fails, so two IN lines and two null messages
// appear while type stays 0xAA.
TEST(GetFWType062, NullArgumentsAreRefusedWithAMessage) {
    LogCapture log;
    Bytes b = Prefix(100, 0);
    std::uint8_t type = 0xAA;
    EXPECT_EQ(image::GetFWType_062(nullptr, &type, 0, 100), E_INVALIDARG);
    EXPECT_EQ(image::GetFWType_062(b.data(), nullptr, 0, 100), E_INVALIDARG);
    EXPECT_EQ(type, 0xAA);
    EXPECT_EQ(log.Count("[ERR] Parameter is NULL\r\n"), 2);
    EXPECT_EQ(log.Count("[ETC] =====  IN MyCoreExtBase::GetFWType_062 \r\n"), 2);
}

TEST(GetFWType062, UnknownImageIsRefusedSilently) {
    LogCapture log;
    Bytes b(0x200, 0);
    std::uint8_t type = 0xAA;
    EXPECT_EQ(image::GetFWType_062(b.data(), &type, 0x200, 0x200), E_INVALIDARG);
    // The unknown-image refusal logs nothing past the entry line, unlike GetFWCodeOffset_062
    // below.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[ETC] =====  IN MyCoreExtBase::GetFWType_062 \r\n"});
}

TEST(GetFWCodeOffset062, TakesTheCurrentSlotOfAnExtSecureImage) {
    // Slot 0 starts at 0x3000 and slot 1 at 0x43000 in every prefix case; codeCurr 1 takes slot 1,
    // while 0 and 0xFF take slot 0. Images of the other kinds answer 0. A codeCurr past the slot
    // count is refused and leaves 0xDEAD.
    struct Case {
        const char* name;
        Bytes image;
        HRESULT hr;
        std::uint32_t offset;
    } cases[] = {
        {"codeCurr 1", Prefix(0x4000, 1), S_OK, 0x43000},
        {"codeCurr 0", Prefix(0x4000, 0), S_OK, 0x3000},
        {"codeCurr 0xFF takes slot 0", Prefix(0x4000, 0xFF), S_OK, 0x3000},
        {"Ext image", Prefix(0x3000, 0xFF), S_OK, 0},
        {"Normal image", Code(1), S_OK, 0},
        {"Secure image", Code(0), S_OK, 0},
        {"codeCurr 2 names no slot", Prefix(0x4000, 2), E_INVALIDARG, 0xDEAD},
        {"codeCurr 0xFE names no slot", Prefix(0x4000, 0xFE), E_INVALIDARG, 0xDEAD},
        {"codeCurr 1 of a one-slot record", [] {
             Bytes b = Prefix(0x4000, 1);
             // Drops the slot count to 1, so codeCurr 1 names a missing slot.
             b[6] = 1;
             return b;
         }(), E_INVALIDARG, 0xDEAD},
        {"record cut off", Prefix(8, 0), E_INVALIDARG, 0xDEAD},
        {"unknown image", Bytes(0x200, 0), E_INVALIDARG, 0xDEAD},
    };
    for (auto& c : cases) {
        // 0xDEAD survives only where the call fails.
        std::uint32_t offset = 0xDEAD;
        EXPECT_EQ(image::GetFWCodeOffset_062(c.image.data(), static_cast<std::uint32_t>(c.image.size()),
                                                     &offset),
                  c.hr)
            << c.name;
        EXPECT_EQ(offset, c.offset) << c.name;
    }
}

TEST(GetFWCodeOffset062, FailuresAreLogged) {
    LogCapture log;
    Bytes stray = Prefix(0x4000, 7);
    std::uint32_t offset = 0;
    // codeCurr 7 lies past both slots; the refusal logs its reason, then the HRESULT in both an
    // ERR and a TRACE line.
    EXPECT_EQ(image::GetFWCodeOffset_062(stray.data(), 0x4000, &offset), E_INVALIDARG);
    EXPECT_TRUE(log.Contains("[ERR] codeCurr = 7 names no code slot"));
    // 0x80070057 is the value of E_INVALIDARG.
    EXPECT_TRUE(log.Contains("[ERR] [0x80070057] "));
    EXPECT_TRUE(log.Contains("[TRACE] [0x80070057] "));

    // Drops the first call's lines so the next check sees only the second call.
    log.Clear();
    Bytes unknown(0x200, 0);
    EXPECT_EQ(image::GetFWCodeOffset_062(unknown.data(), 0x200, &offset), E_INVALIDARG);
    // An unknown image is logged here, whereas GetFWType_062 refuses it silently.
    EXPECT_TRUE(log.Contains("[ERR] [0x80070057] "));
}

TEST(GetFWPrefixAttrAddr, AnswersTheLow20BitsOfTheAddressWord) {
    // 'C', 'Y' at 0x100 in place of preSig.
    Bytes notQ(0x200, 0);
    notQ[0x100] = 'C', notQ[0x101] = 'Y';
    // The answer is the address word masked to its low 20 bits: 0x12345678 & 0xFFFFF = 0x45678.
    // Words 0 and all ones mean no address (E_NOTIMPL). Each failing case with an image leaves
    // address at 0.
    struct Case {
        const char* name;
        Bytes image;
        HRESULT hr;
        std::uint32_t address;
    } cases[] = {
        {"address 1", Code(1), S_OK, 1},
        {"address 0x12345678", Code(0x12345678), S_OK, 0x45678},
        {"no address (0)", Code(0), E_NOTIMPL, 0},
        {"no address (all ones)", Code(0xFFFFFFFF), E_NOTIMPL, 0},
        {"not a 'q' image", notQ, E_NOINTERFACE, 0},
        {"address word cut off", Code(0, 0x125), E_INVALIDARG, 0},
    };
    for (auto& c : cases) {
        std::uint32_t address = 0xDEAD;
        EXPECT_EQ(image::GetFWPrefixAttrAddr(c.image.data(), static_cast<std::uint32_t>(c.image.size()),
                                                     &address),
                  c.hr)
            << c.name;
        EXPECT_EQ(address, c.address) << c.name;
    }
    std::uint32_t address = 0xDEAD;
    // A null image is refused before the output is written, so 0xDEAD stays.
    EXPECT_EQ(image::GetFWPrefixAttrAddr(nullptr, 0x200, &address), E_INVALIDARG);
    EXPECT_EQ(address, 0xDEADu);
}

TEST(GetFWType056, KindsAndCodeOffsets) {
    // Builds a zeroed image of size bytes with each text copied at its offset, without its
    // terminator.
    auto image = [](std::initializer_list<std::pair<std::size_t, const char*>> tags, std::size_t size = 0x9000) {
        Bytes b(size, 0);
        for (auto [at, text] : tags) std::memcpy(b.data() + at, text, std::strlen(text));
        return b;
    };
    // A "CY" tag at 0x7000 wins and gives 'T', or 'V' with code at 0x8000 when byte 0x7041 is
    // nonzero (0x01 and 0x80 both count); without it, 0x100 decides, "DZ" giving 'U' and "CY"
    // giving 'S'. A flag byte past the end counts as clear; a tag cut off or absent gives
    // E_INVALIDARG, kind 'W' and the offset untouched.
    struct Case {
        const char* name;
        Bytes image;
        HRESULT hr;
        char kind;
        std::uint32_t offset;
    } cases[] = {
        {"CY at 0x7000", image({{0x7000, "CY"}}), S_OK, 'T', 0},
        {"CY at 0x7000, flag set", image({{0x7000, "CY"}, {0x7041, "\x01"}}), S_OK, 'V', 0x8000},
        {"CY at 0x7000 wins over DZ", image({{0x7000, "CY"}, {0x100, "DZ"}}), S_OK, 'T', 0},
        {"CY at 0x7000 wins over CY", image({{0x7000, "CY"}, {0x100, "CY"}, {0x7041, "\x80"}}), S_OK, 'V', 0x8000},
        {"DZ at 0x100", image({{0x100, "DZ"}}), S_OK, 'U', 0},
        {"CY at 0x100", image({{0x100, "CY"}}), S_OK, 'S', 0},
        {"flag byte beyond the image", image({{0x7000, "CY"}}, 0x7041), S_OK, 'T', 0},
        {"tag cut off at the end", image({{0x100, "C"}}, 0x101), E_INVALIDARG, 'W', 0xDEAD},
        {"no mark", image({}), E_INVALIDARG, 'W', 0xDEAD},
    };
    for (auto& c : cases) {
        // Both functions get the same image, so each case checks kind and offset together.
        const auto size = static_cast<std::uint32_t>(c.image.size());
        char kind = 0;
        EXPECT_EQ(image::GetFWType_056(c.image.data(), &kind, size), c.hr) << c.name;
        EXPECT_EQ(kind, c.kind) << c.name;
        std::uint32_t offset = 0xDEAD;
        EXPECT_EQ(image::GetFWCodeOffset_056(c.image.data(), size, &offset), c.hr) << c.name;
        EXPECT_EQ(offset, c.offset) << c.name;
    }
}

// Record bytes 0..99 with distinct values, slot count as given.
Bytes DistinctRecord(std::uint8_t slotCount) {
    Bytes b(100);
    // Byte i holds i + 1, so after a swap each value shows which position it came from.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i + 1);
    b[6] = slotCount;
    return b;
}

TEST(SwapPrefixRecordTest, ConvertsTheWordsOfTheSlotsInUse) {
    Bytes bytes = DistinctRecord(2);
    bytes[0] = 0x95, bytes[1] = 0x28;
    PrefixRecord record;
    // The record is filled from exactly 100 raw bytes, the layout the swap works on.
    std::memcpy(&record, bytes.data(), 100);
    SwapPrefixRecord(&record);
    EXPECT_EQ(record.signature, 0x9528);
    // Bytes 2..5 hold 3, 4, 5 and 6, read big-endian as 0x03040506.
    EXPECT_EQ(record.extVersion, 0x03040506u);
    EXPECT_EQ(record.slotCount, 2);
    // Single bytes, such as the slot count and codeCurr, stay as they were.
    EXPECT_EQ(record.codeCurr, 8);
    // Slot 0 starts at byte 12: version at 12..15, start address at 16..19, updatable at 20..23,
    // and the digest from byte 24 is left in byte order.
    EXPECT_EQ(record.slots[0].version, 0x0D0E0F10u);
    EXPECT_EQ(record.slots[0].startAddress, 0x11121314u);
    EXPECT_EQ(record.slots[0].updatable, 0x15161718u);
    EXPECT_EQ(record.slots[0].digest[0], 0x19);
    // Slot 1 starts at byte 56 with its start address at 60..63, and its digest ends at byte 99.
    EXPECT_EQ(record.slots[1].startAddress, 0x3D3E3F40u);
    EXPECT_EQ(record.slots[1].digest[31], 100);
    // The swap is its own inverse, so a second call restores the raw bytes.
    SwapPrefixRecord(&record);
    EXPECT_EQ(std::memcmp(&record, bytes.data(), 100), 0);
}

TEST(SwapPrefixRecordTest, SlotCountBoundsTheConversion) {
    // Count 0: only signature and ext version move.
    Bytes bytes = DistinctRecord(0);
    PrefixRecord record;
    std::memcpy(&record, bytes.data(), 100);
    SwapPrefixRecord(&record);
    Bytes after(100);
    std::memcpy(after.data(), &record, 100);
    // The 16-bit signature swaps to 2, 1 and the 32-bit ext version reverses to 6, 5, 4, 3.
    EXPECT_EQ(Bytes(after.begin(), after.begin() + 6), (Bytes{2, 1, 6, 5, 4, 3}));
    // With no slots in use, nothing from byte 6 on changes.
    EXPECT_EQ(Bytes(after.begin() + 6, after.end()), Bytes(bytes.begin() + 6, bytes.end()));

    // A count above 2 from a camera converts two slots and stays inside the
    // 100 bytes (an exactly sized allocation shows any overrun under ASan).
    for (std::uint8_t count : {3, 0x7F, 0xFF}) {
        Bytes big = DistinctRecord(count);
        auto exact = std::make_unique<PrefixRecord>();
        std::memcpy(exact.get(), big.data(), 100);
        SwapPrefixRecord(exact.get());
        // Slot 1's updatable word, bytes 64..67, reads 0x41424344, so the second slot was
        // converted.
        EXPECT_EQ(exact->slots[1].updatable, 0x41424344u) << int(count);
        SwapPrefixRecord(exact.get());
        // Swapping back restores all 100 bytes for each count.
        EXPECT_EQ(std::memcmp(exact.get(), big.data(), 100), 0) << int(count);
    }
}

}  // namespace
