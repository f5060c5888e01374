// The firmware as strict as the chip: it is not ready while an operation a
// request started still runs, and it knows no flash command until the host
// loads its table, after every boot.
#include <gtest/gtest.h>

#include <string>

#include "firmware_image/firmware_image.h"
#include "sim/bus.h"
#include "sim/scenario.h"

namespace sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Unit {
    Camera& cam;
    Answer Req(std::uint32_t sel, std::uint32_t flags, Bytes& d) {
        return cam.Property(cam.Generation(), MainUnitSet(), sel, flags | kFlagTopology, 3, d.data(),
                            static_cast<std::uint32_t>(d.size()), nullptr);
    }
    Answer Set(std::uint32_t sel, Bytes d) { return Req(sel, kFlagSet, d); }
    Answer Size(std::uint32_t sel) {
        std::uint32_t size = 0;
        return cam.Property(cam.Generation(), MainUnitSet(), sel, kFlagGet | kFlagTopology, 3, nullptr, 0, &size);
    }
    void LoadTable() {
        const std::uint8_t table[12] = {0x03, 0x0B, 0x05, 0x06, 0x04, 0x20, 0xD8, 0xC7, 0x02, 0xFF, 0xFF, 0x01};
        for (std::uint8_t slot = 1; slot <= 12; ++slot) {
            ASSERT_EQ(Set(7, {slot}), Answer::Ok);
            ASSERT_EQ(Set(8, {table[slot - 1]}), Answer::Ok);
        }
        ASSERT_EQ(Set(16, {0x00}), Answer::Ok);
    }
    Answer ReadChunk(std::uint32_t address, Bytes& out) {
        EXPECT_EQ(Set(14, {static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8),
                           static_cast<std::uint8_t>(address >> 16), 0}),
                  Answer::Ok);
        out.assign(4096, 0);
        return Req(15, kFlagGet, out);
    }
};

Bytes Pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + 7);
    return b;
}

// A request that comes before the operation it follows is done gets "not
// ready" (size queries included); once it is done, the same request is taken.
TEST(StrictFirmware, NotReadyUntilTheOperationIsDone) {
    CameraConfig cfg = DefaultCamera();
    cfg.flashImage = Pattern(0x3000);
    Bus bus;
    Camera& cam = bus.Add(cfg);
    Unit u{cam};
    u.LoadTable();

    ASSERT_EQ(u.Set(9, {1}), Answer::Ok);
    EXPECT_EQ(u.Size(15), Answer::StallNotReady) << "entering programming mode";
    EXPECT_EQ(u.Set(13, {0x00, 0x20, 0, 0}), Answer::StallNotReady);
    bus.Advance(150'000);
    EXPECT_EQ(u.Size(15), Answer::Ok);
    EXPECT_EQ(u.Set(9, {1}), Answer::Ok) << "already in programming mode: nothing to wait for";
    EXPECT_EQ(u.Size(15), Answer::Ok);

    ASSERT_EQ(u.Set(13, {0x00, 0x20, 0, 0}), Answer::Ok);
    EXPECT_EQ(u.Set(13, {0x00, 0x10, 0, 0}), Answer::StallNotReady) << "the sector erase still runs";
    EXPECT_EQ(cam.FlashBytes()[0x1000], Pattern(0x3000)[0x1000]);
    bus.Advance(cam.GetFlash()->Timing().sectorErase);
    EXPECT_EQ(u.Set(13, {0x00, 0x10, 0, 0}), Answer::Ok);

    // A part slower than the pause the protocol grants an erase: the
    // firmware refuses for that pause, then waits for the part itself.
    CameraConfig slow = cfg;
    slow.flashTiming.sectorErase = 80'000;
    Bus bus2;
    Camera& cam2 = bus2.Add(slow);
    Unit v{cam2};
    v.LoadTable();
    ASSERT_EQ(v.Set(9, {1}), Answer::Ok);
    bus2.Advance(150'000);
    ASSERT_EQ(v.Set(13, {0x00, 0x10, 0, 0}), Answer::Ok);
    bus2.Advance(49'000);
    EXPECT_EQ(v.Set(13, {0x00, 0x00, 0, 0}), Answer::StallNotReady);
    bus2.Advance(1'000);
    EXPECT_EQ(v.Set(13, {0x00, 0x00, 0, 0}), Answer::Ok);
    bus2.Advance(1'000'000);
    EXPECT_EQ(cam2.FlashBytes()[0x0000], 0xFF);
    EXPECT_EQ(cam2.FlashBytes()[0x1000], 0xFF);
}

// The boot loader's download service: its start and the rest of its chip
// erase.
TEST(StrictFirmware, DownloadServiceIsNotReadyUntilStartedAndErased) {
    Scenario s = DefaultScenario();
    s.cameras[0].chip.letter = 'l';
    s.cameras[0].flashImage = klm::firmware::BuiltInBootLoader();  // no firmware: update mode
    auto bus = MakeBus(s);
    Camera& cam = *bus->At(1, 1);
    ASSERT_EQ(cam.State(), BootState::UpdateMode);
    Unit u{cam};
    u.LoadTable();
    ASSERT_EQ(u.Set(9, {1}), Answer::Ok);
    EXPECT_EQ(u.Size(10), Answer::StallNotReady) << "the service is starting";
    bus->Advance(150'000);
    ASSERT_EQ(u.Size(10), Answer::Ok);
    const Bytes chipErase = {0x05, 0x55, 0xAA, 0x02, 0xAA, 0x55, 0x05, 0x55, 0x80, 0x05, 0x55, 0xAA, 0x02, 0xAA,
                             0x55, 0x05, 0x55, 0x10, 0x05, 0x55, 0xAA, 0x02, 0xAA, 0x55, 0x05, 0x55, 0xA0};
    ASSERT_EQ(u.Set(24, chipErase), Answer::Ok);
    EXPECT_EQ(u.Size(10), Answer::StallNotReady) << "the chip erase still runs";
    bus->Advance(cam.GetFlash()->Timing().sectorErase);
    EXPECT_EQ(u.Size(10), Answer::Ok);
}

// After every boot the firmware holds no command table: a read or an erase
// never sees the part ready (no status command), and the identification
// reads FF FF FF until slot 13 is loaded. With the table loaded the same requests work, until the next boot.
TEST(StrictFirmware, KnowsNoFlashCommandUntilTheHostLoadsThem) {
    CameraConfig cfg = DefaultCamera();
    cfg.chip.letter = 'i';  // programs without the programming mode
    cfg.flashImage = Pattern(0x3000);
    Bus bus;
    Camera& cam = bus.Add(cfg);
    Unit u{cam};
    for (int boot = 0; boot < 2; ++boot) {
        SCOPED_TRACE(boot == 0 ? "plugged in" : "after a restart");
        Bytes chunk;
        EXPECT_EQ(u.ReadChunk(0x1000, chunk), Answer::Stall) << "no status read: the part never reads ready";
        ASSERT_EQ(u.Set(7, {13}), Answer::Ok);
        Bytes id(3);
        ASSERT_EQ(u.Req(23, kFlagGet, id), Answer::Ok);
        EXPECT_EQ(id, (Bytes{0xFF, 0xFF, 0xFF})) << "identification without its command";
        EXPECT_EQ(u.Set(13, {0x00, 0x10, 0, 0}), Answer::Stall) << "the part never reads ready";
        EXPECT_EQ(cam.FlashBytes()[0x1000], Pattern(0x3000)[0x1000]);

        u.LoadTable();
        ASSERT_EQ(u.ReadChunk(0x1000, chunk), Answer::Ok);
        const Bytes pattern = Pattern(0x3000);
        EXPECT_EQ(chunk, Bytes(pattern.begin() + 0x1000, pattern.begin() + 0x2000));
        ASSERT_EQ(u.Set(7, {13}), Answer::Ok);
        ASSERT_EQ(u.Set(8, {0x9F}), Answer::Ok);
        ASSERT_EQ(u.Req(23, kFlagGet, id), Answer::Ok);
        EXPECT_EQ(id, (Bytes{0xEF, 0x30, 0x11}));

        cam.Replug();
    }
}

// A chip restart takes the flash through a power cycle: an erase still
// running is cut (its sector left partly erased), the write-enable latch is
// gone, a part that protects itself at power-up is protected again, and the
// firmware has forgotten the command table.
TEST(StrictFirmware, ARestartIsAPowerCycleOfTheFlash) {
    for (const char* part : {"W25X10CL", "SST25VF512"}) {
        SCOPED_TRACE(part);
        const bool selfProtecting = std::string(part) == "SST25VF512";
        CameraConfig cfg = DefaultCamera();
        cfg.flashPart = part;
        cfg.flashStatus = 0;
        cfg.flashImage = Pattern(0x3000);
        Bus bus;
        Camera& cam = bus.Add(cfg);
        ASSERT_EQ(cam.FlashProtection(), selfProtecting ? 0x0C : 0x00) << "plugged in";
        cam.GetFlash()->SetStatusBits(0);  // an earlier host cleared it
        Unit u{cam};
        u.LoadTable();
        ASSERT_EQ(u.Set(9, {1}), Answer::Ok);
        bus.Advance(150'000);
        ASSERT_EQ(u.Set(13, {0x00, 0x10, 0, 0}), Answer::Ok);
        const std::uint64_t erasing = cam.GetFlash()->BusyUntil();
        ASSERT_GT(erasing, bus.NowMicros());
        bus.Advance((erasing - bus.NowMicros()) / 2);
        // The chip's own restart sequence, half-way through the erase.
        for (const auto& [reg, value] : std::initializer_list<std::pair<std::uint16_t, std::uint8_t>>{
                 {0x2030, 0xFF}, {0x2031, 0}, {0x2032, 0}, {0x2033, 2}, {0x2034, 1}}) {
            ASSERT_EQ(u.Set(2, {static_cast<std::uint8_t>(reg), static_cast<std::uint8_t>(reg >> 8)}), Answer::Ok);
            ASSERT_EQ(u.Set(3, {value}), Answer::Ok);
        }
        ASSERT_FALSE(cam.Present());
        bus.Advance(2'000'000);
        ASSERT_TRUE(cam.Present());
        EXPECT_EQ(cam.RestartCount(), 1u);

        const Bytes pattern = Pattern(0x3000);
        const Bytes flash = cam.FlashBytes();
        int erased = 0, old = 0;
        for (std::size_t a = 0x1000; a < 0x2000; ++a) {
            erased += flash[a] == 0xFF && pattern[a] != 0xFF;
            old += flash[a] == pattern[a];
        }
        EXPECT_GT(erased, 0) << "the erase had begun";
        EXPECT_GT(old, 0) << "and was cut";
        EXPECT_EQ(cam.GetFlash()->Status(bus.NowMicros()) & (kStatusBusy | kStatusWel), 0);
        EXPECT_EQ(cam.FlashProtection(), selfProtecting ? 0x0C : 0x00);
        EXPECT_EQ(cam.CommandTable()[2], 0xFF) << "no status command until the host loads the table";
    }
}

}  // namespace
}  // namespace sim
