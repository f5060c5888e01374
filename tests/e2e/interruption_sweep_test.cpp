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

using e2e::Print;
using e2e::Tally;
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

// Cuts one default update and recovers it; the flash must hold the image.
void CutAndRecover(const sim::Scenario& scenario, const sim::Fault& fault, const std::string& what, Tally* tally) {
    e2e::SweepChecks checks;
    checks.holds = FlashHolds;
    e2e::CutAndRecover(scenario, klm::firmware::NewImage(), fault, what, tally, checks);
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
