// The rows of klm-tool's commands, each defined in the command's own file,
// and what a command that runs after the search is handed.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/cli/command_table.h"
#include "app/core/camlib_cameras.h"
#include "app/core/engine.h"
#include "app/core/phrases.h"
#include "app/core/updater.h"

namespace cli {

struct Listed;
class TerminalView;

extern const Command kSearchCommand;
extern const Command kInfoCommand;
extern const Command kUpdateCommand;
extern const Command kVerifyCommand;
extern const Command kDumpCommand;
extern const Command kUdevRuleCommand;

// What the search found, for the command that runs on it.
struct Found {
    const Options& opt;
    std::span<const std::uint8_t> image;
    const app::Text& imageName;
    nlohmann::json& doc;
    app::CamlibCameras& cameras;
    app::Updater& updater;
    app::Engine& engine;
    TerminalView& view;
    const app::SearchResult& search;
    const std::vector<Listed>& listed;
    int decided;  // the exit code of the search's decision
};

}  // namespace cli
