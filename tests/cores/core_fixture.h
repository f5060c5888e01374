// A simulated camera of one chip type for the tests of the cores: the camera
// found with its transcript cleared, where a request comes in a download,
// faults placed by that offset, request counts, and the transcript line of
// the download service's checksum.
#pragma once

#include <algorithm>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "tests/download/sim_fixture.h"

namespace testsim {

class CoreFixture : public SimFixture {
protected:
    using Op = sim::Request::Op;

    // A fresh bus with the scenario's one camera, found and initialised; its
    // transcript and the log lines cleared.
    void FoundCamera(const sim::Scenario& scenario) {
        TearDown();
        SetUpBus(scenario);
        ASSERT_EQ(Search(), 1u);
        ASSERT_EQ(ChipType(), scenario.cameras[0].chip.letter);
        Cam().ClearTranscript();
        backend_->ClearLines();
    }
    // The same for a camera of chip type `letter`, with `flash` as its flash
    // when given.
    void FoundCamera(char letter, const std::vector<std::uint8_t>* flash = nullptr) {
        sim::Scenario scenario = sim::DefaultScenario();
        scenario.cameras[0].chip.letter = letter;
        if (flash != nullptr) scenario.cameras[0].flashImage = *flash;
        FoundCamera(scenario);
    }

    // How far after request `base` the `nth` request (from 0) of this kind
    // came; a test failure when there is none.
    std::uint64_t OffsetOf(Op op, std::uint32_t selector, int nth, std::uint64_t base) {
        for (const sim::Request& q : Cam().Transcript())
            if (q.op == op && q.selector == selector && nth-- == 0) return q.number - base;
        ADD_FAILURE() << "no such request";
        return 0;
    }

    // Fails `count` answers from the request `offset` into the download about to run.
    void FailAtOffset(std::uint64_t offset, int count) {
        Cam().AddFault(FailAt(Cam().RequestCount() + offset, sim::Answer::Stall, count));
    }

    // Requests of this kind in a transcript, or in the camera's.
    static std::size_t Count(const std::vector<sim::Request>& t, Op op, std::uint32_t selector) {
        return static_cast<std::size_t>(
            std::count_if(t.begin(), t.end(), [&](const sim::Request& q) { return q.op == op && q.selector == selector; }));
    }
    std::size_t Count(Op op, std::uint32_t selector) { return Count(Cam().Transcript(), op, selector); }

    // The read of the device's checksum answering `sum`.
    static std::string ChecksumLine(std::uint8_t sum) {
        char text[40];
        std::snprintf(text, sizeof text, "GET sel=11 len=1 -> ok %02X", sum);
        return text;
    }
    // The same answering the XOR of the bytes from `from` on.
    static std::string ChecksumLine(std::span<const std::uint8_t> bytes, std::size_t from) {
        std::uint8_t sum = 0;
        for (std::size_t i = from; i < bytes.size(); ++i) sum ^= bytes[i];
        return ChecksumLine(sum);
    }
};

}  // namespace testsim
