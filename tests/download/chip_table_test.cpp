// One update per chip type whose core uses the common sector download, with
// both chunk sizes the devices report.
#include <algorithm>

#include "tests/download/sim_fixture.h"
#include "camlib/download/camera_download.h"

namespace {

using testsim::SimFixture;

// How each member restarts after its last chunk, as checked below: every kind but Isp032F writes 1
// to register 0x2034; ClearThenChip also writes 0 to 0x2C0A; Soft033 must log Core_033::SoftReset;
// Isp032F instead sets selector 9 to a single zero byte.
enum class Reset { Chip, ClearThenChip, Soft033, Isp032F };

struct ChipCase {
    // The chip type the simulated camera reports; ChipType() must return it after the search.
    char letter;
    // Checked through the log line "IN <core>::Download_FW" to confirm which core ran the
    // download.
    const char* core;
    Reset reset;
    // The flash class code the host stamps into the image (W25X10CL is
    // class 0): where, and its value.
    std::size_t stampOffset;
    std::uint8_t stampValue;
};

// A register write shows as two Set requests in a row: selector 2 carrying the 16-bit address low
// byte first, then selector 3 carrying the value. For 0x2034 and value 1 that is [0x34, 0x20]
// followed by [1]. Index 0 has no request before it, so it never matches.
bool IsRegisterWrite(const std::vector<sim::Request>& t, std::size_t i, std::uint16_t address, std::uint8_t value) {
    if (i == 0) return false;
    const sim::Request& a = t[i - 1];
    const sim::Request& v = t[i];
    return a.op == sim::Request::Op::Set && a.selector == 2 && a.data.size() == 2 &&
           (a.data[0] | (a.data[1] << 8)) == address && v.op == sim::Request::Op::Set && v.selector == 3 &&
           v.data.size() == 1 && v.data[0] == value;
}

class ChipTableTest : public SimFixture {};

// Placed at every stamp offset beforehand, so members that stamp nothing expect offset 2 to keep
// this byte.
constexpr std::uint8_t kUnstamped = 0x5A;

TEST_F(ChipTableTest, EveryCommonDownloadMemberWritesTheImageWithBothChunkSizes) {
    const ChipCase cases[] = {
        {'k', "Core_058", Reset::Chip, 2, 0x04},          {'h', "Core_058", Reset::Chip, 0x501F, 0x00},
        {'i', "Core_032", Reset::Chip, 0x6010, 0x01},     {'l', "Core_032F", Reset::Isp032F, 2, kUnstamped},
        {'m', "Core_033", Reset::Soft033, 2, 0x04},       {'o', "Core_057", Reset::Chip, 2, kUnstamped},
        {'p', "Core_061", Reset::ClearThenChip, 2, kUnstamped},
    };
    // The image carries no class code where any member stamps one, so a stamp
    // that is missing, wrong or misplaced shows in the flash.
    std::vector<std::uint8_t> image = image_;
    // These are exactly the stamp offsets used in the table.
    for (const std::size_t offset : {std::size_t{2}, std::size_t{0x501F}, std::size_t{0x6010}}) image[offset] = kUnstamped;
    for (const ChipCase& c : cases) {
        for (const std::uint32_t chunk : {1024u, 4096u}) {
            SCOPED_TRACE(std::string(1, c.letter) + " chunk " + std::to_string(chunk));
            sim::Scenario scenario = sim::DefaultScenario();
            sim::CameraConfig& config = scenario.cameras[0];
            config.chip.letter = c.letter;
            // Every chip except 'o' and 'p' gets 2 in register 0x2051. Those two keep the default
            // here and get their own values just below.
            config.chip.registers[0x2051] = c.letter == 'o' || c.letter == 'p' ? config.chip.registers[0x2051] : 2;
            // Selector 15 carries the chunk size under test; the other sizes are the same in every
            // case.
            config.selectorSizes = {{2, 2}, {3, 1}, {7, 1}, {8, 1}, {9, 1}, {10, 1024}, {13, 4}, {14, 4},
                                    {15, chunk}, {16, 1}, {22, 64}, {23, 3}, {26, 4}, {27, 4}};
            if (c.letter == 'o') config.chip.registers[0x2051] = 0x04;
            if (c.letter == 'p') config.chip.registers[0x2051] = 0x05;
            // Rebuilding the bus for each case and chunk size keeps flash, registers and
            // transcript from carrying over between runs.
            TearDown();
            SetUpBus(scenario);

            ASSERT_EQ(Search(), 1u);
            ASSERT_EQ(ChipType(), c.letter);
            std::uint8_t flashType = 0;
            ASSERT_EQ(download::Get_FlashType(Handle(), &flashType), S_OK);
            // Clearing the transcript and the log lines leaves only the update's own requests and
            // messages for the checks below.
            Cam().ClearTranscript();
            backend_->ClearLines();
            const testsim::UpdateResult r = Update(Handle(), image, flashType);
            EXPECT_EQ(r.result, S_OK);
            EXPECT_EQ(r.status, 25);
            EXPECT_EQ(r.progress, 100);
            if (chunk == 4096) {
                // The progress callback: 5; the erase of 26 sectors counting
                // towards 5; 5 + 90 * position / size before every chunk but
                // the first; 100.
                const std::vector<int> callback = {
                    5,  0,  1,  1,  1,  1,  1,  1,  2,  2,  2,  2,  2,  2,  3,  3,  3,  3,  3,  3,  4,  4,  4,  4,  4,  4, 5,
                    8,  12, 15, 19, 22, 26, 30, 33, 37, 40, 44, 48, 51, 55, 58, 62, 65, 69, 73, 76, 80, 83, 87, 91, 94, 100};
                // With the 102,851-byte image, the second chunk reports 5 + 90 * 4096 / 102851,
                // which truncates to 8.
                EXPECT_EQ(r.progressSeen, callback);
            }
            EXPECT_TRUE(Logged(std::string("IN ") + c.core + "::Download_FW"));

            std::vector<std::uint8_t> expected = image;
            // Cases marked kUnstamped expect the 0x5A already in the image, which means the flash
            // must show no stamp at all.
            expected[c.stampOffset] = c.stampValue;
            const std::vector<std::uint8_t> flash = Cam().FlashBytes();
            // The flash can be larger than the image, so only its prefix is compared.
            ASSERT_GE(flash.size(), expected.size());
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flash.begin()));
            EXPECT_EQ(flash[c.stampOffset], c.stampValue);

            // The member's restart follows the last chunk.
            const std::vector<sim::Request>& t = Cam().Transcript();
            // Stays 0 if no chunk was written, and then the scan below covers the whole
            // transcript.
            std::size_t lastChunk = 0;
            for (std::size_t i = 0; i < t.size(); ++i) {
                if (t[i].op == sim::Request::Op::Set && t[i].selector == 15) lastChunk = i;
            }
            bool chipReset = false, cleared = false, ispOff = false;
            // Only requests from the last chunk write onward count, so earlier writes to the same
            // registers do not satisfy the checks.
            for (std::size_t i = lastChunk; i < t.size(); ++i) {
                chipReset = chipReset || IsRegisterWrite(t, i, 0x2034, 1);
                cleared = cleared || IsRegisterWrite(t, i, 0x2C0A, 0);
                ispOff = ispOff || (t[i].op == sim::Request::Op::Set && t[i].selector == 9 && t[i].data.size() == 1 &&
                                    t[i].data[0] == 0);
            }
            EXPECT_EQ(chipReset, c.reset != Reset::Isp032F);
            EXPECT_EQ(cleared, c.reset == Reset::ClearThenChip);
            EXPECT_EQ(ispOff, c.reset == Reset::Isp032F);
            if (c.reset == Reset::Soft033) {
                EXPECT_TRUE(Logged("IN Core_033::SoftReset"));
            }
        }
    }
}

}  // namespace
