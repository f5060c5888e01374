// The parts of update shared by its files: the run of one download with its
// progress, and update --all.
#pragma once

#include <cstdint>
#include <span>

#include <nlohmann/json.hpp>

#include "app/cli/progress.h"
#include "app/core/engine.h"
#include "app/core/phrases.h"
#include "app/core/updater.h"

namespace cli {

struct Options;
class ObservedClock;
class TerminalView;

// How the update's run went, besides what the updater reports.
struct UpdateRun {
    bool stopped = false;  // an interrupt stopped the download
    Phase stoppedIn = Phase::Preparing;
    std::uint64_t phaseMicros[kPhaseCount] = {};
    app::UpdateResult result;  // what the update came to
};

// Runs the update and shows its progress until the download thread has
// returned, acting on interrupts as it runs. observed: the simulator's clock,
// or null.
UpdateRun RunUpdate(app::Updater& updater, TerminalView& view, std::uint64_t imageSize,
                    char chipType, ObservedClock* observed);

// Where an interrupted update left the camera, and how to bring it on.
app::Text StoppedState(Phase phase);

// update --all: every camera a search offers, one after the other, then a
// summary.
int UpdateAll(const Options& opt, std::span<const std::uint8_t> image, const app::Text& imageName,
              nlohmann::json* doc);

}  // namespace cli
