// The device-firmware-update download of the 039 core on a simulated 'j'
// camera: the request sequence, the checksum with its padding, and the
// treatment of every resend as a failure.
#include <algorithm>

#include "camlib/cores/core_types.h"
#include "tests/cores/core_fixture.h"

namespace {

using Op = sim::Request::Op;

class Dfu039Test : public testsim::CoreFixture {
protected:
    void JCamera() { FoundCamera('j'); }

    // Core_039::Download_FW with the first `size` bytes of the image and the
    // chunk margin every core relies on; reset after, progress recorded.
    testsim::UpdateResult Run(std::uint32_t size) {
        buffer_.assign(size + cores::kMaxChunkSize, 0xFF);
        std::copy_n(image_.begin(), size, buffer_.begin());
        testsim::UpdateResult out;
        testsim::g_progress = &out.progressSeen;
        out.result = Core_039(*Handle().hand).Download_FW(buffer_.data(), size, 0x11, nullptr, nullptr, &out.status,
                                                         &out.progress, 1, 0, &testsim::RecordProgress, nullptr);
        testsim::g_progress = nullptr;
        return out;
    }

    // A clean run whose requests a faulted run repeats; OffsetOf then says
    // how far into the download a request comes.
    void ReferenceRun() {
        JCamera();
        base_ = Cam().RequestCount();
        ASSERT_EQ(Run(1500).result, S_OK);
    }
    std::uint64_t OffsetOf(Op op, std::uint32_t selector, int nth) {
        return CoreFixture::OffsetOf(op, selector, nth, base_);
    }
    std::uint64_t base_ = 0;

    std::vector<std::uint8_t> buffer_;
};

// 1,500 bytes leave 548 padding bytes in the second 1,024-byte block (an even
// count: the checksum is the image's), 1,499 leave 549 (the image's inverted).
TEST_F(Dfu039Test, BlocksArePaddedAndTheChecksumCountsThePadding) {
    for (const std::uint32_t size : {1500u, 1499u}) {
        SCOPED_TRACE(size);
        JCamera();
        const std::uint64_t before = NowMs();
        const testsim::UpdateResult r = Run(size);
        EXPECT_EQ(r.result, S_OK);
        EXPECT_EQ(r.status, cores::kStatusEnded);
        EXPECT_EQ(r.progress, 100);
        EXPECT_EQ(r.progressSeen, (std::vector<int>{5, 5, 5 + 1024 * 90 / static_cast<int>(size), 95, 100}));
        // Ten milliseconds after each block and a second before the comparison.
        EXPECT_GE(NowMs() - before, 1020u);

        std::uint8_t sum = 0;
        for (std::uint32_t i = 0; i < size; ++i) sum ^= buffer_[i];
        if (size % 2 == 1) sum ^= 0xFF;
        const std::string checksum = ChecksumLine(sum);
        std::vector<std::string> lines;
        bool from = false;
        for (const sim::Request& q : Cam().Transcript()) {
            from = from || (q.op == Op::Set && q.selector == 9);
            if (from) lines.push_back(q.Text());
            if (from && q.op == Op::Set && q.selector == 9 && q.data == std::vector<std::uint8_t>{0}) break;
        }
        const std::vector<std::string> expected{
            "SET sel=9 len=1 01 -> ok", "SIZE sel=10 -> 1024",      "SIZE sel=10 -> 1024",
            "SET sel=10 len=1024 -> ok", "SET sel=10 len=1024 -> ok", checksum,
            "SET sel=12 len=1 01 -> ok", "SET sel=9 len=1 00 -> ok",
        };
        EXPECT_EQ(lines, expected);
        const std::vector<std::uint8_t> flash = Cam().FlashBytes();
        EXPECT_TRUE(std::equal(buffer_.begin(), buffer_.begin() + size, flash.begin()));
        EXPECT_TRUE(std::all_of(flash.begin() + size, flash.begin() + 2048, [](std::uint8_t b) { return b == 0xFF; }));
    }
}

// One failed request of any kind makes the download fail even when its resend
// and the checksums agree: the device may have taken a request twice. A
// single failed checksum read is read again without counting.
TEST_F(Dfu039Test, AnyResendFailsTheDownloadAndSkipsTheFinish) {
    struct Row {
        const char* name;
        Op op;
        std::uint32_t selector;
        int nth;
        int failures;
        HRESULT result;
        bool blocksSent;
    } rows[] = {
        {"service enable", Op::Set, 9, 0, 1, 1, true},
        {"service enable twice", Op::Set, 9, 0, 2, 1, false},
        {"second size query", Op::Size, 10, 1, 1, 1, true},
        {"second size query twice", Op::Size, 10, 1, 2, 1, false},
        {"second block", Op::Set, 10, 1, 1, 1, true},
        {"second block twice", Op::Set, 10, 1, 2, 1, true},
        {"checksum read", Op::Get, 11, 0, 1, S_OK, true},
        {"checksum read twice", Op::Get, 11, 0, 2, 1, true},
        {"checksum read three times", Op::Get, 11, 0, 3, 1, true},
        {"finish", Op::Set, 12, 0, 1, 1, true},
    };
    ReferenceRun();
    std::vector<std::uint64_t> offsets;
    for (const Row& row : rows) offsets.push_back(OffsetOf(row.op, row.selector, row.nth));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        JCamera();
        FailAtOffset(offsets[i], row.failures);
        const testsim::UpdateResult r = Run(1500);
        EXPECT_EQ(r.result, row.result);
        EXPECT_EQ(r.status, cores::kStatusEnded);
        EXPECT_EQ(r.progress, 100);
        EXPECT_EQ(Count(Op::Set, 10) > 0, row.blocksSent);
        if (row.result != S_OK) {
            EXPECT_EQ(Count(Op::Set, 12), row.selector == 12 ? 1u : 0u);
        }
    }
}

// A block the device took although the host saw it fail is resent: the
// device then holds it twice, a block further on, and its checksum differs.
// The download fails and is not finished, so the chip keeps no new mark.
// An image longer than the flash fails the same way at the block the device
// refuses past the flash's end, with nothing written over address 0.
TEST_F(Dfu039Test, ABlockTakenTwiceOrPastTheFlashFailsAndIsNotFinished) {
    ReferenceRun();
    const std::uint64_t second = OffsetOf(Op::Set, 10, 1);
    for (const bool pastTheEnd : {false, true}) {
        SCOPED_TRACE(pastTheEnd ? "past the end" : "taken twice");
        JCamera();
        const std::uint32_t size = pastTheEnd ? Cam().GetFlash()->Size() + 1024 : 1500;
        if (!pastTheEnd) {
            sim::Fault f;
            f.kind = sim::Fault::Kind::CarriedOutAtRequest;
            f.request = Cam().RequestCount() + second;
            f.answer = sim::Answer::Timeout;
            Cam().AddFault(f);
        }
        buffer_.assign(size + cores::kMaxChunkSize, 0x3C);
        std::fill_n(buffer_.begin() + (size - 1024), 1024, 0xC3);
        testsim::UpdateResult r;
        r.result = Core_039(*Handle().hand).Download_FW(buffer_.data(), size, 0x11, nullptr, nullptr, &r.status,
                                                       &r.progress, 0, 0, nullptr, nullptr);
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(Count(Op::Set, 12), 0u);
        const std::vector<std::uint8_t> flash = Cam().FlashBytes();
        EXPECT_EQ(flash[0x10], 0x3C) << "the block past the end did not wrap to address 0";
        EXPECT_EQ(flash[0], 0xFF) << "no mark";
    }
}

TEST_F(Dfu039Test, FailedFlashCommandUpdateLeavesTheServiceUntouched) {
    ReferenceRun();
    const std::uint64_t slot = OffsetOf(Op::Set, 7, 0);
    JCamera();
    FailAtOffset(slot, 1);
    const testsim::UpdateResult r = Run(1500);
    EXPECT_EQ(r.result, 160);
    EXPECT_EQ(Count(Op::Set, 9), 0u);
    EXPECT_EQ(Count(Op::Set, 10), 0u);
    // A refusal, so that the progress watchdog stops at once.
    EXPECT_EQ(r.status, cores::kStatusRefused);
    EXPECT_EQ(r.progress, 100);
}

TEST_F(Dfu039Test, BlockLengthOutsideTheBufferIsRefusedBeforeAnyBlock) {
    for (const std::uint32_t size : {0u, 4097u}) {
        SCOPED_TRACE(size);
        JCamera();
        Cam().AddFault(testsim::ControlSize(10, size));
        const testsim::UpdateResult r = Run(1500);
        EXPECT_EQ(r.result, cores::E_BAD_CHUNK_SIZE);
        EXPECT_EQ(Count(Op::Set, 10), 0u);
        EXPECT_EQ(r.progress, 100);
    }
}

TEST_F(Dfu039Test, MissingChannelOrImage) {
    JCamera();
    std::uint8_t status = 3, progress = 3;
    EXPECT_EQ(Core_039(*Handle().hand).Download_FW(nullptr, 10, 17, nullptr, nullptr, &status, &progress, 1, 0,
                                                  nullptr, nullptr),
              E_INVALIDARG);
    Core_039_Custom detached;
    std::vector<std::uint8_t> buffer(100 + cores::kMaxChunkSize);
    EXPECT_EQ(detached.Download_FW(buffer.data(), 100, 17, nullptr, nullptr, &status, &progress, 1, 0, nullptr,
                                   nullptr),
              E_POINTER);
    EXPECT_EQ(status, 3);
    EXPECT_TRUE(Cam().Transcript().empty());
}

}  // namespace
