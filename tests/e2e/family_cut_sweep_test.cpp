// Cut sweeps of every chip family's download, through the application core
// that the dialogs and klm-tool use. Each family's update is cut between every
// two of its requests, inside every request that changes the flash, and at
// evenly spaced moments across the end of the download (the first chunk,
// written last, and the boot mark behind it); the camera comes back after the
// cut and the user searches and updates again. No cut may leave a dead camera,
// a run that reports success for a camera that does not run the new firmware,
// or a camera that the product cannot bring to the new firmware.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <map>
#include <string>
#include <vector>

#include "firmware_image/firmware_image.h"
#include "firmware_image/firmware_image_062.h"
#include "sim/layout_056.h"
#include "tests/e2e/images.h"
#include "tests/e2e/product.h"
#include "tests/e2e/q_signing.h"

namespace {

using e2e::After;
using e2e::BootLoaderFamily;
using e2e::Letter;
using e2e::Small058;
using e2e::Product;
using e2e::Tally;
using e2e::Window;

struct Family {
    std::string name;
    std::function<sim::Scenario()> scenario;
    std::function<std::vector<std::uint8_t>()> image;
    e2e::SweepChecks checks = {};
};

// The image from the flash's start (the boot-loader family writes it whole).
bool HoldsFromStart(const sim::Camera& cam, const std::vector<std::uint8_t>& image) {
    const std::vector<std::uint8_t> flash = cam.FlashBytes();
    return flash.size() >= image.size() && std::equal(image.begin(), image.end(), flash.begin());
}
// The pro-mode code area, at 0x8000.
bool HoldsAt8000(const sim::Camera& cam, const std::vector<std::uint8_t>& image) {
    const std::vector<std::uint8_t> flash = cam.FlashBytes();
    return flash.size() >= 0x8000 + image.size() && std::equal(image.begin(), image.end(), flash.begin() + 0x8000);
}

sim::Scenario Camera056(bool pro, std::uint32_t codeSize) {
    sim::Scenario s = sim::DefaultScenario();
    sim::CameraConfig& cam = s.cameras[0];
    cam.chip.letter = 'n';
    cam.chip.registers[0x20DA] = 1;
    sim::Layout056 layout;
    if (pro) {
        cam.chip.registers[0x20D9] = 0x80;
        layout.activeEntry = 1;
        layout.second = sim::Area056::Old;
        layout.secondSize = codeSize;
    }
    cam.flashPart = "MX25L4006E";
    cam.flashImage = sim::BuildFlash056(layout);
    cam.selectorSizes = sim::DefaultSelectorSizes('n');
    return s;
}

// The normal download takes any code size; a short one keeps its sweep quick.
// The secure layout's slots are laid out for the full size.
constexpr std::uint32_t CodeSize062(bool secure) { return secure ? klm::firmware::k062CodeSize : 0x5000; }

sim::Scenario Camera062(klm::firmware::Layout062 layout) {
    sim::Scenario s = sim::DefaultScenario();
    sim::CameraConfig& cam = s.cameras[0];
    cam.chip.letter = 'q';
    cam.flashPart = "GD25LQ80";
    const bool secure = layout == klm::firmware::Layout062::Secure;
    cam.flashImage = klm::firmware::Flash062(
        layout, klm::firmware::Code062({2, klm::firmware::kOldRelease, secure, CodeSize062(secure), 0x01D}));
    cam.selectorSizes = sim::DefaultSelectorSizes('q');
    return s;
}

std::vector<std::uint8_t> Image062(bool secure) {
    std::vector<std::uint8_t> image =
        klm::firmware::Code062({3, klm::firmware::kNewRelease, secure, CodeSize062(secure), 0x0E3});
    EXPECT_TRUE(qtest::Sign(&image));
    return image;
}

const std::vector<Family>& Families() {
    static const std::vector<Family> families = {
        {"i", [] { return Letter('i', 4096); }, [] { return Small058(klm::firmware::kNewRelease); }},
        {"m", [] { return Letter('m', 4096); }, [] { return Small058(klm::firmware::kNewRelease); }},
        {"o", [] { return Letter('o', 4096); }, [] { return Small058(klm::firmware::kNewRelease); }},
        {"p", [] { return Letter('p', 4096); }, [] { return Small058(klm::firmware::kNewRelease); }},
        {"j", [] { return Letter('j', 4096); }, [] { return Small058(klm::firmware::kNewRelease); }},
        {"l",
         [] {
             sim::Scenario s = sim::DefaultScenario();
             s.cameras[0].chip.letter = 'l';
             s.cameras[0].flashImage = BootLoaderFamily(0x0800, 0xBEF0, klm::firmware::kOldRelease, 0x3000);
             return s;
         },
         [] { return BootLoaderFamily(0x0900, 0xBEFA, klm::firmware::kNewRelease, 0x2400); },
         {HoldsFromStart, false}},
        {"n normal", [] { return Camera056(false, 0); }, [] { return Small058(klm::firmware::kNewRelease); }},
        // A pro-mode cut never leaves the camera in its ROM: the other area
        // still starts.
        {"n pro", [] { return Camera056(true, 0x3000); }, [] { return sim::Code056(sim::Area056::New, 0x3000, true); },
         {HoldsAt8000, true}},
        {"q normal", [] { return Camera062(klm::firmware::Layout062::Normal); }, [] { return Image062(false); }},
        // The secure layout's boot header behind the slot table: a cut
        // while it is rewritten must never leave it re-marked with bytes
        // missing, and the next update finds the table again (the header's
        // copy) wherever the rewrite was cut.
        {"q secure", [] { return Camera062(klm::firmware::Layout062::Secure); }, [] { return Image062(true); },
         {{}, false, std::pair<std::uint32_t, std::uint32_t>{100, 0x1000}}},
        // One code slot: the header copy goes to the slot the camera starts,
        // whose code header a cut erase may tear.
        {"q secure one slot",
         [] {
             sim::Scenario s = Camera062(klm::firmware::Layout062::Secure);
             s.cameras[0].flashImage[6] = 1;  // the table's slot count
             return s;
         },
         [] { return Image062(true); }, {{}, false, std::pair<std::uint32_t, std::uint32_t>{100, 0x1000}}},
    };
    return families;
}

bool ChangesTheFlash(const Window& w) {
    // A set that takes a millisecond or more is one the device spends
    // erasing or programming.
    return w.op == sim::Request::Op::Set && w.end - w.begin >= 1000;
}

class FamilySweep : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FamilySweep, EveryCutIsRecoveredAndNoneLeavesACameraThatOnlyClaimsTheNewFirmware) {
    const Family& family = Families()[GetParam()];
    app::UpdateOutcome clean = app::UpdateOutcome::Failed;
    const std::vector<Window> requests = e2e::RequestsOfAnUpdate(family.scenario(), family.image(), &clean);
    ASSERT_EQ(clean, app::UpdateOutcome::Updated) << family.name << ": the uncut update";
    ASSERT_GT(requests.size(), 20u);
    {
        // The uncut update leaves the camera running the new firmware.
        Product product(family.scenario(), family.image());
        ASSERT_EQ(product.Search(), app::SearchOutcome::Found);
        ASSERT_EQ(product.Update(), app::UpdateOutcome::Updated);
        product.Wait();
        ASSERT_EQ(product.State(), After::New) << family.name;
    }

    std::printf("[ SWEEP    ] %s: %zu requests in the uncut update\n", family.name.c_str(), requests.size());
    Tally tally;
    for (const Window& w : requests) {
        sim::Fault unplug = e2e::Cut(sim::Fault::Kind::UnplugAtRequest);
        unplug.request = w.request;
        e2e::CutAndRecover(family.scenario(), family.image(), unplug, "unplug at request " + std::to_string(w.request), &tally, family.checks);
    }
    for (const Window& w : requests) {
        if (!ChangesTheFlash(w)) continue;
        const std::string name = "request " + std::to_string(w.request) + " (selector " + std::to_string(w.selector) + ")";
        sim::Fault lost = e2e::Cut(sim::Fault::Kind::LoseAnswerAtRequest);
        lost.request = w.request;
        e2e::CutAndRecover(family.scenario(), family.image(), lost, name + ", answer lost", &tally, family.checks);
        for (const std::uint64_t percent : {10u, 50u, 90u}) {
            sim::Fault timed = e2e::Cut(sim::Fault::Kind::UnplugAtTime);
            timed.timeUs = w.begin + (w.end - w.begin) * percent / 100;
            e2e::CutAndRecover(family.scenario(), family.image(), timed, name + ", power cut at " + std::to_string(percent) + "%", &tally, family.checks);
        }
    }
    // Across the end of the download (the first chunk, written last, and
    // the boot mark): sixteen evenly spaced moments.
    const e2e::Span span = e2e::EndOfTheDownload(requests);
    for (std::uint64_t i = 0; span.begin < span.end && i < 16; ++i) {
        sim::Fault timed = e2e::Cut(sim::Fault::Kind::UnplugAtTime);
        timed.timeUs = span.begin + (span.end - span.begin) * i / 16;
        e2e::CutAndRecover(family.scenario(), family.image(), timed, "power cut " + std::to_string(timed.timeUs - span.begin) +
                                         " us into the last chunk write", &tally, family.checks);
    }
    e2e::Print(family.name, tally);
    EXPECT_EQ(tally.recovered, tally.covered) << family.name;
    EXPECT_EQ(tally.afterCut[After::Dead], 0u) << family.name;
}

INSTANTIATE_TEST_SUITE_P(Families, FamilySweep, ::testing::Range<std::size_t>(0, 11),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return e2e::CaseName(Families()[info.param].name);
                         });

}  // namespace
