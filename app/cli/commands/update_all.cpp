// update --all: every camera a search offers, one after the other, each by its
// id as --device would name it, then a summary. A camera that fails does not
// stop the others: each is written only after its own checks.
#include <cstdio>
#include <string>
#include <vector>

#include "app/cli/commands/update.h"
#include "app/cli/exit_codes.h"
#include "app/cli/options.h"
#include "app/cli/output.h"
#include "app/cli/session.h"

namespace cli {
namespace {

// The outcome of a camera that was not updated, in words.
app::Text OutcomeText(const std::string& outcome) {
    if (outcome == "failed") return app::Phrase::OutcomeFailed;
    if (outcome == "cut-off") return app::Phrase::OutcomeCutOff;
    if (outcome == "not-started") return app::Phrase::OutcomeNotStarted;
    if (outcome == "not-returned") return app::Phrase::OutcomeNotReturned;
    if (outcome == "updated") return app::Phrase::OutcomeUpdated;
    return app::Phrase::OutcomeNotUpdated;
}

// The update of the camera id, as its own session; its entry of the
// document's "updates".
nlohmann::json UpdateOne(const Options& opt, const std::string& id, std::span<const std::uint8_t> image,
                         const app::Text& imageName) {
    Options one = opt;
    one.all = false;
    one.device = id;
    if (!opt.json && !opt.quiet) std::printf("--- %s\n", id.c_str());
    std::fflush(stdout);
    nlohmann::json each = {{"id", id}};
    const int code = RunSession(one, image, imageName, &each, nullptr);
    each["exit_code"] = code;
    if (code != kExitOk && !each.contains("reason")) each["reason"] = ReasonOf(code);
    each.erase("cameras");
    each.erase("command");
    return each;
}

}  // namespace

int UpdateAll(const Options& opt, std::span<const std::uint8_t> image, const app::Text& imageName,
              nlohmann::json* doc) {
    std::vector<std::string> targets;
    // The search that finds the targets speaks only through the summary: its
    // pane would tell of several cameras, which --all answers.
    Options listing = opt;
    listing.quiet = true;
    const int exitCode = RunSession(listing, image, imageName, doc, &targets);
    if (exitCode != kExitOk || targets.empty()) return exitCode;
    doc->erase("messages");
    (*doc)["updates"] = nlohmann::json::array();
    int first = kExitOk;
    std::size_t updated = 0;
    std::string summary;
    for (const std::string& id : targets) {
        const nlohmann::json each = UpdateOne(opt, id, image, imageName);
        const int code = each["exit_code"];
        (*doc)["updates"].push_back(each);
        if (code == kExitOk) ++updated;
        if (first == kExitOk) first = code;
        summary += Say(code == kExitOk ? app::Text(app::Phrase::AllEntryUpdated, {id})
                                       : app::Text(app::Phrase::AllEntryNot,
                                                   {id, OutcomeText(each.value("outcome", std::string())),
                                                    std::to_string(code)})) +
                   "\n";
    }
    if (!opt.quiet && !opt.json)
        std::printf("%s\n%s",
                    Say(app::Text(app::Phrase::AllSummary, {std::to_string(updated), std::to_string(targets.size())}))
                        .c_str(),
                    summary.c_str());
    (*doc)["updated"] = updated;
    if (first != kExitOk)
        (*doc)["reason"] = std::to_string(targets.size() - updated) + " of " + std::to_string(targets.size()) +
                           " cameras were not updated";
    return first;
}

}  // namespace cli
