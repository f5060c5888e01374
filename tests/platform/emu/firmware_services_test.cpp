// The firmware services of the extension unit, driven through KsControl:
// registers, flash identification, command tables, erase/program/read.
#include <optional>

#include "tests/platform/emu/xu_probe.h"
#include "firmware_image/firmware_image.h"

namespace emu_test {
namespace {

class FirmwareServices : public EmuTest {
protected:
    void SetUp() override {
        EmuTest::SetUp();
        xu = OpenFirst();
    }
    // Replaces the default camera by one with this chip.
    void UseChip(char letter, std::optional<std::uint8_t> revision = std::nullopt) {
        sim::CameraConfig cfg = sim::DefaultCamera();
        cfg.chip.letter = letter;
        cfg.chip.idByte = revision;
        sim::Scenario s;
        s.cameras = {cfg};
        Install(emu::EmuBackend::Make(sim::MakeBus(s)));
        xu = OpenFirst();
    }
    Xu xu;
};

TEST_F(FirmwareServices, UnitAnswersTheSizesOfItsControls) {
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{2, 2}, {3, 1}, {9, 1}, {13, 4}, {14, 4}, {15, 4096}, {22, 64}, {23, 3}};
    for (auto [sel, size] : sizes) EXPECT_EQ(xu.SizeOf(sel), size) << "selector " << sel;
    std::uint32_t s = 0;
    EXPECT_EQ(xu.Size(10, &s), 0x80070490u) << "no firmware-update data control on this camera";
    EXPECT_EQ(xu.Size(17, &s), 0x80070490u);
    Bytes b;
    EXPECT_EQ(xu.Get(3, 2, &b), E_INSUFFICIENT_BUFFER) << "length must match the control";
    EXPECT_EQ(xu.Set(13, {0, 0, 0}), E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(xu.Set(40, {0}), 0x80070490u);
}

// A control takes only the requests of its direction; the others stall.
TEST_F(FirmwareServices, ControlsTakeOnlyTheirDirection) {
    struct Case {
        std::uint32_t selector;
        bool get, set;
        std::uint8_t value = 0xFF;  // what a set sends: programs nothing, names no command
    };
    const Case cases[] = {
        {2, false, true},  {3, true, true},   {7, false, true, 1}, {8, false, true, 0x03}, {9, true, true, 1},
        {13, false, true}, {14, false, true}, {15, true, true},    {16, false, true, 0},   {22, true, true},
        {23, true, false}, {26, false, true}, {27, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selector);
        ASSERT_EQ(xu.Isp(true), S_OK);
        ASSERT_EQ(xu.Set(7, {1}), S_OK);                       // a slot for selector 8
        ASSERT_EQ(xu.Set(26, {0xFF, 0x20, 0x80, 0x00}), S_OK);  // a readable address for selector 27
        const std::uint32_t size = xu.SizeOf(c.selector);
        ASSERT_GT(size, 0u);
        Bytes b;
        EXPECT_EQ(xu.Get(c.selector, size, &b) == S_OK, c.get);
        EXPECT_EQ(xu.Set(c.selector, Bytes(size, c.value)) == S_OK, c.set);
    }
    // The variant control of the car camera means something by its size alone.
    sim::CameraConfig cfg = sim::DefaultCamera();
    cfg.selectorSizes = sim::DefaultSelectorSizes('o');
    cfg.selectorSizes[17] = 4;
    sim::Scenario s;
    s.cameras = {cfg};
    Install(emu::EmuBackend::Make(sim::MakeBus(s)));
    xu = OpenFirst();
    ASSERT_EQ(xu.SizeOf(17), 4u);
    Bytes b;
    EXPECT_EQ(xu.Get(17, 4, &b), E_NOT_SUPPORTED);
    EXPECT_EQ(xu.Set(17, Bytes(4, 0)), E_NOT_SUPPORTED);
}

TEST_F(FirmwareServices, RegistersThroughSelectors2And3) {
    EXPECT_EQ(xu.Reg(0x20FF), 0xC3);  // identification byte of the default chip
    EXPECT_EQ(xu.Reg(0x2045) & 0x04, 0x04) << "write-protect input released";
    EXPECT_EQ(xu.WriteReg(0x2501, 0x5A), S_OK);
    EXPECT_EQ(xu.Reg(0x2501), 0x5A);
    EXPECT_EQ(xu.WriteReg(0x20FF, 0x00), S_OK);
    EXPECT_EQ(xu.Reg(0x20FF), 0xC3) << "identification is read-only";
    // 32-bit reads need bit 23 of the address, which names the running
    // code: the chip maps it from the flash.
    EXPECT_EQ(xu.Set(26, {0xFF, 0x20, 0x80, 0x00}), S_OK);
    const auto flash = Cam().FlashBytes();
    EXPECT_EQ(xu.Get(27, 4), Bytes(flash.begin() + 0x20FF, flash.begin() + 0x2103));
    EXPECT_EQ(xu.Set(26, {0xFF, 0x20, 0x00, 0x00}), S_OK);
    Bytes b;
    EXPECT_EQ(xu.Get(27, 4, &b), E_IO_DEVICE);
}

TEST_F(FirmwareServices, FlashIdentificationThroughSlot13) {
    EXPECT_EQ(xu.FlashId(0x9F), (Bytes{0xEF, 0x30, 0x11}));
    EXPECT_EQ(xu.FlashId(0x90), (Bytes{0xEF, 0x10, 0xEF}));
    // The unit keeps the command until another one is given.
    EXPECT_EQ(xu.Get(23, 3), (Bytes{0xEF, 0x10, 0xEF}));
    EXPECT_EQ(xu.Set(7, {14}), E_IO_DEVICE) << "no slot 14";
}

// The chip's own SPI engines, where the silicon has them; on the others the
// registers are plain storage and the flash never answers.
TEST_F(FirmwareServices, IdentificationThroughTheChipsSpiEngines) {
    const Bytes jedec{0xEF, 0x30, 0x11};
    struct Case {
        char letter;
        std::optional<std::uint8_t> revision;
        bool master;  // 0x2020..0x2025
        bool engine;  // 0x2C24..0x2C2C
    };
    const Case cases[] = {
        {'i', std::nullopt, true, false}, {'h', std::nullopt, true, false}, {'f', 0x62, true, true},
        {'n', std::nullopt, true, true},  {'q', std::nullopt, true, true},  {'k', std::nullopt, false, false},
        {'j', std::nullopt, false, false}, {'m', std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, c.letter));
        UseChip(c.letter, c.revision);
        // Chip select is active at 0 on these chips ('f': at 2); 0x2023 clocks a byte into 0x2024.
        const std::uint8_t cs = c.letter == 'f' ? 2 : 0;
        ASSERT_EQ(xu.WriteReg(0x2020, 0x80), S_OK);
        ASSERT_EQ(xu.WriteReg(0x2025, cs), S_OK);
        ASSERT_EQ(xu.WriteReg(0x2022, 0x9F), S_OK);
        Bytes id;
        for (int i = 0; i < 3; ++i) {
            (void)xu.Reg(0x2023);
            EXPECT_EQ(xu.Reg(0x2021), 0);
            id.push_back(xu.Reg(0x2024));
        }
        ASSERT_EQ(xu.WriteReg(0x2025, static_cast<std::uint8_t>(2 - cs)), S_OK);
        EXPECT_EQ(id == jedec, c.master);

        const std::pair<std::uint16_t, std::uint8_t> seq[] = {{0x2C25, 0x10}, {0x2C24, 0x9F}, {0x2C26, 3},
                                                              {0x2C27, 0},    {0x2C2A, 0},    {0x2C25, 1}};
        for (auto [a, v] : seq) ASSERT_EQ(xu.WriteReg(a, v), S_OK);
        EXPECT_EQ(xu.Reg(0x2C25) & 0x80, 0);
        EXPECT_EQ((Bytes{xu.Reg(0x2C24), xu.Reg(0x2C24), xu.Reg(0x2C24)}) == jedec, c.engine);
    }
}

TEST_F(FirmwareServices, ProgrammingOnlyClearsBitsUntilTheSectorIsErased) {
    const std::uint32_t a = 0x3000;  // inside the old firmware
    const Bytes old = xu.ReadChunk(a, 4096);
    Bytes data(4096);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);

    ASSERT_EQ(xu.Isp(true), S_OK);
    ASSERT_EQ(xu.LoadTable(kClass0Table), S_OK);
    ASSERT_EQ(xu.WriteChunk(a, data), S_OK);
    Bytes got = xu.ReadChunk(a, 4096);
    Bytes expected(4096);
    for (std::size_t i = 0; i < data.size(); ++i) expected[i] = old[i] & data[i];
    EXPECT_EQ(got, expected);
    EXPECT_NE(got, data);

    ASSERT_EQ(xu.Erase(a), S_OK);
    EXPECT_EQ(xu.ReadChunk(a, 4096), Bytes(4096, 0xFF));
    ASSERT_EQ(xu.WriteChunk(a, data), S_OK);
    EXPECT_EQ(xu.ReadChunk(a, 4096), data);
    // The neighbouring sectors are untouched.
    const auto flash = Cam().FlashBytes();
    const auto image = klm::firmware::OldImage();
    EXPECT_TRUE(std::equal(image.begin() + 0x2000, image.begin() + 0x3000, flash.begin() + 0x2000));
    EXPECT_TRUE(std::equal(image.begin() + 0x4000, image.begin() + 0x5000, flash.begin() + 0x4000));
}

TEST_F(FirmwareServices, EraseAndProgramNeedProgrammingMode) {
    EXPECT_EQ(xu.Get(9, 1), Bytes{0});
    EXPECT_EQ(xu.Erase(0x1000), E_IO_DEVICE);
    EXPECT_EQ(xu.WriteChunk(0x1000, Bytes(4096, 0)), E_IO_DEVICE);
    EXPECT_EQ(xu.Set(22, Bytes(64, 0)), E_IO_DEVICE);
    const auto image = klm::firmware::OldImage();
    const auto flash = Cam().FlashBytes();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin())) << "nothing changed";
    ASSERT_EQ(xu.Isp(true), S_OK);
    EXPECT_EQ(xu.Get(9, 1), Bytes{1});
    EXPECT_EQ(xu.Erase(0x1000), S_OK);
}

TEST_F(FirmwareServices, ChunksAdvanceTheAddressOnlyAt4096Bytes) {
    // 4096-byte chunks: the address is sent once.
    const auto image = klm::firmware::OldImage();
    ASSERT_EQ(xu.Address(0x1000), S_OK);
    EXPECT_EQ(xu.Get(15, 4096), Bytes(image.begin() + 0x1000, image.begin() + 0x2000));
    EXPECT_EQ(xu.Get(15, 4096), Bytes(image.begin() + 0x2000, image.begin() + 0x3000));

    // 1024-byte chunks on a camera that reports them: the address stays.
    sim::CameraConfig cfg = sim::DefaultCamera();
    cfg.selectorSizes = {{2, 2}, {3, 1}, {7, 1}, {8, 1}, {9, 1}, {10, 1024}, {13, 4}, {14, 4}, {15, 1024}, {16, 1}, {22, 64}, {23, 3}};
    sim::Scenario s;
    s.cameras = {cfg};
    Install(emu::EmuBackend::Make(sim::MakeBus(s)));
    Xu small = OpenFirst();
    ASSERT_EQ(small.SizeOf(15), 1024u);
    ASSERT_EQ(small.Address(0x1000), S_OK);
    const Bytes first = small.Get(15, 1024);
    EXPECT_EQ(first, Bytes(image.begin() + 0x1000, image.begin() + 0x1400));
    EXPECT_EQ(small.Get(15, 1024), first);
    Bytes b;
    EXPECT_EQ(small.Get(15, 4096, &b), E_INSUFFICIENT_BUFFER);

    // Writing 1024-byte chunks after an erase, each with its address.
    ASSERT_EQ(small.Isp(true), S_OK);
    ASSERT_EQ(small.Erase(0x1000), S_OK);
    for (std::uint32_t k = 0; k < 4; ++k) ASSERT_EQ(small.WriteChunk(0x1000 + 1024 * k, Bytes(1024, static_cast<std::uint8_t>(k))), S_OK);
    const auto flash = Cam().FlashBytes();
    for (std::uint32_t k = 0; k < 4; ++k) EXPECT_EQ(flash[0x1000 + 1024 * k + 5], k);
}

TEST_F(FirmwareServices, WindowAndDumpControls) {
    const auto image = klm::firmware::OldImage();
    ASSERT_EQ(xu.Address(0x100), S_OK);
    EXPECT_EQ(xu.Get(22, 64), Bytes(image.begin() + 0x100, image.begin() + 0x140));
    // Two zero bytes at the start spoil the boot signature.
    ASSERT_EQ(xu.Isp(true), S_OK);
    Bytes block(64, 0xFF);
    block[0] = block[1] = 0;
    ASSERT_EQ(xu.Address(0), S_OK);
    ASSERT_EQ(xu.Set(22, block), S_OK);
    const auto flash = Cam().FlashBytes();
    EXPECT_EQ(flash[0], 0);
    EXPECT_EQ(flash[1], 0);
    EXPECT_EQ(flash[2], image[2]);
    // A 4-byte set of selector 22 is the dump address for selector 23.
    ASSERT_EQ(xu.Set(22, Xu::Le32(0x110)), S_OK);
    EXPECT_EQ(xu.FlashId(0x9F), (Bytes{0xEF, 0x30, 0x11})) << "3 bytes are the identification";
}

// The firmware of the chips that the host programs through their SPI master
// reads through the window but does not write through it.
TEST_F(FirmwareServices, WindowWriteOnlyWhereTheFirmwareHasIt) {
    for (char letter : std::string("fghiljkmnopq")) {
        SCOPED_TRACE(std::string(1, letter));
        UseChip(letter);
        ASSERT_EQ(xu.Isp(true), S_OK);
        ASSERT_EQ(xu.Erase(0x5000), S_OK);
        ASSERT_EQ(xu.Address(0x5000), S_OK);
        EXPECT_EQ(xu.Get(22, 64), Bytes(64, 0xFF));
        Bytes block(64, 0x00);
        block[0] = 8;  // on 'j' the first byte is the length
        const bool writes = std::string("fghil").find(letter) == std::string::npos;
        EXPECT_EQ(xu.Set(22, block), writes ? S_OK : E_IO_DEVICE);
        const auto flash = Cam().FlashBytes();
        EXPECT_EQ(flash[0x5001] == 0x00, writes);
    }
}

struct TableCase {
    const char* name;
    std::array<std::uint8_t, 13> table;
    HRESULT eraseResult;
    bool dataWritten;
};

// A table that does not fit the part fails the way the part makes it fail.
TEST_F(FirmwareServices, WrongCommandTableFailsLikeThePart) {
    auto with = [](std::size_t slot, std::uint8_t v) {
        auto t = kClass0Table;
        t[slot - 1] = v;
        return t;
    };
    const TableCase cases[] = {
        {"right table", kClass0Table, S_OK, true},
        {"read-status unknown to the part: busy forever", with(3, 0xFF), E_IO_DEVICE, false},
        {"write enable unknown: nothing programmed or erased", with(4, 0xFF), S_OK, false},
        {"sector erase of another family (D7)", with(6, 0xD7), S_OK, false},
        {"page program unknown", with(9, 0xAD), S_OK, false},
    };
    for (const TableCase& c : cases) {
        SCOPED_TRACE(c.name);
        Install(emu::EmuBackend::Make());
        xu = OpenFirst();
        ASSERT_EQ(xu.Isp(true), S_OK);
        ASSERT_EQ(xu.LoadTable(c.table), S_OK);
        const std::uint64_t before = NowUs();
        EXPECT_EQ(xu.Erase(0x5000), c.eraseResult);
        const HRESULT w = xu.WriteChunk(0x5000, Bytes(4096, 0x5A));
        if (c.eraseResult != S_OK) {
            EXPECT_GE(NowUs() - before, 3'000'000u) << "the firmware waited for the flash";
            EXPECT_EQ(w, E_IO_DEVICE);
        }
        const auto flash = Cam().FlashBytes();
        EXPECT_EQ(std::all_of(flash.begin() + 0x5000, flash.begin() + 0x6000, [](std::uint8_t v) { return v == 0x5A; }),
                  c.dataWritten);
    }
}

TEST_F(FirmwareServices, RequestsCostVirtualTime) {
    ASSERT_EQ(xu.Isp(true), S_OK);
    std::uint64_t t0 = NowUs();
    ASSERT_EQ(xu.Set(9, {1}), S_OK);
    const std::uint64_t small = NowUs() - t0;
    t0 = NowUs();
    ASSERT_EQ(xu.Erase(0x8000), S_OK);
    ASSERT_EQ(xu.WriteChunk(0x8000, Bytes(4096, 0x11)), S_OK);
    const std::uint64_t program = NowUs() - t0;
    EXPECT_GT(small, 0u);
    // Sixteen page programs plus the erase the first one waits for.
    EXPECT_GE(program, 45'000u + 16 * 700u);
    EXPECT_LT(program, 200'000u);
}

TEST_F(FirmwareServices, TranscriptRecordsEveryRequest) {
    Cam().ClearTranscript();
    (void)xu.Reg(0x20FF);
    ASSERT_EQ(xu.Isp(true), S_OK);
    ASSERT_EQ(xu.Erase(0x1000), S_OK);
    (void)xu.ReadChunk(0x1000, 4096);
    Bytes b;
    (void)xu.Get(3, 5, &b);
    const std::vector<std::string> expected = {
        "SET sel=2 len=2 FF 20 -> ok",
        "GET sel=3 len=1 -> ok C3",
        "SET sel=9 len=1 01 -> ok",
        "SET sel=13 len=4 00 10 00 00 -> ok",
        "SET sel=14 len=4 00 10 00 00 -> ok",
        "GET sel=15 len=4096 -> ok",
        "GET sel=3 len=5 -> wrong_length",
    };
    EXPECT_EQ(Cam().TranscriptLines(), expected);
    const auto& raw = Cam().Transcript();
    ASSERT_EQ(raw.size(), expected.size());
    EXPECT_EQ(raw[5].data, Bytes(4096, 0xFF));
    EXPECT_EQ(raw[3].op, sim::Request::Op::Set);
    EXPECT_EQ(raw[3].selector, 13u);
}

}  // namespace
}  // namespace emu_test
