// Reliability sweep through the product: the default update, run by the
// application core that the dialog and klm-tool use, is cut at every one of
// its requests, inside the requests that change the flash, and at evenly
// spaced moments across the first chunk (written last) and the boot mark
// behind it (the camera leaves the bus and comes back). Then the user's next
// steps, search and update through the same core, must end with the new
// firmware running and the flash equal to the image. No cut may leave a dead
// camera or one that claims the new release without holding the image, and
// no run may report success while the camera does not run the new firmware.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "firmware_image/firmware_image.h"
#include "tests/e2e/product.h"

namespace {

using e2e::After;
using e2e::Window;

// Every byte of the image but offset 2 (the flash class the updater stamps).
bool FlashHolds(const sim::Camera& cam, const std::vector<std::uint8_t>& image) {
    const std::vector<std::uint8_t> flash = cam.FlashBytes();
    if (flash.size() < image.size()) return false;
    for (std::size_t i = 0; i < image.size(); ++i)
        if (i != 2 && flash[i] != image[i]) return false;
    return true;
}

sim::Scenario WithChunk(std::uint32_t chunk) {
    sim::Scenario scenario = sim::DefaultScenario();
    auto sizes = sim::DefaultSelectorSizes(scenario.cameras[0].chip.letter);
    sizes[15] = chunk;
    // A unit with 1,024-byte flash transfers has a 1,024-byte window control too.
    if (chunk == 1024) sizes[10] = 1024;
    scenario.cameras[0].selectorSizes = sizes;
    return scenario;
}

struct Tally {
    std::uint64_t covered = 0;
    std::uint64_t recovered = 0;
    std::uint64_t cutButSucceeded = 0;  // the update's own reopen rode out the cut
    std::uint64_t rom = 0;              // the cut left the camera in its boot ROM
    std::vector<std::string> notRecovered;  // what went wrong, per cut point
};

// Cuts the update with `fault` (a request fault counts from the update's
// start; a timed cut is at device time), then searches and updates again as a
// user would. Adds the outcome to `tally`.
void CutAndRecover(const sim::Scenario& scenario, sim::Fault fault, const std::string& what, Tally* tally) {
    e2e::Product product(scenario, klm::firmware::NewImage());
    ASSERT_EQ(product.Search(), app::SearchOutcome::Found);
    if (fault.kind != sim::Fault::Kind::UnplugAtTime) fault.request += product.Cam().RequestCount();
    product.Cam().AddFault(fault);
    const app::UpdateOutcome cut = product.Update();
    product.Cam().ClearFaults();
    product.Wait();
    ++tally->covered;
    const After after = product.State();
    const bool holds = FlashHolds(product.Cam(), product.Image());
    std::string failure;
    // Every one of these cuts takes the camera off the bus: the product
    // reports a cut, unless its own reopen rode it out.
    if (cut != app::UpdateOutcome::CutOff && cut != app::UpdateOutcome::Updated) {
        failure = std::string("the cut update ended ") + e2e::Name(cut) + ", not as a cut";
    } else if (after == After::Dead) {
        failure = "the cut left a dead camera";
    } else if (after == After::New && !holds) {
        failure = "0x0708 with an incomplete flash";
    } else if (cut == app::UpdateOutcome::Updated && after != After::New) {
        failure = std::string("the cut update reported success; the camera runs its ") + e2e::Name(after);
    }
    if (cut == app::UpdateOutcome::Updated) ++tally->cutButSucceeded;
    if (after == After::Rom) ++tally->rom;

    const app::SearchOutcome found = failure.empty() ? product.Search() : app::SearchOutcome::NoCamera1012;
    if (failure.empty() && found == app::SearchOutcome::Found) {
        const app::UpdateOutcome again = product.Update();
        product.Wait();
        if (again != app::UpdateOutcome::Updated) {
            char code[16];
            std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(product.DownloadResult()));
            failure = std::string("the second update ended ") + e2e::Name(again) + ", result " + code;
        }
    } else if (failure.empty() && found != app::SearchOutcome::UpToDate) {
        failure = "the search after the cut did not find the camera";
    }
    if (failure.empty() && !FlashHolds(product.Cam(), product.Image())) failure = "the flash differs from the image";
    if (failure.empty() && product.State() != After::New) failure = "not running the new firmware";
    if (failure.empty() && product.Search() != app::SearchOutcome::UpToDate) failure = "not up to date";
    if (failure.empty()) ++tally->recovered;
    else tally->notRecovered.push_back(what + ": " + failure);
}

void Print(const std::string& what, const Tally& t) {
    std::printf("[ SWEEP    ] %s: %llu cut points covered, %llu recovered (%llu cut updates succeeded by their own "
                "reopen, %llu left the camera in its boot ROM)\n",
                what.c_str(), static_cast<unsigned long long>(t.covered), static_cast<unsigned long long>(t.recovered),
                static_cast<unsigned long long>(t.cutButSucceeded), static_cast<unsigned long long>(t.rom));
    for (const std::string& line : t.notRecovered) std::printf("[ SWEEP    ]   not recovered: %s\n", line.c_str());
}

std::vector<Window> Requests(const sim::Scenario& scenario) {
    app::UpdateOutcome clean = app::UpdateOutcome::Failed;
    std::vector<Window> requests = e2e::RequestsOfAnUpdate(scenario, klm::firmware::NewImage(), &clean);
    EXPECT_EQ(clean, app::UpdateOutcome::Updated);
    return requests;
}

bool IsChunkWrite(const Window& w) { return w.op == sim::Request::Op::Set && w.selector == 15; }

class Sweep : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(Sweep, EveryCutBetweenRequestsIsRecoveredBySearchAndUpdate) {
    const sim::Scenario scenario = WithChunk(GetParam());
    const std::vector<Window> requests = Requests(scenario);
    ASSERT_GT(requests.size(), 50u);
    Tally tally;
    for (const Window& w : requests) {
        sim::Fault unplug = e2e::Cut(sim::Fault::Kind::UnplugAtRequest);
        unplug.request = w.request;
        CutAndRecover(scenario, unplug, "unplug at request " + std::to_string(w.request), &tally);
    }
    Print("between requests, chunk " + std::to_string(GetParam()), tally);
    EXPECT_EQ(tally.covered, requests.size());
    EXPECT_EQ(tally.recovered, tally.covered);
}

// Cuts inside the requests that change the flash: the device carries out a
// chunk write or an erase and the answer is lost; power goes a quarter, half
// or nine tenths of the way through a chunk write (pages done, a page part-way)
// or through an erase and the pause after it (a sector of old bytes and 0xFF).
TEST_P(Sweep, CutsInsideRequestsThatChangeTheFlash) {
    const sim::Scenario scenario = WithChunk(GetParam());
    const std::vector<Window> requests = Requests(scenario);
    std::uint64_t firstChunk = 0;  // written last
    for (const Window& w : requests)
        if (IsChunkWrite(w)) firstChunk = w.request;
    Tally tally;
    std::size_t chunkWrites = 0;
    for (const Window& w : requests) {
        const bool write = IsChunkWrite(w);
        const bool erase = w.op == sim::Request::Op::Set && w.selector == 13;
        if (!write && !erase) continue;
        // Every erase, every third chunk and the first chunk.
        if (write && chunkWrites++ % 3 != 0 && w.request != firstChunk) continue;
        const std::string name = std::string(write ? "chunk write" : "erase") + " at request " +
                                 std::to_string(w.request);
        sim::Fault lost = e2e::Cut(sim::Fault::Kind::LoseAnswerAtRequest);
        lost.request = w.request;
        CutAndRecover(scenario, lost, name + ", answer lost", &tally);
        for (const std::uint64_t percent : {25u, 50u, 90u}) {
            sim::Fault timed = e2e::Cut(sim::Fault::Kind::UnplugAtTime);
            timed.timeUs = w.begin + (w.end - w.begin) * percent / 100;
            CutAndRecover(scenario, timed, name + ", power cut at " + std::to_string(percent) + "%", &tally);
        }
    }
    Print("inside requests, chunk " + std::to_string(GetParam()), tally);
    EXPECT_GT(tally.covered, 50u);
    EXPECT_EQ(tally.recovered, tally.covered);
}

// The first chunk is written last and the boot mark after it, on its own:
// power cut at 32 evenly spaced moments from the first chunk's write to the
// chip's restart (a cut after the mark's read-back, while the chip is being
// reset, may end as a success: the camera comes back with the new firmware).
TEST_P(Sweep, CutsAcrossTheFirstChunkAndTheMark) {
    const sim::Scenario scenario = WithChunk(GetParam());
    const e2e::Span span = e2e::EndOfTheDownload(Requests(scenario));
    ASSERT_LT(span.begin, span.end);
    Tally tally;
    for (std::uint64_t i = 0; i < 32; ++i) {
        sim::Fault timed = e2e::Cut(sim::Fault::Kind::UnplugAtTime);
        timed.timeUs = span.begin + (span.end - span.begin) * i / 32;
        CutAndRecover(scenario, timed, "power cut " + std::to_string(timed.timeUs - span.begin) +
                                           " us into the first chunk's write", &tally);
    }
    Print("across the first chunk and the mark, chunk " + std::to_string(GetParam()), tally);
    EXPECT_EQ(tally.recovered, tally.covered);
}

INSTANTIATE_TEST_SUITE_P(Chunks, Sweep, ::testing::Values(1024u, 4096u));

}  // namespace
