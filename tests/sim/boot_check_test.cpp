// The boot code runs only complete firmware: per family, what a camera does
// after a boot with a complete image, with code left incomplete behind an
// intact mark (dead: off the bus, unless the family's boot code checks the
// code itself and falls back), with a spoiled mark (ROM, or the boot loader's
// update mode), and with an image of its own that a scenario names as
// complete. The download service of the 'j' family makes its image bootable
// only with the finish request.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include <unistd.h>

#include "firmware_image/firmware_image.h"
#include "firmware_image/firmware_image_062.h"
#include "sim/bus.h"
#include "sim/layout_056.h"
#include "sim/scenario.h"
#include "tests/sim/command_table.h"

namespace sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

constexpr UsbIdentity kNew{0x2588, 0xF401, 0x0708};
constexpr UsbIdentity kOld{0x2588, 0xF401, 0x0428};
constexpr UsbIdentity kBootLoaderUpdateMode{0x1BCF, 0x2089, 0xBEF8};

struct Range {
    std::uint32_t at;
    std::uint32_t size;
};

// One family as its boot code sees it: the flash of a camera running a
// complete new image, where that image's code starts, where its mark is,
// which header bytes (mark, length, descriptor) a forged image copies and
// how a forger makes it pass the boot code's own checks. `damaged` is what
// the boot code does with code whose bytes it can see are wrong, `unmarked`
// what it does without the mark.
struct Family {
    const char* name;
    char letter;
    Bytes (*flash)();
    std::uint32_t codeStart;
    std::uint32_t markAt;
    std::vector<Range> header;
    void (*passChecks)(Bytes&) = nullptr;
    BootState damaged = BootState::Dead;
    BootState unmarked = BootState::Rom;
    // The image files of the family hold the whole flash, not only the code.
    bool wholeFile = false;
};

const std::vector<Range> kHeader058 = {{0, 8}, {0x100, 2}, {0x110, 18}};
const std::vector<Range> kHeader062 = {{0x100, 2}, {0x120, 0x14}, {0x140, 18}};

Bytes New058() { return klm::firmware::NewImage(); }
Bytes NewFirstArea056() {
    Layout056 layout;
    layout.first = Area056::New;
    return BuildFlash056(layout);
}
Bytes NewSecondArea056() {
    // No first area to fall back to: a spoiled second mark leaves the ROM.
    Layout056 layout;
    layout.first = Area056::Erased;
    layout.activeEntry = 1;
    layout.second = Area056::New;
    return BuildFlash056(layout);
}
Bytes NewNormal062() {
    klm::firmware::Code062Spec spec;
    spec.release = 0x0708;
    return klm::firmware::Flash062(klm::firmware::Layout062::Normal, klm::firmware::Code062(spec));
}

Bytes NewBootLoaderFamily() {
    klm::firmware::BootLoaderFamilySpec spec;
    spec.size = 0x20000;
    return klm::firmware::GenerateBootLoaderFamilyImage(spec);
}
std::uint8_t Xor(const Bytes& b, std::uint32_t from, std::uint32_t to) {
    std::uint8_t x = 0;
    for (std::uint32_t i = from; i < to; ++i) x ^= b[i];
    return x;
}
// The balance the boot loader checks, fixed up for the firmware's bytes.
void BalanceFirmware(Bytes& b) {
    const std::uint32_t end = klm::firmware::kBootLoaderSize + 0x1E000;
    b[klm::firmware::kFirmwareBalanceOffset] ^= Xor(b, klm::firmware::kBootLoaderSize, end);
}
const std::vector<Range> kHeaderFirmwareL = {{0, 8}, {0x10, 18}};

const Family kFamilies[] = {
    {"k (058)", 'k', New058, 0, 0, kHeader058},
    {"i", 'i', New058, 0, 0, kHeader058},
    {"m", 'm', New058, 0, 0, kHeader058},
    {"o", 'o', New058, 0, 0, kHeader058},
    {"p", 'p', New058, 0, 0, kHeader058},
    {"j", 'j', New058, 0, 0, kHeader058},
    {"n first area", 'n', NewFirstArea056, 0, 0x100, kHeader058},
    // The 056 boot code checks the code area against the digest its entry
    // records: code it can see is wrong never runs, and with no first area
    // the ROM starts. A forger records the digest of the forged code.
    {"n second area", 'n', NewSecondArea056, 0x8000, 0x8100, kHeader058, [](Bytes& b) { SealDigest056(b); },
     BootState::Rom},
    {"q normal", 'q', NewNormal062, 0, 0x100, kHeader062},
    // The boot loader checks tag, length and balance: a change it can see
    // keeps it in its update mode; a forger fixes the balance up.
    {"l firmware", 'l', NewBootLoaderFamily, klm::firmware::kBootLoaderSize, klm::firmware::kBootLoaderSize,
     kHeaderFirmwareL, BalanceFirmware, BootState::UpdateMode, BootState::UpdateMode, true},
};

void Fill(Bytes& flash, std::uint32_t from, std::uint32_t to, std::uint8_t value) {
    std::fill(flash.begin() + from, flash.begin() + to, value);
}

// Seeded random bytes over the code, with the genuine image's header (mark,
// length, descriptor) copied in: what a file that never was a firmware looks
// like to a boot code that reads only the header.
Bytes Forged(const Family& family) {
    const Bytes genuine = family.flash();
    Bytes forged = genuine;
    std::mt19937 random(0x4B4C4D);
    for (std::size_t i = family.codeStart; i < forged.size(); ++i) forged[i] = static_cast<std::uint8_t>(random());
    for (const Range& r : family.header)
        std::copy_n(genuine.begin() + family.codeStart + r.at, r.size, forged.begin() + family.codeStart + r.at);
    if (family.passChecks) family.passChecks(forged);
    return forged;
}

struct Boot {
    std::unique_ptr<Bus> bus;
    Camera* cam;
};

Boot BootWith(char letter, const Bytes& flash, std::vector<std::shared_ptr<const Bytes>> complete = {}) {
    Scenario s = DefaultScenario();
    s.cameras[0].chip.letter = letter;
    s.cameras[0].flashPart = "MX25L4006E";  // 512 KiB: room for every layout
    s.cameras[0].flashImage = flash;
    s.cameras[0].completeImages = std::move(complete);
    auto bus = MakeBus(s);
    Camera* cam = bus->All()[0];
    return {std::move(bus), cam};
}

TEST(BootCheck, OnlyCompleteFirmwareRuns) {
    // What the boot code is expected to do, by family where it differs.
    enum class Outcome { Runs, Damaged, Dead, Unmarked };
    struct Case {
        const char* name;
        void (*change)(const Family&, Bytes&);
        Outcome expected;
    } cases[] = {
        {"complete", [](const Family&, Bytes&) {}, Outcome::Runs},
        {"first chunk partly programmed",
         [](const Family& f, Bytes& b) { Fill(b, f.codeStart + 0x800, f.codeStart + 0x1000, 0xFF); }, Outcome::Damaged},
        {"rest partly erased",
         [](const Family& f, Bytes& b) { Fill(b, f.codeStart + 0x10000, f.codeStart + 0x11000, 0xFF); },
         Outcome::Damaged},
        {"one code byte differs", [](const Family& f, Bytes& b) { b[f.codeStart + 0x4321] ^= 0x01; }, Outcome::Damaged},
        {"first chunk partly programmed, passing the boot code's checks",
         [](const Family& f, Bytes& b) {
             Fill(b, f.codeStart + 0x800, f.codeStart + 0x1000, 0xFF);
             if (f.passChecks) f.passChecks(b);
         },
         Outcome::Dead},
        {"random bytes with the mark and a genuine descriptor", [](const Family& f, Bytes& b) { b = Forged(f); },
         Outcome::Dead},
        {"mark spoiled", [](const Family& f, Bytes& b) { b[f.markAt] = b[f.markAt + 1] = 0x00; }, Outcome::Unmarked},
        {"mark spoiled, code partly erased",
         [](const Family& f, Bytes& b) {
             b[f.markAt] = b[f.markAt + 1] = 0x00;
             Fill(b, f.codeStart + 0x1000, f.codeStart + 0x3000, 0xFF);
         },
         Outcome::Unmarked},
    };
    for (const Family& family : kFamilies) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(family.name) + ": " + c.name);
            const BootState expected = c.expected == Outcome::Runs      ? BootState::Firmware
                                       : c.expected == Outcome::Damaged ? family.damaged
                                       : c.expected == Outcome::Dead    ? BootState::Dead
                                                                        : family.unmarked;
            Bytes flash = family.flash();
            c.change(family, flash);
            Boot boot = BootWith(family.letter, flash);
            EXPECT_EQ(boot.cam->State(), expected) << BootStateName(boot.cam->State());
            EXPECT_EQ(boot.cam->Present(), expected != BootState::Dead);
            EXPECT_EQ(boot.cam->RunningFromRom(), expected == BootState::Rom);
            if (expected == BootState::Firmware) {
                EXPECT_EQ(boot.cam->Identity(), kNew);
            }
            if (expected == BootState::Rom) {
                EXPECT_EQ(boot.cam->Identity(), boot.cam->Config().romIdentity);
            }
            if (expected == BootState::UpdateMode) {
                EXPECT_EQ(boot.cam->Identity(), kBootLoaderUpdateMode);
            }
            if (expected == BootState::Dead) {
                EXPECT_TRUE(boot.bus->Present().empty());
            }
        }
    }
}

// The boot ROM of the 'l' family checks descriptor, version words and
// balance of the boot loader and jumps into what passes: a boot loader that
// fails them leaves the ROM running, one that passes them but never was a
// boot loader hangs the chip, whatever firmware follows.
TEST(BootCheck, BootLoaderFamilyRomStartsOnlyACompleteBootLoader) {
    const auto balanceBootLoader = [](Bytes& b) {
        b[klm::firmware::kBootLoaderBalanceOffset] ^= Xor(b, 0, klm::firmware::kBootLoaderSize);
    };
    const struct {
        const char* name;
        std::function<void(Bytes&)> change;
        BootState expected;
    } rows[] = {
        {"boot loader partly erased", [](Bytes& b) { Fill(b, 0x1000, 0x1800, 0xFF); }, BootState::Rom},
        {"boot loader partly erased, balance fixed",
         [&](Bytes& b) {
             Fill(b, 0x1000, 0x1800, 0xFF);
             balanceBootLoader(b);
         },
         BootState::Dead},
        {"random boot loader with descriptor, versions and balance",
         [&](Bytes& b) {
             std::mt19937 random(0x2089);
             for (std::uint32_t i = 0x100; i < 0x1FFB; ++i) b[i] = static_cast<std::uint8_t>(random());
             balanceBootLoader(b);
         },
         BootState::Dead},
        {"forged boot loader, no firmware",
         [&](Bytes& b) {
             b[0x1234] ^= 0x5A;
             balanceBootLoader(b);
             b.resize(klm::firmware::kBootLoaderSize);
         },
         BootState::Dead},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes flash = NewBootLoaderFamily();
        row.change(flash);
        Boot boot = BootWith('l', flash);
        EXPECT_EQ(boot.cam->State(), row.expected) << BootStateName(boot.cam->State());
        EXPECT_EQ(boot.cam->Present(), row.expected != BootState::Dead);
    }
    // The boot loader the program carries is complete on its own.
    Boot own = BootWith('l', klm::firmware::BuiltInBootLoader());
    EXPECT_EQ(own.cam->State(), BootState::UpdateMode);
}

// The bytes a host writes itself (the flash class it stamps for the part)
// do not make a complete image incomplete.
TEST(BootCheck, StampedFlashClassKeepsTheImageComplete) {
    for (const std::uint8_t stamp : {0x00, 0x01, 0x46, 0x70, 0x7F}) {
        Bytes flash = klm::firmware::NewImage();
        flash[2] = stamp;
        EXPECT_EQ(BootWith('k', flash).cam->State(), BootState::Firmware) << int{stamp};
    }
}

// Files named as complete run with their own descriptor's identity,
// wherever the family's code starts; a file the flash does not hold
// does not help.
TEST(BootCheck, NamedImagesCountAsComplete) {
    for (const Family& family : kFamilies) {
        SCOPED_TRACE(family.name);
        Bytes flash = Forged(family);
        const auto image =
            std::make_shared<const Bytes>(flash.begin() + (family.wholeFile ? 0 : family.codeStart), flash.end());
        EXPECT_EQ(BootWith(family.letter, flash, {image}).cam->State(), BootState::Firmware);
        Bytes other = *image;
        other[0x3000] ^= 0x40;
        EXPECT_EQ(BootWith(family.letter, flash, {std::make_shared<const Bytes>(other)}).cam->State(), BootState::Dead);
    }
}

// Only a flash programmer revives a dead camera.
TEST(BootCheck, DeadCameraStaysDeadUntilItsFlashIsReprogrammed) {
    Bytes flash = klm::firmware::NewImage();
    Fill(flash, 0x8000, 0x9000, 0xFF);
    Boot boot = BootWith('k', flash);
    ASSERT_EQ(boot.cam->State(), BootState::Dead);
    boot.cam->Replug();
    EXPECT_EQ(boot.cam->State(), BootState::Dead);
    EXPECT_FALSE(boot.cam->Present());
    const Bytes good = klm::firmware::NewImage();
    boot.cam->GetFlash()->Load(good);
    boot.cam->Replug();
    EXPECT_EQ(boot.cam->State(), BootState::Firmware);
    EXPECT_EQ(boot.cam->Identity(), kNew);
}

// The 062 slot layouts: the boot code checks the slot's recorded digest and
// starts its ROM when the current slot does not match it.
TEST(BootCheck, SlotDigestDecidesOn062SlotLayouts) {
    klm::firmware::Code062Spec spec;
    spec.release = 0x0708;
    const Bytes code = klm::firmware::Code062(spec);
    for (const auto layout : {klm::firmware::Layout062::Secure, klm::firmware::Layout062::ExtSecure}) {
        Bytes flash = klm::firmware::Flash062(layout, code);
        EXPECT_EQ(BootWith('q', flash).cam->State(), BootState::Firmware);
        const std::uint32_t slot0 =
            layout == klm::firmware::Layout062::Secure ? klm::firmware::k062SecureSlot0 : klm::firmware::k062ExtSlot0;
        Fill(flash, slot0 + 0x8000, slot0 + 0x9000, 0xFF);
        EXPECT_EQ(BootWith('q', flash).cam->State(), BootState::Rom);
    }
}

class ScenarioFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("klm-sim-complete-" + std::to_string(static_cast<long>(::getpid())));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    void Write(const std::string& name, const Bytes& bytes) {
        std::ofstream out(dir_ / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    void WriteText(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
    fs::path dir_;
};

TEST_F(ScenarioFiles, NamedImageFileBootsAndSurvivesASave) {
    const Bytes forged = Forged(kFamilies[0]);
    Write("own.bin", forged);
    Write("flash.bin", forged);
    const std::string cameras = R"("cameras": [{"flash": {"image": "flash.bin"}}])";
    WriteText("without.json", "{" + cameras + "}");
    WriteText("with.json", R"({"complete_images": ["own.bin"], )" + cameras + "}");
    Scenario s;
    std::string error;
    ASSERT_TRUE(LoadScenarioFile((dir_ / "without.json").string(), &s, &error)) << error;
    EXPECT_EQ(MakeBus(s)->All()[0]->State(), BootState::Dead);
    ASSERT_TRUE(LoadScenarioFile((dir_ / "with.json").string(), &s, &error)) << error;
    auto bus = MakeBus(s);
    EXPECT_EQ(bus->All()[0]->State(), BootState::Firmware);
    // A saved run names the image again, so the next run boots it too.
    ASSERT_TRUE(SaveScenarioFile(*bus, (dir_ / "saved.json").string(), &error)) << error;
    ASSERT_TRUE(LoadScenarioFile((dir_ / "saved.json").string(), &s, &error)) << error;
    EXPECT_EQ(MakeBus(s)->All()[0]->State(), BootState::Firmware);
}

TEST_F(ScenarioFiles, BadImageListsAreRefused) {
    Write("empty.bin", {});
    fs::create_directories(dir_ / "folder");
    const struct {
        const char* list;
        const char* message;
    } rows[] = {
        {R"("own.bin")", "complete_images must be an array"},
        {R"([7])", "expected a string"},
        {R"(["missing.bin"])", "not a readable file"},
        {R"(["folder"])", "not a readable file"},
        {R"(["empty.bin"])", "empty file"},
        {R"([""])", "empty file name"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.list);
        Scenario s;
        std::string error;
        EXPECT_FALSE(ParseScenario(std::string(R"({"complete_images": )") + row.list + "}", dir_.string(), &s, &error));
        EXPECT_NE(error.find(row.message), std::string::npos) << error;
    }
}

// The 'j' download service, driven as a host drives it.
class DownloadFinish : public ::testing::Test {
protected:
    void SetUp() override {
        boot_ = BootWith('j', klm::firmware::OldImage());
        ASSERT_EQ(Cam().State(), BootState::Firmware);
    }
    Camera& Cam() { return *boot_.cam; }
    // Like a host, waits after a block (10 ms) and after reading the
    // checksum (1 s): the device is busy programming and checking until then.
    Answer Set(std::uint32_t sel, Bytes data) {
        const Answer a = Cam().Property(Cam().Generation(), MainUnitSet(), sel, kFlagSet | kFlagTopology, 3,
                                        data.data(), static_cast<std::uint32_t>(data.size()), nullptr);
        if (sel == 10) boot_.bus->Advance(10'000);
        return a;
    }
    Answer Get(std::uint32_t sel, Bytes& data) {
        const Answer a = Cam().Property(Cam().Generation(), MainUnitSet(), sel, kFlagGet | kFlagTopology, 3,
                                        data.data(), static_cast<std::uint32_t>(data.size()), nullptr);
        if (sel == 11) boot_.bus->Advance(1'000'000);
        return a;
    }
    // Enables the service and sends the new image's first `blocks` blocks.
    void Send(std::size_t blocks) {
        ASSERT_EQ(LoadClass0Table(Cam()), Answer::Ok);
        ASSERT_EQ(Set(9, {1}), Answer::Ok);
        for (std::size_t p = 0, n = 0; p < image_.size() && n < blocks; p += 1024, ++n) {
            Bytes block(1024, 0xFF);
            std::copy_n(image_.begin() + p, std::min<std::size_t>(1024, image_.size() - p), block.begin());
            ASSERT_EQ(Set(10, block), Answer::Ok);
        }
    }
    // Leaves the service; true when that restarted the chip.
    bool Leave() {
        const std::uint64_t restarts = Cam().RestartCount();
        EXPECT_EQ(Set(9, {0}), Answer::Ok);
        boot_.bus->Advance(Cam().Config().reenumerateDelayUs);
        return Cam().RestartCount() != restarts;
    }
    // What the chip starts after a power cycle.
    BootState PowerCycle() {
        Cam().Replug();
        return Cam().State();
    }
    Boot boot_;
    const Bytes image_ = klm::firmware::NewImage();
};

TEST_F(DownloadFinish, ImageRunsOnlyAfterTheFinishRequest) {
    Send(SIZE_MAX);
    Bytes sum(1);
    ASSERT_EQ(Get(11, sum), Answer::Ok);
    const Bytes flash = Cam().FlashBytes();
    EXPECT_EQ(flash[0], 0xFF) << "the mark is held back";
    EXPECT_TRUE(std::equal(image_.begin() + 2, image_.end(), flash.begin() + 2));
    ASSERT_EQ(Set(12, {1}), Answer::Ok);
    EXPECT_TRUE(Leave());
    EXPECT_EQ(Cam().State(), BootState::Firmware);
    EXPECT_EQ(Cam().Identity(), kNew);
}

TEST_F(DownloadFinish, WithoutTheFinishRequestTheChipStartsItsRom) {
    const struct {
        const char* name;
        std::size_t blocks;
        bool readSum;
    } rows[] = {{"whole image, service ended", SIZE_MAX, true}, {"half the image", 50, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        Send(row.blocks);
        Bytes sum(1);
        if (row.readSum) {
            ASSERT_EQ(Get(11, sum), Answer::Ok);
        }
        // Leaving an unfinished download does not restart the chip: it goes
        // on running the old firmware from RAM until its next start.
        EXPECT_FALSE(Leave());
        EXPECT_EQ(Cam().Identity(), kOld);
        EXPECT_EQ(PowerCycle(), BootState::Rom);
    }
    // A cut (power off and on) in the middle of the download.
    SetUp();
    Send(50);
    Cam().Replug();
    EXPECT_EQ(Cam().State(), BootState::Rom);
}

TEST_F(DownloadFinish, FinishNeedsTheChecksumReadAfterTheLastBlock) {
    Send(SIZE_MAX);
    EXPECT_NE(Set(12, {1}), Answer::Ok);
    Bytes sum(1);
    ASSERT_EQ(Get(11, sum), Answer::Ok);
    Bytes block(1024, 0xFF);
    ASSERT_EQ(Set(10, block), Answer::Ok);
    EXPECT_NE(Set(12, {1}), Answer::Ok);
    EXPECT_FALSE(Leave());
    EXPECT_EQ(PowerCycle(), BootState::Rom);
}

// The flash ends where it ends: a block that would run past it is refused
// whole, and neither the position nor the checksum moves.
TEST_F(DownloadFinish, BlocksPastTheEndOfTheFlashAreRefused) {
    const std::uint32_t size = Cam().GetFlash()->Size();
    ASSERT_EQ(LoadClass0Table(Cam()), Answer::Ok);
    ASSERT_EQ(Set(9, {1}), Answer::Ok);
    const Bytes block(1024, 0x5A);
    for (std::uint32_t p = 0; p < size; p += 1024) ASSERT_EQ(Set(10, block), Answer::Ok) << p;
    Bytes before(1), after(1);
    ASSERT_EQ(Get(11, before), Answer::Ok);
    const Bytes flash = Cam().FlashBytes();
    EXPECT_EQ(Set(10, Bytes(1024, 0x00)), Answer::StallOutOfRange);
    ASSERT_EQ(Get(11, after), Answer::Ok);
    EXPECT_EQ(after, before);
    EXPECT_EQ(Cam().FlashBytes(), flash) << "nothing wrapped to address 0";
}

// The device moves on once per block it took. A block the host resends
// because its answer was lost lands a block further on and counts twice;
// a block the device refused before taking it leaves nothing to undo.
TEST_F(DownloadFinish, AResentBlockCountsOnceForEveryTimeTheDeviceTookIt) {
    const struct {
        const char* name;
        Fault::Kind kind;
        bool takenTwice;
    } rows[] = {{"taken, answer lost", Fault::Kind::CarriedOutAtRequest, true},
                {"refused", Fault::Kind::FailRequest, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SetUp();
        ASSERT_EQ(LoadClass0Table(Cam()), Answer::Ok);
        ASSERT_EQ(Set(9, {1}), Answer::Ok);
        Bytes blocks[3];
        std::uint8_t sent = 0;
        for (int b = 0; b < 3; ++b) {
            blocks[b] = Bytes(image_.begin() + b * 1024, image_.begin() + (b + 1) * 1024);
            for (std::uint8_t v : blocks[b]) sent ^= v;
        }
        ASSERT_EQ(Set(10, blocks[0]), Answer::Ok);
        Fault f;
        f.kind = row.kind;
        f.request = Cam().RequestCount() + 1;
        f.answer = Answer::Timeout;
        Cam().AddFault(f);
        EXPECT_EQ(Set(10, blocks[1]), Answer::Timeout);
        ASSERT_EQ(Set(10, blocks[1]), Answer::Ok);  // the resend
        ASSERT_EQ(Set(10, blocks[2]), Answer::Ok);
        Bytes sum(1);
        ASSERT_EQ(Get(11, sum), Answer::Ok);
        std::uint8_t twice = sent;
        for (std::uint8_t v : blocks[1]) twice ^= v;
        EXPECT_EQ(sum[0], row.takenTwice ? twice : sent);
        const Bytes flash = Cam().FlashBytes();
        const std::size_t third = row.takenTwice ? 3 * 1024 : 2 * 1024;
        EXPECT_TRUE(std::equal(blocks[2].begin(), blocks[2].end(), flash.begin() + third));
    }
}

}  // namespace
}  // namespace sim
