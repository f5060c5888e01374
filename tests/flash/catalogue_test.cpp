// The flash catalogue, the type-to-class rules and the class stamp.

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <set>
#include <tuple>
#include <vector>

#include "camlib/flash/command_table.h"
#include "camlib/flash/flash_catalogue.h"
#include "camlib/flash/flash_identification.h"
#include "camlib/xu/core_base.h"
#include "camlib/xu/ext_unit.h"
#include "tests/flash/flash_fixture.h"

namespace {

using flashtest::FlashFixture;

// Walks every catalogue row once; the set collects each identification answer as (command, three
// id bytes), so a failed insert means two rows, or two slots of one row, claim the same answer and
// a lookup by answer could not settle on one type.
TEST(FlashCatalogue, TableIsConsistent) {
    std::set<std::tuple<std::uint8_t, std::uint8_t, std::uint8_t, std::uint8_t>> answers;
    int named = 0;
    for (std::size_t i = 0; i < kFlashParts.size(); ++i) {
        const FlashPart& part = kFlashParts[i];
        SCOPED_TRACE(static_cast<int>(part.type));
        // Row i must hold type i + 1, so type 1 is the first row and no type is skipped or
        // repeated.
        EXPECT_EQ(part.type, i + 1) << "rows in type order, 1..73";
        // Sizes must be powers of two of at least 0x8000 bytes.
        EXPECT_TRUE(std::has_single_bit(part.size));
        EXPECT_GE(part.size, 0x8000u);
        EXPECT_LE(part.flashClass, 6);
        if (part.name != nullptr) {
            ++named;
            EXPECT_LT(std::strlen(part.name), 30u) << "fits the 30-byte name buffer";
        }
        for (const FlashIdAnswer& a : part.answers) {
            // Slots whose command is 0 are skipped, here and in the round trip further down.
            if (a.command == 0) continue;
            EXPECT_TRUE(a.command == 0x9F || a.command == 0x90 || a.command == 0xAB);
            EXPECT_FALSE(IsInvalidFlashId(a.id));
            EXPECT_NE(a.id, kUnknownFlashId);
            EXPECT_TRUE(answers.insert({a.command, a.id[0], a.id[1], a.id[2]}).second) << "answer named twice";
        }
    }
    // Type 33 has a row, yet FindFlashPart returns null for it while FindFlashPartRow does not.
    EXPECT_EQ(named, 72);
    EXPECT_EQ(FindFlashPart(33), nullptr);
    EXPECT_NE(FindFlashPartRow(33), nullptr);
}

TEST(FlashCatalogue, FlashClassOfType) {
    // The pairs pin the class boundaries: types up to 58 and from 75 upward are class 0, 59 and 62
    // class 6, 63 class 1, 64 and 66 class 2, 67 class 5, 68 and 72 class 3, 73 class 4 and 74
    // class 10.
    const std::vector<std::pair<int, int>> cases = {
        {0, 0},  {1, 0},  {33, 0}, {58, 0}, {59, 6}, {62, 6}, {63, 1}, {64, 2},  {66, 2},
        {67, 5}, {68, 3}, {72, 3}, {73, 4}, {74, 10}, {75, 0}, {200, 0}, {255, 0},
    };
    for (auto [type, flashClass] : cases) {
        EXPECT_EQ(FlashClassOf(static_cast<FlashType>(type)), flashClass) << "type " << type;
    }
}

class FlashTypeCheck : public FlashFixture {};

// CHKInputFlashType returns 1 for 0 through 74 and 0 otherwise; only a rejection writes the error
// line, so the log is checked between the accepted and the rejected calls.
TEST_F(FlashTypeCheck, AcceptsZeroToSeventyFour) {
    EXPECT_EQ(CHKInputFlashType(0), 1);
    EXPECT_EQ(CHKInputFlashType(74), 1);
    EXPECT_FALSE(Logged("CHKInputFlashType error."));
    EXPECT_EQ(CHKInputFlashType(75), 0);
    EXPECT_TRUE(Logged("[DBG]"));
    EXPECT_TRUE(Logged("CHKInputFlashType error."));
    EXPECT_EQ(CHKInputFlashType(255), 0);
}

TEST(StampFlashClass, WritesTheChipsCodeAtItsOffset) {
    struct Case {
        char chip;
        FlashType type;
        std::size_t offset;
        std::uint8_t code;
    };
    // Each case gives a chip letter, a type, the offset where that chip keeps its code, and the
    // code expected; the code is a per-chip value for the type's class rather than the class
    // itself, so 'g' with type 67 (class 5) writes 3 and 'j' with type 74 writes the letter 'F'.
    const Case cases[] = {
        {'f', 63, 0xC006, 1}, {'g', 67, 0xC006, 3}, {'f', 74, 0xC006, 0},  // class 10: table A entry 10
        {'h', 73, 0x501F, 6}, {'h', 59, 0x501F, 7}, {'i', 0, 0x6010, 1},   {'i', 59, 0x6010, 8},
        {'i', 74, 0x6010, 1}, {'j', 74, 2, 'F'},    {'j', 63, 2, 1},       {'k', 65, 2, 2},
        {'m', 68, 2, 9},      {'m', 73, 2, 10},     {'k', 200, 2, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.chip) + " type " + std::to_string(c.type));
        // The 0xEE fill exposes any stray write: once the checked byte is restored, all 0x10000
        // bytes must read 0xEE again.
        std::vector<std::uint8_t> image(0x10000, 0xEE);
        EXPECT_EQ(StampFlashClass(c.chip, image, c.type), 1);
        EXPECT_EQ(image[c.offset], c.code);
        image[c.offset] = 0xEE;
        EXPECT_EQ(std::count(image.begin(), image.end(), 0xEE), 0x10000) << "only the one byte changes";
    }
}

TEST(StampFlashClass, OtherChipsAndShortImagesStayUntouched) {
    // Chips without a stamp rule still return 1 and leave every byte as it was.
    for (char chip : {'d', 'e', 'l', 'n', 'o', 'p', 'q'}) {
        std::vector<std::uint8_t> image(0x10000, 0xEE);
        EXPECT_EQ(StampFlashClass(chip, image, 63), 1);
        EXPECT_EQ(std::count(image.begin(), image.end(), 0xEE), 0x10000) << chip;
    }
    // An image of exactly 0xC006 bytes has no byte at offset 0xC006, so nothing is written and the
    // call still returns 1.
    std::vector<std::uint8_t> shortImage(0xC006, 0xEE);
    EXPECT_EQ(StampFlashClass('f', shortImage, 63), 1);
    EXPECT_EQ(std::count(shortImage.begin(), shortImage.end(), 0xEE), 0xC006);

    // The overload taking a core gets the chip through its channel; a default-built core has none,
    // and the call returns 1 without writing.
    MyCoreExtBase noChannel;
    std::vector<std::uint8_t> image(8, 0xEE);
    EXPECT_EQ(StampFlashClass(noChannel, image, 63), 1);
    EXPECT_EQ(image[2], 0xEE);
}

class FlashNaming : public FlashFixture {
protected:
    void SetUp() override {
        FlashFixture::SetUp();
        // Every request through this channel fails, so the tests below pass only if the results
        // come from the catalogue and the description files alone.
        core_.session.pExt = new ExtUnitDevice();  // no control: any request would fail
    }
    MyCoreExtBase core_;
};

// Answers to the three identification commands; no description files exist,
// so an answer that names no part stays 0 (the unknown marker: 74).
TEST_F(FlashNaming, IdentificationAnswersToTypes) {
    struct Case {
        std::uint8_t command;
        FlashId id;
        int type;
    };
    const Case cases[] = {
        {0x9F, {0xC8, 0x40, 0x13}, 19}, {0x90, {0xC8, 0x40, 0x13}, 0},  {0xAB, {0xC8, 0x40, 0x13}, 0},
        {0x9F, {0xC2, 0x20, 0x10}, 59}, {0x90, {0xC2, 0x05, 0xC2}, 1},  {0x9F, {0xC2, 0x05, 0xC2}, 0},
        {0xAB, {0x9D, 0x7B, 0x7F}, 66}, {0x9F, {0x9D, 0x7B, 0x7F}, 0},  {0x90, {0x9D, 0x7B, 0x7F}, 0},
        {0x9F, {0x00, 0x62, 0x06}, 33}, {0x90, {0x9D, 0x05, 0xC4}, 8},  {0x9F, {0xC4, 0xD9, 0x20}, 8},
        {0x90, {0x42, 0x05, 0xC2}, 73}, {0x9F, {0x1F, 0x65, 0x00}, 67}, {0x9F, {0x1C, 0x30, 0x13}, 72},
        {0x9F, {0xFF, 0xFF, 0xFF}, 0},  {0x9F, {0x00, 0x00, 0x00}, 0},  {0x03, {0xC8, 0x40, 0x13}, 0},
        {0x9F, {0x30, 0x64, 0x78}, 74}, {0x90, {0x30, 0x64, 0x78}, 74}, {0x03, {0x30, 0x64, 0x78}, 74},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.command) << ": " << int(c.id[0]) << " "
                                        << int(c.id[1]) << " " << int(c.id[2]));
        // The answer must match its command: this id is type 19 under 0x9F but 0 under 0x90 and
        // 0xAB; the last id yields 74 under every command, even 0x03, which is none of the three.
        EXPECT_EQ(Get_FlashType_By_ID(core_, c.id, c.command), static_cast<std::uint32_t>(c.type));
        // Whatever the result, the id is stored in the core, where the size and name lookups later
        // read it.
        EXPECT_EQ(core_.flashId[0], c.id[0]);
        EXPECT_EQ(core_.flashId[1], c.id[1]);
        EXPECT_EQ(core_.flashId[2], c.id[2]);
    }
    // Every answer of the table names its own row.
    for (const FlashPart& part : kFlashParts) {
        for (const FlashIdAnswer& a : part.answers) {
            if (a.command != 0) {
                EXPECT_EQ(Get_FlashType_By_ID(core_, a.id, a.command), part.type);
            }
        }
    }
}

TEST_F(FlashNaming, AnswerUnknownToTheCatalogueTakesAMatchingDescription) {
    AddDescription("c8.dat", flashtest::CustomDescription("C8-90", "C8", "40", "13"));
    // A core that hands what it identifies on to its camera, as Core_062 does.
    MyCoreExtBase cam;
    MyCoreExtBase core(cam, chip::CoreId::C062, true);
    // The catalogue has this id only under 0x9F, so under 0x90 the lookup falls back to the
    // description list, loads it into the core, and the match gives 74.
    EXPECT_EQ(Get_FlashType_By_ID(core, {0xC8, 0x40, 0x13}, 0x90), 74u);
    ASSERT_EQ(core.extensionFiles.size(), 1u);
    // Built with C062 and a camera, the core copies its list and the flash id into that camera
    // too.
    EXPECT_EQ(cam.extensionFiles.size(), 1u);
    EXPECT_EQ(cam.extensionFiles[0].path, core.extensionFiles[0].path);
    EXPECT_EQ(cam.flashId[0], 0xC8);
    EXPECT_EQ(cam.flashId[2], 0x13);
    // The catalogue answer wins over a description.
    EXPECT_EQ(Get_FlashType_By_ID(core, {0xC8, 0x40, 0x13}, 0x9F), 19u);
    // An id that no row and no description names gives 0 even with descriptions loaded.
    EXPECT_EQ(Get_FlashType_By_ID(core, {0xC8, 0x40, 0x14}, 0x90), 0u);
}

TEST_F(FlashNaming, CatalogueSizeAndName) {
    char name[30];
    std::uint32_t size = 0;
    EXPECT_EQ(GetFlashSizeAndName(core_, 65, &size, name), S_OK);
    EXPECT_STREQ(name, "PM25LD256");
    EXPECT_EQ(size, 0x8000u);
    EXPECT_EQ(GetFlashSizeAndName(core_, 57, &size, name), S_OK);
    EXPECT_STREQ(name, "EN25Q80C-104GIP2A");
    EXPECT_EQ(size, 0x100000u);
    // The name pointer may be null; only the size is written then.
    EXPECT_EQ(GetFlashSizeAndName(core_, 28, &size, nullptr), S_OK);
    EXPECT_EQ(size, 0x1000000u);

    // Types without a part answer UNDEFINED without any custom lookup (no
    // device request is made: the channel has no control).
    for (FlashType type : {33, 75, 255}) {
        size = 0;
        // Type 33 has a row but no name, and 75 and 255 have no row; all three give the
        // placeholder name and the 0x20000 default size.
        EXPECT_EQ(GetFlashSizeAndName(core_, type, &size, name), E_NOINTERFACE);
        EXPECT_STREQ(name, "UNDEFINED");
        EXPECT_EQ(size, 0x20000u);
    }
    // None of these calls loaded a description list into the core.
    EXPECT_TRUE(core_.extensionFiles.empty());

    MyCoreExtBase noChannel;
    // A core without a channel is rejected with E_POINTER even for a type the catalogue names.
    EXPECT_EQ(GetFlashSizeAndName(noChannel, 65, &size, name), E_POINTER);
}

TEST_F(FlashNaming, CustomSizeAndNameFromTheDescription) {
    AddDescription("abc.dat", flashtest::CustomDescription("ABC", "EF", "40", "16", "[OTHERS]\nFLASH_SIZE=40000\n"));
    AddDescription("long.dat", flashtest::CustomDescription("A-very-long-custom-flash-part-name", "EF", "40", "17"));
    core_.flashId = {0xEF, 0x40, 0x16, 0};
    char name[30];
    std::uint32_t size = 0;
    // Types 0 and 74 both go to the descriptions, matched by the id stored in the core; the name
    // gets a leading '*', and FLASH_SIZE=40000 is hexadecimal, 0x40000.
    for (FlashType type : {0, 74}) {
        EXPECT_EQ(GetFlashSizeAndName(core_, type, &size, name), S_OK);
        EXPECT_STREQ(name, "*ABC");
        EXPECT_EQ(size, 0x40000u);
    }
    core_.flashId = {0xEF, 0x40, 0x17, 0};
    EXPECT_EQ(GetFlashSizeAndName(core_, 74, &size, name), S_OK);
    // The result is 29 characters, '*' plus the first 28 of the name, and the terminator fills
    // byte 30.
    EXPECT_STREQ(name, "*A-very-long-custom-flash-par") << "cut to the 30-byte buffer";
    EXPECT_EQ(size, 0x20000u) << "FLASH_SIZE missing";

    core_.flashId = {0xEF, 0x40, 0x18, 0};
    // When no description matches, the result is E_NOINTERFACE and the size still falls back to
    // 0x20000.
    EXPECT_EQ(GetFlashSizeAndName(core_, 74, &size, name), E_NOINTERFACE);
    EXPECT_EQ(size, 0x20000u);
}

}  // namespace
