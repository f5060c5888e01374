// The judgement of a camera's slot table before anything follows it: an
// erase of sector 0 cut part-way leaves each byte old, erased or in between,
// and a table with any of its fields torn that way must not be trusted.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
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

}  // namespace
