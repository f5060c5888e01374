// Faults of the transfer and of the enumeration, as the device side shows
// them: what the device did, what the host saw, when the camera is on the bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/bus.h"
#include "sim/scenario.h"
#include "tests/sim/command_table.h"
#include "firmware_image/firmware_image.h"

namespace sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Rig {
    std::unique_ptr<Bus> bus;
    Camera* cam = nullptr;
    explicit Rig(const std::string& faults = "[]") {
        Scenario s;
        std::string error;
        const std::string json = R"({"cameras": [{"chip": {"letter": "k"}, "flash": {"generator": "old"},
                                      "reenumerate_delay_ms": 1000, "faults": )" + faults + "}]}";
        EXPECT_TRUE(ParseScenario(json, ".", &s, &error)) << error;
        bus = MakeBus(s);
        cam = bus->At(1, 1);
    }
    Answer Set(std::uint32_t sel, Bytes data) {
        return cam->Property(cam->Generation(), MainUnitSet(), sel, kFlagSet | kFlagTopology, 3, data.data(),
                             static_cast<std::uint32_t>(data.size()), nullptr);
    }
    Answer Get(std::uint32_t sel, Bytes& data) {
        return cam->Property(cam->Generation(), MainUnitSet(), sel, kFlagGet | kFlagTopology, 3, data.data(),
                             static_cast<std::uint32_t>(data.size()), nullptr);
    }
    // Request number of the next request.
    std::uint64_t Next() const { return cam->RequestCount() + 1; }
};

Fault At(Fault::Kind kind, std::uint64_t request, Answer answer = Answer::Stall) {
    Fault f;
    f.kind = kind;
    f.request = request;
    f.answer = answer;
    return f;
}

// A request that took effect while the host saw an error: a register write
// lands, and a restart it asks for happens whether the host saw "timeout" or
// "gone" (the restart came before the status stage).
TEST(Faults, ARequestCarriedOutBehindAnErrorTakesEffectAndItsRestartHappens) {
    for (const Answer seen : {Answer::Timeout, Answer::Gone, Answer::Stall}) {
        SCOPED_TRACE(AnswerName(seen));
        Rig rig;
        ASSERT_EQ(rig.Set(2, {0x10, 0x20}), Answer::Ok);
        rig.cam->AddFault(At(Fault::Kind::CarriedOutAtRequest, rig.Next(), seen));
        EXPECT_EQ(rig.Set(3, {0x42}), seen);
        EXPECT_EQ(rig.cam->Register(0x2010), 0x42);
        EXPECT_TRUE(rig.cam->Present());

        ASSERT_EQ(rig.Set(2, {0xD8, 0x20}), Answer::Ok);
        rig.cam->AddFault(At(Fault::Kind::CarriedOutAtRequest, rig.Next(), seen));
        const std::uint64_t restarts = rig.cam->RestartCount();
        EXPECT_EQ(rig.Set(3, {0x5A}), seen);  // restart into the ROM
        EXPECT_EQ(rig.cam->RestartCount(), restarts + 1);
        rig.bus->Advance(1'000'000);
        EXPECT_TRUE(rig.cam->Present());
        EXPECT_TRUE(rig.cam->RunningFromRom());
    }
}

// An answer that says ok with data that is not the device's: the bytes it
// answered before on the same selector, or garbage. The transcript shows what
// the host got.
TEST(Faults, AGarbledAnswerIsOkWithOtherData) {
    // Requests 1 to 25 load the command table the flash read needs.
    Rig rig(R"([{"type": "garbled_answer", "request": 31, "data": "stale"},
                {"type": "garbled_answer", "request": 33, "data": "garbage", "seed": 7}])");
    ASSERT_EQ(LoadClass0Table(*rig.cam), Answer::Ok);
    ASSERT_EQ(rig.Next(), 26u);
    Bytes v(1);
    ASSERT_EQ(rig.Set(2, {0xFF, 0x20}), Answer::Ok);  // 26: 0x20FF, the chip's id byte
    ASSERT_EQ(rig.Get(3, v), Answer::Ok);             // 27
    const std::uint8_t id = v[0];
    ASSERT_EQ(rig.Set(2, {0x51, 0x20}), Answer::Ok);  // 28
    ASSERT_EQ(rig.Set(3, {0x07}), Answer::Ok);         // 29
    ASSERT_EQ(rig.Set(2, {0x51, 0x20}), Answer::Ok);   // 30
    ASSERT_EQ(rig.Get(3, v), Answer::Ok);              // 31: stale
    EXPECT_EQ(v[0], id);
    Bytes chunk(4096);
    ASSERT_EQ(rig.Set(14, {0, 0, 0, 0}), Answer::Ok);  // 32
    ASSERT_EQ(rig.Get(15, chunk), Answer::Ok);         // 33: garbage
    const Bytes flash = rig.cam->FlashBytes();
    EXPECT_NE(chunk, Bytes(flash.begin(), flash.begin() + 4096));
    EXPECT_EQ(rig.cam->Transcript().back().data, chunk);
    ASSERT_EQ(rig.Get(3, v), Answer::Ok);
    EXPECT_EQ(v[0], 0x07) << "the next answer is the device's again";
}

// Power goes while the data of an erase flows: the sector stays, the camera
// leaves the bus and comes back as it was.
TEST(Faults, ACutInTheDataStageLeavesTheDeviceUntouched) {
    Rig rig(R"([{"type": "cut_in_data_stage", "request": 3, "replug_after_ms": 500}])");
    const Bytes before = rig.cam->FlashBytes();
    ASSERT_EQ(rig.Set(9, {1}), Answer::Ok);
    ASSERT_EQ(rig.Set(9, {1}), Answer::Ok);
    EXPECT_EQ(rig.Set(13, {0, 0, 0, 0}), Answer::Gone);
    EXPECT_FALSE(rig.cam->Present());
    EXPECT_EQ(rig.cam->FlashBytes(), before);
    rig.bus->Advance(500'000);
    EXPECT_TRUE(rig.cam->Present());
    EXPECT_FALSE(rig.cam->RunningFromRom());
    EXPECT_FALSE(rig.cam->ProgrammingMode()) << "the chip started again";
}

// The enumeration after a restart: a new identity bound late, a device that
// enumerates twice, a descriptor read that fails once. Rows: the fault, when
// the camera is on the bus (microseconds after the restart's re-enumeration)
// and how many times it appeared.
TEST(Faults, ReEnumerationFaultsDelayOrRepeatTheCamerasAppearance) {
    const struct {
        const char* fault;
        std::vector<std::uint64_t> absentAt, presentAt;
        std::uint64_t generations;  // added by the restart, from leaving to being back for good
    } rows[] = {
        {"[]", {}, {0}, 2},
        {R"([{"type": "bind_delay", "delay_ms": 300}])", {0, 299'000}, {300'000}, 4},
        {R"([{"type": "descriptor_read_fails", "delay_ms": 150}])", {0, 149'000}, {150'000}, 4},
        {R"([{"type": "double_enumeration", "delay_ms": 50}])", {50'000, 99'000}, {0, 49'000, 100'000}, 4},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fault);
        Rig rig(row.fault);
        const std::uint64_t generation = rig.cam->Generation();
        ASSERT_TRUE(rig.cam->Present()) << "the first enumeration is not a re-enumeration";
        ASSERT_EQ(rig.Set(2, {0xD8, 0x20}), Answer::Ok);
        ASSERT_EQ(rig.Set(3, {0x5A}), Answer::Ok);  // restart into the ROM: another identity
        rig.bus->Advance(1'000'000);
        std::uint64_t t = 0;
        std::vector<std::pair<std::uint64_t, bool>> checks;
        for (auto at : row.absentAt) checks.push_back({at, false});
        for (auto at : row.presentAt) checks.push_back({at, true});
        std::sort(checks.begin(), checks.end());
        for (const auto& [at, present] : checks) {
            rig.bus->Advance(at - t);
            t = at;
            EXPECT_EQ(rig.cam->Present(), present) << at;
        }
        rig.bus->Advance(1'000'000);
        EXPECT_TRUE(rig.cam->Present());
        EXPECT_TRUE(rig.cam->RunningFromRom());
        EXPECT_EQ(rig.cam->Generation() - generation, row.generations);
    }
}

TEST(Faults, NewFaultEntriesAreCheckedWhenAScenarioIsRead) {
    for (const char* fault : {R"({"type": "garbled_answer", "request": 1, "data": "old"})",
                              R"({"type": "carried_out_at_request", "request": 1, "answer": "ok"})",
                              R"({"type": "cut_in_data_stage"})", R"({"type": "bind_delay", "delay_ms": -1})"}) {
        SCOPED_TRACE(fault);
        Scenario s;
        std::string error;
        EXPECT_FALSE(ParseScenario(std::string(R"({"cameras": [{"faults": [)") + fault + "]}]}", ".", &s, &error));
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
}  // namespace sim
