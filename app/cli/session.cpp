#include "app/cli/session.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "app/cli/cameras.h"
#include "app/cli/command_table.h"
#include "app/cli/commands/commands.h"
#include "app/cli/commands/update.h"
#include "app/cli/exit_codes.h"
#include "app/cli/options.h"
#include "app/cli/output.h"
#include "app/cli/terminal_view.h"
#include "app/core/camera_kind.h"
#include "app/core/messages.h"
#include "platform/platform.h"
#ifdef KLM_HAVE_WINDOWS_BACKEND
#include "platform/windows/windows_backend.h"
#endif

namespace cli {
namespace {

int ExitOf(app::SearchOutcome o) {
    switch (o) {
        case app::SearchOutcome::FlashTypeError: return kExitFlashType;
        case app::SearchOutcome::NoCamera1012:
        case app::SearchOutcome::NoCamera1011: return kExitNoCamera;
        case app::SearchOutcome::UpToDate: return kExitUpToDate;
        case app::SearchOutcome::Several: return kExitSeveral;
        case app::SearchOutcome::Found: return kExitOk;
    }
    return kExitFailed;
}

void PrepareUpdater(app::Updater& updater, const Options& opt) {
    updater.SetTexts(std::make_shared<app::BuiltInCatalogue>(ToolLanguage()), app::Audience::Terminal);
    // A camera at the current revision is rewritten with --force, and is
    // offered for an image of the user's: whether that image is newer, the
    // same or older is decided by the command against its own revision.
    updater.SetRewriteLatest(opt.force || (opt.row->writes && !opt.image.empty()));
    if (!opt.device.empty())
        updater.SetCameraFilter([&opt](const app::CameraRecord& r) {
            std::string node;
            const std::string id = CameraId(r, &node);
            return Names(opt.device, id, node);
        });
    updater.Initialise(platform::Current().Now());
    updater.Clear();
}

app::SearchResult Search(app::Updater& updater) {
#ifdef KLM_HAVE_WINDOWS_BACKEND
    const std::uint64_t denials = platform::win::CameraAccessDenials();
#endif
    app::SearchResult search = app::SearchNow(updater);
#ifdef KLM_HAVE_WINDOWS_BACKEND
    if (platform::win::CameraAccessDenials() != denials) SayError(app::Phrase::WindowsCameraPrivacy);
#endif
    return search;
}

// The search in the document and, for a command that lists, on standard
// output. A detailed listing with --device describes that camera alone.
void ShowSearch(const Options& opt, const app::SearchResult& search, const std::vector<Listed>& listed,
                nlohmann::json& doc) {
    const app::SearchOutcome outcome = search.outcome;
    const bool detailed = opt.row->listing == Listing::Detailed;
    const auto shown = [&](std::size_t i) {
        return !detailed || opt.device.empty() || Names(opt.device, listed[i].id, listed[i].node);
    };
    doc["decision"] = OutcomeName(outcome);
    doc["cameras"] = nlohmann::json::array();
    for (std::size_t i = 0; i < listed.size(); ++i)
        if (shown(i)) doc["cameras"].push_back(CameraJson(i, listed[i], detailed));
    if (search.chosen) {
        doc["selected"] = *search.chosen;
        doc["selected_id"] = listed[static_cast<std::size_t>(*search.chosen)].id;
    }
    if (opt.json || opt.row->listing == Listing::None) return;
    for (std::size_t i = 0; i < listed.size(); ++i)
        if (shown(i)) PrintCameraLine(i, listed[i], detailed);
    std::printf("%s\n", Say(app::Text(app::Phrase::DecisionLine, {OutcomeName(outcome)})).c_str());
}

// The exit code of the search's decision. The camera to update could not
// tell its flash type: writing it with a guessed type is never done. (A build
// without the download answers the query with its own code; the command says
// so.)
int Decided(app::SearchOutcome outcome, HRESULT flashTypeResult) {
    const bool flashTypeFailed = outcome == app::SearchOutcome::Found && flashTypeResult != 0 &&
                                 flashTypeResult != app::kDownloadNotBuilt;
    return flashTypeFailed ? kExitFlashType : ExitOf(outcome);
}

// --device names no camera of the listing.
bool NamesNone(const Options& opt, const std::vector<Listed>& listed) {
    return !opt.device.empty() && std::none_of(listed.begin(), listed.end(), [&opt](const Listed& l) {
        return Names(opt.device, l.id, l.node);
    });
}

// The ids of the cameras a search would offer, each on its own.
std::vector<std::string> Offered(const Options& opt, const std::vector<Listed>& listed) {
    std::vector<std::string> ids;
    const bool rewrite = opt.force || !opt.image.empty();
    for (const Listed& l : listed) {
        const app::CameraKind kind = app::Classify(l.record);
        if (kind == app::CameraKind::Target || kind == app::CameraKind::BootRom ||
            (kind == app::CameraKind::Latest && rewrite))
            ids.push_back(l.id);
    }
    return ids;
}

}  // namespace

int RunSession(const Options& opt, std::span<const std::uint8_t> image, const app::Text& imageName,
               nlohmann::json* document, std::vector<std::string>* targets) {
    nlohmann::json& doc = *document;
    TerminalView view(opt.json || opt.quiet, isatty(STDOUT_FILENO) != 0);
    app::CamlibCameras cameras;
    int exitCode = kExitOk;
    {
        app::Updater updater(cameras, view, image);
        PrepareUpdater(updater, opt);
        view.Unmute();
        app::Engine& engine = updater.GetEngine();
        const app::SearchResult search = Search(updater);
        const auto listed = ListCameras(search, cameras);
        ShowSearch(opt, search, listed, doc);

        const int decided = Decided(search.outcome, search.flashTypeResult);
        if (NamesNone(opt, listed)) {
            exitCode = Refuse(&doc, kExitUnknownDevice,
                              app::Text(app::Phrase::NoCameraAt, {opt.device, IdList(listed, false)}));
        } else if (targets) {
            *targets = Offered(opt, listed);
            exitCode = decided == kExitSeveral ? kExitOk : decided;
        } else {
            Found found{opt, image, imageName, doc, cameras, updater, engine, view, search, listed, decided};
            exitCode = opt.row->run(found);
        }
        doc["messages"] = view.Messages();
        updater.Close();
    }
    cameras.DestroyAll();
    return exitCode;
}

int RunCommand(const Options& opt, std::span<const std::uint8_t> image, const app::Text& imageName,
               nlohmann::json* doc) {
    return opt.all ? UpdateAll(opt, image, imageName, doc) : RunSession(opt, image, imageName, doc, nullptr);
}

}  // namespace cli
