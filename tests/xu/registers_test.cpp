// Register and flash primitives, byte for byte on the simulated camera.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "camlib/xu/registers.h"
#include "sim/layout_056.h"
#include "xu_fixture.h"

namespace {

using xutest::Calls;
using xutest::Hex;
using xutest::Logged;
using xutest::LoggedContaining;
using xutest::On;
using xutest::RegisterWrites;
using xutest::Record;
using xutest::Sent;
using xutest::SimCamera;

class PrimitiveTest : public SimCamera {
protected:
    // Turns the ISP selector on through the extension unit and waits 300 ms. The SectorEraseRange
    // rows that call this expect the range erase to skip its own selector 9 set.
    void EnableIsp() {
        const std::uint8_t one = 1;
        ASSERT_EQ(ext().Set(xu::SEL_ISP_ENABLE, 1, &one), S_OK);
        (void)platform::Sleep(300);  // the device is not ready for the flash before
        // Clearing here keeps the enabling set out of Sent(), so each test's expectations start
        // with the call under test.
        cam().ClearTranscript();
    }
};

TEST_F(PrimitiveTest, EraseSectorSendsTheSectorAddress) {
    struct Row {
        std::uint32_t index;
        const char* sent;
    };
    // Sector index times 4096 gives the byte address, sent little-endian on selector 13: 1 becomes
    // 0x1000 ("00 10 00 00") and 0x1F becomes 0x1F000 ("00 F0 01 00").
    const Row rows[] = {{1, "SET sel=13 len=4 00 10 00 00"}, {0x1F, "SET sel=13 len=4 00 F0 01 00"}};
    Open('k');
    EnableIsp();
    for (const auto& row : rows) {
        // Cleared on every row so each row's expectation holds exactly one erase request.
        cam().ClearTranscript();
        EXPECT_EQ(core().EraseSector(row.index), S_OK);
        EXPECT_EQ(Sent(cam()), std::vector<std::string>{row.sent});
        (void)platform::Sleep(50);  // the erase runs on
    }
}

TEST_F(PrimitiveTest, ReadASICLongSetsBit23OfTheAddress) {
    Open('q');
    std::uint8_t out[4] = {};
    EXPECT_EQ(core().ReadASICLong(0x6000, out), S_OK);
    // Bit 23 set on 0x6000 gives 0x806000, sent little-endian as "00 60 80 00" on selector 26,
    // followed by a 4-byte read on selector 27.
    EXPECT_EQ(Sent(cam()), (std::vector<std::string>{"SET sel=26 len=4 00 60 80 00", "GET sel=27 len=4"}));
}

TEST_F(PrimitiveTest, RegisterAccessIsAddressThenData) {
    Open('k');
    ASSERT_EQ(core().WriteASICRegister(0x1234, 0x5A), S_OK);
    EXPECT_EQ(cam().Register(0x1234), 0x5A);
    std::uint8_t value = 0;
    ASSERT_EQ(core().ReadASICRegister(0x20FF, &value), S_OK);
    EXPECT_EQ(value, cam().Register(0x20FF));
    // Each access first sets the 16-bit address low byte first on selector 2 (0x1234 becomes "34
    // 12"), then sets or gets one byte on selector 3.
    EXPECT_EQ(Sent(cam()), (std::vector<std::string>{"SET sel=2 len=2 34 12", "SET sel=3 len=1 5A",
                                                      "SET sel=2 len=2 FF 20", "GET sel=3 len=1"}));
}

TEST_F(PrimitiveTest, ReadFlash64ReadsTheWindowAndRefusesMore) {
    Open('k');
    std::vector<std::uint8_t> out(65, 0xEE);
    // 65 is more than the 64-byte window, so the call must fail with E_INVALIDARG before sending
    // anything, which the empty transcript checks.
    EXPECT_EQ(core().ReadFlash64(0x100, 65, out.data()), E_INVALIDARG);
    EXPECT_TRUE(cam().Transcript().empty());

    ASSERT_EQ(core().ReadFlash64(0x100, 10, out.data()), S_OK);
    const auto flash = Flash();
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 10),
              std::vector<std::uint8_t>(flash.begin() + 0x100, flash.begin() + 0x10A));
    // The device still returns all 64 bytes on selector 22, but only the requested 10 are copied
    // out, so the 0xEE fill just past them stays untouched.
    EXPECT_EQ(out[10], 0xEE);
    EXPECT_EQ(Sent(cam()), (std::vector<std::string>{"SET sel=14 len=4 00 01 00 00", "GET sel=22 len=64"}));
}

TEST_F(PrimitiveTest, SectorEraseRangeErasesHighestFirstAndReportsProgress) {
    struct Row {
        const char* name;
        // Half-open range: sectors first up to end-1 are erased, as the check at the end of the
        // loop body walks them.
        std::uint32_t first, end;
        bool alreadyEnabled;
        std::vector<int> calls;
    };
    std::vector<int> run25;
    // Expected progress values for 25 sectors are k/6 for k from 5 to 29: one 0, then six each of
    // 1, 2, 3 and 4.
    for (int k = 5; k < 30; ++k) run25.push_back(k / 6);
    const Row rows[] = {
        {"three sectors", 0, 3, false, {5, 6, 7}},
        {"end 25", 0, 25, false, run25},
        {"first equals end", 4, 4, false, {}},
        {"selector 9 already on", 0, 3, true, {5, 6, 7}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Open('k');
        // An ASSERT failing inside Open only returns from Open, so the loop has to stop here
        // itself.
        if (HasFatalFailure()) return;
        if (row.alreadyEnabled) EnableIsp();
        // Calls() is static and shared across rows, so it is emptied before each run.
        Calls().clear();
        const std::uint64_t t0 = platform::NowMillis();
        EXPECT_EQ(core().SectorEraseRange(row.first, row.end, &Record), S_OK);
        EXPECT_EQ(Calls(), row.calls);

        // The range erase first reads selector 9 and sets it only when it was off. It then does
        // ISPEnable's window address and block write, then erases from the top sector down.
        std::vector<std::string> expected = {"GET sel=9 len=1"};
        if (!row.alreadyEnabled) expected.push_back("SET sel=9 len=1 01");
        expected.push_back("SET sel=14 len=4 00 00 00 00");  // ISPEnable: window write at 0
        expected.push_back("SET sel=22 len=64");
        for (std::uint32_t i = row.end; i > row.first; --i) {
            // For end 3 the loop yields addresses 0x2000, 0x1000 and 0, sent as "00 20 00 00", "00
            // 10 00 00" and "00 00 00 00". Sectors are 4096-aligned, so the low address byte is
            // always 00.
            const std::uint32_t a = (i - 1) * 4096;
            char line[64];
            std::snprintf(line, sizeof line, "SET sel=13 len=4 00 %02X %02X 00", (a >> 8) & 0xFF, (a >> 16) & 0xFF);
            expected.push_back(line);
        }
        EXPECT_EQ(Sent(cam()), expected);

        const std::uint32_t count = row.end - row.first;
        for (std::uint32_t n = 1; n <= count; ++n)
            EXPECT_TRUE(Logged("[INF] Erasing:" + std::to_string(n) + "/" + std::to_string(row.end) + "\n"));
        EXPECT_EQ(Logged("[INF] already enabled.\r\n"), row.alreadyEnabled);
        EXPECT_TRUE(Logged("[ETC] ===== OUT MyCoreExtBase::SectorEraseRange \r\n"));
        // 50 ms after every sector erase.
        EXPECT_GE(platform::NowMillis() - t0, 50u * count);
        // Byte 7 of every sector in the range must read 0xFF after the erase.
        for (std::uint32_t s = row.first; s < row.end; ++s) EXPECT_EQ(Flash()[s * 4096 + 7], 0xFF);
        // Dropping the core makes the next row's Open build a fresh one on a new simulated camera.
        core_.reset();
    }
}

TEST_F(PrimitiveTest, SectorEraseRangeStopsAtTheFirstFailedSector) {
    Open('k');
    EnableIsp();
    // Requests: GET 9, SET 14, SET 22, then the erases of sectors 4, 3, 2.
    sim::Fault fault;
    fault.kind = sim::Fault::Kind::FailRequest;
    // Counting from now, the fifth request is the erase of sector 3. It fails, so sector 4 is
    // erased, sector 3 is attempted, and sector 2 is never sent.
    fault.request = cam().RequestCount() + 5;
    cam().AddFault(fault);
    Calls().clear();
    EXPECT_EQ(core().SectorEraseRange(0, 5, &Record), E_IO_DEVICE);
    EXPECT_EQ(On(cam(), 13).size(), 2u);
    EXPECT_EQ(Calls(), (std::vector<int>{2, 3}));  // 5/2, 6/2: the failed sector still reports
    // The failure code must appear in both an error line and a trace line.
    EXPECT_TRUE(LoggedContaining("[ERR] [0x8007045D]"));
    EXPECT_TRUE(LoggedContaining("[TRACE] [0x8007045D]"));
}

TEST_F(PrimitiveTest, ISPEnableSpoilsTheSignatureWhereTheChipKeepsIt) {
    struct Row {
        char letter;
        std::uint8_t codeOffsetRegister;  // 0x20D9, read on 'n'
        const char* address;
        std::vector<std::uint8_t> blockHead;
    };
    const Row rows[] = {
        {'q', 0x00, "00 01 00 00", {0x00, 0x00}},
        {'j', 0x00, "00 00 00 00", {0x02, 0x00, 0x00}},
        {'n', 0x00, "00 01 00 00", {0x00, 0x00}},
        {'n', 0x80, "00 81 00 00", {0x00, 0x00}},
        {'k', 0x00, "00 00 00 00", {0x00, 0x00}},
        {'p', 0x00, "00 00 00 00", {0x00, 0x00}},
    };
    // 'k' programs only in programming mode, which the erase turns on before
    // ISPEnable; 'p' turns it on itself.
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(1, row.letter) + " 0x20D9=" + std::to_string(row.codeOffsetRegister));
        sim::CameraConfig config = xutest::Config(row.letter);
        config.chip.registers[0x20D9] = row.codeOffsetRegister;
        // The code offset register reporting bit 7 has to match a flash image whose second area
        // holds the code, so the image is rebuilt with that area set.
        if (row.letter == 'n' && (row.codeOffsetRegister & 0x80)) {
            // The register shows bit 7 while the code runs from the second area.
            sim::Layout056 layout;
            layout.second = sim::Area056::Old;
            config.flashImage = sim::BuildFlash056(layout);
        }
        Open(config);
        if (HasFatalFailure()) return;
        if (row.letter == 'k') EnableIsp();
        const std::uint64_t t0 = platform::NowMillis();
        EXPECT_EQ(core().ISPEnable(), S_OK);

        const auto sent = Sent(cam());
        ASSERT_GE(sent.size(), 2u);
        // The window address on selector 14 is the second-to-last request, and the 64-byte block
        // on selector 22 is the last. For 'n' with 0x80 the address becomes 0x8100.
        EXPECT_EQ(sent[sent.size() - 2], std::string("SET sel=14 len=4 ") + row.address);
        const auto window = On(cam(), 22);
        ASSERT_EQ(window.size(), 1u);
        std::vector<std::uint8_t> block = row.blockHead;
        // The expected block is the chip's head bytes followed by 0xFF up to 64 bytes.
        block.resize(64, 0xFF);
        EXPECT_EQ(Hex(window[0].data), Hex(block));
        if (row.letter == 'p') {
            EXPECT_EQ(sent[0], "GET sel=9 len=1");
            EXPECT_EQ(sent[1], "SET sel=9 len=1 01");
            EXPECT_GE(platform::NowMillis() - t0, 300u);
        }
        if (row.letter == 'n') {
            // 'n' reads register 0x20D9 before anything else, starting with its address "D9 20" on
            // selector 2.
            EXPECT_EQ(sent[0], "SET sel=2 len=2 D9 20");
        }
        core_.reset();
    }
}

TEST_F(PrimitiveTest, WriteFlashSmallOnARegisterPathChipDrivesTheSpiMaster) {
    Open('i');
    const auto before = Flash();
    const std::uint8_t data[2] = {0xA5, 0x5A};
    ASSERT_EQ(core().WriteFlashSmall(0x0100, 2, data), S_OK);
    // WREN; PAGE PROGRAM, three address bytes, data; status read; WRDI.
    EXPECT_EQ(Hex(RegisterWrites(cam(), 0x2022)), "06 02 00 01 00 A5 5A 05 04");
    // The first value written to 0x2020 must be 0x80 and the last 0x00.
    EXPECT_EQ(Hex(RegisterWrites(cam(), 0x2020)).substr(0, 2), "80");
    EXPECT_EQ(RegisterWrites(cam(), 0x2020).back(), 0x00);
    const auto after = Flash();
    // The sector was not erased first, so programming can only clear bits: each byte becomes the
    // old value ANDed with the new one.
    EXPECT_EQ(after[0x100], before[0x100] & 0xA5);
    EXPECT_EQ(after[0x101], before[0x101] & 0x5A);
    // This chip must not touch the 64-byte window selector at all.
    EXPECT_TRUE(On(cam(), 22).empty());

    std::vector<std::uint8_t> tooLong(33, 0);
    cam().ClearTranscript();
    // 33 bytes is over the small-write limit, so the call is refused with no request sent.
    EXPECT_EQ(core().WriteFlashSmall(0x0100, 33, tooLong.data()), E_INVALIDARG);
    EXPECT_TRUE(cam().Transcript().empty());
}

TEST_F(PrimitiveTest, SpiWriteStatusWritesOnlyWhenTheStatusDiffers) {
    struct Row {
        const char* name;
        std::uint8_t status;
        bool enableWriteStatus;
        const char* dataOut;  // values written to 0x2022, then status reads until the write is done
    };
    const Row rows[] = {
        {"already 0", 0x00, true, "05"},
        {"protected, write enable", 0x1C, false, "05 06 01 00 05"},
        {"protected, enable write status", 0x1C, true, "05 50 01 00 05"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Open('i');
        if (HasFatalFailure()) return;
        cam().GetFlash()->SetStatusBits(row.status);
        EXPECT_EQ(core().SpiWriteStatus(0x00, row.enableWriteStatus), S_OK);
        const std::string out = Hex(RegisterWrites(cam(), 0x2022));
        EXPECT_EQ(out.substr(0, std::string(row.dataOut).size()), row.dataOut);
        // Any writes after the expected prefix must all be further status reads (" 05"), taken in
        // 3-character steps.
        for (std::size_t i = std::string(row.dataOut).size(); i < out.size(); i += 3) EXPECT_EQ(out.substr(i, 3), " 05");
        if (!row.enableWriteStatus) {
            EXPECT_EQ(cam().GetFlash()->Status(emu_->GetBus().NowMicros()) & sim::kStatusBpMask, 0);
        }
        core_.reset();
    }
}

TEST_F(PrimitiveTest, SpiWaitReadyGivesUpOnAStuckBusyFlash) {
    Open('i');
    sim::Fault fault;
    fault.kind = sim::Fault::Kind::StuckBusy;
    fault.target = "flash";
    cam().AddFault(fault);
    std::uint8_t status = 0;
    EXPECT_EQ(core().SpiWaitReady(&status), E_TIMEOUT);
    // The last status read still has bit 0 set.
    EXPECT_EQ(status & 0x01, 0x01);
    const auto out = RegisterWrites(cam(), 0x2022);
    // Exactly kSpiReadyPollLimit values reach 0x2022 before the wait gives up with E_TIMEOUT.
    EXPECT_EQ(out.size(), xu::kSpiReadyPollLimit);
    EXPECT_TRUE(LoggedContaining("still busy"));
}

// `requests` is the total transcript length the wait must produce. The rows expect success after a
// failed read followed by an idle one, success even when busy never clears, and E_IO_DEVICE when
// every read fails.
TEST_F(PrimitiveTest, SpiWaitIdleCountsAFailedReadAsBusy) {
    struct Row {
        const char* name;
        std::function<void(sim::Camera&)> fault;
        HRESULT expected;
        std::size_t requests;
    };
    const Row rows[] = {
        {"first read fails, second is idle",
         [](sim::Camera& c) {
             sim::Fault f;
             // The fault hits the second request from now. The row expects S_OK after 4 requests
             // in all.
             f.request = c.RequestCount() + 2;
             c.AddFault(f);
         },
         S_OK, 4},
        {"busy never clears", [](sim::Camera& c) {
             sim::Fault f;
             f.kind = sim::Fault::Kind::StuckBusy;
             f.target = "spi";
             c.AddFault(f);
         },
         S_OK, 20},
        {"every read fails", [](sim::Camera& c) {
             sim::Fault f;
             f.request = c.RequestCount() + 1;
             // 1000 failures outlast the wait, which must stop after 10 requests.
             f.count = 1000;
             c.AddFault(f);
         },
         E_IO_DEVICE, 10},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Open('i');
        if (HasFatalFailure()) return;
        row.fault(cam());
        EXPECT_EQ(core().SpiWaitIdle(), row.expected);
        EXPECT_EQ(cam().Transcript().size(), row.requests);
        core_.reset();
    }
}

TEST_F(PrimitiveTest, ChipResetWritesTheRestartSequence) {
    Open('k');
    EXPECT_EQ(core().ChipReset(), S_OK);
    std::vector<std::string> expected;
    const std::pair<std::uint16_t, std::uint8_t> steps[] = {{0x2034, 0},    {0x2030, 0xFF}, {0x2031, 0},
                                                            {0x2032, 0},    {0x2033, 2},    {0x2034, 1}};
    for (const auto& [reg, value] : steps) {
        char line[64];
        // Register address low byte first, so 0x2033 is sent as "33 20".
        std::snprintf(line, sizeof line, "SET sel=2 len=2 %02X %02X", reg & 0xFF, reg >> 8);
        expected.push_back(line);
        std::snprintf(line, sizeof line, "SET sel=3 len=1 %02X", value);
        expected.push_back(line);
    }
    EXPECT_EQ(Sent(cam()), expected);
}

TEST_F(PrimitiveTest, CheckWriteProtectedReadsThePinByChipType) {
    struct Row {
        char letter;
        bool markers;
        std::uint8_t pins;  // register 0x2045
        HRESULT expected;
    };
    // Expected result by chip: 'n' reports protected when bit 0x08 reads 0, 'o' when bit 0x04
    // reads 0, and 'k' when bit 0x08 is set. 'q', and 'n' without the marker, report 0.
    const Row rows[] = {
        {'n', true, 0x08, 0}, {'n', true, 0x00, 1}, {'k', true, 0x08, 1}, {'k', true, 0x04, 0},
        {'o', true, 0x00, 1}, {'o', true, 0x04, 0}, {'q', true, 0x00, 0}, {'n', false, 0x00, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(1, row.letter) + (row.markers ? " FWPO" : " no marker") + " pins=" +
                     std::to_string(row.pins));
        // The device forces its own write-protect bit of 0x2045 from the pin;
        // with bit 0x80 as that bit and the pin active the register reads `pins`.
        sim::CameraConfig config = xutest::Config(row.letter);
        config.chip.writeProtectBit = 0x80;
        config.chip.registers[0x2045] = row.pins;
        sim::Fault pin;
        pin.kind = sim::Fault::Kind::WriteProtectPin;
        config.faults.push_back(pin);
        Open(config);
        if (HasFatalFailure()) return;
        // Guards the table: the simulator must present exactly `pins` before the call.
        ASSERT_EQ(cam().Register(0x2045), row.pins);
        const char marker[4] = {'F', 'W', 'P', 'O'};
        for (int i = 0; i < 4; ++i)
            cam().SetRegister(static_cast<std::uint16_t>(0x0700 + i), row.markers ? marker[i] : 0);
        EXPECT_EQ(core().CheckWriteProtected(), row.expected);
        core_.reset();
    }
}

TEST_F(PrimitiveTest, CheckWriteProtectedAnswersNoWhenTheMarkerCannotBeRead) {
    Open('n');
    sim::Fault fault;
    fault.request = cam().RequestCount() + 1;
    fault.count = 1000;
    cam().AddFault(fault);
    // With every request failing, the result must be 0 rather than an error code.
    EXPECT_EQ(core().CheckWriteProtected(), 0u);
}

TEST(PrimitiveGuardTest, EveryPrimitiveRefusesAMissingChannel) {
    // A default-built core has no extension unit attached, unlike the fixture's, which sets
    // session.pExt.
    MyCoreExtBase core;
    std::uint8_t byte = 0;
    std::uint8_t buffer[64] = {};
    std::uint32_t offset = 0;
    const std::vector<std::pair<const char*, std::function<HRESULT()>>> calls = {
        {"ReadASICRegister", [&] { return core.ReadASICRegister(0x20FF, &byte); }},
        {"WriteASICRegister", [&] { return core.WriteASICRegister(0x20FF, 0); }},
        {"ReadFlash64", [&] { return core.ReadFlash64(0, 64, buffer); }},
        {"ReadASICLong", [&] { return core.ReadASICLong(0, buffer); }},
        {"ReadFlashChunk", [&] { return core.ReadFlashChunk(0, 64, buffer); }},
        {"WriteFlashChunk", [&] { return core.WriteFlashChunk(0, 64, buffer); }},
        {"EraseSector", [&] { return core.EraseSector(0); }},
        {"WriteFlashSmall", [&] { return core.WriteFlashSmall(0, 2, buffer); }},
        {"SpiWaitReady", [&] { return core.SpiWaitReady(&byte); }},
        {"SpiWriteStatus", [&] { return core.SpiWriteStatus(0, false); }},
        {"ChipReset", [&] { return core.ChipReset(); }},
        {"ISPEnable", [&] { return core.ISPEnable(); }},
        {"SectorEraseRange", [&] { return core.SectorEraseRange(0, 1, nullptr); }},
        {"CheckWriteProtected", [&] { return core.CheckWriteProtected(); }},
        {"GetDeviceCodeOffset_056", [&] { return core.GetDeviceCodeOffset_056(&offset); }},
    };
    // Each call must return E_POINTER. The name is streamed into the failure message so the
    // failing primitive shows.
    for (const auto& [name, call] : calls) EXPECT_EQ(call(), E_POINTER) << name;
}

}  // namespace
