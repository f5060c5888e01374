// klm-tool's commands: one row each, read by the parser, the help text and the
// run. A command's own file defines its row.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "app/core/phrases.h"

namespace cli {

struct Options;
struct Found;

// The options that belong to commands, as a command's row lists them.
enum CommandOption : unsigned {
    kOptImage = 1u << 0,
    kOptYes = 1u << 1,
    kOptForce = 1u << 2,
    kOptAllowOlder = 1u << 3,
    kOptSha256 = 1u << 4,
    kOptOut = 1u << 5,
    kOptDevice = 1u << 6,
    kOptAll = 1u << 7,
};

// How the search's listing is shown before the command runs.
enum class Listing {
    None,      // in the JSON document only
    Brief,     // one line a camera
    Detailed,  // every field; --device shows that camera alone
};

// What an interrupt that came while the command ran makes of its exit code.
enum class AfterInterrupt {
    Interrupted,  // the command has finished its current step: interrupted
    KeepsAnswer,  // an answer it got to (done, or a difference found) stands
    OwnWay,       // the command tells itself how it stopped
};

// A line of a command's own options in the help text.
struct OptionHelp {
    std::string_view spelling;  // "-y, --yes"
    std::string_view text;      // lines separated by '\n'
};

struct Command {
    std::string_view name{};
    unsigned options = 0;          // CommandOption bits it takes
    std::string_view synopsis{};   // after the name in the help text
    std::string_view help{};       // lines separated by '\n'
    std::span<const OptionHelp> optionHelp{};
    // After the search: the command on what it found; the exit code.
    int (*run)(Found& found) = nullptr;
    // Instead of a search, for a command that looks at no camera.
    int (*alone)(const Options& opt) = nullptr;
    // Usage rules of its own, once the options have been checked.
    void (*checkUsage)(const Options& opt) = nullptr;
    // Why it cannot run, or empty: checked before any camera is touched.
    app::Text (*refusal)(const Options& opt) = nullptr;
    Listing listing = Listing::None;
    AfterInterrupt afterInterrupt = AfterInterrupt::Interrupted;
    bool writes = false;  // it writes the image into a camera
};

std::span<const Command* const> Commands();
const Command* FindCommand(std::string_view name);

// The --help text.
const std::string& UsageText();

}  // namespace cli
