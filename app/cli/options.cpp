/*
 * Parses and checks klm-tool's command line, ending the run through UsageError or --help at the
 * first problem. A first pass looks only for --json, so that any later usage error already leaves
 * a document. The second pass offers each argument to the emulation reader, then to the kOptions
 * table, and takes the first bare word as the command. Rows write into Options through member
 * pointers and run their taken hook at once. CheckOwners and the command's checkUsage run only
 * after the command row is found.
 */
#include "app/cli/options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include "app/cli/backend.h"
#include "app/cli/command_table.h"
#include "app/cli/exit_codes.h"
#include "app/cli/output.h"
#include "app/core/image_fit.h"

namespace cli {
namespace {

// Runs from Take the moment --help is read, so later arguments and the command are never checked.
// Under --json the usage text goes in a document with a null command.
[[noreturn]] void PrintHelp(Options&) {
    if (JsonRequested()) WriteDocument({{"command", nullptr}, {"exit_code", kExitOk}, {"help", UsageText()}});
    else std::fputs(UsageText().c_str(), stdout);
    std::exit(kExitOk);
}

// A row with flag sets that bool, and one with value takes the next argument into that string.
// --help sets neither and acts only through taken.
struct OptionRow {
    std::string_view name{};
    std::string_view alias{};  // its short spelling
    bool Options::*flag = nullptr;
    std::string Options::*value = nullptr;
    // Right after it is read.
    void (*taken)(Options& o) = nullptr;
    // The CommandOption bit of an option that belongs to commands; 0 for
    // those of every command.
    unsigned owner = 0;
    // Those commands in words, when there are several.
    std::optional<app::Phrase> owners{};
    // Another option without which it means nothing.
    std::string_view needs{};
    // Once the command is known to take it.
    void (*check)(const Options& o) = nullptr;
};

// Every option; those of commands in the order their misuse is told.
const OptionRow kOptions[] = {
    {.name = "--help", .alias = "-h", .taken = PrintHelp},
    {.name = "--version", .flag = &Options::version},
    {.name = "--state", .value = &Options::stateDir, .taken = [](Options& o) { o.emulation.emulate = true; }},
    {.name = "--json", .flag = &Options::json},
    {.name = "--quiet", .alias = "-q", .flag = &Options::quiet},
    {.name = "--stats", .flag = &Options::stats},
    {.name = "--log-level",
     .value = &Options::logLevel,
     .taken =
         [](Options& o) {
             if (!LogLevelNamed(o.logLevel)) UsageError(app::Text(app::Phrase::UnknownLogLevel, {o.logLevel}));
         }},
    {.name = "--image", .value = &Options::image, .owner = kOptImage, .owners = app::Phrase::UpdateAndVerify},
    {.name = "--yes", .alias = "-y", .flag = &Options::yes, .owner = kOptYes},
    {.name = "--force", .flag = &Options::force, .owner = kOptForce},
    {.name = "--allow-older", .flag = &Options::allowOlder, .owner = kOptAllowOlder},
    {.name = "--sha256",
     .value = &Options::sha256,
     .owner = kOptSha256,
     .needs = "--image",
     .check =
         [](const Options& o) {
             // Runs from CheckOwners, so only once --image is given and the command takes
             // --sha256.
             if (!app::ParseSha256(o.sha256)) UsageError(app::Phrase::Sha256Wants);
         }},
    {.name = "--out", .value = &Options::out, .owner = kOptOut},
    {.name = "--device",
     .value = &Options::device,
     .taken =
         [](Options& o) {
             // An empty id is refused here because Given counts an empty value as absent, so
             // CheckOwners would let it pass.
             if (o.device.empty()) UsageError(app::Phrase::DeviceNeedsId);
         },
     .owner = kOptDevice,
     .owners = app::Phrase::InfoUpdateVerifyDump},
    {.name = "--all",
     .flag = &Options::all,
     .owner = kOptAll,
     .check =
         [](const Options& o) {
             if (!o.device.empty()) UsageError(app::Phrase::AllExcludesDevice);
         }},
};

// The empty-alias guard keeps an empty argument from matching every row that has no short
// spelling.
const OptionRow* FindOption(std::string_view spelling) {
    const auto it = std::find_if(std::begin(kOptions), std::end(kOptions), [spelling](const OptionRow& row) {
        return row.name == spelling || (!row.alias.empty() && row.alias == spelling);
    });
    return it == std::end(kOptions) ? nullptr : &*it;
}

// A value that is empty counts as not given.
bool Given(const OptionRow& row, const Options& o) { return row.flag ? o.*row.flag : !(o.*row.value).empty(); }

// The commands an option belongs to, for the message that it does not
// belong to the one given.
app::Text OwnersOf(const OptionRow& row) {
    // Without a phrase, the first command whose mask holds the bit names the owners, followed by
    // the needed option, as in COMMAND --image.
    if (row.owners) return *row.owners;
    for (const Command* command : Commands())
        if (command->options & row.owner)
            return row.needs.empty() ? std::string(command->name)
                                     : std::string(command->name) + " " + std::string(row.needs);
    return {};
}

void Take(const OptionRow& row, Options& o, int argc, char** argv, int* i) {
    if (row.flag) o.*row.flag = true;
    if (row.value) {
        if (*i + 1 >= argc) UsageError(app::Text(app::Phrase::NeedsValue, {std::string(row.name)}));
        o.*row.value = argv[++*i];
    }
    if (row.taken) row.taken(o);
}

// Each option given is one the command takes.
void CheckOwners(const Options& o) {
    for (const OptionRow& row : kOptions) {
        if (!row.owner || !Given(row, o)) continue;
        // Only --sha256 has needs, and it names --image, which is in the table, so the lookup is
        // not null.
        const bool needed = row.needs.empty() || Given(*FindOption(row.needs), o);
        // An option the command does not own, and one missing its partner, give the same message.
        // The first failing row in table order ends the run.
        if (!(o.row->options & row.owner) || !needed)
            UsageError(app::Text(app::Phrase::BelongsTo, {std::string(row.name), OwnersOf(row)}));
        if (row.check) row.check(o);
    }
}

}  // namespace

Options Parse(int argc, char** argv) {
    Options o;
    // This pass runs before anything can fail, so even an error on the first argument is reported
    // as a document.
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--json") RequestJson();
    const std::vector<std::string> args(argv, argv + argc);
    for (int i = 1; i < argc; ++i) {
        const std::string& a = args[i];
        std::size_t at = i;
        // On Taken, at is the last argument the emulation reader consumed, and the loop's
        // increment moves past it.
        switch (app::TakeEmulationOption(args, &at, &o.emulation)) {
            case app::EmulationArg::Taken: i = static_cast<int>(at); continue;
            case app::EmulationArg::MissingValue: UsageError(app::Text(app::Phrase::NeedsValue, {a}));
            case app::EmulationArg::EmptyScenario: UsageError(app::Phrase::EmulateNeedsFile);
            case app::EmulationArg::NotOne: break;
        }
        if (const OptionRow* row = FindOption(a)) {
            Take(*row, o, argc, argv, &i);
        } else if (!a.empty() && a[0] == '-') {
            UsageError(app::Text(app::Phrase::UnknownOption, {a}));
        } else if (o.command.empty()) {
            o.command = a;
            NoteCommand(a);
        } else {
            UsageError(app::Text(app::Phrase::UnexpectedArgument, {a}));
        }
    }
    // A --version with no command, or with an unknown one, still prints the version.
    if (o.version) return o;  // whatever else is asked
    if (o.command.empty()) UsageError(app::Phrase::NoCommand);
    o.row = FindCommand(o.command);
    if (!o.row) UsageError(app::Text(app::Phrase::UnknownCommand, {o.command}));
    CheckOwners(o);
    if (o.row->checkUsage) o.row->checkUsage(o);
    return o;
}

}  // namespace cli
