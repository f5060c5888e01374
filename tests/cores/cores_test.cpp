// The chip cores on simulated cameras: identification forms, restarts,
// unlocks, busy waits, write-protect checks, the range downloads and the
// edge cases of the common sector download.
#include <algorithm>
#include <cstring>

#include "sim/layout_056.h"
#include "camlib/cores/common_download.h"
#include "camlib/cores/core_types.h"
#include "firmware_image/firmware_image_062.h"
#include "sim/layout_056.h"
#include "tests/cores/core_fixture.h"

namespace {

using testsim::RegisterWrites;

using W = std::pair<std::uint16_t, std::uint8_t>;

// Each test builds its camera through Camera, which goes through FoundCamera and so tears down the
// previous bus first. Rows in one loop therefore never see an earlier row's flash, faults or
// transcript. CommonDownload and Buffer let one test body drive whichever core class serves a chip
// letter.
class CoresTest : public testsim::CoreFixture {
protected:
    // A fresh bus with one camera of this chip type, found and initialised.
    void Camera(char letter, std::uint32_t chunk = 4096, bool markers = false, const char* part = "W25X10CL",
                std::vector<std::uint8_t> flash = {}) {
        // Only the first camera of the default scenario is changed. FoundCamera then asserts that
        // the search finds exactly one camera, of the chip type set here.
        sim::Scenario scenario = sim::DefaultScenario();
        sim::CameraConfig& config = scenario.cameras[0];
        config.chip.letter = letter;
        config.flashPart = part;
        // Register 0x2051 is seeded per letter before the camera is found: 'o' gets 0x04, 'p' gets
        // 0x05 and every other letter gets 2.
        config.chip.registers[0x2051] = letter == 'o' ? 0x04 : letter == 'p' ? 0x05 : 2;
        config.chip.firmwareWpMarkers = markers;
        // A 'q' camera gets a 062 code image of the old release in place of the default flash, so
        // the 062 core finds code in its own format.
        if (letter == 'q') {
            // The 062 boot code runs a 062 code image.
            klm::firmware::Code062Spec code;
            code.release = klm::firmware::kOldRelease;
            config.flashImage = klm::firmware::Code062(code);
        }
        // A part too small for the old image carries a shorter firmware.
        if (const sim::FlashPart* fitted = sim::FindFlashPart(part); fitted && fitted->size < config.flashImage.size())
            config.flashImage = klm::firmware::OldImageOfSize(fitted->size / 2);
        // A caller's flash wins over both the 062 image and the shrunken image chosen above. The
        // 056 layout rows rely on this to control the flash bytes exactly.
        if (!flash.empty()) config.flashImage = std::move(flash);
        // These are the sizes the simulated camera reports per selector. Only selector 15, the
        // data chunk, follows the chunk parameter. For example, Camera('m', 1024) answers SIZE
        // sel=15 with 1024, so the range download cuts a 4096-byte sector into four chunks.
        config.selectorSizes = {{2, 2},  {3, 1},  {7, 1},      {8, 1},  {9, 1},  {10, 1024}, {13, 4},
                                {14, 4}, {15, chunk}, {16, 1}, {22, 64}, {23, 3}, {26, 4},    {27, 4}};
        // FoundCamera clears the transcript and the log lines after the search, so counts and log
        // checks see only what the test itself causes.
        FoundCamera(scenario);
    }
    // Every core below is built as a temporary around this interface of the found camera, once per
    // call.
    CoreInterface& Data() { return *Handle().hand; }

    // Download_FW of the core that runs the common download for `letter`,
    // with no status, progress, reset or callback.
    HRESULT CommonDownload(char letter, std::vector<std::uint8_t>& buffer, std::uint32_t size) {
        CoreInterface& d = Data();
        // Flash type 17 is the W25X10CL type the identification test expects. Every optional
        // output, status and callback is null, so only the return value, the flash and the
        // transcript show the outcome.
        const auto run = [&](auto&& core) {
            return core.Download_FW(buffer.data(), size, 17, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr,
                                    nullptr);
        };
        // The letters map to the same cores as in FamilyLabel. Any letter not listed, 'k'
        // included, runs Core_058.
        switch (letter) {
            case 'p': return run(Core_061(d));
            case 'o': return run(Core_057(d));
            case 'm': return run(Core_033(d));
            case 'i': return run(Core_032(d));
            case 'l': return run(Core_032F(d));
            default: return run(Core_058(d));
        }
    }

    // An image buffer with the chunk margin every core relies on.
    std::vector<std::uint8_t> Buffer(std::uint32_t size) {
        // The buffer holds size plus cores::kMaxChunkSize bytes, all 0xFF at first. A core that
        // moves a whole chunk past the image end therefore stays inside the vector. For example,
        // Buffer(100) holds 100 image bytes followed by erased bytes.
        std::vector<std::uint8_t> buffer(size + cores::kMaxChunkSize, 0xFF);
        // At most image_.size() bytes are copied, so a size beyond the fixture image leaves the
        // tail at 0xFF.
        std::copy(image_.begin(), image_.begin() + std::min<std::size_t>(size, image_.size()), buffer.begin());
        return buffer;
    }
};

// Six cores each identify the default part and must all arrive at type 17.
TEST_F(CoresTest, EveryIdentificationFormFindsTheFittedFlash) {
    // W25X10CL answers 0x9F with EF 30 11: type 17.
    struct Row {
        char letter;
        // Each row holds a captureless lambda converted to a plain function pointer, so the table
        // can mix the Get_FlashType of different core classes.
        HRESULT (*get)(CoreInterface&, std::uint8_t*);
    } rows[] = {
        {'k', [](CoreInterface& d, std::uint8_t* t) { return Core_058(d).Get_FlashType(t); }},
        {'i', [](CoreInterface& d, std::uint8_t* t) { return Core_032(d).Get_FlashType(t); }},
        {'l', [](CoreInterface& d, std::uint8_t* t) { return Core_032F(d).Get_FlashType(t); }},
        {'n', [](CoreInterface& d, std::uint8_t* t) { return Core_056(d).Get_FlashType(t); }},
        {'q', [](CoreInterface& d, std::uint8_t* t) { return Core_062(d).Get_FlashType(t); }},
        {'p', [](CoreInterface& d, std::uint8_t* t) { return Core_061(d).Get_FlashType(t); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.letter);
        // Each row gets a fresh camera of its own chip type; the previous one is torn down.
        Camera(row.letter);
        std::uint8_t type = 0;
        EXPECT_EQ(row.get(Data(), &type), S_OK);
        EXPECT_EQ(type, 17);
    }
}

// Parts that answer only 0x90 or 0xAB (which take three address bytes before
// their answer), or whose answer holds a 0x00 byte, are found by both forms.
TEST_F(CoresTest, FlashTypeOfPartsWithOneIdentificationOrAZeroByte) {
    struct Row {
        char letter;
        const char* part;
        std::uint8_t type;
    } rows[] = {{'k', "AT25F512B", 67}, {'k', "SST25VF512", 63}, {'k', "PM25LV512", 66},
                {'n', "AT25F512B", 67}, {'n', "SST25VF512", 63}, {'n', "PM25LV512", 66}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(1, row.letter) + " " + row.part);
        Camera(row.letter, 4096, false, row.part);
        std::uint8_t type = 0;
        // The 'k' rows go through Core_058 and the 'n' rows through Core_056. Each part must give
        // the same type, 67, 63 or 66, under both cores.
        const HRESULT hr =
            row.letter == 'k' ? Core_058(Data()).Get_FlashType(&type) : Core_056(Data()).Get_FlashType(&type);
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(type, row.type);
    }
}

TEST_F(CoresTest, CommandFormStopsAtAFailedJedecAnswer) {
    Camera('k');
    // Slot probe, slot, command, answer: the answer fails.
    Cam().AddFault(testsim::FailAt(Cam().RequestCount() + 4, sim::Answer::Stall));
    std::uint8_t type = 9;
    // A failed answer gives 1 and writes 0 into type. Type starts at 9 to prove it is overwritten.
    EXPECT_EQ(Core_058(Data()).Get_FlashType(&type), 1u);
    EXPECT_EQ(type, 0);
    // A single selector-8 write shows that the form gives up after the failed JEDEC answer instead
    // of falling back to other commands.
    EXPECT_EQ(Count(Cam().Transcript(), sim::Request::Op::Set, 8), 1u);  // 0x90 and 0xAB not tried
}

TEST_F(CoresTest, SpiEngineUnlockSendsOneOrTwoStatusBytes) {
    for (const auto& [type, zeros] : {std::pair{28, 2}, std::pair{27, 1}}) {
        SCOPED_TRACE(type);
        Camera('n');
        EXPECT_EQ(Core_056(Data()).Flash_Unlock(static_cast<std::uint32_t>(type)), S_OK);
        const auto writes = RegisterWrites(Cam().Transcript());
        // The first write of 0x01 to register 0x2C24 is taken as the start of the status write.
        // The loop after it counts the 0x00 writes that directly follow.
        const auto wrsr = std::find(writes.begin(), writes.end(), W{0x2C24, 0x01});
        ASSERT_NE(wrsr, writes.end());
        int n = 0;
        // Counting stops at the first write that is not 0x00 to 0x2C24. Type 28 must give two such
        // writes and type 27 one.
        for (auto it = wrsr + 1; it != writes.end() && *it == W{0x2C24, 0x00}; ++it) ++n;
        EXPECT_EQ(n, zeros);
        // The next write must be 0x05, so the zeros end exactly where the following command
        // begins.
        EXPECT_EQ(*(wrsr + 1 + n), (W{0x2C24, 0x05}));
    }
}

// The register-path unlock clears the block protection through the flash's
// own status write; a lock bit held by the write-protect pin keeps it.
TEST_F(CoresTest, StatusRegisterUnlockClearsProtectionUnlessThePinLocksIt) {
    struct Row {
        const char* name;
        const char* part;
        FlashType type;
        // An empty optional leaves the status bits the simulated part starts with. The SST row
        // relies on this and starts at 0x1C.
        std::optional<std::uint8_t> status;  // absent: as the part leaves the factory
        bool pin;
        std::uint8_t before, after;
    };
    const Row rows[] = {
        {"byte-programmed part, factory state", "SST25VF512", 63, std::nullopt, false, 0x1C, 0x00},
        {"protected, not locked", "W25X10CL", 17, 0x1C, false, 0x1C, 0x00},
        {"locked, pin inactive", "W25X10CL", 17, 0x9C, false, 0x9C, 0x00},
        {"locked by the pin", "W25X10CL", 17, 0x9C, true, 0x9C, 0x9C},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Camera('i', 4096, false, row.part);
        // The status is set and the pin fault added before the first protection read, so the
        // before value already reflects both.
        if (row.status) Cam().GetFlash()->SetStatusBits(*row.status);
        if (row.pin) Cam().AddFault(testsim::WriteProtectPin());
        EXPECT_EQ(Cam().FlashProtection(), row.before);
        // Flash_Unlock returns S_OK even when the pin keeps the protection at 0x9C. Only the
        // protection read afterwards shows whether it was cleared.
        EXPECT_EQ(Core_032(Data()).Flash_Unlock(row.type), S_OK);
        EXPECT_EQ(Cam().FlashProtection(), row.after);
    }
}

TEST_F(CoresTest, AsicReset056DependsOnTheChipRevision) {
    // The seven writes expected for revisions 0x0E and 0x0F. Revision 0x10 expects only 0xA5 to
    // 0x20D8, and 0x11 expects no register write.
    const std::vector<W> sequence{{0x2030, 0xE8}, {0x2031, 3},    {0x2032, 0}, {0x2033, 6},
                                  {0x2034, 1},    {0x2000, 0x20}, {0x2000, 0}};
    struct Row {
        std::uint8_t revision;
        std::vector<W> writes;
    } rows[] = {{0x0E, sequence}, {0x0F, sequence}, {0x10, {{0x20D8, 0xA5}}}, {0x11, {}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.revision));
        Camera('n');
        Cam().SetRegister(0x20FF, row.revision);
        EXPECT_EQ(Core_056(Data()).AsicReset(), S_OK);
        EXPECT_EQ(RegisterWrites(Cam().Transcript()), row.writes);
    }
}

TEST_F(CoresTest, SpiBusyWaitGivesUpAfterAboutThreeSeconds) {
    Camera('n');
    // StuckBusy on the "spi2" target is a fault that keeps the camera reporting busy, so
    // sfSpiBusyWait can only end by timing out.
    sim::Fault stuck;
    stuck.kind = sim::Fault::Kind::StuckBusy;
    stuck.target = "spi2";
    Cam().AddFault(stuck);
    const std::uint64_t start = NowMs();
    EXPECT_EQ(Core_056(Data()).sfSpiBusyWait(), E_UNEXPECTED);
    // Elapsed time is taken from NowMs around the call alone.
    const std::uint64_t elapsed = NowMs() - start;
    EXPECT_TRUE(Logged("SpiBusyWait timeout"));
    // The bounds are at least 3101 ms and under 5101 ms. The 2000 ms allowance covers the device's
    // answer time across the 3001 selector-3 status reads counted below.
    EXPECT_GE(elapsed, 100u + 3001u);
    EXPECT_LT(elapsed, 100u + 3001u + 2000u);  // plus the device's answer time
    EXPECT_EQ(Count(Cam().Transcript(), sim::Request::Op::Get, 3), 3001u);
}

TEST_F(CoresTest, ResetToRomIsBuiltWhereTheChipHasOne) {
    Camera('p');
    // All six of these calls run on the same 'p' camera. Only the 061 entry line is checked in the
    // log, and the empty transcript shows that none of the six sent a request.
    EXPECT_EQ(Core_061(Data()).ResetToROMBeforeDL(), E_NOTIMPL);
    EXPECT_EQ(Core_057(Data()).ResetToROMBeforeDL(), E_NOTIMPL);
    EXPECT_EQ(Core_033(Data()).ResetToROMBeforeDL(), E_NOTIMPL);
    EXPECT_EQ(Core_039(Data()).ResetToROMBeforeDL(), E_NOTIMPL);
    EXPECT_EQ(Core_032(Data()).ResetToROMBeforeDL(), E_NOTIMPL);
    EXPECT_EQ(Core_032F(Data()).ResetToROMBeforeDL(), E_NOTIMPL);
    EXPECT_TRUE(Logged("IN Core_061::ResetToROMBeforeDL"));
    EXPECT_TRUE(Cam().Transcript().empty());

    Camera('k');
    // Core_058 actually performs the reset, so its transcript is checked for order and timing.
    EXPECT_EQ(Core_058(Data()).ResetToROMBeforeDL(), S_OK);
    // The command table first (the firmware knows no flash command after a
    // boot), then programming mode, its pause, and the erase of sector 0.
    const std::vector<sim::Request>& t = Cam().Transcript();
    // The lambda returns t.size() when the text is missing. A missing table or mode line therefore
    // fails the ordering checks, and a missing erase fails the ASSERT.
    auto at = [&](const std::string& text) {
        for (std::size_t i = 0; i < t.size(); ++i)
            if (t[i].Text() == text) return i;
        return t.size();
    };
    const std::size_t table = at("SET sel=16 len=1 00 -> ok"), on = at("SET sel=9 len=1 01 -> ok"),
                      erase = at("SET sel=13 len=4 00 00 00 00 -> ok");
    ASSERT_LT(erase, t.size());
    EXPECT_LT(table, on);
    EXPECT_LT(on, erase);
    // The transcript times are in microseconds, so at least 300 ms must pass between entering
    // programming mode and erasing sector 0.
    EXPECT_GE(t[erase].timeUs - t[on].timeUs, 300'000u);
    // Five seconds of bus time let the camera restart. With sector 0 erased, it comes up running
    // from ROM.
    Bus().Advance(5'000'000);
    EXPECT_TRUE(Cam().RunningFromRom());
}

TEST_F(CoresTest, SpiChipResetToRomFollowsTheCodeAreaAndTheOperatorKeys) {
    struct Row {
        const char* name;
        char letter;
        std::uint8_t codeArea;  // register 0x20D9
        bool shiftCtrl;
        W write;
    } rows[] = {
        {"056 second area", 'n', 0x80, false, {0x20DA, 0x78}},
        {"056 second area, keys held", 'n', 0x80, true, {0x20D8, 0x5A}},
        {"056 first area", 'n', 0x00, false, {0x20D8, 0x5A}},
        {"062 second area, keys ignored", 'q', 0x80, true, {0x20DA, 0x78}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // An 056 camera shows bit 7 of 0x20D9 from the layout of its flash, not from a value set
        // by hand, so those rows build a flash whose second area is active. The other rows set the
        // register directly.
        if (row.letter == 'n' && (row.codeArea & 0x80)) {
            // An 056 chip shows bit 7 while its code runs from the second area.
            sim::Layout056 layout;
            layout.activeEntry = 1;
            layout.second = sim::Area056::Old;
            Camera(row.letter, 4096, false, "W25X10CL", sim::BuildFlash056(layout));
        } else {
            Camera(row.letter);
            Cam().SetRegister(0x20D9, row.codeArea);
        }
        // Shift and Control are pressed or released together. They are both released after the
        // loop so no key stays held.
        backend_->SetKeyDown(platform::Key::Shift, row.shiftCtrl);
        backend_->SetKeyDown(platform::Key::Control, row.shiftCtrl);
        const HRESULT hr = row.letter == 'n' ? Core_056(Data()).ResetToROMBeforeDL()
                                             : Core_062(Data()).ResetToROMBeforeDL();
        EXPECT_EQ(hr, S_OK);
        // Each row must produce exactly one register write: 0x78 to 0x20DA or 0x5A to 0x20D8.
        EXPECT_EQ(RegisterWrites(Cam().Transcript()), std::vector<W>{row.write});
    }
    backend_->SetKeyDown(platform::Key::Shift, false);
    backend_->SetKeyDown(platform::Key::Control, false);
}

TEST_F(CoresTest, WriteProtectChecksReadTheirOwnPinBit) {
    struct Row {
        const char* name;
        char letter;
        bool pinActive;
        bool markers;
        HRESULT expected;
    } rows[] = {
        {"058 pin active", 'k', true, true, 1},   {"058 pin idle", 'k', false, true, 0},
        {"058 no markers", 'k', true, false, 0},  {"056 pin active", 'n', true, true, 1},
        {"056 pin idle", 'n', false, true, 0},    {"062 pin active", 'q', true, true, 1},
        {"062 pin idle", 'q', false, true, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Camera(row.letter, 4096, row.markers);
        if (row.pinActive) Cam().AddFault(testsim::WriteProtectPin());
        // Only the core matching the row's letter is called; hr keeps 0 otherwise.
        HRESULT hr = 0;
        if (row.letter == 'k') hr = Core_058(Data()).CheckWriteProtected();
        if (row.letter == 'n') hr = Core_056(Data()).CheckWriteProtected();
        if (row.letter == 'q') hr = Core_062(Data()).CheckWriteProtected();
        EXPECT_EQ(hr, row.expected);
    }
}

TEST_F(CoresTest, CustomerTagReleasesTheWriteProtectPinOn062) {
    Camera('q', 4096, true);
    Cam().AddFault(testsim::WriteProtectPin());
    // "KLWP" goes one character per register into 0x0708 to 0x070B.
    for (std::uint16_t i = 0; i < 4; ++i) Cam().SetRegister(0x0708 + i, static_cast<std::uint8_t>("KLWP"[i]));
    EXPECT_EQ(Core_062(Data()).CheckWriteProtected(), 0u);
    EXPECT_TRUE(Logged("KLWP #WP"));
    const auto writes = RegisterWrites(Cam().Transcript());
    // The released pin shows as exactly two writes, 1 to 0x2041 and 1 to 0x2043.
    EXPECT_EQ(writes, (std::vector<W>{{0x2041, 1}, {0x2043, 1}}));
}

// Each row holds the expected number of erase (selector 13), address (selector 14) and data
// (selector 15) requests in a range download.
struct RangeRow {
    const char* name;
    std::uint32_t chunk;
    std::uint32_t start, end;
    std::size_t erases, addresses, chunks;
};

// An empty range still sends the address once but no erase or data. With 4096-byte chunks, 0x4000
// to 0x6000 takes 2 erases, one address and 2 chunks. With 1024-byte chunks the same range takes 8
// chunks and 8 addresses, one address per chunk.
TEST_F(CoresTest, RangeDownloadOfTheCoresSkipsProgrammingModeAndSendsTheAddressOnceAtFullChunks) {
    const RangeRow rows[] = {
        {"empty range, 4096", 4096, 0x3000, 0x3000, 0, 1, 0},
        {"two sectors, 4096", 4096, 0x4000, 0x6000, 2, 1, 2},
        {"two sectors, 1024", 1024, 0x4000, 0x6000, 2, 8, 8},
    };
    for (const RangeRow& row : rows) {
        SCOPED_TRACE(row.name);
        Camera('m', row.chunk);
        // The data runs to 0x6000 plus the chunk margin. Each byte is i*7 truncated to 8 bits, so
        // a chunk written at the wrong offset shows up in the comparison.
        std::vector<std::uint8_t> data(0x6000 + cores::kMaxChunkSize, 0);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
        // Clearing the transcript again makes the counts start exactly at this call.
        Cam().ClearTranscript();
        EXPECT_EQ(Core_033(Data()).BasicDownloadSF(data.data(), 17, row.start, row.end, nullptr, nullptr, nullptr),
                  S_OK);
        const auto& t = Cam().Transcript();
        // There is no selector-9 write: the range download runs without entering programming mode.
        EXPECT_EQ(Count(t, sim::Request::Op::Set, 9), 0u);
        EXPECT_EQ(Count(t, sim::Request::Op::Set, 13), row.erases);
        EXPECT_EQ(Count(t, sim::Request::Op::Set, 14), row.addresses);
        EXPECT_EQ(Count(t, sim::Request::Op::Set, 15), row.chunks);
        // The flash is compared only when data was sent; the empty range writes nothing.
        if (row.chunks != 0) {
            const std::vector<std::uint8_t> flash = Cam().FlashBytes();
            EXPECT_TRUE(std::equal(data.begin() + row.start, data.begin() + row.end, flash.begin() + row.start));
        }
    }
}

TEST_F(CoresTest, RangeDownloadEraseLinesDifferByCore) {
    std::vector<std::uint8_t> data(0x2000 + cores::kMaxChunkSize, 0x5A);
    Camera('q');
    // The 'q' firmware programs its flash only in the rewrite start mode,
    // once it has settled into it.
    ASSERT_EQ(Core_062(Data()).WriteASICRegister(0x20D8, 0x5A), S_OK);
    // The 300 ms of bus time let the 0x5A write to 0x20D8 take effect before the download starts.
    Bus().Advance(300'000);
    EXPECT_EQ(Core_062(Data()).BasicDownloadSF(data.data(), 17, 0x1000, 0x2000, nullptr, nullptr, nullptr), S_OK);
    EXPECT_TRUE(Logged("SE: 0x1000\r\n"));
    EXPECT_TRUE(Logged("IN Core_062::BasicDownloadSF"));
    EXPECT_TRUE(Logged("OUT Core_062::BasicDownloadSF"));
    // The 032 core logs the same erase line ending in "\n" only, and the 033 core logs no "SE: "
    // line at all.
    Camera('i');
    EXPECT_EQ(Core_032(Data()).BasicDownloadSF(data.data(), 17, 0x1000, 0x2000, nullptr, nullptr, nullptr), S_OK);
    EXPECT_TRUE(Logged("SE: 0x1000\n"));
    EXPECT_FALSE(Logged("SE: 0x1000\r\n"));
    Camera('m');
    EXPECT_EQ(Core_033(Data()).BasicDownloadSF(data.data(), 17, 0x1000, 0x2000, nullptr, nullptr, nullptr), S_OK);
    EXPECT_FALSE(Logged("SE: "));
}

struct SizeRow {
    std::uint32_t size;
    std::size_t sectors;
    std::size_t dataWrites;  // chunks written, the first one included
};

TEST_F(CoresTest, CommonDownloadErasesTheSectorsTheImageCovers) {
    // The sector count is the size rounded up to 4096. For example, 4097 gives 2, and 100 gives 1.
    // With 4096-byte chunks the chunk writes equal the sectors.
    const SizeRow rows[] = {{4096, 1, 1}, {4097, 2, 2}, {100, 1, 1}, {8192, 2, 2}};
    for (const SizeRow& row : rows) {
        SCOPED_TRACE(row.size);
        Camera('k');
        std::vector<std::uint8_t> buffer = Buffer(row.size);
        std::uint8_t status = 0, progress = 0;
        EXPECT_EQ(Core_058(Data()).Download_FW(buffer.data(), row.size, 17, nullptr, nullptr, &status, &progress, 0,
                                              0, nullptr, nullptr),
                  S_OK);
        const auto& t = Cam().Transcript();
        EXPECT_EQ(Count(t, sim::Request::Op::Set, 13), row.sectors);
        EXPECT_EQ(Count(t, sim::Request::Op::Set, 15), row.dataWrites);
        // Read back: every chunk but the first, then the first without its
        // mark, then the first with it.
        EXPECT_EQ(Count(t, sim::Request::Op::Get, 15), row.dataWrites + 1);
        // A successful download leaves status at 25 and progress at 100.
        EXPECT_EQ(status, 25);
        EXPECT_EQ(progress, 100);
    }
}

TEST_F(CoresTest, SpecialFlashTypesRewriteTheBootConfigurationByte) {
    struct Row {
        std::uint8_t type;
        std::uint8_t byte2;
        bool tableLoaded;
    } rows[] = {// The custom part (74) takes its table from a description; with none
                // the download stops at the table load, before byte 2 is rewritten.
                // With one it gets 0x7F (tests/e2e).
                {'J', 'F', false},
                {'W', 0x70, true},
                {10, 0x7F, true}};
    // The download rewrites byte 2 of the caller's buffer in place, so the buffer is inspected
    // afterwards. Type 'J' (74) expects 'F' there with no table load, type 'W' expects 0x70, and
    // type 10 expects 0x7F.
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.type));
        Camera('k');
        std::vector<std::uint8_t> buffer = Buffer(8192);
        (void)Core_058(Data()).Download_FW(buffer.data(), 8192, row.type, nullptr, nullptr, nullptr, nullptr, 0, 0,
                                          nullptr, nullptr);
        // The return value is ignored; only the byte and the presence of any selector-16 write are
        // checked.
        EXPECT_EQ(buffer[2], row.byte2);
        EXPECT_EQ(Count(Cam().Transcript(), sim::Request::Op::Set, 16) > 0, row.tableLoaded);
    }
}

// Every member reads its first chunk back after writing it; a difference
// fails the download and leaves sector 0 erased (the chip then starts from
// its ROM). Only Core_058 lets offset 2 differ: its boot code rewrites it.
TEST_F(CoresTest, FirstChunkIsReadBackByEveryMemberAndOnlyCore058ToleratesOffsetTwo) {
    // A single flip at offset 2 passes only on 'k'. On 'm', 'i' and 'l' it fails, and on 'l' a
    // flip at 0x3FF fails as well.
    struct Row {
        char letter;
        std::uint32_t address;
        HRESULT expected;
    } rows[] = {{'k', 2, S_OK},
                {'m', 2, cores::kCompareFailed},
                {'i', 2, cores::kCompareFailed},
                {'l', 2, cores::kCompareFailed},
                {'l', 0x3FF, cores::kCompareFailed}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(1, row.letter) + " at " + std::to_string(row.address));
        Camera(row.letter);
        // A single bit, 0x01, is flipped at the row's address.
        Cam().AddFault(testsim::BitFlip(row.address, 0x01, true, 1));
        std::vector<std::uint8_t> buffer = Buffer(8192);
        EXPECT_EQ(CommonDownload(row.letter, buffer, 8192), row.expected);
        // On a failed compare, the first 4096 flash bytes must all be 0xFF.
        if (row.expected != S_OK) {
            const std::vector<std::uint8_t> flash = Cam().FlashBytes();
            EXPECT_TRUE(std::all_of(flash.begin(), flash.begin() + 4096, [](std::uint8_t b) { return b == 0xFF; }));
        }
    }
}

// The members of the common download log the same steps with a few lines
// left out or under another tag. Each row lists the members that log the
// line once (every other member logs it not at all).
TEST_F(CoresTest, CommonDownloadMembersLogTheirOwnLines) {
    // The members field is a string of chip letters; a letter present in it expects the line
    // exactly once.
    struct Row {
        const char* tag;
        const char* text;
        const char* members;  // chip type letters
    } rows[] = {
        {"[DBG]", "ISP Enable", "kpo"},
        {"[DBG]", "Start erase 2 sectors\r\n", "kpomi"},
        {"[BMK]", "Start erase 2 sectors.(each se sleep 50 ms)", "kpomil"},
        {"[DBG]", "Erase finished", "kpomi"},
        {"[BMK]", "Erase finished", "kpomil"},
        {"[DBG]", "Get property size", "kpomi"},
        {"[DBG]", "Start write data to flash.", "kpom"},
        {"[INF]", "Start write data to flash.", "i"},
        {"[BMK]", "Start write 8192 bytes to flash.\r\n", "kpomi"},
        {"[BMK]", "Start write 8192 bytes to flash \r\n", "l"},
        {"[BMK]", "Write finished", "komil"},
        {"[DBG]", "Read back to check", "kpomil"},
        {"[BMK]", "Read back to check", "komil"},
        {"[BMK]", "Read finished", "komil"},
        {"[INF]", "Compare success", "komil"},
        {"[DBG]", "Compare success", "p"},
        {"[INF]", "Write last one", "komil"},
        {"[DBG]", "Write last one", "p"},
        {"[DBG]", "Checking last one", "kpomil"},
        {"[DBG]", "All done", "kpomil"},
    };
    // Every letter runs a full 8192-byte download, then every row is checked against that letter's
    // log.
    for (const char letter : std::string("kpomil")) {
        SCOPED_TRACE(letter);
        Camera(letter);
        std::vector<std::uint8_t> buffer = Buffer(8192);
        ASSERT_EQ(CommonDownload(letter, buffer, 8192), S_OK);
        const std::vector<std::string> lines = backend_->Lines();
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.tag) + " " + row.text);
            // A line counts when it contains both the tag and the text anywhere. The same text
            // under another tag is therefore counted separately.
            const auto count = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.find(row.tag) != std::string::npos && line.find(row.text) != std::string::npos;
            });
            // strchr finds the letter in members; a count of 0 is expected for every other letter.
            EXPECT_EQ(count, std::strchr(row.members, letter) != nullptr ? 1 : 0);
        }
    }
}

TEST_F(CoresTest, NullArgumentsTouchNothing) {
    Camera('k');
    std::uint8_t status = 3, progress = 3;
    EXPECT_EQ(Core_058(Data()).Download_FW(nullptr, 10, 17, nullptr, nullptr, &status, &progress, 1, 0, nullptr,
                                          nullptr),
              E_INVALIDARG);
    // A default-constructed Core_058_Custom has no channel, so its download stops at E_POINTER.
    Core_058_Custom detached;  // no channel
    std::vector<std::uint8_t> buffer = Buffer(100);
    EXPECT_EQ(detached.Download_FW(buffer.data(), 100, 17, nullptr, nullptr, &status, &progress, 1, 0, nullptr,
                                   nullptr),
              E_POINTER);
    // Neither failing call writes status or progress, which started at 3, and neither sends a
    // request.
    EXPECT_EQ(status, 3);
    EXPECT_EQ(progress, 3);
    EXPECT_TRUE(Cam().Transcript().empty());
    // Flash_Unlock on the detached core still returns S_OK and only logs that it skips the
    // feature.
    EXPECT_EQ(detached.Flash_Unlock(17), S_OK);
    EXPECT_TRUE(Logged("This ASIC not support this feature, skip"));
}

}  // namespace

namespace {

// The protocol of the common download from programming mode on: the chunk
// size, the erase (highest sector first, after the signature is spoiled), the
// second chunk, its read-back, the first chunk without its mark and its
// check, the mark alone and its check, the restart.
TEST_F(CoresTest, Core058TranscriptOfATwoChunkImage) {
    // Two chunks of 4096 give the sequence shown in expected.
    Camera('k');
    std::vector<std::uint8_t> buffer = Buffer(8192);
    ASSERT_EQ(Core_058(Data()).Download_FW(buffer.data(), 8192, 17, nullptr, nullptr, nullptr, nullptr, 1, 0, nullptr,
                                          nullptr),
              S_OK);
    std::vector<std::string> lines;
    // The flag latches at the first selector-9 write. Lines therefore hold that request and every
    // one after it.
    bool from = false;
    for (const sim::Request& q : Cam().Transcript()) {
        from = from || (q.op == sim::Request::Op::Set && q.selector == 9);
        if (from) lines.push_back(q.Text());
    }
    // Addresses are little-endian, so "00 10 00 00" is 0x1000. Sector 0x1000 is erased before
    // 0x0000. The chunk at 0x1000 is written and read back before the one at 0. The closing
    // selector 2/3 pairs write registers 0x2034, 0x2030 to 0x2033 and 0x2034 again, each followed
    // by its value.
    const std::vector<std::string> expected{
        "SET sel=9 len=1 01 -> ok",
        "SIZE sel=15 -> 4096",
        "SIZE sel=15 -> 4096",
        "GET sel=9 len=1 -> ok 01",
        "SET sel=14 len=4 00 00 00 00 -> ok",
        "SET sel=22 len=64 -> ok",
        "SET sel=13 len=4 00 10 00 00 -> ok",
        "SET sel=13 len=4 00 00 00 00 -> ok",
        "SET sel=14 len=4 00 10 00 00 -> ok",
        "SET sel=15 len=4096 -> ok",
        "SET sel=14 len=4 00 10 00 00 -> ok",
        "GET sel=15 len=4096 -> ok",
        "SET sel=14 len=4 00 00 00 00 -> ok",
        "SET sel=15 len=4096 -> ok",
        "SET sel=14 len=4 00 00 00 00 -> ok",
        "GET sel=15 len=4096 -> ok",
        "SET sel=14 len=4 00 00 00 00 -> ok",
        "SET sel=22 len=64 -> ok",
        "SET sel=14 len=4 00 00 00 00 -> ok",
        "GET sel=15 len=4096 -> ok",
        "SET sel=2 len=2 34 20 -> ok", "SET sel=3 len=1 00 -> ok",
        "SET sel=2 len=2 30 20 -> ok", "SET sel=3 len=1 FF -> ok",
        "SET sel=2 len=2 31 20 -> ok", "SET sel=3 len=1 00 -> ok",
        "SET sel=2 len=2 32 20 -> ok", "SET sel=3 len=1 00 -> ok",
        "SET sel=2 len=2 33 20 -> ok", "SET sel=3 len=1 02 -> ok",
        "SET sel=2 len=2 34 20 -> ok", "SET sel=3 len=1 01 -> ok",
    };
    // The whole tail must match request for request; an added or reordered request fails the test.
    EXPECT_EQ(lines, expected);
}

}  // namespace
