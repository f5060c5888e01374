// The chip seen from its extension unit, without any platform: registers
// that make every chip letter recognisable, the second SPI engine's status
// polling, and device time.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "sim/bus.h"
#include "sim/scenario.h"
#include "tests/sim/command_table.h"
#include "firmware_image/firmware_image.h"
#include "firmware_image/firmware_image_062.h"
#include "tests/e2e/q_signing.h"

namespace sim {
namespace {

// How long the 062 firmware takes to settle into start mode 0x5A and 0x78.
constexpr std::uint64_t kRewriteModeSettles = 250'000;
constexpr std::uint64_t kCodeModeSettles = 800'000;

struct Unit {
    Camera& cam;
    std::uint32_t node = 3;  // main unit in the default topology
    Answer Req(std::uint32_t sel, std::uint32_t flags, std::vector<std::uint8_t>& d) {
        return cam.Property(cam.Generation(), MainUnitSet(), sel, flags | kFlagTopology, node, d.data(),
                            static_cast<std::uint32_t>(d.size()), nullptr);
    }
    std::uint8_t Reg(std::uint16_t a) {
        std::vector<std::uint8_t> addr = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(a >> 8)}, v(1);
        EXPECT_EQ(Req(2, kFlagSet, addr), Answer::Ok);
        EXPECT_EQ(Req(3, kFlagGet, v), Answer::Ok);
        return v[0];
    }
    void Write(std::uint16_t a, std::uint8_t value) {
        std::vector<std::uint8_t> addr = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(a >> 8)}, v = {value};
        EXPECT_EQ(Req(2, kFlagSet, addr), Answer::Ok);
        EXPECT_EQ(Req(3, kFlagSet, v), Answer::Ok);
    }
    std::uint32_t Size(std::uint32_t sel) {
        std::uint32_t size = 0;
        return cam.Property(cam.Generation(), MainUnitSet(), sel, kFlagGet | kFlagTopology, node, nullptr, 0, &size) ==
                       Answer::Ok
                   ? size
                   : 0;
    }
};

// The decision a host makes from these registers (identification byte,
// family marks, package code, variant size of selector 17).
char Recognise(Unit& u) {
    const std::uint8_t id = u.Reg(0x20FF);
    if (u.Reg(0x209E) == 0x3E) return 'q';
    const std::uint8_t pkg = u.Reg(0x2051);
    if (pkg == 5) return 'p';
    if (pkg == 6) return 'q';
    if (u.Size(17) == 4) return 'o';
    switch (id >> 4) {
        case 0x6: return 'f';
        case 0x9: return 'g';
        case 0x8: return 'h';
        case 0xA: return u.Reg(0x20D0) == 16 ? 'l' : 'i';
        case 0xB: return 'j';
        case 0xC: return pkg == 4 ? 'o' : 'k';
        case 0xD: return 'm';
        case 0xE: return 'k';
        default: break;
    }
    if (id == 0x00 || id == 0x0E || id == 0x0F) return 'n';
    return (id & 1) ? 'p' : 'n';
}

TEST(Chip, EveryLetterCanBeSimulated) {
    for (char letter : std::string("fghijklmnopq")) {
        SCOPED_TRACE(std::string(1, letter));
        CameraConfig cfg = DefaultCamera();
        cfg.chip.letter = letter;
        Bus bus;
        Unit u{bus.Add(cfg)};
        EXPECT_EQ(Recognise(u), letter);
    }
}

TEST(Chip, ChipSelectLevelAndWriteProtectBitFollowTheFamily) {
    struct Case {
        char letter;
        std::uint8_t cs;
        std::uint8_t wpBit;
        bool spiMaster;  // the chip has the SPI master at 0x2020
    };
    for (const Case& c : {Case{'f', 2, 0x04, true}, Case{'k', 0, 0x04, false}, Case{'n', 0, 0x08, true},
                          Case{'q', 0, 0x01, true}}) {
        SCOPED_TRACE(std::string(1, c.letter));
        CameraConfig cfg = DefaultCamera();
        cfg.chip.letter = c.letter;
        Bus bus;
        Camera& cam = bus.Add(cfg);
        Unit u{cam};
        EXPECT_EQ(u.Reg(0x2045), c.wpBit);
        Fault wp;
        wp.kind = Fault::Kind::WriteProtectPin;
        cam.AddFault(wp);
        EXPECT_EQ(u.Reg(0x2045), 0);
        // Register-level identification with the family's chip-select level.
        u.Write(0x2020, 0x80);
        u.Write(0x2025, c.cs);
        u.Write(0x2022, 0x9F);
        EXPECT_EQ(cam.GetFlash()->Selected(), c.spiMaster);
        (void)u.Reg(0x2023);
        EXPECT_EQ(u.Reg(0x2024), c.spiMaster ? 0xEF : 0x00);
        u.Write(0x2025, static_cast<std::uint8_t>(2 - c.cs));
        EXPECT_FALSE(cam.GetFlash()->Selected());
    }
}

// Before a sector erase the firmware clears the block protection with the
// status-write commands of the loaded table; a lock bit held by the pin keeps
// it, and the erase then does nothing. The 056 and 062 firmware leave the
// protection to the host.
TEST(Chip, FirmwareClearsProtectionBeforeItErases) {
    struct Case {
        const char* name;
        char letter;
        const char* part;
        std::uint8_t status;
        bool pin;
        std::uint8_t slot11;  // EWSR in the loaded table
        bool erased;
    } cases[] = {
        {"protected, write enable before the status write", 'k', "W25X10CL", 0x1C, false, 0xFF, true},
        {"byte-programmed part, its status-write enable", 'k', "SST25VF512", 0x1C, false, 0x50, true},
        {"lock bit, pin inactive", 'k', "W25X10CL", 0x9C, false, 0xFF, true},
        {"lock bit held by the pin", 'k', "W25X10CL", 0x9C, true, 0xFF, false},
        {"056 firmware", 'n', "W25X10CL", 0x1C, false, 0xFF, false},
        {"062 firmware", 'q', "W25X10CL", 0x1C, false, 0xFF, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CameraConfig cfg = DefaultCamera();
        cfg.chip.letter = c.letter;
        cfg.flashPart = c.part;
        cfg.flashStatus = c.status;
        cfg.flashImage.assign(0x2000, 0x00);
        Bus bus;
        Camera& cam = bus.Add(cfg);
        if (c.pin) {
            Fault wp;
            wp.kind = Fault::Kind::WriteProtectPin;
            cam.AddFault(wp);
        }
        Unit u{cam};
        const std::uint8_t table[12] = {0x03, 0x0B, 0x05, 0x06, 0x04, 0x20, 0xD8, 0xC7, 0x02, 0xFF, c.slot11, 0x01};
        for (std::uint8_t slot = 1; slot <= 12; ++slot) {
            std::vector<std::uint8_t> s = {slot}, b = {table[slot - 1]};
            ASSERT_EQ(u.Req(7, kFlagSet, s), Answer::Ok);
            ASSERT_EQ(u.Req(8, kFlagSet, b), Answer::Ok);
        }
        std::vector<std::uint8_t> on = {1}, sector = {0x00, 0x10, 0x00, 0x00};
        ASSERT_EQ(u.Req(9, kFlagSet, on), Answer::Ok);
        bus.Advance(300'000);  // the pause programming mode asks for
        ASSERT_EQ(u.Req(13, kFlagSet, sector), Answer::Ok);
        bus.Advance(1'000'000);
        EXPECT_EQ(cam.FlashBytes()[0x1000], c.erased ? 0xFF : 0x00);
        EXPECT_EQ(cam.FlashBytes()[0x0FFF], 0x00);
        EXPECT_EQ(cam.FlashProtection(), c.erased ? 0 : c.status);
    }
}

TEST(Chip, SecondEngineClearsTheStatusRegisterAndPollsUntilDone) {
    Bus bus;
    CameraConfig cfg = DefaultCamera();
    cfg.chip.letter = 'q';
    Camera& cam = bus.Add(cfg);
    cam.GetFlash()->SetStatusBits(0x1C);
    Unit u{cam};
    auto run = [&](std::vector<std::uint8_t> tx, std::uint8_t count, bool poll) {
        u.Write(0x2C25, 0x10);
        for (std::uint8_t b : tx) u.Write(0x2C24, b);
        u.Write(0x2C26, count);
        u.Write(0x2C27, 0);
        if (poll) {
            u.Write(0x2C2B, 1);
            u.Write(0x2C2C, 0);
        }
        u.Write(0x2C2A, poll ? 1 : 0);
        u.Write(0x2C25, 1);
    };
    run({0x06}, 0, false);
    run({0x01, 0x00, 0x05}, 1, true);
    EXPECT_EQ(u.Reg(0x2C25) & 0x80, 0x80) << "busy while the status write runs";
    bus.Advance(10'000);
    EXPECT_EQ(u.Reg(0x2C25) & 0x80, 0);
    EXPECT_EQ(cam.GetFlash()->Status(bus.NowMicros()) & kStatusBpMask, 0);
}

TEST(Chip, BootCodeLooksForTheFamilysSignature) {
    struct Case {
        const char* name;
        char letter;
        std::map<std::uint16_t, std::uint8_t> regs;
        std::vector<std::pair<std::uint32_t, std::uint8_t>> patch;
        bool rom;
        bool code062 = false;  // a 062 code image in place of the 058 one
    };
    const Case cases[] = {
        {"058 image", 'k', {}, {}, false},
        {"058 signature spoiled", 'k', {}, {{0, 0}, {1, 0}}, true},
        {"058 signature erased", 'k', {}, {{0, 0xFF}, {1, 0xFF}}, true},
        {"056 code mark at 0x100", 'n', {}, {{0, 0}, {1, 0}}, false},
        {"056 second area without its mark starts the first", 'n', {{0x20D9, 0x80}}, {}, false},
        {"056 neither area marked", 'n', {{0x20D9, 0x80}}, {{0x100, 0}, {0x101, 0}}, true},
        {"062 without its mark", 'q', {}, {}, true},
        {"062 with its mark spoiled", 'q', {}, {{0x100, 0}, {0x101, 0}}, true, true},
        {"062 with its mark", 'q', {}, {}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CameraConfig cfg = DefaultCamera();
        cfg.chip.letter = c.letter;
        cfg.chip.registers = c.regs;
        if (c.code062) cfg.flashImage = klm::firmware::Code062(klm::firmware::Code062Spec{2, 0x0428, false});
        for (auto [a, v] : c.patch) cfg.flashImage[a] = v;
        Bus bus;
        Camera& cam = bus.Add(cfg);
        EXPECT_EQ(cam.RunningFromRom(), c.rom);
        EXPECT_EQ(cam.Identity().pid, c.rom ? 0x0058 : 0xF401);
    }
}

// The 062 boot code starts the current slot when its digest matches its
// code, else the previous slot (byte 8) when there is no current one, else
// its ROM.
TEST(Chip, SlotLayoutBootsAGoodSlot) {
    using klm::firmware::Layout062;
    const auto code = klm::firmware::Code062(klm::firmware::Code062Spec{2, 0x0428, false});
    struct Case {
        const char* name;
        Layout062 layout;
        std::vector<std::pair<std::size_t, std::uint8_t>> flip;  // offset, XOR mask
        bool rom;
    } cases[] = {
        {"current slot good", Layout062::ExtSecure, {}, false},
        {"secure header, current slot good", Layout062::Secure, {}, false},
        {"no current slot, previous good", Layout062::Ext, {}, false},
        {"no current slot, none previous", Layout062::Ext, {{8, 0xFF}}, true},  // byte 8: 0 -> 0xFF
        {"current slot's code changed", Layout062::ExtSecure, {{0x3000 + 0x400, 0x01}}, true},
        {"current slot's digest wrong", Layout062::ExtSecure, {{12 + 12, 0x01}}, true},
        // A current slot that is not good is not passed over for the previous.
        {"current slot 1 empty, previous 0 good", Layout062::ExtSecure, {{7, 0x01}, {8, 0xFF}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CameraConfig cfg = DefaultCamera();
        cfg.chip.letter = 'q';
        cfg.flashPart = "GD25LQ80";
        cfg.flashImage = klm::firmware::Flash062(c.layout, code);
        for (auto [at, mask] : c.flip) cfg.flashImage[at] ^= mask;
        Bus bus;
        Camera& cam = bus.Add(cfg);
        EXPECT_EQ(cam.RunningFromRom(), c.rom);
        EXPECT_EQ(cam.Identity().rev, c.rom ? 0x0001 : 0x0428);
    }
}

TEST(Chip, SignatureHandshakeOfTheSecureDownload) {
    CameraConfig cfg = DefaultCamera();
    cfg.chip.letter = 'q';
    Bus bus;
    Camera& cam = bus.Add(cfg);
    Unit u{cam};
    EXPECT_EQ(u.Size(31), 32u);
    std::vector<std::uint8_t> sig(32, 0x5A);
    ASSERT_EQ(u.Req(31, kFlagSet, sig), Answer::Ok);
    EXPECT_NE(u.Reg(0x6000), 0) << "decoding";
    bus.Advance(40'000);
    EXPECT_EQ(u.Reg(0x6000), 0);
    u.Write(0x6000, 1);
    EXPECT_EQ(u.Reg(0x6000), 0);
    u.Write(0x6000, 0);
    EXPECT_NE(u.Reg(0x6000), 0) << "finishing the hash";
    bus.Advance(20'000);
    EXPECT_EQ(u.Reg(0x6000), 0);
    // Cameras of other families have no signature control.
    Bus other;
    Unit k{other.Add(DefaultCamera())};
    EXPECT_EQ(k.Req(31, kFlagSet, sig), Answer::NoControl);
}

// The secure service takes a slot only for code that arrives whole, from
// the slot's start, and hashes to the digest the signature value stands for.
TEST(Chip, SecureServiceTakesASlotOnlyForTheSignedCodeReceivedWhole) {
    using namespace klm::firmware;
    const auto oldCode = Code062(Code062Spec{2, 0x0428, false});
    const auto newCode = Code062(Code062Spec{3, 0x0708, false, k062CodeSize, 0x0E3});
    std::array<std::uint8_t, 32> value{};
    ASSERT_TRUE(qtest::SignatureValue(CodeDigest062(newCode.data(), newCode.size()), &value));
    std::array<std::uint8_t, 32> otherValue{};
    ASSERT_TRUE(qtest::SignatureValue(CodeDigest062(oldCode.data(), oldCode.size()), &otherValue));
    struct Case {
        const char* name;
        const std::array<std::uint8_t, 32>* value;
        std::uint32_t skipChunk;  // a chunk the host leaves out (0: none)
        std::uint32_t startAt;    // where the code is written
        bool taken;
    } cases[] = {
        {"whole and signed", &value, 0, k062ExtSlot0 + k062SlotSpan, true},
        {"a chunk skipped", &value, 5, k062ExtSlot0 + k062SlotSpan, false},
        {"signature of other code", &otherValue, 0, k062ExtSlot0 + k062SlotSpan, false},
        {"not at a slot's start", &value, 0, k062ExtSlot0 + k062SlotSpan + 0x1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CameraConfig cfg = DefaultCamera();
        cfg.chip.letter = 'q';
        cfg.flashPart = "GD25LQ80";
        cfg.flashImage = Flash062(Layout062::ExtSecure, oldCode);
        // As the host leaves the table before it sends new code: no current
        // slot, the old one recorded as previous, the new slot's digest
        // erased (the firmware programs both in place).
        cfg.flashImage[8] = cfg.flashImage[7];
        cfg.flashImage[7] = 0xFF;
        std::fill_n(cfg.flashImage.begin() + 12 + 44 + 12, 32, 0xFF);
        Bus bus;
        Camera& cam = bus.Add(cfg);
        Unit u{cam};
        u.Write(0x20D8, 0x78);  // the code mode the host sets before the slot download
        bus.Advance(kCodeModeSettles);
        ASSERT_EQ(LoadClass0Table(cam), Answer::Ok);
        std::vector<std::uint8_t> sig(c.value->begin(), c.value->end());
        ASSERT_EQ(u.Req(31, kFlagSet, sig), Answer::Ok);
        bus.Advance(40'000);
        u.Write(0x6000, 1);
        for (std::uint32_t k = 0; k * 4096 < newCode.size(); ++k) {
            if (c.skipChunk != 0 && k == c.skipChunk) continue;
            const std::uint32_t at = c.startAt + k * 4096;
            std::vector<std::uint8_t> address = {static_cast<std::uint8_t>(at), static_cast<std::uint8_t>(at >> 8),
                                                 static_cast<std::uint8_t>(at >> 16), static_cast<std::uint8_t>(at >> 24)};
            ASSERT_EQ(u.Req(14, kFlagSet, address), Answer::Ok);
            std::vector<std::uint8_t> chunk(4096, 0xFF);
            std::copy(newCode.begin() + k * 4096, newCode.begin() + std::min<std::size_t>(newCode.size(), (k + 1) * 4096),
                      chunk.begin());
            ASSERT_EQ(u.Req(15, kFlagSet, chunk), Answer::Ok);
        }
        u.Write(0x6000, 0);
        bus.Advance(200'000);  // the hash of what was received
        EXPECT_EQ(u.Reg(0x6000), 0);
        EXPECT_EQ(cam.FlashBytes()[7], c.taken ? 1 : 0xFF);  // codeCurr
        cam.Unplug();
        cam.Replug();
        EXPECT_EQ(cam.Identity().rev, c.taken ? 0x0708 : 0x0428);
    }
}

// A 'q' camera in the ext secure layout as the host leaves it before new
// code goes to slot 1: no current slot, slot 0 previous, slot 1's digest
// erased.
struct SlotDownload {
    std::vector<std::uint8_t> newCode;
    std::vector<std::uint8_t> value;
    static CameraConfig Camera() {
        using namespace klm::firmware;
        CameraConfig cfg = DefaultCamera();
        cfg.chip.letter = 'q';
        cfg.flashPart = "GD25LQ80";
        cfg.flashImage = Flash062(Layout062::ExtSecure, Code062(Code062Spec{2, 0x0428, false}));
        cfg.flashImage[8] = cfg.flashImage[7];
        cfg.flashImage[7] = 0xFF;
        std::fill_n(cfg.flashImage.begin() + 12 + 44 + 12, 32, 0xFF);
        return cfg;
    }
    SlotDownload() {
        using namespace klm::firmware;
        newCode = Code062(Code062Spec{3, 0x0708, false, k062CodeSize, 0x0E3});
        std::array<std::uint8_t, 32> v{};
        EXPECT_TRUE(qtest::SignatureValue(CodeDigest062(newCode.data(), newCode.size()), &v));
        value.assign(v.begin(), v.end());
    }
    // Mode 0x78, the value decoded, the code written to slot 1 while the
    // device takes it, and 0x6000 = 0.
    void Send(Bus& bus, Unit& u) {
        using namespace klm::firmware;
        ASSERT_EQ(LoadClass0Table(u.cam), Answer::Ok);
        u.Write(0x20D8, 0x78);
        bus.Advance(kCodeModeSettles);
        ASSERT_EQ(u.Req(31, kFlagSet, value), Answer::Ok);
        bus.Advance(40'000);
        u.Write(0x6000, 1);
        for (std::uint32_t k = 0; k * 4096 < newCode.size(); ++k) {
            const std::uint32_t at = k062ExtSlot0 + k062SlotSpan + k * 4096;
            std::vector<std::uint8_t> address = {static_cast<std::uint8_t>(at), static_cast<std::uint8_t>(at >> 8),
                                                 static_cast<std::uint8_t>(at >> 16), 0};
            ASSERT_EQ(u.Req(14, kFlagSet, address), Answer::Ok);
            std::vector<std::uint8_t> chunk(4096, 0xFF);
            std::copy(newCode.begin() + k * 4096,
                      newCode.begin() + std::min<std::size_t>(newCode.size(), (k + 1) * 4096), chunk.begin());
            ASSERT_EQ(u.Req(15, kFlagSet, chunk), Answer::Ok);
        }
        u.Write(0x6000, 0);
    }
};

// While it decodes the value or hashes the slot, the firmware answers
// nothing but register reads ("not ready"); it records the slot only once the
// hash is done, so a restart or a power cut before then takes nothing. The
// hash takes time by the chip's rate.
TEST(Chip, SecureFirmwareIsBusyWhileItHashesAndRecordsTheSlotOnlyWhenDone) {
    const SlotDownload download;
    {
        SCOPED_TRACE("busy while decoding");
        Bus bus;
        Unit u{bus.Add(SlotDownload::Camera())};
        ASSERT_EQ(LoadClass0Table(u.cam), Answer::Ok);
        u.Write(0x20D8, 0x78);
        bus.Advance(kCodeModeSettles);
        std::vector<std::uint8_t> value = download.value;
        ASSERT_EQ(u.Req(31, kFlagSet, value), Answer::Ok);
        std::vector<std::uint8_t> chunk(4096);
        EXPECT_EQ(u.Req(15, kFlagGet, chunk), Answer::StallNotReady);
        std::vector<std::uint8_t> addr = {0x00, 0x60}, one = {1};
        EXPECT_EQ(u.Req(2, kFlagSet, addr), Answer::Ok);
        EXPECT_EQ(u.Req(3, kFlagSet, one), Answer::StallNotReady) << "0x6000 = 1 before the value is decoded";
        EXPECT_NE(u.Reg(0x6000), 0);
    }
    const struct {
        const char* name;
        std::optional<std::uint32_t> rate;  // bytes per ms
        std::uint64_t busyAtLeastUs;        // 0x6000 still reads busy this long after the 0 write
        enum { Wait, Restart, PowerCut } then;
        bool taken;
    } rows[] = {
        {"default rate, waited for", std::nullopt, 50'000, decltype(rows[0].then)::Wait, true},
        {"slow chip, waited for", 200u, 300'000, decltype(rows[0].then)::Wait, true},
        {"unplugged and plugged back before the hash is done", std::nullopt, 0, decltype(rows[0].then)::Restart, false},
        {"unplugged before the hash is done, back long after", std::nullopt, 0, decltype(rows[0].then)::PowerCut, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CameraConfig cfg = SlotDownload::Camera();
        cfg.chip.secureHashBytesPerMs = row.rate;
        Bus bus;
        Camera& cam = bus.Add(cfg);
        Unit u{cam};
        SlotDownload d = download;
        d.Send(bus, u);
        std::vector<std::uint8_t> chunk(4096);
        EXPECT_EQ(u.Req(15, kFlagGet, chunk), Answer::StallNotReady) << "sector 0 read while hashing";
        EXPECT_NE(u.Reg(0x6000), 0);
        EXPECT_EQ(cam.FlashBytes()[7], 0xFF) << "recorded before the hash is done";
        if (row.then == decltype(row.then)::Restart) {
            cam.Unplug();
            cam.Replug();
        } else if (row.then == decltype(row.then)::PowerCut) {
            cam.Unplug();
            bus.Advance(10'000'000);
            cam.Replug();
        } else {
            bus.Advance(row.busyAtLeastUs);
            EXPECT_NE(u.Reg(0x6000), 0) << "done too early";
            bus.Advance(5'000'000);
            EXPECT_EQ(u.Reg(0x6000), 0);
        }
        EXPECT_EQ(cam.FlashBytes()[7], row.taken ? 1 : 0xFF);
        cam.Unplug();
        cam.Replug();
        EXPECT_EQ(cam.Identity().rev, row.taken ? 0x0708 : 0x0428);
    }
}

// The running firmware programs its flash only in the start mode the host
// set: none at power-up, everything in 0x5A, sector 0 and the slots (not the
// ext area) in 0x78; a restart starts again in the power-up mode, which a
// scenario may set. The boot ROM does not look at the mode.
TEST(Chip, StartModeDecidesWhichFlashWritesTheFirmwareTakes) {
    const auto erase = [](Unit& u, std::uint32_t at) {
        std::vector<std::uint8_t> a = {static_cast<std::uint8_t>(at), static_cast<std::uint8_t>(at >> 8),
                                       static_cast<std::uint8_t>(at >> 16), 0};
        return u.Req(13, kFlagSet, a);
    };
    const std::uint32_t extArea = 0x1000, slot1 = klm::firmware::k062ExtSlot0 + klm::firmware::k062SlotSpan;
    {
        Bus bus;
        Camera& cam = bus.Add(SlotDownload::Camera());
        Unit u{cam};
        ASSERT_EQ(LoadClass0Table(cam), Answer::Ok);
        std::vector<std::uint8_t> on = {1};
        ASSERT_EQ(u.Req(9, kFlagSet, on), Answer::Ok);
        bus.Advance(300'000);  // programming settles
        EXPECT_EQ(erase(u, slot1), Answer::Stall) << "power-up mode";
        std::vector<std::uint8_t> window(64, 0);
        std::vector<std::uint8_t> addr = {0x00, 0x01, 0x00, 0x00};
        ASSERT_EQ(u.Req(14, kFlagSet, addr), Answer::Ok);
        EXPECT_EQ(u.Req(22, kFlagSet, window), Answer::Stall) << "small write in the power-up mode";
        u.Write(0x20D8, 0x78);
        bus.Advance(kCodeModeSettles);
        EXPECT_EQ(erase(u, extArea), Answer::Stall) << "ext area in the code mode";
        EXPECT_EQ(erase(u, slot1), Answer::Ok);
        bus.Advance(100'000);  // the sector erase
        EXPECT_EQ(u.Req(14, kFlagSet, addr), Answer::Ok);
        EXPECT_EQ(u.Req(22, kFlagSet, window), Answer::Ok) << "sector 0 in the code mode";
        u.Write(0x20D8, 0x5A);
        bus.Advance(kRewriteModeSettles);
        EXPECT_EQ(erase(u, extArea), Answer::Ok);
        cam.Unplug();
        cam.Replug();
        Unit again{cam};
        ASSERT_EQ(LoadClass0Table(cam), Answer::Ok);
        ASSERT_EQ(again.Req(9, kFlagSet, on), Answer::Ok);
        bus.Advance(300'000);
        EXPECT_EQ(erase(again, 0x60000), Answer::Stall) << "after a restart";
    }
    {
        SCOPED_TRACE("power-up mode from the scenario");
        Scenario s;
        std::string error;
        ASSERT_TRUE(ParseScenario(R"({"cameras": [{"chip": {"letter": "q", "registers": {"0x20D8": "0x5A"}},
            "flash": {"part": "GD25LQ80", "generator": "q_ext_secure"}}]})", ".", &s, &error)) << error;
        auto bus = MakeBus(s);
        Unit u{*bus->At(1, 1)};
        ASSERT_EQ(LoadClass0Table(u.cam), Answer::Ok);
        std::vector<std::uint8_t> on = {1};
        ASSERT_EQ(u.Req(9, kFlagSet, on), Answer::Ok);
        bus->Advance(300'000);
        EXPECT_EQ(erase(u, extArea), Answer::Ok);
    }
}

// A start mode the host writes takes effect only once the firmware has
// settled into it: until then the register keeps the old mode and every
// main-unit request but a register read is answered "not ready"; a restart
// before then loses the new mode.
TEST(Chip, StartModeTakesEffectOnlyOnceTheFirmwareSettled) {
    const std::uint32_t slot1 = klm::firmware::k062ExtSlot0 + klm::firmware::k062SlotSpan;
    std::vector<std::uint8_t> eraseSlot1 = {static_cast<std::uint8_t>(slot1), static_cast<std::uint8_t>(slot1 >> 8),
                                            static_cast<std::uint8_t>(slot1 >> 16), 0};
    const struct {
        std::uint8_t mode;
        std::uint64_t settles;
    } modes[] = {{0x5A, kRewriteModeSettles}, {0x78, kCodeModeSettles}};
    for (const auto& m : modes) {
        SCOPED_TRACE(static_cast<int>(m.mode));
        Bus bus;
        Camera& cam = bus.Add(SlotDownload::Camera());
        Unit u{cam};
        ASSERT_EQ(LoadClass0Table(cam), Answer::Ok);
        std::vector<std::uint8_t> on = {1};
        ASSERT_EQ(u.Req(9, kFlagSet, on), Answer::Ok);
        bus.Advance(300'000);  // programming settles
        u.Write(0x20D8, m.mode);
        bus.Advance(m.settles - 2'000);
        EXPECT_EQ(u.Reg(0x20D8), 0x00) << "the old mode until settled";
        std::vector<std::uint8_t> addr = {0x25, 0x2C}, prepare = {0x10}, chunk(4096);
        EXPECT_EQ(u.Req(2, kFlagSet, addr), Answer::Ok);
        EXPECT_EQ(u.Req(3, kFlagSet, prepare), Answer::StallNotReady) << "an engine write (the unlock)";
        EXPECT_EQ(u.Req(13, kFlagSet, eraseSlot1), Answer::StallNotReady);
        EXPECT_EQ(u.Req(15, kFlagGet, chunk), Answer::StallNotReady);
        bus.Advance(2'000);
        EXPECT_EQ(u.Reg(0x20D8), m.mode);
        EXPECT_EQ(u.Req(2, kFlagSet, addr), Answer::Ok);
        EXPECT_EQ(u.Req(3, kFlagSet, prepare), Answer::Ok);
        EXPECT_EQ(u.Req(13, kFlagSet, eraseSlot1), Answer::Ok) << "the mode lets the erase through";

        // Power goes while the firmware settles: the camera comes back in its power-up mode.
        Bus bus2;
        Camera& cam2 = bus2.Add(SlotDownload::Camera());
        Unit v{cam2};
        ASSERT_EQ(LoadClass0Table(cam2), Answer::Ok);
        v.Write(0x20D8, m.mode);
        cam2.Unplug();
        cam2.Replug();
        bus2.Advance(m.settles);
        Unit again{cam2};
        EXPECT_EQ(again.Reg(0x20D8), 0x00);
    }
}

// The running firmware lends the host the SPI engine at 0x2C24 for reads at
// any time, for writes only in an update mode (0x5A, 0x78). The boot ROM
// keeps no mode written to 0x20D8 and gates nothing.
TEST(Chip, The062EngineWritesOnlyInAnUpdateModeAndTheRomKeepsNoMode) {
    const auto engine = [](Unit& u, std::initializer_list<std::uint8_t> bytes, std::uint8_t answers) {
        u.Write(0x2C25, 0x10);
        for (std::uint8_t b : bytes) u.Write(0x2C24, b);
        u.Write(0x2C26, answers);
        u.Write(0x2C27, 0);
        u.Write(0x2C2A, 0);
        u.Write(0x2C25, 1);
    };
    const auto unlock = [&](Unit& u, Bus& bus) {
        engine(u, {0x06}, 0);
        engine(u, {0x01, 0x00}, 0);
        bus.Advance(100'000);
    };
    for (const char* generator : {"q_normal", "erased"}) {
        SCOPED_TRACE(generator);
        const bool rom = std::string(generator) == "erased";
        Scenario s;
        std::string error;
        ASSERT_TRUE(ParseScenario(std::string(R"({"cameras": [{"chip": {"letter": "q"}, "flash": {"part": "GD25LQ80",
            "status": "0x1C", "generator": ")") + generator + R"("}}]})", ".", &s, &error)) << error;
        auto bus = MakeBus(s);
        Camera& cam = *bus->At(1, 1);
        ASSERT_EQ(cam.RunningFromRom(), rom);
        Unit u{cam};
        engine(u, {0x9F}, 3);
        EXPECT_EQ(u.Reg(0x2C24), 0xC8) << "identification in any mode";
        EXPECT_EQ(u.Reg(0x2C24), 0x60);
        EXPECT_EQ(u.Reg(0x2C24), 0x14);
        u.Write(0x20D8, 0x78);
        bus->Advance(kCodeModeSettles);
        EXPECT_EQ(u.Reg(0x20D8), rom ? 0x00 : 0x78);
        u.Write(0x20D8, 0x11);  // no update mode
        unlock(u, *bus);
        EXPECT_EQ(cam.FlashProtection(), rom ? 0x00 : 0x1C) << "status write in the power-up mode";
        if (rom) continue;
        u.Write(0x20D8, 0x5A);
        bus->Advance(kRewriteModeSettles);
        ASSERT_TRUE(cam.Present()) << "0x5A is a mode, not a restart";
        unlock(u, *bus);
        EXPECT_EQ(cam.FlashProtection(), 0x00);
    }
}

// A normal-layout code that names a prefix attribute starts only when the
// attribute's digest is the SHA-256 of the code's first F bytes (word
// 0x12C), F within word 0x120 and before the attribute; else the ROM.
TEST(Chip, NormalLayoutStartsOnlyCodeWhoseAttributeDigestHolds) {
    const struct {
        const char* name;
        const char* attribute;
        std::vector<std::pair<std::size_t, std::uint8_t>> set;  // flash bytes set after the generator
        bool rom;
    } rows[] = {
        {"no attribute", "none", {}, false},
        {"attribute whose digest holds", "valid", {}, false},
        {"attribute with a wrong digest", "wrong_digest", {}, true},
        {"hashed byte changed", "valid", {{0x400, 0x00}, {0x401, 0x00}}, true},
        {"hashed length beyond word 0x120", "valid", {{0x120, 0x00}, {0x121, 0x00}, {0x122, 0x01}, {0x123, 0x00}},
         true},
        {"attribute flag cleared", "valid", {{0x125, 0x00}}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Scenario s;
        std::string error;
        const std::string json = std::string(R"({"cameras": [{"chip": {"letter": "q"}, "flash": {"part": "GD25LQ80",
            "generator": "q_normal", "prefix_attribute": ")") + row.attribute + R"("}}]})";
        ASSERT_TRUE(ParseScenario(json, ".", &s, &error)) << error;
        for (auto [at, value] : row.set) s.cameras[0].flashImage[at] = value;
        auto bus = MakeBus(s);
        Camera& cam = *bus->At(1, 1);
        EXPECT_EQ(cam.RunningFromRom(), row.rom);
        EXPECT_EQ(cam.Identity().rev, row.rom ? 0x0001 : 0x0428);
    }
    Scenario s;
    std::string error;
    EXPECT_FALSE(ParseScenario(R"({"cameras": [{"chip": {"letter": "q"}, "flash": {"generator": "q_secure",
        "prefix_attribute": "valid"}}]})", ".", &s, &error));
    EXPECT_FALSE(ParseScenario(R"({"cameras": [{"chip": {"letter": "q", "secure_hash_bytes_per_ms": 0}}]})", ".", &s,
                               &error));
}

TEST(Chip, DeviceTimeMovesOnlyByRequestsAndAdvance) {
    Bus bus;
    Camera& cam = bus.Add(DefaultCamera());
    EXPECT_EQ(bus.NowMicros(), 0u);
    Unit u{cam};
    (void)u.Reg(0x20FF);
    const std::uint64_t t = bus.NowMicros();
    EXPECT_GT(t, 0u);
    EXPECT_LT(t, 2'000u) << "two short control transfers";
    ASSERT_EQ(LoadClass0Table(cam), Answer::Ok);
    const std::uint64_t loaded = bus.NowMicros();
    std::vector<std::uint8_t> chunk(4096);
    std::vector<std::uint8_t> addr = {0, 0, 0, 0};
    ASSERT_EQ(u.Req(14, kFlagSet, addr), Answer::Ok);
    ASSERT_EQ(u.Req(15, kFlagGet, chunk), Answer::Ok);
    EXPECT_GT(bus.NowMicros() - loaded, 1'000u) << "4 KiB over the bus and from the flash";
}

}  // namespace
}  // namespace sim
