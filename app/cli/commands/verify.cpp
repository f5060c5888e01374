// verify: what the download of the image wrote into the chosen camera, where
// it wrote it, against the camera's flash.
#include <cstdio>
#include <string>

#include "app/cli/cameras.h"
#include "app/cli/commands/commands.h"
#include "app/cli/exit_codes.h"
#include "app/cli/options.h"
#include "app/cli/output.h"
#include "app/core/camera_kind.h"
#include "app/core/image_identity.h"
#include "app/core/verify.h"

namespace cli {
namespace {

// Formats value with a printf format into a 16-byte buffer; "0x%X" of a 32-bit value needs at most
// 11 bytes with its terminator, e.g. 0x1A2B gives "0x1A2B".
std::string Hex(unsigned value, const char* format) {
    char text[16];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// What the camera runs, when that is not the image: the reason a difference
// is no surprise, and what to do about it.
app::Text Advice(const app::CameraRecord& r, std::span<const std::uint8_t> image) {
    const auto identity = app::ImageCameraIdentity(image);
    // A camera in its boot ROM is described by its recovery state before any revision comparison,
    // whatever the image's identity.
    if (app::Classify(r) == app::CameraKind::BootRom)
        return app::Text(app::Phrase::RunsRecoveryState,
                         {app::RecoveryStateText(app::RecoveryStateOf(r.vid, r.pid, r.rev))});
    // For the same model, a camera revision below the image's gives RunsOlder: camera 0x0102
    // against image 0x0105 reads as older.
    if (identity && SameModel(r, *identity) && r.rev < identity->revision)
        return app::Text(app::Phrase::RunsOlder, {Hex4(r.rev), Hex4(identity->revision)});
    if (identity && SameModel(r, *identity) && r.rev > identity->revision)
        return app::Text(app::Phrase::RunsNewer, {Hex4(r.rev), Hex4(identity->revision)});
    // Empty when the image has no identity, names another model, or carries the same revision the
    // camera runs.
    return {};
}

int Intact(const app::VerifyReport& report, const app::Text& advice, bool print, nlohmann::json& doc) {
    // The verdict is stored even when nothing is printed, so the JSON document always carries it.
    doc["verdict"] = "intact";
    if (!print) return kExitOk;
    app::Text areas;
    for (const auto& area : report.areas) {
        const app::Text one(app::Phrase::AreaAt, {area.name, Hex(area.flashAt, "0x%X")});
        // Areas are joined by nesting ListPair: A, B, C becomes ListPair(ListPair(A, B), C).
        areas = areas.empty() ? one : app::Text(app::Phrase::ListPair, {areas, one});
    }
    std::printf("%s\n", Say(app::Text(app::Phrase::Intact, {std::to_string(report.ComparedBytes()), areas})).c_str());
    if (!advice.empty()) std::printf("%s\n", Say(app::Text(app::Phrase::NoteLine, {advice})).c_str());
    return kExitOk;
}

int Differs(const app::VerifyReport& report, const app::Text& advice, bool print, nlohmann::json& doc) {
    doc["verdict"] = "differs";
    std::string reason;
    // A known first differing offset is reported with its area; otherwise the report's problem
    // text stands as the reason.
    if (report.differsAt) {
        doc["first_difference"] = *report.differsAt;
        doc["area"] = report.differsIn;
        reason = app::Text(app::Phrase::DiffersAt, {Hex(*report.differsAt, "0x%X"), report.differsIn})
                     .In(app::Language::English);
    } else {
        doc["problem"] = report.problem;
        reason = app::Text(app::Phrase::DiffersProblem, {report.problem}).In(app::Language::English);
    }
    // The English reason and advice are joined with "; ", e.g. a difference at an offset followed
    // by the camera running an older revision.
    doc["reason"] = advice.empty() ? reason : reason + "; " + advice.In(app::Language::English);
    // kExitDiffers is returned whether or not anything is printed.
    if (!print) return kExitDiffers;
    // The printed line adds the byte read from flash and the byte the image expected there.
    if (report.differsAt)
        std::printf("%s\n", Say(app::Text(app::Phrase::DiffersAtLine,
                                          {Hex(*report.differsAt, "0x%X"), report.differsIn,
                                           Hex(report.flashByte, "0x%02X"), Hex(report.expectedByte, "0x%02X")}))
                                .c_str());
    else
        std::printf("%s\n", Say(app::Text(app::Phrase::DiffersLine, {report.problem})).c_str());
    if (!advice.empty()) std::printf("%s\n", Say(advice).c_str());
    return kExitDiffers;
}

int Verify(Found& found) {
    nlohmann::json& doc = found.doc;
    int refused = kExitOk;
    const std::int32_t index = ChooseCamera(found.cameras, found.listed, found.opt, &doc, &refused);
    if (index < 0) return refused;
    const Listed& l = found.listed[static_cast<std::size_t>(index)];
    const app::FlashVerify verified = found.engine.Verify(index, found.image, l.flashType);
    // Any read outcome other than kExitOk returns here, before the report is used.
    if (const int failed = FlashReadOutcome(verified.read.result, &doc); failed != kExitOk) return failed;
    const app::VerifyReport& report = *verified.report;
    doc["compared_bytes"] = report.ComparedBytes();
    doc["areas"] = nlohmann::json::array();
    for (const auto& a : report.areas)
        doc["areas"].push_back({{"name", a.name}, {"address", a.flashAt}, {"length", a.length}});
    doc["notes"] = report.notes;
    // The advice comes from the camera record returned by the verify, not from the listed record
    // l.
    const app::Text advice = Advice(verified.camera, found.image);
    if (!advice.empty()) doc["camera_state"] = advice.In(app::Language::English);
    // The document is filled in full either way; print only decides whether lines reach standard
    // output.
    const bool print = !found.opt.json && !found.opt.quiet;
    return report.Intact() ? Intact(report, advice, print, doc) : Differs(report, advice, print, doc);
}

}  // namespace

extern const Command kVerifyCommand = {
    .name = "verify",
    .options = kOptImage | kOptDevice,
    .synopsis = "[--image FILE]",
    .help = "read back what the download wrote, where it wrote it, from\n"
            "the only camera of the model (or the one --device names)\n"
            "and compare it with the image",
    .run = Verify,
    .afterInterrupt = AfterInterrupt::KeepsAnswer,
};

}  // namespace cli
