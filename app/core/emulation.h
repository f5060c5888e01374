// The simulator's options, taken alike by klm-tool and both dialogs:
// --emulate (the default cameras), --emulate=SCENARIO.json and
// --clock instant|real|FACTOR; the clock they name and the cameras they load.
// Each front end words a refusal in its own way.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/emu/emu_backend.h"
#include "platform/platform.h"
#include "sim/scenario.h"

namespace app {

struct EmulationOptions {
    bool emulate = false;
    std::string scenario;           // --emulate=FILE; empty: the default cameras
    std::string clock = "instant";  // --clock, checked by EmulationClock
};

enum class EmulationArg {
    NotOne,         // not one of the simulator's options
    Taken,
    MissingValue,   // --clock as the last argument
    EmptyScenario,  // "--emulate=" without a file name; emulate is set
};

// Takes args[*i] when it is one of the simulator's options, and the value
// after it (*i then points to that value).
EmulationArg TakeEmulationOption(std::span<const std::string> args, std::size_t* i, EmulationOptions* o);

// The clock --clock names: instant, real or a factor in (0, 100] that scales
// every pause (emu::kClockChoices); null for any other word.
std::shared_ptr<platform::Clock> EmulationClock(const std::string& mode);

// Why a scenario file was refused.
struct ScenarioFault {
    std::string path;
    std::string error;  // the reader's own words
    // A parse error's place, and the error without it.
    bool placed = false;
    unsigned line = 0, column = 0;
    std::string what;
};

// The cameras of a scenario file (a state file is one too); the default
// cameras for an empty path. Refused: nothing is written to *out.
std::optional<ScenarioFault> LoadScenario(const std::string& path, sim::Scenario* out);

// The simulator of a dialog's options: the scenario is read first, then the
// clock checked.
struct Emulation {
    std::shared_ptr<emu::EmuBackend> backend;  // set when nothing was refused
    std::optional<ScenarioFault> scenarioFault;
    bool badClock = false;
};
Emulation MakeEmulation(const EmulationOptions& o);

}  // namespace app
