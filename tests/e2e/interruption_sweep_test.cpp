// Reliability sweep: the default update is cut at every one of its requests
// (the camera leaves the bus and comes back), then the camera is searched
// for again, in whatever identity it boots, and updated. Every cut must end
// with the new firmware in place.
#include <cstdio>

#include "tests/download/sim_fixture.h"

namespace {

using testsim::SimFixture;

class InterruptionSweep : public SimFixture {
protected:
    // Search, flash type and update of the first camera; the result of the update.
    HRESULT SearchAndUpdate(std::uint64_t* requestsBefore = nullptr, std::optional<std::uint64_t> cutAt = {}) {
        if (Search() != 1) return E_FAIL;
        std::uint8_t flashType = 0;
        if (Handle().Get_FlashType(&flashType) != S_OK) return E_FAIL;
        if (requestsBefore != nullptr) *requestsBefore = Cam().RequestCount();
        if (cutAt) Cam().AddFault(testsim::UnplugAt(Cam().RequestCount() + *cutAt, 300'000));
        return Update(Handle(), image_, flashType).result;
    }
};

TEST_F(InterruptionSweep, EveryCutUpdateCanBeCompletedAfterwards) {
    std::uint64_t before = 0;
    ASSERT_EQ(SearchAndUpdate(&before), S_OK);
    const std::uint64_t requests = Cam().RequestCount() - before;
    ASSERT_GT(requests, 100u);

    std::uint64_t covered = 0, cutUpdatesThatStillSucceeded = 0;
    for (std::uint64_t k = 1; k <= requests; ++k) {
        SCOPED_TRACE("cut at request " + std::to_string(k));
        TearDown();
        SetUpBus(sim::DefaultScenario(), diag::LEVEL_ERR);
        const HRESULT cut = SearchAndUpdate(nullptr, k);
        if (cut == S_OK) ++cutUpdatesThatStillSucceeded;  // the reopen found it again in time
        Bus().Advance(3'000'000);
        ASSERT_TRUE(Cam().Present());
        ASSERT_EQ(SearchAndUpdate(), S_OK);
        Bus().Advance(3'000'000);
        ASSERT_TRUE(FlashHolds(Cam(), image_));
        ASSERT_EQ(Cam().Identity().rev, 0x0708);
        ++covered;
    }
    std::printf("[ SWEEP    ] %llu interruption points covered of %llu requests (%llu cut updates recovered by "
                "their own reopen)\n",
                static_cast<unsigned long long>(covered), static_cast<unsigned long long>(requests),
                static_cast<unsigned long long>(cutUpdatesThatStillSucceeded));
    EXPECT_EQ(covered, requests);
}

}  // namespace
