// Every pause the protocol mandates is needed: this program links its own
// xu::Pause in place of the library's (camlib/xu/pause.cpp), so that one
// named pause at a time can be cut short, and an update through the
// application core must then fail, because the camera is not ready yet.
// The same update with every pause whole succeeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "camlib/xu/pause.h"
#include "firmware_image/firmware_image.h"
#include "firmware_image/firmware_image_062.h"
#include "tests/e2e/images.h"
#include "tests/e2e/product.h"
#include "tests/e2e/q_signing.h"

namespace {

// The pause being cut short, and to what share of its length.
std::optional<xu::ProtocolPause> g_shortened;
std::uint32_t g_percent = 100;
int g_taken = 0;  // times the shortened pause was reached

}  // namespace

HRESULT xu::Pause(ProtocolPause which, std::uint32_t ms) {
    if (g_shortened == which) {
        ++g_taken;
        ms = ms * g_percent / 100;
    }
    return platform::Sleep(ms);
}

namespace {

using Pause = xu::ProtocolPause;

struct Camera {
    const char* name;
    sim::Scenario scenario;
    std::vector<std::uint8_t> image;
};

Camera Default058() { return {"058 common download", sim::DefaultScenario(), klm::firmware::NewImage()}; }

Camera Default061() {
    Camera c = Default058();
    c.name = "061 common download";
    c.scenario.cameras[0].chip.letter = 'p';
    return c;
}

// The boot loader is older than the image's: the update runs the download
// service for the boot loader and for the firmware.
Camera BootLoaderFamily() {
    sim::Scenario s = sim::DefaultScenario();
    s.cameras[0].chip.letter = 'l';
    s.cameras[0].flashImage = e2e::BootLoaderFamily(0x0800, 0xBEF0, 0x0428, 0x3000);
    return {"boot-loader family", s, e2e::BootLoaderFamily(0x0900, 0xBEFA, 0x0708, 0x2400)};
}

// The camera runs its ROM (no boot loader in its flash): the update writes
// the tag block after the checksum matched, which the service takes only
// once it has checked its flash against that checksum.
Camera BootLoaderFamilyInRom() {
    Camera c = BootLoaderFamily();
    c.name = "boot-loader family in its ROM";
    std::fill(c.scenario.cameras[0].flashImage.begin(), c.scenario.cameras[0].flashImage.begin() + 0x2000, 0xFF);
    return c;
}

// The 039 chip's update service: blocks, checksum, finish.
Camera UpdateService() {
    Camera c = Default058();
    c.name = "039 update service";
    c.scenario.cameras[0].chip.letter = 'j';
    return c;
}

// Chip 'q' in a layout, and a signed image for it: a normal camera takes
// the new code after start mode 0x5A; a secure one takes it into its next
// slot after start mode 0x78; an ext secure one has its ext area rewritten
// after 0x5A, then its code written after 0x78.
Camera Q062(const char* name, klm::firmware::Layout062 layout) {
    using namespace klm::firmware;
    const bool secure = layout != Layout062::Normal;
    const std::uint32_t size = secure ? k062CodeSize : 0x5000;
    sim::Scenario s = sim::DefaultScenario();
    sim::CameraConfig& cam = s.cameras[0];
    cam.chip.letter = 'q';
    cam.flashPart = "GD25LQ80";
    cam.flashImage = Flash062(layout, Code062({2, kOldRelease, secure, size, 0x01D}));
    cam.selectorSizes = sim::DefaultSelectorSizes('q');
    const Code062Spec code{3, kNewRelease, secure, size, 0x0E3};
    std::vector<std::uint8_t> image = layout == Layout062::ExtSecure ? ExtSecureImage062(2, code) : Code062(code);
    EXPECT_TRUE(qtest::Sign(&image));
    return {name, s, image};
}
Camera Q062Normal() { return Q062("062 normal layout", klm::firmware::Layout062::Normal); }
Camera Q062Secure() { return Q062("062 secure layout", klm::firmware::Layout062::Secure); }
Camera Q062ExtSecure() { return Q062("062 ext secure layout", klm::firmware::Layout062::ExtSecure); }

struct Row {
    Camera (*camera)();
    std::optional<Pause> shortened;
    std::uint32_t percent;
};

class MandatedPause : public ::testing::TestWithParam<Row> {
protected:
    void TearDown() override {
        g_shortened.reset();
        g_percent = 100;
        g_taken = 0;
    }
};

TEST_P(MandatedPause, UpdateNeedsIt) {
    const Row& row = GetParam();
    const Camera camera = row.camera();
    SCOPED_TRACE(camera.name);
    g_shortened = row.shortened;
    g_percent = row.percent;
    e2e::Product product(camera.scenario, camera.image);
    ASSERT_EQ(product.Search(), app::SearchOutcome::Found);
    const app::UpdateOutcome outcome = product.Update();
    if (!row.shortened || row.percent == 100) {
        EXPECT_EQ(outcome, app::UpdateOutcome::Updated) << e2e::Name(outcome);
        return;
    }
    EXPECT_GT(g_taken, 0) << "the pause is on this camera's path";
    EXPECT_NE(outcome, app::UpdateOutcome::Updated);
    EXPECT_EQ(product.DownloadResult() == S_OK, false);
    // The camera answered "not ready" to the request that came too early,
    // or a restart that came too early cut what its flash was doing (the
    // restart is a power cycle of the flash): the chip never comes back.
    bool notReady = false;
    for (const sim::Request& q : product.Cam().Transcript()) notReady |= q.result == sim::Answer::StallNotReady;
    product.Wait();
    EXPECT_TRUE(notReady || product.State() == e2e::After::Dead);
}

INSTANTIATE_TEST_SUITE_P(
    EachPause, MandatedPause,
    ::testing::Values(
        // Every pause whole: the updates succeed.
        Row{Default058, std::nullopt, 100}, Row{Default061, std::nullopt, 100}, Row{BootLoaderFamily, std::nullopt, 100},
        Row{UpdateService, std::nullopt, 100}, Row{BootLoaderFamilyInRom, std::nullopt, 100},
        Row{Q062Normal, std::nullopt, 100}, Row{Q062Secure, std::nullopt, 100},
        Row{Q062ExtSecure, std::nullopt, 100},
        // One pause dropped, or cut to a fifth, at a time.
        Row{Default058, Pause::ProgrammingEnable, 0}, Row{Default058, Pause::ProgrammingEnable, 20},
        Row{Default058, Pause::SectorErase, 0}, Row{Default058, Pause::SectorErase, 20},
        Row{Default061, Pause::ProgrammingEnable, 0}, Row{Default061, Pause::SectorErase, 0},
        Row{BootLoaderFamily, Pause::ServiceEnable, 0}, Row{BootLoaderFamily, Pause::ServiceEnable, 20},
        Row{BootLoaderFamily, Pause::ServiceChipErase, 0}, Row{BootLoaderFamily, Pause::ServiceEnding, 0},
        Row{BootLoaderFamily, Pause::ServiceEnding, 20},
        Row{UpdateService, Pause::ServiceBlock, 0}, Row{UpdateService, Pause::ServiceBlock, 20},
        Row{UpdateService, Pause::ServiceChecksum, 0}, Row{UpdateService, Pause::ServiceChecksum, 20},
        Row{BootLoaderFamilyInRom, Pause::ServiceChecksum, 0}, Row{BootLoaderFamilyInRom, Pause::ServiceChecksum, 20},
        Row{Q062Normal, Pause::RewriteMode, 0}, Row{Q062Normal, Pause::RewriteMode, 20},
        Row{Q062ExtSecure, Pause::RewriteMode, 0}, Row{Q062ExtSecure, Pause::RewriteMode, 20},
        Row{Q062Secure, Pause::ModeBeforeUnlock, 0}, Row{Q062Secure, Pause::ModeBeforeUnlock, 20},
        Row{Q062ExtSecure, Pause::ModeBeforeUnlock, 0}, Row{Q062ExtSecure, Pause::ModeBeforeUnlock, 20}));

}  // namespace
