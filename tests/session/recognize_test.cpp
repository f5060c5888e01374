// Chip recognition as one table: identification byte, identification
// registers, the size of selector 17, the USB identity and the settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <typeindex>
#include <typeinfo>
#include <optional>
#include <string>

#include "camlib/session/camera.h"
#include "camlib/session/recognize.h"
#include "camlib/xu/ext_unit.h"
#include "camlib/xu/registers.h"
#include "tests/session/support.h"

namespace {

using session_test::Capturing;
using session_test::RegisterFileControl;
using session_test::ScopedBackend;

// Row describes one recognition case. Its fields are the identification byte passed to
// RecognizeChip, the contents of the register file, the reads that fail, the selector-17 size, the
// USB identity, the settings text, and the expected ChipType, ChipSubType, spiCsActive and
// HRESULT.
struct Row {
    const char* name;
    std::uint8_t chipId;
    std::map<std::uint16_t, std::uint8_t> registers;
    // Each read of an address listed here returns its HRESULT on every attempt. In contrast,
    // failingFirst in the stall test fails only the first few reads.
    std::map<std::uint16_t, HRESULT> failing = {};
    // When this is nullopt, no selector-17 size is set on the register file.
    std::optional<std::uint32_t> size17 = std::nullopt;
    // Most rows use this identity. The customer rows override it, and every row expects it to be
    // copied into the session unchanged.
    std::uint16_t vid = 0x2588, pid = 0xF401, rev = 0x0428;
    // Settings text written through the backend in INI form. An empty string writes no sections.
    const char* settings = "";
    char type = 0;
    char subType = 0;
    // Expected spiCsActive. The test presets it to 0xAA, so an expected 0 proves that recognition
    // wrote 0 rather than leaving the old value.
    std::uint8_t spiCs = 0;
    HRESULT result = S_OK;
};

// Recognition pauses between attempts at a stalled read: on virtual time.
std::shared_ptr<Capturing<platform::NullBackend>> VirtualTime() {
    // InstantClock makes the pauses between retry attempts advance virtual time, which NowMillis
    // then reports without any real waiting.
    return std::make_shared<Capturing<platform::NullBackend>>(std::make_shared<platform::InstantClock>());
}

constexpr HRESULT kStall = 0x8007045D;  // E_IO_DEVICE: the device stalled the read
constexpr HRESULT kGone = 0x8007001F;   // E_DEVICE_NOT_FUNCTIONING: the camera stopped answering

// Worked cases from the table: byte 0xA7 with register 0x20D0 at 0 gives 'i'. The same byte with
// 0x20D0 at 16 gives 'l'. If 0x20D0 stalls, the byte falls back to 'i'. Byte 0xC2 with variant 4
// gives 'o'/'q', while 0xE2 with variant 4 stays 'k'.
const Row kRows[] = {
    // Identification byte, one row per letter.
    {"Id6xIsF", 0x61, {}, {}, {}, 0x2588, 0xF401, 0x0428, "", 'f', 'f', 2},
    {"Id9xIsG", 0x95, {}, {}, {}, 0x2588, 0xF401, 0x0428, "", 'g', 'g', 2},
    {"Id8xIsH", 0x83, {}, {}, {}, 0x2588, 0xF401, 0x0428, "", 'h', 'h'},
    {"IdAxPlainIsI", 0xA7, {{0x20D0, 0}}, {}, {}, 0x2588, 0xF401, 0x0428, "", 'i', 'i'},
    {"IdAxMcmIsL", 0xA7, {{0x20D0, 16}}, {}, {}, 0x2588, 0xF401, 0x0428, "", 'l', 'l'},
    {"IdAxUnreadableMcmIsI", 0xA7, {{0x20D0, 16}}, {{0x20D0, kStall}}, {}, 0x2588, 0xF401, 0x0428, "", 'i', 'i'},
    {"IdB3IsJ", 0xB3, {}, {}, {}, 0x2588, 0xF401, 0x0428, "", 'j', 'j'},
    {"IdCxIsK", 0xC2, {}, {}, {}, 0x2588, 0xF401, 0x0428, "", 'k', 'k'},
    {"IdExIsK", 0xE2, {}, {}, {}, 0x2588, 0xF401, 0x0428, "", 'k', 'k'},
    {"IdDxIsM", 0xD1, {}, {}, {}, 0x2588, 0xF401, 0x0428, "", 'm', 'm'},
    {"Id00IsN", 0x00, {}, {}, {}, 0x2588, 0xF401, 0x0428, "", 'n', 'n'},
    {"Id0EIsN", 0x0E, {}, {}, {}, 0x2588, 0xF401, 0x0428, "", 'n', 'n'},
    {"Id0FIsN", 0x0F, {}, {}, {}, 0x2588, 0xF401, 0x0428, "", 'n', 'n'},
    {"Id12EvenIsN", 0x12, {}, {}, {}, 0x2588, 0xF401, 0x0428, "", 'n', 'n'},
    {"Id13OddIsP", 0x13, {}, {}, {}, 0x2588, 0xF401, 0x0428, "", 'p', 's'},
    {"IdFxOddIsP", 0xF1, {}, {}, {}, 0x2588, 0xF401, 0x0428, "", 'p', 's'},
    // Variant register 0x2051.
    {"Variant4WithCxIsCar2720", 0xC2, {{0x2051, 4}}, {}, {}, 0x2588, 0xF401, 0x0428, "", 'o', 'q'},
    {"Variant4WithExStaysK", 0xE2, {{0x2051, 4}}, {}, {}, 0x2588, 0xF401, 0x0428, "", 'k', 'k'},
    {"Variant5IsP", 0xC2, {{0x2051, 5}}, {}, {}, 0x2588, 0xF401, 0x0428, "", 'p', 's'},
    {"Variant6IsQ", 0x61, {{0x2051, 6}}, {}, {}, 0x2588, 0xF401, 0x0428, "", 'q', 't', 0},
    // The size-17 mark ends recognition before the identification byte.
    {"Size17Is4IsCar2720", 0xB3, {}, {}, 4u, 0x2588, 0xF401, 0x0428, "", 'o', 'q'},
    {"Size17Is2Ignored", 0xB3, {}, {}, 2u, 0x2588, 0xF401, 0x0428, "", 'j', 'j'},
    // The car registers do not decide: the identification byte does.
    {"CarRegistersThenIdDecides", 0xB3, {{0x041B, 13}, {0x04D2, 8}}, {}, {}, 0x2588, 0xF401, 0x0428, "", 'j', 'j'},
    {"Id1FIsP", 0x1F, {}, {}, {}, 0x2588, 0xF401, 0x0428, "", 'p', 's'},
    // 2120 family.
    {"Family2120SubU", 0x00, {{0x209E, 0x3E}, {0x20A1, 0x80}, {0x209F, 1}}, {}, {}, 0x2588, 0xF401, 0x0428, "", 'q', 'u'},
    {"Family2120SubT", 0x00, {{0x209E, 0x3E}, {0x20A1, 0x7F}, {0x209F, 1}}, {}, {}, 0x2588, 0xF401, 0x0428, "", 'q', 't'},
    {"Customer0408", 0x00, {{0x209E, 0x3E}, {0x20A1, 0x80}}, {}, {}, 0x0408, 0x5349, 0x0001, "", 'q', 't'},
    {"Customer04F2", 0x00, {{0x209E, 0x3E}, {0x20A1, 0x80}}, {}, {}, 0x04F2, 0xB6C8, 0x0001, "", 'q', 't'},
    {"Customer212D", 0x00, {{0x209E, 0x3E}, {0x20A1, 0x80}}, {}, {}, 0x212D, 0x5986, 0x0001, "", 'q', 't'},
    {"Customer5423", 0x00, {{0x209E, 0x3E}, {0x20A1, 0x80}}, {}, {}, 0x5423, 0x13D3, 0x0001, "", 'q', 't'},
    {"Customer1BCFRightRev", 0x00, {{0x209E, 0x3E}, {0x20A1, 0x80}}, {}, {}, 0x1BCF, 0x0B19, 0x0100, "", 'q', 't'},
    {"Customer1BCFOtherRev", 0x00, {{0x209E, 0x3E}, {0x20A1, 0x80}}, {}, {}, 0x1BCF, 0x0B19, 0x0101, "", 'q', 'u'},
    {"CustomerLockedBy209F", 0x00, {{0x209E, 0x3E}, {0x20A1, 0x80}, {0x209F, 1}}, {}, {}, 0x0408, 0x5349, 0x0001, "", 'q', 'u'},
    // Failed reads.
    {"Unreadable209EIsGeneric", 0xB3, {}, {{0x209E, kStall}}, {}, 0x2588, 0xF401, 0x0428, "", 'e', 'e', 0, S_OK},
    {"Unreadable2051IsGeneric", 0xB3, {}, {{0x2051, kStall}}, {}, 0x2588, 0xF401, 0x0428, "", 'e', 'e', 0, S_OK},
    {"UnreadableCarRegisterIsGeneric", 0xB3, {}, {{0x04D2, kStall}}, {}, 0x2588, 0xF401, 0x0428, "", 'e', 'e', 0, S_OK},
    // A camera that stops answering is no chip without identification: it is
    // left unrecognised, and initialisation refuses it.
    {"GoneAt209EFails", 0xB3, {}, {{0x209E, kGone}}, {}, 0x2588, 0xF401, 0x0428, "", 'd', 'd', 0, kGone},
    {"GoneAt2051Fails", 0x00, {}, {{0x2051, kGone}}, {}, 0x2588, 0xF401, 0x0428, "", 'd', 'd', 0, kGone},
    {"CancelledAtCarRegisterFails", 0xB3, {}, {{0x041B, E_CANCELLED}}, {}, 0x2588, 0xF401, 0x0428, "", 'd', 'd', 0,
     E_CANCELLED},
    {"Unreadable20A1Fails", 0x00, {{0x209E, 0x3E}}, {{0x20A1, kStall}}, {}, 0x2588, 0xF401, 0x0428, "", 'q', 'd', 0, kStall},
    // Settings.
    {"ForceMcm", 0xB3, {}, {}, {}, 0x2588, 0xF401, 0x0428, "[TEST]\nForceMCM=1\n", 'l', 'l'},
    {"IctOrIcType", 0xC2, {}, {}, {}, 0x2588, 0xF401, 0x0428, "[SETTING]\nICT=1\n[DEBUG]\nICType=2\n", 'j', 'j'},
    {"IcType1", 0xB3, {}, {}, {}, 0x2588, 0xF401, 0x0428, "[DEBUG]\nICType=1\n", 'h', 'h'},
    {"IcType4", 0xB3, {}, {}, {}, 0x2588, 0xF401, 0x0428, "[DEBUG]\nICType=4\n", 'k', 'k'},
    {"IcType5", 0xB3, {}, {}, {}, 0x2588, 0xF401, 0x0428, "[DEBUG]\nICType=5\n", 'm', 'm'},
    {"IcType6Forced2650", 0xB3, {}, {}, {}, 0x2588, 0xF401, 0x0428, "[DEBUG]\nICType=6\n", 'n', 'h'},
    {"IcType7", 0xB3, {}, {}, {}, 0x2588, 0xF401, 0x0428, "[DEBUG]\nICType=7\n", 'o', 'o'},
    {"IcType8Car", 0xB3, {}, {}, {}, 0x2588, 0xF401, 0x0428, "[DEBUG]\nICType=8\n", 'o', 'q'},
    {"IcType9", 0xB3, {}, {}, {}, 0x2588, 0xF401, 0x0428, "[DEBUG]\nICType=9\n", 'p', 's'},
    {"IcType10ReadsSubType", 0xB3, {{0x20A1, 0x80}}, {}, {}, 0x2588, 0xF401, 0x0428, "[DEBUG]\nICType=10\n", 'q', 'u'},
    {"IcType10UnreadableSubType", 0xB3, {}, {{0x20A1, kStall}}, {}, 0x2588, 0xF401, 0x0428, "[DEBUG]\nICType=10\n", 'q', 'j', 0, kStall},
    {"IcTypeUnknownValueIgnored", 0xB3, {}, {}, {}, 0x2588, 0xF401, 0x0428, "[DEBUG]\nICType=11\n", 'j', 'j'},
    // The chip-select level is the recognised chip's; the overrides change only the letters.
    {"OverrideOfFChipKeepsChipSelect", 0x61, {}, {}, {}, 0x2588, 0xF401, 0x0428, "[DEBUG]\nICType=1\n", 'h', 'h', 2},
    {"ForceMcmOverGChipKeepsChipSelect", 0x91, {}, {}, {}, 0x2588, 0xF401, 0x0428, "[TEST]\nForceMCM=1\n", 'l', 'l', 2},
    {"OverrideToFamily2120OfGChipKeepsChipSelect", 0x91, {{0x20A1, 0x80}}, {}, {}, 0x2588, 0xF401, 0x0428, "[DEBUG]\nICType=10\n", 'q', 'u', 2},
    {"ForceMcmOverGenericChip", 0xB3, {}, {{0x209E, kStall}}, {}, 0x2588, 0xF401, 0x0428, "[TEST]\nForceMCM=1\n", 'l', 'l'},
};

// Parameterised fixture: one instance for each entry of kRows.
class RecognizeTable : public ::testing::TestWithParam<Row> {};

TEST_P(RecognizeTable, Letters) {
    const Row& row = GetParam();
    // Each row gets a fresh backend, so settings and log lines never carry over between rows.
    ScopedBackend backend(VirtualTime());
    backend->WriteSettings(row.settings);

    // The data is built without any device. Its only link to a chip is the in-memory register file
    // placed behind pExt.
    camera::kData data;
    auto control = std::make_shared<RegisterFileControl>();
    control->registers = row.registers;
    control->failing = row.failing;
    control->size17 = row.size17;
    data.session.pExt = new ExtUnitDevice();
    data.session.pExt->control = control;
    // Every row expects 0 or 2 here, never 0xAA, so each row proves that recognition sets the
    // level itself.
    data.session.pExt->spiCsActive = 0xAA;

    // The identity checks below hold for the failing rows too. The vid, pid and rev are stored
    // whatever the result.
    EXPECT_EQ(data.RecognizeChip(row.chipId, row.vid, row.pid, row.rev), row.result);
    EXPECT_EQ(data.session.pExt->ChipType, row.type);
    EXPECT_EQ(data.session.pExt->ChipSubType, row.subType);
    EXPECT_EQ(data.session.pExt->spiCsActive, row.spiCs);
    EXPECT_EQ(data.session.vendorId, row.vid);
    EXPECT_EQ(data.session.productId, row.pid);
    EXPECT_EQ(data.session.revision, row.rev);
}

// Test names come from Row::name, so each name must be unique and a valid gtest identifier.
INSTANTIATE_TEST_SUITE_P(Session, RecognizeTable, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// Stalls of an identification read are not a chip without the register: up
// to one attempt short of the limit, the chip keeps its own letters (and
// core), at every read the choice rests on. Only a register that fails every
// attempt makes the chip generic. The pauses between attempts are the
// platform's (virtual time here).
TEST(Recognize, StallsThatPassKeepTheChip) {
    // stalled is the one register whose first reads stall. typeWhenNeverRead is the ChipType
    // expected when every attempt at that register stalls.
    struct Case {
        std::uint8_t chipId;
        std::map<std::uint16_t, std::uint8_t> registers;
        std::uint16_t stalled;
        char type, subType;
        char typeWhenNeverRead;
    };
    // In the 0x20A1 case, stalling every attempt still leaves 'q', because the failed sub-type
    // read fails the recognition rather than making the chip generic.
    const Case cases[] = {
        {0x00, {}, 0x209E, 'n', 'n', 'e'},
        {0x00, {}, 0x2051, 'n', 'n', 'e'},
        {0x00, {}, 0x041B, 'n', 'n', 'e'},
        {0x00, {}, 0x04D2, 'n', 'n', 'e'},
        {0x00, {{0x209E, 0x3E}, {0x20A1, 0x80}, {0x209F, 1}}, 0x20A1, 'q', 'u', 'q'},
        // The 2089MCM marker: a stall taken for the plain 2088 would choose the other core.
        {0xA7, {{0x20D0, 16}}, 0x20D0, 'l', 'l', 'i'},
    };
    // Stall counts run from 1 up to the attempt limit. Only the last value, where every attempt
    // fails, changes the outcome.
    const int attempts = static_cast<int>(chip::kIdentificationReadAttempts);
    for (const Case& c : cases) {
        for (int stalls = 1; stalls <= attempts; ++stalls) {
            SCOPED_TRACE(testing::Message() << std::hex << c.stalled << std::dec << " stalled " << stalls << "x");
            ScopedBackend backend(VirtualTime());
            camera::kData data;
            auto control = std::make_shared<RegisterFileControl>();
            control->registers = c.registers;
            // failingFirst maps an address to a code and a count. The first `stalls` reads of that
            // address return kStall, and later reads return the register's value.
            control->failingFirst = {{c.stalled, {kStall, stalls}}};
            data.session.pExt = new ExtUnitDevice();
            data.session.pExt->control = control;
            const std::uint64_t before = platform::NowMillis();
            const HRESULT hr = data.RecognizeChip(c.chipId, 0x2588, 0xF401, 0x0428);
            const std::uint64_t paused = platform::NowMillis() - before;
            if (stalls < attempts) {
                EXPECT_EQ(hr, S_OK);
                EXPECT_EQ(data.session.pExt->ChipType, c.type);
                EXPECT_EQ(data.session.pExt->ChipSubType, c.subType);
                // Each stalled attempt is followed by one pause before the next attempt. For
                // example, 2 stalls give 2 × kIdentificationRetryPauseMs of virtual time.
                EXPECT_EQ(paused, static_cast<std::uint64_t>(stalls) * chip::kIdentificationRetryPauseMs);
            } else {
                // Every attempt failed: the chip is taken for one without the
                // register (the 2120 sub-type read fails the recognition).
                EXPECT_EQ(data.session.pExt->ChipType, c.typeWhenNeverRead);
                // No pause follows the final failed attempt. If there were 3 attempts, only 2
                // pauses would pass.
                EXPECT_EQ(paused, static_cast<std::uint64_t>(attempts - 1) * chip::kIdentificationRetryPauseMs);
            }
        }
    }
}

// A camera that stops answering (or a cancelled run) ends the attempts at once.
TEST(Recognize, GoneIsNotAskedAgain) {
    // Both codes must end the attempts at the first failure and be returned unchanged.
    for (const HRESULT code : {kGone, E_CANCELLED}) {
        for (const std::uint8_t chipId : {std::uint8_t{0x00}, std::uint8_t{0xA7}}) {
            SCOPED_TRACE(testing::Message() << std::hex << code << " chip " << int{chipId});
            ScopedBackend backend(VirtualTime());
            camera::kData data;
            auto control = std::make_shared<RegisterFileControl>();
            // For byte 0xA7 the read that decides is 0x20D0, the MCM marker. For byte 0x00 the
            // first identification read is 0x209E.
            const std::uint16_t address = chipId == 0xA7 ? 0x20D0 : 0x209E;
            control->failing = {{address, code}};
            data.session.pExt = new ExtUnitDevice();
            data.session.pExt->control = control;
            EXPECT_EQ(data.RecognizeChip(chipId, 0x2588, 0xF401, 0x0428), code);
            EXPECT_EQ(data.session.pExt->ChipType, chip::kUnknown);
            // Exactly one read of the failing address proves no retry was made.
            EXPECT_EQ(std::count(control->reads.begin(), control->reads.end(), address), 1);
        }
    }
}

// Recognising again on the same data starts from scratch. spiCsActive drops from 2 back to 0
// rather than keeping the earlier chip's level.
TEST(Recognize, RepeatsFromScratch) {
    ScopedBackend backend(VirtualTime());
    camera::kData data;
    auto control = std::make_shared<RegisterFileControl>();
    data.session.pExt = new ExtUnitDevice();
    data.session.pExt->control = control;

    ASSERT_EQ(data.RecognizeChip(0x61, 0x2588, 0xF401, 0x0428), S_OK);
    EXPECT_EQ(data.session.pExt->ChipType, 'f');
    EXPECT_EQ(data.session.pExt->spiCsActive, 2);
    ASSERT_EQ(data.RecognizeChip(0xB3, 0x2588, 0xF401, 0x0428), S_OK);
    EXPECT_EQ(data.session.pExt->ChipType, 'j');
    EXPECT_EQ(data.session.pExt->spiCsActive, 0);
}

// The chip-select level is the camera's own: recognising a second camera
// leaves the first one's flash selected at its level, and the register-level
// SPI engine of each camera drives its own.
TEST(Recognize, EachCameraKeepsItsChipSelectLevel) {
    ScopedBackend backend(VirtualTime());
    camera::kData sixty, other;
    auto sixtyRegisters = std::make_shared<RegisterFileControl>();
    auto otherRegisters = std::make_shared<RegisterFileControl>();
    sixty.session.pExt = new ExtUnitDevice();
    sixty.session.pExt->control = sixtyRegisters;
    other.session.pExt = new ExtUnitDevice();
    other.session.pExt->control = otherRegisters;

    ASSERT_EQ(sixty.RecognizeChip(0x61, 0x2588, 0xF401, 0x0428), S_OK);
    ASSERT_EQ(other.RecognizeChip(0xB3, 0x2588, 0xF401, 0x0428), S_OK);
    EXPECT_EQ(sixty.session.pExt->spiCsActive, 2);
    // A command ends with chip select released: 2 - level.
    ASSERT_EQ(sixty.SpiWriteEnable(), S_OK);
    // The first camera's level is 2, so releasing chip select writes 2 − 2 = 0 to register 0x2025.
    EXPECT_EQ(sixtyRegisters->registers[0x2025], 0);
    ASSERT_EQ(other.SpiWriteEnable(), S_OK);
    // The second camera's level is 0, so its own register file gets 2 − 0 = 2.
    EXPECT_EQ(otherRegisters->registers[0x2025], 2);
}

// Without pExt, recognition refuses with E_POINTER and logs once. vendorId keeps the 0xFEFE that
// fresh data starts with, so the identity is stored only after the pointer check.
TEST(Recognize, WithoutChannelRefusesAndLogs) {
    ScopedBackend backend(VirtualTime());
    camera::kData data;
    EXPECT_EQ(data.RecognizeChip(0xB3, 1, 2, 3), E_POINTER);
    EXPECT_EQ(backend->Count("[ERR]", "pExt is NULL"), 1);
    EXPECT_EQ(data.session.vendorId, 0xFEFE);
}

// With whoareyou=1, recognising byte 0xB3 logs VXMT_2082. Byte 0x61 (letter 'f') logs no family
// name.
TEST(Recognize, WhoAreYouNamesTheFamily) {
    ScopedBackend backend(VirtualTime());
    camera::kData data;
    data.session.pExt = new ExtUnitDevice();
    data.session.pExt->control = std::make_shared<RegisterFileControl>();

    backend->WriteSettings("[DEBUG]\nwhoareyou=1\n");
    ASSERT_EQ(data.RecognizeChip(0xB3, 0x2588, 0xF401, 0x0428), S_OK);
    EXPECT_EQ(backend->Count("[DBG]", "VXMT_2082\r\n"), 1);

    // Letters without a family name log nothing.
    backend->ClearLines();
    ASSERT_EQ(data.RecognizeChip(0x61, 0x2588, 0xF401, 0x0428), S_OK);
    EXPECT_EQ(backend->Count("[DBG]", "VXMT_"), 0);

    // With the settings emptied, no family name is logged. This shows the settings are read again
    // on each recognition.
    backend->WriteSettings("");
    ASSERT_EQ(data.RecognizeChip(0xB3, 0x2588, 0xF401, 0x0428), S_OK);
    EXPECT_EQ(backend->Count("[DBG]", "VXMT_"), 0);
}

// Both settings log their lines, but ICT=8 decides the result: the chip ends as 'o', not the 'l'
// that ForceMCM gives on its own.
TEST(Recognize, SettingsLogTheirChoice) {
    ScopedBackend backend(VirtualTime());
    camera::kData data;
    data.session.pExt = new ExtUnitDevice();
    data.session.pExt->control = std::make_shared<RegisterFileControl>();
    backend->WriteSettings("[TEST]\nForceMCM=1\n[SETTING]\nICT=8\n");
    ASSERT_EQ(data.RecognizeChip(0xB3, 0x2588, 0xF401, 0x0428), S_OK);
    EXPECT_EQ(backend->Count("[WRN]", "Force 2089MCM mode!\r\n"), 1);
    EXPECT_EQ(backend->Count("[DBG]", "Select 2720 car\r\n"), 1);
    EXPECT_EQ(data.session.pExt->ChipType, 'o');
}

// Letters d to h, and z (which no rule names), all dispatch to Core_058. Each other letter has its
// own core.
TEST(ChipDispatch, EveryLetterReachesItsCore) {
    camera::kData data;
    data.session.pExt = new ExtUnitDevice();
    const std::map<char, std::type_index> expected = {
        {'i', typeid(Core_032)},  {'j', typeid(Core_039)}, {'k', typeid(Core_058)},
        {'l', typeid(Core_032F)}, {'m', typeid(Core_033)}, {'n', typeid(Core_056)},
        {'o', typeid(Core_057)},  {'p', typeid(Core_061)}, {'q', typeid(Core_062)},
        {'d', typeid(Core_058)},  {'e', typeid(Core_058)}, {'f', typeid(Core_058)},
        {'g', typeid(Core_058)},  {'h', typeid(Core_058)}, {'z', typeid(Core_058)},
    };
    for (const auto& [letter, core] : expected) {
        data.session.pExt->ChipType = letter;
        // CurrentCore returns an owned core, while WithCurrentCore hands a core to a callback.
        // Both must agree on the type for every letter.
        const std::unique_ptr<MyCoreExtBase> made = data.CurrentCore();
        EXPECT_EQ(std::type_index(typeid(*made)), core) << letter;
        // typeid applied to a reference of a polymorphic type yields the dynamic type, so the
        // check sees the concrete core.
        data.WithCurrentCore([&](auto& stacked) { EXPECT_EQ(std::type_index(typeid(stacked)), core) << letter; });
    }
}

}  // namespace
