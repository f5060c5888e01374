// update: the firmware into the camera the search chose, after every check
// of the image against that camera, then what came of it.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "app/cli/backend.h"
#include "app/cli/cameras.h"
#include "app/cli/commands/commands.h"
#include "app/cli/commands/update.h"
#include "app/cli/exit_codes.h"
#include "app/cli/interrupt_stage.h"
#include "app/cli/options.h"
#include "app/cli/output.h"
#include "app/cli/signals.h"
#include "app/cli/terminal_view.h"
#include "app/core/camera_kind.h"
#include "app/core/failure_reason.h"
#include "app/core/image_fit.h"
#include "app/core/image_identity.h"

namespace cli {
namespace {

// The facts of a failure line whose words are said in the line's language:
// what the camera came back as, and the detail.
struct FailureWords {
    app::Text running;  // appended to facts.identityAfter for facts.cameraAfter
    app::Text detail;
    app::Text wanted;
};

// The one line that ends a failure: in the user's language on standard
// error; in English, with a stable name, in the JSON document.
void SayFailure(app::Failure failure, app::FailureFacts facts, nlohmann::json* doc, const FailureWords& words = {}) {
    const auto in = [&](app::Language language) {
        if (!words.running.empty())
            facts.cameraAfter = app::Text(app::Phrase::ListPair, {facts.identityAfter, words.running}).In(language);
        if (!words.detail.empty()) facts.detail = words.detail.In(language);
        if (!words.wanted.empty()) facts.wanted = words.wanted.In(language);
        return app::FailureLine(failure, language, facts);
    };
    std::fprintf(stderr, "klm-tool: %s\n", in(ToolLanguage()).c_str());
    (*doc)["failure"] = app::FailureName(failure);
    (*doc)["reason"] = in(app::Language::English);
}

// The search decided on no camera to write: said as the failure it is.
int Undecided(Found& found) {
    const int decided = found.decided;
    if (decided != kExitFlashType && decided != kExitNoCamera && decided != kExitSeveral) return decided;
    app::FailureFacts facts;
    facts.result = found.search.flashTypeResult;
    FailureWords words;
    if (decided == kExitSeveral) words.detail = IdList(found.listed, true);
    // The flash-type query is the search's, before any write: a length the
    // driver refuses there will not change on a retry.
    SayFailure(decided == kExitFlashType ? (found.search.flashTypeResult == E_LENGTH_FIXED_BY_DRIVER
                                                ? app::Failure::LengthNotAllowed
                                                : app::Failure::FlashTypeQuery)
               : decided == kExitNoCamera ? app::Failure::NoCamera
                                          : app::Failure::SeveralCameras,
               facts, &found.doc, words);
    return decided;
}

// Why the image may not be written into camera index, or empty: the image
// rules of the camera's chip family, its size against the camera's flash,
// and its revision against the firmware the camera runs.
app::Text ImageRefusal(Found& found, std::int32_t index) {
    const Listed& l = found.listed[static_cast<std::size_t>(index)];
    const app::FlashRead part = found.engine.FlashOf(index, l.flashType);
    const std::uint32_t flashSize = part.Ok() ? part.flashSize : 0;  // the download checks it again
    if (app::Text why = app::ImageMisfit(found.image, l.record.chipType, flashSize); !why.empty()) return why;
    const auto identity = app::ImageCameraIdentity(found.image);
    if (identity && SameModel(l.record, *identity) && identity->revision < l.record.rev && !found.opt.allowOlder)
        return app::Text(app::Phrase::ImageOlder, {Hex4(identity->revision), Hex4(l.record.rev)});
    return {};
}

// An image of the revision the camera runs is written again only with --force.
int SameRevision(Found& found, std::int32_t index) {
    const app::CameraRecord& r = found.listed[static_cast<std::size_t>(index)].record;
    const auto identity = app::ImageCameraIdentity(found.image);
    if (found.opt.force || !identity || !SameModel(r, *identity) || identity->revision != r.rev) return kExitOk;
    SayError(app::Text(app::Phrase::SameRevision, {Hex4(r.rev)}));
    return kExitUpToDate;
}

// Asks before the write, naming the camera and the change. kExitOk for yes;
// without a terminal to ask on, a usage error (--yes is the way to say yes).
int Confirm(const Listed& camera, std::span<const std::uint8_t> image, nlohmann::json* doc) {
    if (!isatty(STDIN_FILENO)) return Refuse(doc, kExitUsage, app::Phrase::NotConfirmedNoTerminal);
    SetStage(Stage::Prompt);
    struct Leave {
        ~Leave() { SetStage(Stage::Working); }
    } leave;
    if (Interrupts() > 0) return Refuse(doc, kExitInterrupted, app::Phrase::InterruptedBeforeUpdate);
    const auto identity = app::ImageCameraIdentity(image);
    const app::CameraRecord& r = camera.record;
    const app::Text from = app::Classify(r) == app::CameraKind::BootRom
                               ? app::RecoveryStateText(app::RecoveryStateOf(r.vid, r.pid, r.rev))
                               : app::Text("0x" + Hex4(r.rev));
    const app::Text to = identity ? app::Text("0x" + Hex4(identity->revision)) : app::Text(app::Phrase::TheImage);
    const std::string change = Say(from) + " \u2192 " + Say(to);
    std::printf("%s", Say(app::Text(app::Phrase::ConfirmUpdate, {DescribeCamera(camera), change})).c_str());
    std::fflush(stdout);
    std::string answer;
    std::getline(std::cin, answer);
    if (answer == "y" || answer == "Y" || answer == "yes") return kExitOk;
    return Refuse(doc, kExitDeclined, app::Phrase::Declined);
}

// Why the camera the search chose is not written, with the exit code; kExitOk
// once every check has passed (and the user, when asked, said yes).
int Refusal(Found& found) {
    if (found.decided != kExitOk) return Undecided(found);
    if (!found.cameras.DownloadBuilt()) {
        SayFailure(app::Failure::DownloadNotBuilt, {}, &found.doc);
        return kExitNotBuilt;
    }
    const std::int32_t index = *found.search.chosen;
    if (const std::string missing = found.cameras.MissingDownload(index, found.image); !missing.empty()) {
        app::FailureFacts facts;
        facts.detail = missing;
        SayFailure(app::Failure::MissingDownload, facts, &found.doc);
        found.doc["missing_download"] = missing;
        return kExitNotBuilt;
    }
    if (const app::Text why = ImageRefusal(found, index); !why.empty()) {
        FailureWords words;
        words.detail = app::Text(app::Phrase::DetailOf, {found.imageName, why});
        SayFailure(app::Failure::ImageRefused, {}, &found.doc, words);
        found.doc["refused"] = why.In(app::Language::English);
        return kExitUsage;
    }
    if (const int same = SameRevision(found, index); same != kExitOk) return same;
    if (Interrupts() > 0) return Refuse(&found.doc, kExitInterrupted, app::Phrase::InterruptedBeforeUpdate);
    if (found.opt.yes) return kExitOk;
    return Confirm(found.listed[static_cast<std::size_t>(index)], found.image, &found.doc);
}

// The camera before and after, in the document and on the terminal.
void Describe(Found& found, const app::UpdateResult& update) {
    const auto& result = update.download;
    const auto& expected = found.updater.ExpectedIdentity();
    nlohmann::json& doc = found.doc;
    doc["result"] = result ? Hex8(*result) : std::string();
    doc["outcome"] = OutcomeName(update.outcome);
    doc["cut_off"] = update.cutOff;
    doc["before"] = IdentityJson(update.before);
    if (expected)
        doc["expected"] = {{"vendor", "0x" + Hex4(expected->vendorId)},
                           {"product", "0x" + Hex4(expected->productId)},
                           {"revision", "0x" + Hex4(expected->revision)}};
    // Looked for only after a download that restarted the camera.
    doc["after"] = update.restartChecked ? IdentityJson(update.after) : nlohmann::json(nullptr);
    if (found.opt.json || found.opt.quiet) return;
    if (result) std::printf("result: %s\n", Hex8(*result).c_str());
    if (!update.restartChecked) return;
    const auto& after = update.after;
    if (after)
        std::printf("%s\n", Say(app::Text(app::Phrase::CameraAfter, {IdentityText(after->vid, after->pid, after->rev),
                                                                     RunningText(*after)}))
                                .c_str());
    else
        std::printf("%s\n", Say(app::Phrase::CameraAfterMissing).c_str());
}

// The failure of the update, if it failed, with its facts.
app::Failure FailureOf(Found& found, const app::UpdateResult& update, app::FailureFacts* facts,
                       FailureWords* words) {
    const auto& expected = found.updater.ExpectedIdentity();
    const auto& after = update.after;
    facts->result = update.download.value_or(0);
    words->wanted = expected ? app::Text(IdentityText(expected->vendorId, expected->productId, expected->revision))
                             : app::Text(app::Phrase::ImageIdentity);
    facts->waitedSeconds = app::kRestartCheckAttempts * static_cast<int>(app::kRestartCheckPauseMs) / 1000;
    if (after) {
        facts->identityAfter = IdentityText(after->vid, after->pid, after->rev);
        words->running = RunningText(*after);
    }
    const app::Failure failure = app::FailureOfUpdate(update.outcome, update.download, update.reason);
    // It had the image's identity before, and never left the bus.
    if (failure == app::Failure::NotStarted && expected && after && after->vid == expected->vendorId &&
        after->pid == expected->productId && after->rev == expected->revision)
        return app::Failure::NotRestarted;
    return failure;
}

int ExitOf(app::UpdateOutcome outcome, app::Failure failure) {
    switch (outcome) {
        case app::UpdateOutcome::Updated: return kExitOk;
        case app::UpdateOutcome::CutOff: return kExitCutOff;
        case app::UpdateOutcome::NotStarted:
        case app::UpdateOutcome::NotReturned: return kExitNotRunning;
        case app::UpdateOutcome::Failed: return failure == app::Failure::DownloadNotBuilt ? kExitNotBuilt : kExitFailed;
    }
    return kExitFailed;
}

// An update an interrupt stopped: where it left the camera.
int Stopped(const UpdateRun& run, nlohmann::json& doc) {
    const app::Text where = StoppedState(run.stoppedIn);
    SayError(app::Text(app::Phrase::InterruptedResult, {where}));
    doc["interrupted"] = where.In(app::Language::English);
    doc["reason"] = app::Text(app::Phrase::InterruptedResult, {where}).In(app::Language::English);
    return kExitInterrupted;
}

// --stats: the time of each phase of the download.
void PhaseTimes(const UpdateRun& run, bool json, nlohmann::json& doc) {
    nlohmann::json phases = nlohmann::json::object();
    std::string times;
    for (int i = 0; i < kPhaseCount; ++i) {
        const std::uint64_t ms = run.phaseMicros[i] / 1000;
        phases[PhaseName(static_cast<Phase>(i))] = ms;
        char b[64];
        std::snprintf(b, sizeof b, " %s %llu.%03llu s", Say(PhaseText(static_cast<Phase>(i))).c_str(),
                      static_cast<unsigned long long>(ms / 1000), static_cast<unsigned long long>(ms % 1000));
        times += b;
    }
    doc["phase_time_ms"] = phases;
    if (!json) (void)WriteOutput(stdout, Say(app::Text(app::Phrase::PhaseTime, {times})) + "\n");
}

// The download into the chosen camera, and what came of it.
int Write(Found& found) {
    const auto index = static_cast<std::size_t>(*found.search.chosen);
    const UpdateRun run = RunUpdate(found.updater, found.view, found.image.size(),
                                    found.listed[index].record.chipType, SimulatorClock());
    const app::UpdateResult& update = run.result;
    Describe(found, update);
    app::FailureFacts facts;
    FailureWords words;
    const app::Failure failure = FailureOf(found, update, &facts, &words);
    // A stop that came too late to matter leaves the outcome as it is.
    const bool interrupted = run.stopped && update.download && *update.download != 0;
    if (failure != app::Failure::None && !interrupted) SayFailure(failure, facts, &found.doc, words);
    const int exitCode = interrupted ? Stopped(run, found.doc) : ExitOf(update.outcome, failure);
    if (found.opt.stats) PhaseTimes(run, found.opt.json, found.doc);
    return exitCode;
}

int Update(Found& found) {
    if (const int refused = Refusal(found); refused != kExitOk) return refused;
    return Write(found);
}

constexpr OptionHelp kUpdateOptions[] = {
    {"-y, --yes", "write without asking first (asked on a terminal only)"},
    {"--all", "update every camera that needs it, one after the other,\n"
              "and print a summary"},
};

}  // namespace

extern const Command kUpdateCommand = {
    .name = "update",
    .options = kOptImage | kOptYes | kOptForce | kOptAllowOlder | kOptSha256 | kOptDevice | kOptAll,
    .synopsis = "[--image FILE --sha256 HEX] [-y] [--force] [--allow-older] [--all]",
    .help = "write the firmware (the embedded image, or FILE) into the\n"
            "one camera that still carries the old firmware or starts\n"
            "from its boot ROM; a plain FILE is written only when HEX\n"
            "is its SHA-256 as its maker published it (an enveloped\n"
            "FILE is checked by its own digest); --force rewrites a\n"
            "camera that already carries the image's revision,\n"
            "--allow-older writes an image older than the camera's",
    .optionHelp = kUpdateOptions,
    .run = Update,
    // One JSON document on standard output leaves no room for a question.
    .checkUsage =
        [](const Options& opt) {
            if (opt.json && !opt.yes) UsageError(app::Phrase::JsonUpdateNeedsYes);
        },
    .afterInterrupt = AfterInterrupt::OwnWay,
    .writes = true,
};

}  // namespace cli
