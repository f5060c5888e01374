// Faults that leave the camera on the bus, at every request of an update,
// through the application core that the dialogs and klm-tool use: a request
// carried out while the host saw an error (a resent block the device already
// took, a restart before the status stage), an ok answer with stale or
// garbage data, a cut in the data stage before the device acted, and faults
// of the enumeration after a restart. Whatever the library makes of them, it
// never reports success for a camera that does not run the new firmware, no
// camera is left dead, and the user's next search and update bring the
// camera to the new firmware.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "firmware_image/firmware_image.h"
#include "sim/layout_056.h"
#include "tests/e2e/images.h"
#include "tests/e2e/product.h"

namespace {

using e2e::After;
using e2e::Letter;
using e2e::Small058;
using e2e::Product;
using e2e::Window;

sim::Scenario Pro056() {
    sim::Scenario s = sim::DefaultScenario();
    sim::CameraConfig& cam = s.cameras[0];
    cam.chip.letter = 'n';
    cam.chip.registers[0x20DA] = 1;
    sim::Layout056 layout;
    layout.activeEntry = 1;
    layout.second = sim::Area056::Old;
    layout.secondSize = 0x3000;
    cam.flashPart = "MX25L4006E";
    cam.flashImage = sim::BuildFlash056(layout);
    cam.selectorSizes = sim::DefaultSelectorSizes('n');
    return s;
}

struct Family {
    std::string name;
    std::function<sim::Scenario()> scenario;
    std::function<std::vector<std::uint8_t>()> image;
};

const std::vector<Family>& Families() {
    static const std::vector<Family> families = {
        {"k", [] { return Letter('k'); }, [] { return Small058(klm::firmware::kNewRelease); }},
        {"j", [] { return Letter('j'); }, [] { return Small058(klm::firmware::kNewRelease); }},
        {"n pro", Pro056, [] { return sim::Code056(sim::Area056::New, 0x3000, true); }},
    };
    return families;
}

struct Kind {
    const char* name;
    sim::Fault fault;
};

std::vector<Kind> Kinds() {
    auto make = [](sim::Fault::Kind kind, sim::Answer answer = sim::Answer::Stall, const char* target = "") {
        sim::Fault f;
        f.kind = kind;
        f.answer = answer;
        f.target = target;
        f.mask = 0x5D;
        f.replugAfterUs = 300'000;
        return f;
    };
    return {
        {"carried out, host saw a timeout", make(sim::Fault::Kind::CarriedOutAtRequest, sim::Answer::Timeout)},
        {"carried out, host saw the device gone", make(sim::Fault::Kind::CarriedOutAtRequest, sim::Answer::Gone)},
        {"ok with stale data", make(sim::Fault::Kind::GarbledAnswer, sim::Answer::Ok, "stale")},
        {"ok with garbage", make(sim::Fault::Kind::GarbledAnswer, sim::Answer::Ok, "garbage")},
        {"cut in the data stage", make(sim::Fault::Kind::CutInDataStage)},
    };
}

// One fault at request `request` of the update (counted from its start), or
// an enumeration fault armed before it; then what the user sees and does.
std::string FaultAndRecover(const Family& family, sim::Fault fault, bool enumeration) {
    Product product(family.scenario(), family.image());
    if (product.Search() != app::SearchOutcome::Found) return "not offered before the fault";
    if (!enumeration) fault.request += product.Cam().RequestCount();
    product.Cam().AddFault(fault);
    const app::UpdateOutcome first = product.Update();
    product.Cam().ClearFaults();
    product.Wait();
    const After after = product.State();
    if (after == After::Dead) return "left a dead camera";
    if (first == app::UpdateOutcome::Updated && after != After::New)
        return std::string("reported success; the camera runs its ") + e2e::Name(after);
    const app::SearchOutcome found = product.Search();
    if (found == app::SearchOutcome::Found) {
        const app::UpdateOutcome again = product.Update();
        product.Wait();
        if (again != app::UpdateOutcome::Updated) return std::string("the next update ended ") + e2e::Name(again);
    } else if (found != app::SearchOutcome::UpToDate) {
        return "the next search did not offer the camera";
    }
    if (product.State() != After::New) return "not running the new firmware at the end";
    return {};
}

class FaultSweep : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FaultSweep, NoFaultMakesTheProductClaimAnUpdateItDidNotMake) {
    const Family& family = Families()[GetParam()];
    app::UpdateOutcome clean = app::UpdateOutcome::Failed;
    const std::vector<Window> requests = e2e::RequestsOfAnUpdate(family.scenario(), family.image(), &clean);
    ASSERT_EQ(clean, app::UpdateOutcome::Updated) << family.name;
    std::vector<std::string> failures;
    std::uint64_t runs = 0;
    for (const Kind& kind : Kinds()) {
        for (const Window& w : requests) {
            // Garbled data needs an answer with data; the others any request.
            if (kind.fault.kind == sim::Fault::Kind::GarbledAnswer && w.op != sim::Request::Op::Get) continue;
            sim::Fault f = kind.fault;
            f.request = w.request;
            ++runs;
            const std::string failure = FaultAndRecover(family, f, false);
            if (!failure.empty())
                failures.push_back(std::string(kind.name) + " at request " + std::to_string(w.request) +
                                   " (selector " + std::to_string(w.selector) + "): " + failure);
        }
    }
    // The enumeration after the update's restarts (the reopen of a mode
    // switch, the restart into the new firmware).
    for (const sim::Fault::Kind kind :
         {sim::Fault::Kind::BindDelay, sim::Fault::Kind::DoubleEnumeration, sim::Fault::Kind::DescriptorReadFails}) {
        for (const std::uint64_t ms : {50u, 400u, 1500u}) {
            sim::Fault f;
            f.kind = kind;
            f.timeUs = ms * 1000;
            f.count = 3;
            ++runs;
            const std::string failure = FaultAndRecover(family, f, true);
            if (!failure.empty())
                failures.push_back("enumeration fault " + std::to_string(static_cast<int>(kind)) + ", " +
                                   std::to_string(ms) + " ms: " + failure);
        }
    }
    std::printf("[ SWEEP    ] %-6s %llu faulted updates, %zu failures\n", family.name.c_str(),
                static_cast<unsigned long long>(runs), failures.size());
    for (const std::string& line : failures) std::printf("[ SWEEP    ]   %s\n", line.c_str());
    EXPECT_TRUE(failures.empty()) << family.name;
}

INSTANTIATE_TEST_SUITE_P(Families, FaultSweep, ::testing::Range<std::size_t>(0, 3),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return e2e::CaseName(Families()[info.param].name);
                         });

}  // namespace
