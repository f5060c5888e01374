// One run of a command on the cameras: a search with its listing, then the
// command's row on what the search found.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/phrases.h"

namespace cli {

struct Options;

// targets: when not null, the ids of the cameras the search would offer are
// collected into it and the command is not run.
int RunSession(const Options& opt, std::span<const std::uint8_t> image, const app::Text& imageName,
               nlohmann::json* doc, std::vector<std::string>* targets);

// The command of the options: one session, or one for each camera with --all.
int RunCommand(const Options& opt, std::span<const std::uint8_t> image, const app::Text& imageName,
               nlohmann::json* doc);

}  // namespace cli
