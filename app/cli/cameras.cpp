/*
 * Turns the search's camera records into what klm-tool shows and chooses from: ids, verdict and
 * state words, listing lines and JSON objects. ListCameras builds one Listed for each record, with
 * its id and node from CameraId and its flash type. The chosen camera's flash type is reused from
 * the search; other cameras of the model are queried from the library. The printing, JSON and
 * choosing functions then read those entries. Verdict, StateOf and the two OutcomeName overloads
 * give fixed spellings that the text and the JSON share.
 */
#include "app/cli/cameras.h"

#include <cstdio>
#include <string_view>

#include "app/cli/exit_codes.h"
#include "app/cli/options.h"
#include "app/cli/output.h"
#include "app/core/camera_kind.h"
#include "camlib/chip/chip_families.h"
#include "camlib/flash/flash_catalogue.h"
#include "camlib/session/camera.h"
#include "platform/platform.h"

namespace cli {
namespace {

// What the camera runs: its firmware, or its boot ROM (null for other products).
nlohmann::json StateOf(const app::CameraRecord& r) {
    // Products other than this model get JSON null, so the "state" field is present but empty for
    // them.
    switch (app::Classify(r)) {
        case app::CameraKind::NotModel: return nullptr;
        case app::CameraKind::BootRom:
            // A boot-ROM record is split by its recovery state: exactly "boot ROM" gives
            // "boot-rom", and any other state gives "boot-loader-update-mode".
            return std::string_view(app::RecoveryStateOf(r.vid, r.pid, r.rev)) == "boot ROM" ? "boot-rom"
                                                                                              : "boot-loader-update-mode";
        // Latest, Target and OtherRevision all run firmware.
        default: return "firmware";
    }
}

// "1-2 (/dev/video0)": the id, and the node where there is one.
app::Text IdText(const Listed& l) {
    // Without a node the id stands alone, with no parentheses.
    return l.node.empty() ? app::Text(l.id) : app::Text(app::Phrase::InParentheses, {l.id, l.node});
}

}  // namespace

std::string FlashPartName(std::uint8_t type) {
    // Type 74 is named "custom" before the catalogue is consulted. A type missing from the
    // catalogue, or one listed with no name, is "unknown".
    if (type == 74) return "custom";
    if (const FlashPart* part = FindFlashPart(type); part && part->name) return part->name;
    return "unknown";
}

const char* Verdict(const app::CameraRecord& r) {
    switch (app::Classify(r)) {
        case app::CameraKind::NotModel: return "not-this-model";
        case app::CameraKind::Latest: return "up-to-date";
        case app::CameraKind::Target: return "to-update";
        case app::CameraKind::OtherRevision: return "other-revision";
        case app::CameraKind::BootRom: return "to-recover";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

const char* OutcomeName(app::SearchOutcome o) {
    switch (o) {
        case app::SearchOutcome::FlashTypeError: return "flash-type-error";
        case app::SearchOutcome::NoCamera1012: return "no-camera-1012";
        case app::SearchOutcome::NoCamera1011: return "no-camera-1011";
        case app::SearchOutcome::UpToDate: return "up-to-date";
        case app::SearchOutcome::Several: return "several";
        case app::SearchOutcome::Found: return "found";
    }
    return "?";
}

const char* OutcomeName(app::UpdateOutcome o) {
    switch (o) {
        case app::UpdateOutcome::Updated: return "updated";
        case app::UpdateOutcome::Failed: return "failed";
        case app::UpdateOutcome::CutOff: return "cut-off";
        case app::UpdateOutcome::NotStarted: return "not-started";
        case app::UpdateOutcome::NotReturned: return "not-returned";
    }
    return "?";
}

std::string CameraId(const app::CameraRecord& r, std::string* node) {
    // The node is handed back whether or not the platform knows a port path.
    const platform::DeviceLocation at = platform::Current().Locate(r.devicePath);
    if (node) *node = at.node;
    if (!at.portPath.empty()) return at.portPath;
    unsigned port = 0, hub = 0;
    // Both numbers must parse for this branch: "Port_#0002.Hub_#0003" gives "3-2", hub first. Text
    // in any other shape falls through.
    if (std::sscanf(r.locationInfo.c_str(), "Port_#%u.Hub_#%u", &port, &hub) == 2)
        return std::to_string(hub) + "-" + std::to_string(port);
    // The last resort is the record's hub name, or "hub" when it is empty, then the port: "hub-5".
    return (r.hubName.empty() ? std::string("hub") : r.hubName) + "-" + std::to_string(r.port);
}

bool Names(const std::string& device, const std::string& id, const std::string& node) {
    // An empty node is excluded, so a camera without a node can be named only by its id.
    return device == id || (!node.empty() && device == node);
}

app::Text DescribeCamera(const Listed& l) {
    const app::Text name = l.record.friendlyName.empty() ? app::Text(app::Phrase::CameraWord)
                                                         : app::Text(l.record.friendlyName);
    return app::Text(app::Phrase::CameraAt, {name, IdText(l)});
}

app::Text IdList(const std::vector<Listed>& listed, bool modelOnly) {
    app::Text text;
    for (const Listed& l : listed) {
        if (modelOnly && app::Classify(l.record) == app::CameraKind::NotModel) continue;
        // Pairs nest from the left, so a, b, c becomes ListPair(ListPair(a, b), c).
        text = text.empty() ? IdText(l) : app::Text(app::Phrase::ListPair, {text, IdText(l)});
    }
    // When no camera qualifies, the None phrase is used rather than empty text.
    return text.empty() ? app::Text(app::Phrase::None) : text;
}

std::vector<Listed> ListCameras(const app::SearchResult& search, app::CameraLibrary& cameras) {
    std::vector<Listed> out;
    // i is also the index passed to GetFlashType and compared with search.chosen, so the listing
    // keeps the library's order.
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(search.cameras.size()); ++i) {
        Listed l;
        l.record = search.cameras[static_cast<std::size_t>(i)];
        l.id = CameraId(l.record, &l.node);
        // The chosen camera reuses the search's query. flashType is filled only when that query's
        // result is zero, while a failure code is kept for display.
        if (search.chosen && *search.chosen == i) {
            l.flashTypeResult = search.flashTypeResult;
            if (search.flashTypeResult == 0) l.flashType = search.flashType;
        } else if (app::Classify(l.record) != app::CameraKind::NotModel && cameras.DownloadBuilt()) {
            // The value 1 is overwritten whenever the query succeeds, and it is not used
            // otherwise.
            std::uint8_t type = 1;
            l.flashTypeResult = cameras.GetFlashType(i, &type);
            if (l.flashTypeResult == 0) l.flashType = type;
        }
        out.push_back(std::move(l));
    }
    return out;
}

nlohmann::json CameraJson(std::size_t index, const Listed& l, bool details) {
    const auto& r = l.record;
    // Fields without a value become null (node, flash_type) or an empty string (chip_type when its
    // code is 0, and flash_part), so the keys never change between cameras.
    nlohmann::json j = {
        {"index", index},
        {"id", l.id},
        {"node", l.node.empty() ? nlohmann::json(nullptr) : nlohmann::json(l.node)},
        {"hub", r.hubName},
        {"port", r.port},
        {"vendor", "0x" + Hex4(r.vid)},
        {"product", "0x" + Hex4(r.pid)},
        {"revision", "0x" + Hex4(r.rev)},
        {"chip_type", r.chipType ? std::string(1, r.chipType) : std::string()},
        {"chip_family", chip::FamilyLabel(r.chipType)},
        {"flash_type", l.flashType ? nlohmann::json(*l.flashType) : nlohmann::json(nullptr)},
        {"flash_part", l.flashType ? FlashPartName(*l.flashType) : std::string()},
        {"verdict", Verdict(r)},
        {"state", StateOf(r)},
    };
    // Details add the raw fields of the record under their own keys.
    if (details) {
        j["interface"] = r.mi;
        j["chip_subtype"] = r.chipSubType ? std::string(1, r.chipSubType) : std::string();
        j["location"] = r.locationInfo;
        j["device_id"] = r.deviceId;
        j["friendly_name"] = r.friendlyName;
        j["device_path"] = r.devicePath;
    }
    return j;
}

nlohmann::json IdentityJson(const std::optional<app::CameraRecord>& r) {
    // An absent camera carries only present:false.
    if (!r) return {{"present", false}};
    return {{"present", true},
            {"vendor", "0x" + Hex4(r->vid)},
            {"product", "0x" + Hex4(r->pid)},
            {"revision", "0x" + Hex4(r->rev)},
            {"state", StateOf(*r)}};
}

std::string IdentityText(std::uint16_t vid, std::uint16_t pid, std::uint16_t rev) {
    return Hex4(vid) + ":" + Hex4(pid) + " rev " + Hex4(rev);
}

app::Text RunningText(const app::CameraRecord& r) {
    // A recovery state is checked first. Otherwise this model's vendor and product ids mean
    // firmware, and anything else is another product.
    if (const char* state = app::RecoveryStateOf(r.vid, r.pid, r.rev))
        return app::Text(app::Phrase::RunningState, {app::RecoveryStateText(state)});
    if (r.vid == app::kVendorId && r.pid == app::kProductId) return app::Phrase::RunningFirmware;
    return app::Phrase::NotThisModel;
}

// The verdict keeps its stable spelling in every language, as in the JSON
// document.
void PrintCameraLine(std::size_t index, const Listed& l, bool details) {
    const auto& r = l.record;
    // Flash column: the part name and number when known, else the failure code of the query, else
    // "-" when no query was made.
    const app::Text flash =
        l.flashType ? app::Text(app::Phrase::FlashPart, {FlashPartName(*l.flashType), std::to_string(*l.flashType)})
        : l.flashTypeResult ? app::Text(app::Phrase::FlashQueryFailed, {Hex8(l.flashTypeResult)})
                            : app::Text("-");
    // Only a boot-ROM camera names its recovery state; every other camera leaves the field empty.
    const app::Text state = app::Classify(r) == app::CameraKind::BootRom
                                ? app::Text(app::Phrase::InRecoveryState,
                                            {app::RecoveryStateText(app::RecoveryStateOf(r.vid, r.pid, r.rev))})
                                : app::Text();
    const app::Text line(app::Phrase::CameraLine,
                         {std::to_string(index), IdText(l), r.hubName.empty() ? "-" : r.hubName, std::to_string(r.port),
                          IdentityText(r.vid, r.pid, r.rev), std::string(1, r.chipType ? r.chipType : '-'),
                          chip::FamilyLabel(r.chipType), flash, state, Verdict(r)});
    std::printf("%s\n", Say(line).c_str());
    // The detail lines follow the camera's line and carry their own line breaks, so fputs adds
    // none.
    if (details)
        std::fputs(Say(app::Text(app::Phrase::InfoLines,
                                 {std::to_string(r.mi), std::string(1, r.chipSubType ? r.chipSubType : '-'),
                                  r.locationInfo, r.deviceId, r.friendlyName, r.devicePath}))
                       .c_str(),
                   stdout);
}

bool SameModel(const app::CameraRecord& r, const app::ImageIdentity& id) {
    return r.vid == id.vendorId && r.pid == id.productId;
}

std::int32_t ChooseCamera(app::CamlibCameras& cameras, const std::vector<Listed>& listed, const Options& opt,
                          nlohmann::json* doc, int* exitCode) {
    // With --device the last matching entry wins and models stays 0. Without it, the cameras of
    // the model are counted and index ends at the last one.
    std::int32_t index = -1;
    std::size_t models = 0;
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if (!opt.device.empty()) {
            if (Names(opt.device, listed[i].id, listed[i].node)) index = static_cast<std::int32_t>(i);
        } else if (app::Classify(listed[i].record) != app::CameraKind::NotModel) {
            ++models;
            index = static_cast<std::int32_t>(i);
        }
    }
    // More than one camera of the model is possible only without --device; the refusal lists their
    // ids.
    if (models > 1) {
        *exitCode = Refuse(doc, kExitSeveral,
                           app::Text(app::Phrase::SeveralChoose,
                                     {std::to_string(models), opt.command, IdList(listed, true)}));
        return -1;
    }
    // Refused when nothing matched, when the library has no handle (or no hand) at that index, or
    // when there is no camera of the model and no --device.
    if (index < 0 || cameras.Handle(index) == nullptr || cameras.Handle(index)->hand == nullptr ||
        (opt.device.empty() && models == 0)) {
        *exitCode = Refuse(doc, kExitNoCamera,
                           opt.device.empty() ? app::Text(app::Phrase::NoModelCamera)
                                              : app::Text(app::Phrase::DeviceNotModel, {opt.device}));
        return -1;
    }
    (*doc)["camera"] = index;
    (*doc)["id"] = listed[static_cast<std::size_t>(index)].id;
    // The chosen index and id are recorded in the document before being returned.
    return index;
}

int FlashReadOutcome(HRESULT result, nlohmann::json* doc) {
    (*doc)["result"] = Hex8(result);
    // The result is recorded even on success. kDownloadNotBuilt maps to its own exit code, and any
    // other nonzero result maps to kExitFailed.
    if (result != 0)
        return Refuse(doc, result == app::kDownloadNotBuilt ? kExitNotBuilt : kExitFailed,
                      app::Text(app::Phrase::ReadFlashFailed, {Hex8(result)}));
    return kExitOk;
}

}  // namespace cli
