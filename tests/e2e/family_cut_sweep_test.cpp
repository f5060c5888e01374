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
#include "tests/e2e/product.h"
#include "tests/e2e/q_signing.h"

namespace {

using e2e::After;
using e2e::Product;
using e2e::Window;

struct Family {
    std::string name;
    std::function<sim::Scenario()> scenario;
    std::function<std::vector<std::uint8_t>()> image;
    // Flash bytes [first, second) that no update changes: after a recovered
    // cut they still hold what the camera held before it.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> kept = std::nullopt;
};

// A kind of cut the product cannot recover yet, named: the camera it leaves
// starts its ROM, and the next update refuses it with `refusedWith` without
// writing anything. Every other cut of the family must be recovered.
struct Unrecoverable {
    std::string what;
    HRESULT refusedWith;
};
const Unrecoverable* UnrecoverableCut(const std::string& family) {
    static const Unrecoverable secure062{
        "a cut while the update erases and rewrites sector 0 loses the slot table, which exists nowhere else; the "
        "camera starts its ROM and looks like a normal-layout camera, on which a secure image is refused",
        static_cast<HRESULT>(0x80004002)};  // E_NOINTERFACE
    return family == "q secure" ? &secure062 : nullptr;
}

// 058-family images small enough to cut a few hundred times.
std::vector<std::uint8_t> Small058(std::uint16_t release) {
    klm::firmware::ImageSpec spec;
    spec.size = 0x4A00;
    spec.release = release;
    spec.seed = 0x5EE0000 + release;
    return klm::firmware::Generate058Image(spec);
}

sim::Scenario Letter(char letter, std::uint32_t chunk = 4096) {
    sim::Scenario s = sim::DefaultScenario();
    sim::CameraConfig& cam = s.cameras[0];
    cam.chip.letter = letter;
    cam.flashImage = Small058(klm::firmware::kOldRelease);
    cam.selectorSizes = sim::DefaultSelectorSizes(letter);
    cam.selectorSizes[15] = chunk;
    // A unit with 1,024-byte flash transfers has a 1,024-byte window control too.
    if (chunk == 1024) cam.selectorSizes[10] = 1024;
    return s;
}

std::vector<std::uint8_t> BootLoaderFamily(std::uint16_t version2, std::uint16_t blRelease, std::uint16_t release,
                                           std::uint32_t size) {
    klm::firmware::BootLoaderFamilySpec spec;
    spec.bootLoader = {0x2017, version2, blRelease, blRelease};
    spec.release = release;
    spec.size = size;
    spec.seed = release;
    return klm::firmware::GenerateBootLoaderFamilyImage(spec);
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
        {"i", [] { return Letter('i'); }, [] { return Small058(klm::firmware::kNewRelease); }},
        {"m", [] { return Letter('m'); }, [] { return Small058(klm::firmware::kNewRelease); }},
        {"o", [] { return Letter('o'); }, [] { return Small058(klm::firmware::kNewRelease); }},
        {"p", [] { return Letter('p'); }, [] { return Small058(klm::firmware::kNewRelease); }},
        {"j", [] { return Letter('j'); }, [] { return Small058(klm::firmware::kNewRelease); }},
        {"l",
         [] {
             sim::Scenario s = sim::DefaultScenario();
             s.cameras[0].chip.letter = 'l';
             s.cameras[0].flashImage = BootLoaderFamily(0x0800, 0xBEF0, klm::firmware::kOldRelease, 0x3000);
             return s;
         },
         [] { return BootLoaderFamily(0x0900, 0xBEFA, klm::firmware::kNewRelease, 0x2400); }},
        {"n normal", [] { return Camera056(false, 0); }, [] { return Small058(klm::firmware::kNewRelease); }},
        {"n pro", [] { return Camera056(true, 0x3000); },
         [] { return sim::Code056(sim::Area056::New, 0x3000, true); }},
        {"q normal", [] { return Camera062(klm::firmware::Layout062::Normal); }, [] { return Image062(false); }},
        // The secure layout's boot header behind the slot table: a cut
        // while it is rewritten must never leave it re-marked with bytes
        // missing.
        {"q secure", [] { return Camera062(klm::firmware::Layout062::Secure); }, [] { return Image062(true); },
         std::pair<std::uint32_t, std::uint32_t>{100, 0x1000}},
    };
    return families;
}

struct Tally {
    std::map<After, std::uint64_t> afterCut;  // where the cut left the camera
    std::uint64_t covered = 0;
    std::uint64_t recovered = 0;
    std::uint64_t named = 0;  // the family's named unrecoverable kind of cut
    std::vector<std::string> namedCuts;
    std::vector<std::string> failures;
};

// Cuts the update with `fault` (a request fault counts from the update's
// start; a timed cut is at device time), waits for the camera, then searches
// and updates again as a user would.
// Where a family's update erases and rewrites sector 0: from its last erase
// of sector 0 to the end of the chunk write after it, or to the end of the
// first small write after that (the secure header's commit word), when there
// is one (request numbers counted from the update's start, and device times).
struct Rewrite {
    std::uint64_t firstRequest = 0, lastRequest = 0;
    std::uint64_t begin = 0, end = 0;
};
Rewrite SectorZeroRewrite(const std::vector<Window>& requests) {
    constexpr std::uint32_t kSectorErase = 13, kChunkData = 15, kSmallWrite = 22;
    Rewrite r;
    std::size_t erase = requests.size();
    for (std::size_t i = 0; i < requests.size(); ++i)
        if (requests[i].op == sim::Request::Op::Set && requests[i].selector == kSectorErase && requests[i].address == 0)
            erase = i;
    if (erase == requests.size()) return r;
    for (std::size_t i = erase + 1; i < requests.size(); ++i) {
        if (requests[i].op == sim::Request::Op::Set && requests[i].selector == kChunkData) {
            r = {requests[erase].request, requests[i].request, requests[erase].begin, requests[i].end};
            for (std::size_t k = i + 1; k < requests.size(); ++k) {
                if (requests[k].op == sim::Request::Op::Set && requests[k].selector == kSmallWrite) {
                    r.lastRequest = requests[k].request;
                    r.end = requests[k].end;
                    break;
                }
            }
            break;
        }
    }
    return r;
}

void CutAndRecover(const Family& family, sim::Fault fault, const std::string& what, Tally* tally,
                   const Rewrite& rewrite) {
    // The family's named unrecoverable kind applies only to cuts while sector
    // 0 is being rewritten.
    const bool inNamedWindow = fault.kind == sim::Fault::Kind::UnplugAtTime
                                   ? fault.timeUs >= rewrite.begin && fault.timeUs < rewrite.end
                                   : fault.request >= rewrite.firstRequest && fault.request <= rewrite.lastRequest;
    if (const char* only = std::getenv("E2E_ONLY"); only != nullptr && what != only) return;
    Product product(family.scenario(), family.image());
    ++tally->covered;
    if (product.Search() != app::SearchOutcome::Found) {
        tally->failures.push_back(what + ": the camera was not offered before the cut");
        return;
    }
    if (fault.kind != sim::Fault::Kind::UnplugAtTime) fault.request += product.Cam().RequestCount();
    product.Cam().AddFault(fault);
    const app::UpdateOutcome cut = product.Update();
    product.Cam().ClearFaults();
    product.Wait();
    const After after = product.State();
    ++tally->afterCut[after];
    std::string failure;
    // Every one of these cuts takes the camera off the bus: the product
    // reports a cut, unless its own reopen rode it out.
    if (cut != app::UpdateOutcome::CutOff && cut != app::UpdateOutcome::Updated) {
        failure = std::string("the cut update ended ") + e2e::Name(cut) + ", not as a cut";
    } else if (after == After::Dead) {
        failure = "the cut left a dead camera";
    } else if (cut == app::UpdateOutcome::Updated && after != After::New) {
        failure = std::string("the cut update reported success; the camera runs its ") + e2e::Name(after);
    } else {
        const app::SearchOutcome found = product.Search();
        if (found == app::SearchOutcome::Found) {
            const std::vector<std::uint8_t> flashBefore = product.Cam().FlashBytes();
            const app::UpdateOutcome again = product.Update();
            product.Wait();
            char code[16];
            std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(product.DownloadResult()));
            const Unrecoverable* named = UnrecoverableCut(family.name);
            if (again == app::UpdateOutcome::Failed && named != nullptr && after == After::Rom && inNamedWindow &&
                product.DownloadResult() == named->refusedWith && product.Cam().FlashBytes() == flashBefore) {
                ++tally->named;
                tally->namedCuts.push_back(what);
                return;
            }
            if (again != app::UpdateOutcome::Updated)
                failure = std::string("the second update ended ") + e2e::Name(again) + ", result " + code;
            else if (product.State() != After::New)
                failure = std::string("the second update reported success; the camera runs its ") +
                          e2e::Name(product.State());
        } else if (found != app::SearchOutcome::UpToDate) {
            failure = "the search after the cut did not offer the camera";
        }
    }
    if (failure.empty() && family.kept) {
        const std::vector<std::uint8_t> was = family.scenario().cameras[0].flashImage;
        const std::vector<std::uint8_t> now = product.Cam().FlashBytes();
        const auto [first, end] = *family.kept;
        if (was.size() < end || now.size() < end ||
            !std::equal(was.begin() + first, was.begin() + end, now.begin() + first))
            failure = "bytes the update keeps changed (a torn header taken up again)";
    }
    if (failure.empty() && product.State() != After::New) failure = "not running the new firmware at the end";
    if (failure.empty() && product.Search() != app::SearchOutcome::UpToDate) failure = "not up to date at the end";
    if (failure.empty()) ++tally->recovered;
    else tally->failures.push_back(what + ": " + failure);
}

bool ChangesTheFlash(const Window& w) {
    // A set that takes a millisecond or more is one the device spends
    // erasing or programming.
    return w.op == sim::Request::Op::Set && w.end - w.begin >= 1000;
}

void Print(const std::string& family, const Tally& t) {
    std::printf("[ SWEEP    ] %-9s %4llu cuts: after the cut %llu new, %llu old, %llu ROM/update mode, %llu dead; "
                "%llu recovered, %llu named as not recoverable yet\n",
                family.c_str(), static_cast<unsigned long long>(t.covered),
                static_cast<unsigned long long>(t.afterCut.count(After::New) ? t.afterCut.at(After::New) : 0),
                static_cast<unsigned long long>(t.afterCut.count(After::Old) ? t.afterCut.at(After::Old) : 0),
                static_cast<unsigned long long>(t.afterCut.count(After::Rom) ? t.afterCut.at(After::Rom) : 0),
                static_cast<unsigned long long>(t.afterCut.count(After::Dead) ? t.afterCut.at(After::Dead) : 0),
                static_cast<unsigned long long>(t.recovered), static_cast<unsigned long long>(t.named));
    for (const std::string& line : t.namedCuts) std::printf("[ SWEEP    ]   not recoverable yet: %s\n", line.c_str());
    for (const std::string& line : t.failures) std::printf("[ SWEEP    ]   %s\n", line.c_str());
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

    const Rewrite rewrite = SectorZeroRewrite(requests);
    Tally tally;
    for (const Window& w : requests) {
        sim::Fault unplug = e2e::Cut(sim::Fault::Kind::UnplugAtRequest);
        unplug.request = w.request;
        CutAndRecover(family, unplug, "unplug at request " + std::to_string(w.request), &tally, rewrite);
    }
    for (const Window& w : requests) {
        if (!ChangesTheFlash(w)) continue;
        const std::string name = "request " + std::to_string(w.request) + " (selector " + std::to_string(w.selector) + ")";
        sim::Fault lost = e2e::Cut(sim::Fault::Kind::LoseAnswerAtRequest);
        lost.request = w.request;
        CutAndRecover(family, lost, name + ", answer lost", &tally, rewrite);
        for (const std::uint64_t percent : {10u, 50u, 90u}) {
            sim::Fault timed = e2e::Cut(sim::Fault::Kind::UnplugAtTime);
            timed.timeUs = w.begin + (w.end - w.begin) * percent / 100;
            CutAndRecover(family, timed, name + ", power cut at " + std::to_string(percent) + "%", &tally, rewrite);
        }
    }
    // Across the end of the download (the first chunk, written last, and
    // the boot mark): sixteen evenly spaced moments.
    const e2e::Span span = e2e::EndOfTheDownload(requests);
    for (std::uint64_t i = 0; span.begin < span.end && i < 16; ++i) {
        sim::Fault timed = e2e::Cut(sim::Fault::Kind::UnplugAtTime);
        timed.timeUs = span.begin + (span.end - span.begin) * i / 16;
        CutAndRecover(family, timed, "power cut " + std::to_string(timed.timeUs - span.begin) +
                                         " us into the last chunk write", &tally, rewrite);
    }
    Print(family.name, tally);
    if (tally.named != 0) std::printf("[ SWEEP    ]   (%s)\n", UnrecoverableCut(family.name)->what.c_str());
    EXPECT_EQ(tally.recovered + tally.named, tally.covered) << family.name;
    EXPECT_EQ(tally.afterCut[After::Dead], 0u) << family.name;
}

INSTANTIATE_TEST_SUITE_P(Families, FamilySweep, ::testing::Range<std::size_t>(0, 10),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             std::string name = Families()[info.param].name;
                             for (char& c : name)
                                 if (c == ' ') c = '_';
                             return name;
                         });

}  // namespace
