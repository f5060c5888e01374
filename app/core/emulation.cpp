/*
 * Parses the simulator's options and builds the emulated backend from the scenario and clock they
 * name. The scenario is loaded first, and a refused one returns at once, so the clock is then
 * never checked.
 */
#include "app/core/emulation.h"

#include <cstdio>
#include <string_view>

namespace app {

EmulationArg TakeEmulationOption(std::span<const std::string> args, std::size_t* i, EmulationOptions* o) {
    const std::string_view a = args[*i];
    if (a == "--emulate") {
        o->emulate = true;
        return EmulationArg::Taken;
    }
    if (a.starts_with("--emulate=")) {
        o->emulate = true;
        // 10 is the length of "--emulate=", and emulate stays set even when nothing follows it.
        o->scenario = a.substr(10);
        return o->scenario.empty() ? EmulationArg::EmptyScenario : EmulationArg::Taken;
    }
    if (a == "--clock") {
        // *i moves on to the value only when one follows.
        if (*i + 1 >= args.size()) return EmulationArg::MissingValue;
        o->clock = args[++*i];
        return EmulationArg::Taken;
    }
    return EmulationArg::NotOne;
}

std::shared_ptr<platform::Clock> EmulationClock(const std::string& mode) { return emu::ParseClock(mode); }

std::optional<ScenarioFault> LoadScenario(const std::string& path, sim::Scenario* out) {
    if (path.empty()) {
        *out = sim::DefaultScenario();
        return std::nullopt;
    }
    sim::Scenario scenario;
    ScenarioFault fault;
    fault.path = path;
    if (sim::LoadScenarioFile(path, &scenario, &fault.error)) {
        *out = std::move(scenario);
        return std::nullopt;
    }
    // The JSON reader's "... at line L, column C: what".
    const std::size_t at = fault.error.find(" at line ");
    if (at != std::string::npos &&
        std::sscanf(fault.error.c_str() + at, " at line %u, column %u", &fault.line, &fault.column) == 2) {
        const std::size_t colon = fault.error.find(": ", at);
        fault.placed = true;
        fault.what = colon == std::string::npos ? fault.error : fault.error.substr(colon + 2);
    } else {
        fault.line = fault.column = 0;
    }
    return fault;
}

Emulation MakeEmulation(const EmulationOptions& o) {
    Emulation e;
    sim::Scenario scenario;
    e.scenarioFault = LoadScenario(o.scenario, &scenario);
    if (e.scenarioFault) return e;
    std::shared_ptr<platform::Clock> clock = EmulationClock(o.clock);
    // A null clock means --clock named no accepted word, and then no backend is made.
    e.badClock = !clock;
    if (clock) e.backend = emu::EmuBackend::Make(sim::MakeBus(scenario), std::move(clock));
    return e;
}

}  // namespace app
