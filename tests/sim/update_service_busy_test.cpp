// The update service is busy after the work a request hands it: programming
// a block, checking the flash against the checksum the host read, recording
// the end of a long download. A request that comes earlier is answered "not
// ready" and changes nothing; the same request is taken once the work is done.
#include <gtest/gtest.h>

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
    Answer Checksum(std::uint8_t* out) {
        Bytes d(1);
        const Answer a = Req(11, kFlagGet, d);
        *out = d[0];
        return a;
    }
    void LoadTable() {
        const std::uint8_t table[12] = {0x03, 0x0B, 0x05, 0x06, 0x04, 0x20, 0xD8, 0xC7, 0x02, 0xFF, 0xFF, 0x01};
        for (std::uint8_t slot = 1; slot <= 12; ++slot) {
            ASSERT_EQ(Set(7, {slot}), Answer::Ok);
            ASSERT_EQ(Set(8, {table[slot - 1]}), Answer::Ok);
        }
        ASSERT_EQ(Set(16, {0x00}), Answer::Ok);
    }
    Answer WriteRegister(std::uint16_t address, std::uint8_t value) {
        const Answer a = Set(2, {static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8)});
        return a == Answer::Ok ? Set(3, {value}) : a;
    }
};

Bytes Block(std::uint8_t seed) {
    Bytes b(1024);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return b;
}

TEST(UpdateServiceBusy, ProgrammingABlockAndCheckingTheChecksum) {
    Scenario s = DefaultScenario();
    s.cameras[0].chip.letter = 'j';
    auto bus = MakeBus(s);
    Camera& cam = *bus->At(1, 1);
    Unit u{cam};
    u.LoadTable();
    ASSERT_EQ(u.Set(9, {1}), Answer::Ok);
    bus->Advance(300'000);

    ASSERT_EQ(u.Set(10, Block(1)), Answer::Ok);
    // Programming the block: the next block, the checksum and the finish wait.
    EXPECT_EQ(u.Set(10, Block(2)), Answer::StallNotReady);
    std::uint8_t sum = 0;
    EXPECT_EQ(u.Checksum(&sum), Answer::StallNotReady);
    EXPECT_EQ(u.Set(12, {1}), Answer::StallNotReady);
    bus->Advance(10'000);
    ASSERT_EQ(u.Set(10, Block(2)), Answer::Ok);
    bus->Advance(10'000);

    std::uint8_t expected = 0;
    for (std::uint8_t b : Block(1)) expected ^= b;
    for (std::uint8_t b : Block(2)) expected ^= b;
    ASSERT_EQ(u.Checksum(&sum), Answer::Ok);
    EXPECT_EQ(sum, expected) << "the refused block was not counted";
    // Checking the flash against the checksum: the finish and leaving wait.
    EXPECT_EQ(u.Set(12, {1}), Answer::StallNotReady);
    EXPECT_EQ(u.Set(9, {0}), Answer::StallNotReady);
    bus->Advance(1'000'000);
    EXPECT_EQ(u.Set(12, {1}), Answer::Ok);
    EXPECT_EQ(u.Set(9, {0}), Answer::Ok);
}

// The block is programmed page by page after the answer, over its busy
// time: power cut inside it leaves the pages done, the page then running
// partly programmed and the pages after it erased.
TEST(UpdateServiceBusy, PowerCutWhileABlockIsProgrammedLeavesItPartlyWritten) {
    Scenario s = DefaultScenario();
    s.cameras[0].chip.letter = 'j';
    auto bus = MakeBus(s);
    Camera& cam = *bus->At(1, 1);
    Unit u{cam};
    u.LoadTable();
    ASSERT_EQ(u.Set(9, {1}), Answer::Ok);
    bus->Advance(300'000);
    ASSERT_EQ(u.Set(10, Block(1)), Answer::Ok);
    bus->Advance(10'000);

    const std::uint64_t t0 = bus->NowMicros();
    ASSERT_EQ(u.Set(10, Block(2)), Answer::Ok);  // to 0x400: pages 1.5 ms apart from t0
    Fault cut;
    cut.kind = Fault::Kind::UnplugAtTime;
    cut.timeUs = t0 + 1'500 + cam.GetFlash()->Timing().pageProgram / 2;  // half-way through the second page
    cam.AddFault(cut);
    bus->Advance(10'000);
    ASSERT_FALSE(cam.Present());

    const Bytes flash = cam.FlashBytes();
    const Bytes block = Block(2);
    int made = 0, erased = 0;
    for (std::size_t i = 0; i < 1024; ++i) {
        const std::uint8_t b = flash[0x400 + i];
        EXPECT_EQ(b & block[i], block[i]) << "only bits the block clears are cleared, at " << i;
        if (i < 256) {
            EXPECT_EQ(b, block[i]) << "the first page was done, at " << i;
        }
        if (i >= 512) {
            EXPECT_EQ(b, 0xFF) << "the last pages never began, at " << i;
        }
        if (i >= 256 && i < 512) {
            made += b == block[i];
            erased += b == 0xFF;
        }
    }
    EXPECT_GT(made, 0) << "the second page was under way";
    EXPECT_LT(made, 256) << "and was cut";
    EXPECT_GT(erased, 0);
}

TEST(UpdateServiceBusy, BootLoaderFirmwareEndingALongDownload) {
    Scenario s = DefaultScenario();
    s.cameras[0].chip.letter = 'l';
    s.cameras[0].flashImage = klm::firmware::BuiltInBootLoader();  // no firmware: update mode
    auto bus = MakeBus(s);
    Camera& cam = *bus->At(1, 1);
    ASSERT_EQ(cam.State(), BootState::UpdateMode);
    Unit u{cam};
    u.LoadTable();
    ASSERT_EQ(u.Set(9, {1}), Answer::Ok);
    bus->Advance(300'000);

    ASSERT_EQ(u.WriteRegister(0x2C0F, 0), Answer::Ok);
    const std::uint64_t generation = cam.Generation();
    EXPECT_EQ(u.Set(9, {0}), Answer::StallNotReady) << "still recording the end of the download";
    bus->Advance(500'000);
    EXPECT_EQ(cam.Generation(), generation) << "the refused request did not leave the service";
    EXPECT_EQ(u.Set(9, {0}), Answer::Ok);
    EXPECT_NE(cam.Generation(), generation) << "leaving the service restarts the chip";
}

}  // namespace
}  // namespace sim
