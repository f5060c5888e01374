/*
 * Holds the fixed table of command rows and builds the help text from it. Looking up a command by
 * name scans the table. The help is assembled once, on the first UsageText call, from a fixed
 * head, an entry for each command and its options aligned to one column, and the fixed tail of
 * options and exit codes.
 */
#include "app/cli/command_table.h"

#include <algorithm>
#include <iterator>

#include "app/cli/commands/commands.h"

namespace cli {
namespace {

// In the order of the help text.
constexpr const Command* kCommands[] = {&kSearchCommand, &kInfoCommand, &kUpdateCommand,
                                        &kVerifyCommand, &kDumpCommand, &kUdevRuleCommand};

constexpr const char* kHead = "usage: klm-tool [options] COMMAND [command options]\n\nCommands:\n";

constexpr const char* kTail = R"(
Options:
  --emulate[=SCENARIO]   run on the camera simulator (the built-in default bus: one
                         camera at revision 0x0428), or on the bus of SCENARIO.json
  --state DIR            keep the simulated cameras' flash in DIR between runs
                         (implies --emulate)
  --clock MODE           simulator time: instant (default), real, or a factor such
                         as 0.1 (real time ten times faster)
  --device ID            the camera to work on when several are plugged in: its
                         id as search lists it (the USB port path, such as 1-2)
                         or, on Linux, its node (/dev/video0); for info, update,
                         verify and dump
  --json                 one JSON document on standard output, whatever the
                         outcome (see README for its fields)
  -q, --quiet            print nothing on standard output but the camera list of
                         search and info; errors still go to standard error
  --stats                print the protocol time and the number of requests
  --log-level LEVEL      library log lines on standard error: quiet (default),
                         error or debug
  --version              the program's version and the revision of the firmware
                         image it carries
  -h, --help             this text

Exit codes:
  0 success   1 download or read failed   3 no camera
  2 bad usage, or an image refused before anything was written
  4 several cameras and no --device   5 already up to date   6 connection cut off
  7 flash-type query failed   8 download of the camera's chip family not built in
  9 verify found a difference   10 written, but the camera did not start it
  or did not come back after its restart   11 the question was answered no
  12 --device names no camera that is plugged in   13 interrupted; stopped at a safe point
  search, info and update end with the search's decision: 0 found, 3, 4, 5 or 7.
  update --all ends with 0 when every camera was updated, else with the code of
  the first camera that was not.
)";

// The column the texts of the help start at.
constexpr std::size_t kTextColumn = 25;

// "  LEAD                   text", the text's further lines under its first;
// a lead too long for the column has the text start on the next line.
void AddEntry(std::string* out, const std::string& lead, std::string_view text) {
    *out += lead;
    // The lead needs room for at least two spaces before the column. A 20-character lead gets 5
    // spaces; a 24-character lead fails 24 + 2 <= 25, so its text starts on the next line,
    // indented 25 spaces.
    if (lead.size() + 2 <= kTextColumn) *out += std::string(kTextColumn - lead.size(), ' ');
    else *out += "\n" + std::string(kTextColumn, ' ');
    for (std::size_t at = 0; at < text.size();) {
        // find gives npos for the last line, and min turns that into the text's end.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        // Every line after the first is indented to the column so it sits under the first.
        if (at > 0) *out += std::string(kTextColumn, ' ');
        out->append(text.substr(at, end - at));
        *out += '\n';
        // Skipping the newline means a trailing '\n' in text ends the loop instead of adding an
        // empty line.
        at = end + 1;
    }
}

std::string BuildUsage() {
    std::string text = kHead;
    for (const Command* command : kCommands) {
        // Commands are indented two spaces and their own options four, so options read as
        // belonging to the command above.
        std::string lead = "  " + std::string(command->name);
        if (!command->synopsis.empty()) lead += " " + std::string(command->synopsis);
        AddEntry(&text, lead, command->help);
        for (const OptionHelp& option : command->optionHelp)
            AddEntry(&text, "    " + std::string(option.spelling), option.text);
    }
    return text + kTail;
}

}  // namespace

// A view over the static array, in help-text order.
std::span<const Command* const> Commands() { return kCommands; }

// An exact name match, or nullptr for an unknown command.
const Command* FindCommand(std::string_view name) {
    const auto it = std::find_if(std::begin(kCommands), std::end(kCommands),
                                 [name](const Command* command) { return command->name == name; });
    return it == std::end(kCommands) ? nullptr : *it;
}

const std::string& UsageText() {
    // Built on the first call and shared by every later call.
    static const std::string text = BuildUsage();
    return text;
}

}  // namespace cli
