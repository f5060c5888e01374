// Core_032F::BootLoaderDownload on a simulated 'l' camera in its update mode:
// where the download starts, the tag written last and alone, the resends.
#include <algorithm>
#include <cstring>

#include "camlib/cores/core_032f.h"
#include "camlib/cores/core_types.h"
#include "tests/cores/core_fixture.h"

namespace {

using Op = sim::Request::Op;

class BootLoaderDownloadTest : public testsim::CoreFixture {
protected:
    // An 'l' camera whose flash holds the boot loader only, so that it waits
    // in its update mode; found and initialised.
    void UpdateModeCamera() {
        const std::vector<std::uint8_t> bootLoader = klm::firmware::BuiltInBootLoader();
        FoundCamera('l', &bootLoader);
    }

    struct Call {
        std::uint8_t source = 'P';
        std::uint8_t target = 'P';
        std::uint8_t romFlag = 0x60;
        int tagLast = 0;
    };
    testsim::UpdateResult Run(const std::vector<std::uint8_t>& image, const Call& call) {
        testsim::UpdateResult out;
        testsim::g_progress = &out.progressSeen;
        out.result = Core_032F(*Handle().hand).BootLoaderDownload(
            image.data(), static_cast<std::uint32_t>(image.size()), 0x11, nullptr, nullptr, &out.status,
            &out.progress, call.source, call.target, call.romFlag, call.tagLast, 1, &testsim::RecordProgress);
        testsim::g_progress = nullptr;
        return out;
    }

    // The transcript from the service start on, runs of equal lines folded
    // into one with " xN".
    std::vector<std::string> Lines() {
        std::vector<std::string> lines;
        std::string last;
        int run = 0;
        auto flush = [&] {
            if (run > 0) lines.push_back(run == 1 ? last : last + " x" + std::to_string(run));
        };
        bool from = false;
        for (const sim::Request& q : Cam().Transcript()) {
            from = from || (q.op == Op::Set && q.selector == 9);
            if (!from) continue;
            const std::string text = q.Text();
            if (text == last) {
                ++run;
                continue;
            }
            flush();
            last = text;
            run = 1;
        }
        flush();
        return lines;
    }

    const sim::Request* FirstBlockWith(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2) {
        for (const sim::Request& q : Cam().Transcript())
            if (q.op == Op::Set && q.selector == 10 && q.data.size() >= 3 && q.data[0] == b0 && q.data[1] == b1 &&
                q.data[2] == b2)
                return &q;
        return nullptr;
    }
};

// An image of 0x2100 bytes: 132 blocks of 64 bytes from 0, or 4 from 0x2000.
std::vector<std::uint8_t> SmallImage() {
    klm::firmware::BootLoaderFamilySpec spec;
    spec.size = 0x2100;
    return klm::firmware::GenerateBootLoaderFamilyImage(spec);
}

TEST_F(BootLoaderDownloadTest, FromTheRomTheTagIsProgrammedOnlyAfterTheChecksumMatched) {
    UpdateModeCamera();
    std::vector<std::uint8_t> image = SmallImage();
    const testsim::UpdateResult r = Run(image, {'P', 'Q', 0x61, 1});
    EXPECT_EQ(r.result, S_OK);
    EXPECT_EQ(r.status, cores::kStatusEnded);
    EXPECT_EQ(r.progress, 100);

    std::vector<std::uint8_t> sent = image;
    sent[0x2000] = 0xFB, sent[0x2001] = 0xF5, sent[0x2002] = 0xFE;
    const std::vector<std::string> expected{
        "SET sel=9 len=1 01 -> ok",
        "SET sel=24 len=27 -> ok",
        "SIZE sel=10 -> 64",
        "SET sel=10 len=64 -> ok x132",
        ChecksumLine(sent, 0),
        "SET sel=2 len=2 0C 00 -> ok", "SET sel=3 len=1 20 -> ok",
        "SET sel=2 len=2 0D 00 -> ok", "SET sel=3 len=1 00 -> ok",
        "SET sel=10 len=64 -> ok",
        "SET sel=14 len=4 00 20 00 00 -> ok",
        "GET sel=22 len=64 -> ok",
        "SET sel=9 len=1 00 -> ok",
    };
    EXPECT_EQ(Lines(), expected);
    ASSERT_NE(FirstBlockWith(0xFB, 0xF5, 0xFE), nullptr);
    const sim::Request* tag = FirstBlockWith('K', 'U', 'N');
    ASSERT_NE(tag, nullptr);
    EXPECT_GT(tag->number, FirstBlockWith(0xFB, 0xF5, 0xFE)->number);
    // The tag alone: the firmware behind it is sent as 0xFF, which leaves it as it is.
    EXPECT_TRUE(std::all_of(tag->data.begin() + 3, tag->data.end(), [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(FlashHolds(Cam(), image));
}

// The tag that could not be programmed is a failure, and zeros programmed
// over it leave no tag: the boot loader does not start the firmware.
TEST_F(BootLoaderDownloadTest, AFailedTagIsAFailureAndLeavesNoTag) {
    const std::vector<std::uint8_t> image = SmallImage();
    struct Row {
        const char* name;
        Op op;
        std::uint32_t selector;
        int nth;
    } rows[] = {
        {"tag block", Op::Set, 10, 132},
        {"tag read back", Op::Get, 22, 0},
    };
    UpdateModeCamera();
    const std::uint64_t base = Cam().RequestCount();
    ASSERT_EQ(Run(image, {'P', 'Q', 0x61, 1}).result, S_OK);
    std::vector<std::uint64_t> offsets;
    for (const Row& row : rows) offsets.push_back(OffsetOf(row.op, row.selector, row.nth, base));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        UpdateModeCamera();
        FailAtOffset(offsets[i], 1);
        EXPECT_NE(Run(image, {'P', 'Q', 0x61, 1}).result, S_OK);
        EXPECT_TRUE(Logged("Tag spoiled: no firmware start mark left"));
        const std::vector<std::uint8_t> flash = Cam().FlashBytes();
        EXPECT_NE(std::memcmp(flash.data() + 0x2000, "KUN", 3), 0);
    }
}

TEST_F(BootLoaderDownloadTest, TheBootLoaderStateDecidesTheStart) {
    const std::vector<std::uint8_t> image = SmallImage();
    struct Row {
        const char* name;
        std::uint8_t source, target;
        std::uint8_t state;  // register 0x004F before the download
        std::vector<std::string> middle;  // after the size query, before the checksum
        std::size_t checksumFrom;
    } rows[] = {
        {"camera boot loader replaced", 'Q', 'R', 0x20,
         {"SET sel=2 len=2 4F 00 -> ok", "GET sel=3 len=1 -> ok 20", "SET sel=2 len=2 4F 00 -> ok",
          "SET sel=3 len=1 00 -> ok", "SET sel=10 len=64 -> ok x132"},
         0},
        {"camera boot loader kept", 'R', 'Q', 0x20,
         {"SET sel=2 len=2 4F 00 -> ok", "GET sel=3 len=1 -> ok 20", "SET sel=10 len=64 -> ok",
          "SET sel=2 len=2 0C 00 -> ok", "SET sel=3 len=1 20 -> ok", "SET sel=2 len=2 0D 00 -> ok",
          "SET sel=3 len=1 00 -> ok", "SET sel=10 len=64 -> ok x4"},
         0x2000},
        {"boot loader without the state", 'Q', 'Q', 0x00,
         {"SET sel=2 len=2 4F 00 -> ok", "GET sel=3 len=1 -> ok 00", "SET sel=10 len=64 -> ok x132"},
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UpdateModeCamera();
        Cam().SetRegister(0x004F, row.state);
        const testsim::UpdateResult r = Run(image, {row.source, row.target, 0x60, 1});
        EXPECT_EQ(r.result, S_OK);
        EXPECT_EQ(r.status, cores::kStatusEnded);
        std::vector<std::string> expected{"SET sel=9 len=1 01 -> ok", "SET sel=24 len=27 -> ok", "SIZE sel=10 -> 64"};
        expected.insert(expected.end(), row.middle.begin(), row.middle.end());
        // The image's tag is sent as FB F5 FE and programmed on its own
        // after the checksum matched, then read back.
        std::vector<std::uint8_t> sent = image;
        sent[0x2000] = 0xFB, sent[0x2001] = 0xF5, sent[0x2002] = 0xFE;
        expected.push_back(ChecksumLine(sent, row.checksumFrom));
        for (const char* line : {"SET sel=2 len=2 0C 00 -> ok", "SET sel=3 len=1 20 -> ok",
                                 "SET sel=2 len=2 0D 00 -> ok", "SET sel=3 len=1 00 -> ok", "SET sel=10 len=64 -> ok",
                                 "SET sel=14 len=4 00 20 00 00 -> ok", "GET sel=22 len=64 -> ok"})
            expected.push_back(line);
        // A download longer than the boot loader from the boot-loader
        // firmware clears 0x2C0F before the service ends.
        for (const char* line : {"SET sel=2 len=2 0F 2C -> ok", "SET sel=3 len=1 00 -> ok", "SET sel=9 len=1 00 -> ok"})
            expected.push_back(line);
        EXPECT_EQ(Lines(), expected);
        EXPECT_TRUE(FlashHolds(Cam(), image));
    }
}

// Every request kind of the service: one resend is allowed (seven for the
// first block), and a resend in the attempt that decides the result makes it
// 1 with status 27, even when the checksum then matched: the device may have
// taken a block twice. Checksum reads are repeated without counting.
TEST_F(BootLoaderDownloadTest, ResendsAreReportedAsFailures) {
    constexpr HRESULT kRefused = 0x8007045D;  // the device stalls the request
    struct Row {
        const char* name;
        Op op;
        std::uint32_t selector;
        int nth;
        int failures;
        HRESULT result;
        std::uint8_t status;
    } rows[] = {
        {"enable", Op::Set, 9, 0, 1, 1, cores::kStatusRefused},
        {"enable twice", Op::Set, 9, 0, 2, kRefused, cores::kStatusRefused},
        {"chip erase", Op::Set, 24, 0, 1, 1, cores::kStatusRefused},
        {"chip erase twice", Op::Set, 24, 0, 2, kRefused, cores::kStatusRefused},
        {"size query", Op::Size, 10, 0, 1, 1, cores::kStatusRefused},
        {"size query twice", Op::Size, 10, 0, 2, kRefused, cores::kStatusRefused},
        {"first block seven times", Op::Set, 10, 0, 7, 1, cores::kStatusRefused},
        {"first block eight times", Op::Set, 10, 0, 8, 1, cores::kStatusWriting},
        {"later block", Op::Set, 10, 5, 1, 1, cores::kStatusRefused},
        {"later block twice", Op::Set, 10, 5, 2, 1, cores::kStatusWriting},
        {"checksum read twice", Op::Get, 11, 0, 2, S_OK, cores::kStatusEnded},
        {"checksum read three times", Op::Get, 11, 0, 3, 1, 24},
    };
    const std::vector<std::uint8_t> image = SmallImage();
    UpdateModeCamera();
    const std::uint64_t base = Cam().RequestCount();
    ASSERT_EQ(Run(image, {}).result, S_OK);
    // How far into the download each request comes.
    std::vector<std::uint64_t> offsets;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        offsets.push_back(OffsetOf(row.op, row.selector, row.nth, base));
    }
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        UpdateModeCamera();
        FailAtOffset(offsets[i], row.failures);
        const testsim::UpdateResult r = Run(image, {});
        EXPECT_EQ(r.result, row.result);
        EXPECT_EQ(r.status, row.status);
        if (row.result == S_OK) {
            EXPECT_TRUE(FlashHolds(Cam(), image));
        }
    }
}

TEST_F(BootLoaderDownloadTest, BlockLengthOutsideTheBufferIsRefusedBeforeAnyBlock) {
    for (const std::uint32_t size : {0u, 4097u}) {
        SCOPED_TRACE(size);
        UpdateModeCamera();
        Cam().AddFault(testsim::ControlSize(10, size));
        const testsim::UpdateResult r = Run(SmallImage(), {});
        EXPECT_EQ(r.result, cores::E_BAD_CHUNK_SIZE);
        EXPECT_EQ(Count(Op::Set, 10), 0u);
    }
}

}  // namespace
