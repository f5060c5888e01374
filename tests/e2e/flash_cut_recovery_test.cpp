// Power cuts in the middle of what the flash itself is doing, through the
// application core: a status write that clears the block protection, and a
// block the update service programs after it has answered. The cut leaves
// the flash part-way (protection bits old, new or between; a block partly
// written), and the user's next search and update must still bring the
// camera to the new firmware.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "firmware_image/firmware_image.h"
#include "firmware_image/firmware_image_062.h"
#include "tests/e2e/images.h"
#include "tests/e2e/product.h"
#include "tests/e2e/q_signing.h"

namespace {

using e2e::After;
using e2e::Small058;
using e2e::Product;

// A 'q' camera in the normal layout whose flash is left protected: the
// update clears the protection through the chip's SPI engine (a status
// write) before it erases.
sim::Scenario ProtectedQ(std::uint64_t cutSeed) {
    sim::Scenario s = sim::DefaultScenario();
    sim::CameraConfig& cam = s.cameras[0];
    cam.chip.letter = 'q';
    cam.flashPart = "GD25LQ80";
    cam.flashImage = klm::firmware::Flash062(
        klm::firmware::Layout062::Normal, klm::firmware::Code062({2, klm::firmware::kOldRelease, false, 0x5000, 0x01D}));
    cam.selectorSizes = sim::DefaultSelectorSizes('q');
    cam.flashStatus = 0x1C;
    cam.flashCutSeed = cutSeed;
    return s;
}

std::vector<std::uint8_t> ImageQ() {
    std::vector<std::uint8_t> image = klm::firmware::Code062({3, klm::firmware::kNewRelease, false, 0x5000, 0x0E3});
    EXPECT_TRUE(qtest::Sign(&image));
    return image;
}

// Device times at which the update's status writes begin: the request that
// starts an engine transaction whose first byte is the write-status command.
std::vector<std::uint64_t> StatusWritesOfAnUpdate(const sim::Scenario& scenario, const std::vector<std::uint8_t>& image) {
    Product product(scenario, image);
    EXPECT_EQ(product.Search(), app::SearchOutcome::Found);
    EXPECT_EQ(product.Update(), app::UpdateOutcome::Updated);
    std::vector<std::uint64_t> out;
    std::uint16_t reg = 0;
    std::vector<std::uint8_t> tx;
    for (const sim::Request& q : product.Cam().Transcript()) {
        if (q.op != sim::Request::Op::Set || q.result != sim::Answer::Ok) continue;
        if (q.selector == 2 && q.data.size() == 2) reg = static_cast<std::uint16_t>(q.data[0] | (q.data[1] << 8));
        if (q.selector != 3 || q.data.size() != 1) continue;
        const std::uint8_t v = q.data[0];
        if (reg == 0x2C25 && v == 0x10) tx.clear();
        if (reg == 0x2C24) tx.push_back(v);
        if (reg == 0x2C25 && v == 0x01 && !tx.empty() && tx[0] == 0x01) out.push_back(q.timeUs);
    }
    return out;
}

TEST(FlashCutRecovery, AStatusWriteCutPartWayIsClearedAgainByTheNextUpdate) {
    const std::vector<std::uint8_t> image = ImageQ();
    const std::vector<std::uint64_t> writes = StatusWritesOfAnUpdate(ProtectedQ(1), image);
    ASSERT_FALSE(writes.empty()) << "the update clears the protection itself";
    std::set<std::uint8_t> left;
    for (const std::uint64_t at : writes) {
        for (std::uint64_t seed = 1; seed <= 6; ++seed) {
            SCOPED_TRACE("status write at " + std::to_string(at) + " us, cut seed " + std::to_string(seed));
            Product product(ProtectedQ(seed), image);
            ASSERT_EQ(product.Search(), app::SearchOutcome::Found);
            sim::Fault cut = e2e::Cut(sim::Fault::Kind::UnplugAtTime);
            // Half-way through the part's status write (10 ms or less).
            cut.timeUs = at + 2'500;
            product.Cam().AddFault(cut);
            EXPECT_EQ(product.Update(), app::UpdateOutcome::CutOff);
            product.Cam().ClearFaults();
            product.Wait();
            ASSERT_NE(product.State(), After::Dead);
            left.insert(product.Cam().FlashProtection());

            ASSERT_EQ(product.Search(), app::SearchOutcome::Found);
            EXPECT_EQ(product.Update(), app::UpdateOutcome::Updated);
            product.Wait();
            EXPECT_EQ(product.State(), After::New);
            EXPECT_EQ(product.Cam().FlashProtection(), 0);
        }
    }
    // The cuts really caught the status write: some left bits set.
    EXPECT_GT(left.size(), 1u);
}

// The 039 update service answers a block at once and programs it over the
// next 6 ms; a cut inside that time leaves it partly written, the boot mark
// still held back, and the camera in its ROM.
TEST(FlashCutRecovery, ABlockCutWhileTheServiceProgramsItIsWrittenAgain) {
    sim::Scenario scenario = sim::DefaultScenario();
    scenario.cameras[0].chip.letter = 'j';
    scenario.cameras[0].flashImage = Small058(klm::firmware::kOldRelease);
    const std::vector<std::uint8_t> image = Small058(klm::firmware::kNewRelease);

    app::UpdateOutcome clean = app::UpdateOutcome::Failed;
    const std::vector<e2e::Window> requests = e2e::RequestsOfAnUpdate(scenario, image, &clean);
    ASSERT_EQ(clean, app::UpdateOutcome::Updated);
    std::vector<e2e::Window> blocks;
    for (const e2e::Window& w : requests)
        if (w.op == sim::Request::Op::Set && w.selector == 10) blocks.push_back(w);
    ASSERT_GT(blocks.size(), 4u);

    int partly = 0;
    for (std::size_t k = 1; k < blocks.size(); k += 4) {
        SCOPED_TRACE("block " + std::to_string(k));
        Product product(scenario, image);
        ASSERT_EQ(product.Search(), app::SearchOutcome::Found);
        sim::Fault cut = e2e::Cut(sim::Fault::Kind::UnplugAtTime);
        cut.timeUs = blocks[k].begin + 1'850;  // inside the block's second page
        product.Cam().AddFault(cut);
        EXPECT_EQ(product.Update(), app::UpdateOutcome::CutOff);
        product.Cam().ClearFaults();
        const std::vector<std::uint8_t> flash = product.Cam().FlashBytes();
        const std::size_t at = k * 1024;
        bool someNew = false, someErased = false;
        for (std::size_t i = at + 256; i < at + 512 && i < image.size(); ++i) {
            someNew |= flash[i] == image[i] && image[i] != 0xFF;
            someErased |= flash[i] == 0xFF && image[i] != 0xFF;
        }
        partly += someNew && someErased;

        product.Wait();
        EXPECT_EQ(product.State(), After::Rom) << "the boot mark is written only after the finish";
        ASSERT_EQ(product.Search(), app::SearchOutcome::Found);
        EXPECT_EQ(product.Update(), app::UpdateOutcome::Updated);
        product.Wait();
        EXPECT_EQ(product.State(), After::New);
    }
    EXPECT_GT(partly, 0) << "a cut block was left partly written";
}

}  // namespace
