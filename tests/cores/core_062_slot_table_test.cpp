// The judgement of a camera's slot table before anything follows it: an
// erase of sector 0 cut part-way leaves each byte old, erased or in between,
// and a table with any of its fields torn that way must not be trusted.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "camlib/cores/core_062.h"
#include "firmware_image/firmware_image_062.h"

namespace {

constexpr std::uint32_t kFlashSize = 0x100000;
constexpr std::uint32_t kRunningVersion = 2;

// The secure layout's sector 0 as a camera holds it: slot 0 current.
std::vector<std::uint8_t> SecureSector() {
    const std::vector<std::uint8_t> code = klm::firmware::Code062({kRunningVersion, 0x0100, true, 0x2000, 0x01D});
    std::vector<std::uint8_t> flash = klm::firmware::Flash062(klm::firmware::Layout062::Secure, code);
    flash.resize(0x1000);
    return flash;
}

PrefixRecord TableOf(const std::vector<std::uint8_t>& sector) {
    PrefixRecord table;
    std::memcpy(&table, sector.data(), sizeof table);
    SwapPrefixRecord(&table);
    return table;
}

TEST(SlotTable, OnlyATableWhoseFieldsAllHoldIsSound) {
    struct Row {
        const char* name;
        std::function<void(PrefixRecord&)> damage;
        std::optional<std::uint32_t> runningVersion;
        bool sound;
    } rows[] = {
        {"as the camera holds it", [](PrefixRecord&) {}, kRunningVersion, true},
        {"running slot holds no marked code", [](PrefixRecord&) {}, std::nullopt, true},
        {"the other slot's version is not checked", [](PrefixRecord& t) { t.slots[1].version = 0xFF00FF00; },
         kRunningVersion, true},
        {"no current slot: the previous one runs", [](PrefixRecord& t) { t.codeCurr = 0xFF, t.previousSlot = 0; },
         kRunningVersion, true},
        {"no slots", [](PrefixRecord& t) { t.slotCount = 0; }, kRunningVersion, false},
        {"more slots than the record holds", [](PrefixRecord& t) { t.slotCount = 0xFF; }, kRunningVersion, false},
        {"current slot not listed", [](PrefixRecord& t) { t.codeCurr = 2; }, kRunningVersion, false},
        {"previous slot not listed", [](PrefixRecord& t) { t.previousSlot = 0x7F; }, kRunningVersion, false},
        {"slot off a sector boundary", [](PrefixRecord& t) { t.slots[1].startAddress |= 0xFF; }, kRunningVersion,
         false},
        {"slot over the boot header", [](PrefixRecord& t) { t.slots[0].startAddress = 0; }, kRunningVersion, false},
        {"slot past the flash", [](PrefixRecord& t) { t.slots[1].startAddress |= 0xFF000000; }, kRunningVersion,
         false},
        {"running slot's version torn", [](PrefixRecord& t) { t.slots[0].version |= 0x00FF0000; }, kRunningVersion,
         false},
        {"previous slot's version torn, no current slot",
         [](PrefixRecord& t) { t.codeCurr = 0xFF, t.previousSlot = 0, t.slots[0].version = 0xFFFFFFFF; },
         kRunningVersion, false},
        // One slot and no current one: the table an update wrote before the
        // code it is writing to that very slot, whose header may be torn.
        {"one slot, no current slot, its code header torn",
         [](PrefixRecord& t) { t.slotCount = 1, t.codeCurr = 0xFF, t.previousSlot = 0, t.slots[0].version = 3; },
         0x00FF0003, true},
        {"one slot, no current slot, a record's running version torn",
         [](PrefixRecord& t) {
             t.signature = 0x9528, t.slotCount = 1, t.codeCurr = 0xFF, t.previousSlot = 0, t.slots[0].version = 3;
         },
         0x00FF0003, false},
        {"one slot, current, its version torn", [](PrefixRecord& t) { t.slotCount = 1, t.slots[0].version = 3; },
         0x00FF0003, false},
    };
    const PrefixRecord whole = TableOf(SecureSector());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PrefixRecord table = whole;
        row.damage(table);
        EXPECT_EQ(Core_062::IsSoundSlotTable(table, 0x1000, kFlashSize, row.runningVersion), row.sound);
    }
}

// A secure header without its mark is taken up again only in the state the
// header rewrite leaves after its read-back and commit word: mark erased,
// commit word 0. A cleared mark comes before the erase, and an erase cut
// part-way leaves the same bytes with others torn: never taken up.
TEST(SlotTable, AnUnmarkedHeaderIsTakenUpOnlyAfterItsCommitWord) {
    struct Row {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> change;
        bool takenUp;
    } rows[] = {
        {"marked: not an unmarked header", [](std::vector<std::uint8_t>&) {}, false},
        {"mark erased, commit word 0", [](std::vector<std::uint8_t>& s) { s[0x100] = s[0x101] = 0xFF; }, true},
        {"mark cleared", [](std::vector<std::uint8_t>& s) { s[0x100] = s[0x101] = 0x00; }, false},
        {"mark half erased", [](std::vector<std::uint8_t>& s) { s[0x100] = 0xFF, s[0x101] = 0x00; }, false},
        {"commit word partly erased",
         [](std::vector<std::uint8_t>& s) { s[0x100] = s[0x101] = 0xFF, s[0x126] = 0x40; }, false},
        {"slot table torn", [](std::vector<std::uint8_t>& s) { s[0x100] = s[0x101] = 0xFF, s[6] = 0xFF; }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::uint8_t> sector = SecureSector();
        row.change(sector);
        EXPECT_EQ(Core_062::IsUnmarkedSecureHeader(sector.data()), row.takenUp);
    }
}

// The boot header copy a secure header rewrite leaves in the slot it is about
// to replace is taken up only whole, where it was written, and with a table
// that fits the camera: a copy cut part-way, one whose digest does not hold,
// the tag among ordinary code bytes or a table whose running slot carries
// another version are never restored into sector 0.
TEST(SlotTable, OnlyAWholeHeaderCopyThatFitsTheCameraIsTakenUp) {
    constexpr std::uint32_t kCopyAt = klm::firmware::k062SecureSlot0 + klm::firmware::k062SlotSpan;
    // The header as the rewrite programs it: no current slot, slot 0
    // previous, slot 1 (the one replaced) without its digest.
    std::vector<std::uint8_t> header = SecureSector();
    header[7] = 0xFF, header[8] = 0;
    std::fill_n(header.begin() + 12 + 44 + 12, 32, 0xFF);
    header[0x100] = header[0x101] = 0xFF;
    std::fill_n(header.begin() + 0x124, 4, 0xFF);
    struct Row {
        const char* name;
        std::function<void(std::vector<std::uint8_t>& content, std::vector<std::uint8_t>& record)> change;
        std::uint32_t at = kCopyAt;
        std::optional<std::uint32_t> runningVersion = kRunningVersion;
        bool takenUp = false;
    } rows[] = {
        {"whole", [](auto&, auto&) {}, kCopyAt, kRunningVersion, true},
        {"running slot holds no marked code", [](auto&, auto&) {}, kCopyAt, std::nullopt, true},
        {"copy torn", [](auto& c, auto&) { c[0x800] ^= 0x10; }},
        {"digest torn", [](auto&, auto& r) { r[5] &= 0x0F; }},
        {"tag torn", [](auto&, auto& r) { r[Core_062::kHeaderCopyTagAt + 15] = 0xFF; }},
        {"tag among ordinary code bytes",
         [](auto& c, auto& r) {
             const std::vector<std::uint8_t> code = klm::firmware::Code062({3, 0x0708, true, 0x3000, 0x0E3});
             std::copy_n(code.begin(), 0x1000, c.begin());
             // The address and tag where a copy's record has them, code
             // bytes for its digest.
             std::copy_n(code.begin() + 0x1000, 32, r.begin());
         }},
        {"read elsewhere than it was written", [](auto&, auto&) {}, kCopyAt + 0x1000},
        {"running version differs", [](auto&, auto&) {}, kCopyAt, kRunningVersion + 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::uint8_t> content = header;
        std::vector<std::uint8_t> record(Core_062::kHeaderCopyRecordSize);
        ASSERT_EQ(Core_062::MakeHeaderCopyRecord(header.data(), kCopyAt, record.data()), S_OK);
        row.change(content, record);
        EXPECT_EQ(Core_062::IsHeaderCopy(content.data(), record.data(), row.at, kFlashSize, row.runningVersion),
                  row.takenUp);
    }
    // A forged table sealed with its own digest still has to fit.
    for (const auto& [name, change] :
         std::initializer_list<std::pair<const char*, std::function<void(std::vector<std::uint8_t>&)>>>{
             {"marked", [](auto& c) { c[0x100] = 0x95, c[0x101] = 0x27; }},
             {"a current slot", [](auto& c) { c[7] = 0; }},
             {"previous slot 1: the copy lies in the running slot", [](auto& c) { c[8] = 1; }},
             {"replaced slot's digest kept", [](auto& c) { c[12 + 44 + 12] = 0x00; }},
             {"record signature", [](auto& c) { c[0] = 0x95, c[1] = 0x28; }},
         }) {
        SCOPED_TRACE(std::string("sealed, ") + name);
        std::vector<std::uint8_t> content = header;
        change(content);
        std::vector<std::uint8_t> record(Core_062::kHeaderCopyRecordSize);
        ASSERT_EQ(Core_062::MakeHeaderCopyRecord(content.data(), kCopyAt, record.data()), S_OK);
        EXPECT_FALSE(Core_062::IsHeaderCopy(content.data(), record.data(), kCopyAt, kFlashSize, kRunningVersion));
    }
}

}  // namespace
