// klm-tool: the camera library from a terminal or a script. The same search
// decision, messages and download as the dialog.
#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/cli/progress.h"
#include "app/cli/signals.h"
#include "app/cli/version_info.h"
#include "app/core/camera_kind.h"
#include "app/core/camlib_cameras.h"
#include "app/core/failure_reason.h"
#include "app/core/image_check.h"
#include "app/core/image_fit.h"
#include "app/core/image_identity.h"
#include "app/core/language.h"
#include "app/core/messages.h"
#include "app/core/phrases.h"
#include "app/core/updater.h"
#include "app/core/verify.h"
#include "app/firmware/firmware.h"
#include "camlib/flash/flash_catalogue.h"
#include "camlib/session/camera.h"
#include "platform/emu/emu_backend.h"
#include "platform/platform.h"
#include "sim/scenario.h"
#ifdef KLM_HAVE_LINUX_BACKEND
#include "platform/linux/linux_backend.h"
#elif defined(KLM_HAVE_WINDOWS_BACKEND)
#include "platform/windows/command_line.h"
#include "platform/windows/windows_backend.h"
#endif

namespace {

// Exit codes (also listed by --help).
enum Exit : int {
    kExitOk = 0,
    kExitFailed = 1,        // the download or the flash read failed (error 2011)
    kExitUsage = 2,         // bad command line, or an image refused before anything was written
    kExitNoCamera = 3,      // no camera of the model (1011 / 1012)
    kExitSeveral = 4,       // several cameras to update and none chosen
    kExitUpToDate = 5,      // update: the camera already carries the current firmware
    kExitCutOff = 6,        // the camera stopped answering during the download (3011)
    kExitFlashType = 7,     // the flash-type query failed
    kExitNotBuilt = 8,      // this program was built without the download of the camera's chip family
    kExitDiffers = 9,       // verify: the flash differs from the image
    kExitNotRunning = 10,   // written and read back, but the camera does not run it or did not come back
    kExitDeclined = 11,     // update: the user answered no to the question before the write
    kExitUnknownDevice = 12,  // --device names no camera that is plugged in
    kExitInterrupted = 13,  // SIGINT, SIGTERM, SIGHUP or Ctrl-C stopped the tool at a safe point
};

constexpr const char* kUsage = R"(usage: klm-tool [options] COMMAND [command options]

Commands:
  search                 list the cameras, each with its id, and what the updater
                         would decide
  info                   list every field of each camera's device information
  update [--image FILE --sha256 HEX] [-y] [--force] [--allow-older] [--all]
                         write the firmware (the embedded image, or FILE) into the
                         one camera that still carries the old firmware or starts
                         from its boot ROM; a plain FILE is written only when HEX
                         is its SHA-256 as its maker published it (an enveloped
                         FILE is checked by its own digest); --force rewrites a
                         camera that already carries the image's revision,
                         --allow-older writes an image older than the camera's
    -y, --yes            write without asking first (asked on a terminal only)
    --all                update every camera that needs it, one after the other,
                         and print a summary
  verify [--image FILE]  read back what the download wrote, where it wrote it, from
                         the only camera of the model (or the one --device names)
                         and compare it with the image
  dump --out FILE        read the whole flash of the only camera of the model (or
                         of the one --device names) into FILE, a new file
  udev-rule              print the udev rule that lets a user reach the camera
                         without root (see README)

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

// The user's language, chosen once at start: every text for the user is said
// in it; the JSON document's texts are English.
app::Language gLanguage = app::Language::English;

std::string Say(const app::Text& text) { return text.In(gLanguage); }

enum class LogLevel { Quiet, Error, Debug };

LogLevel gLogLevel = LogLevel::Quiet;

// The simulator behind the platform with the tool's log filter.
// The library's debugger output, filtered by --log-level.
void ToolDebugOutput(const std::string& line) {
    if (gLogLevel == LogLevel::Debug || (gLogLevel == LogLevel::Error && line.rfind("[ERR]", 0) == 0))
        std::fputs(line.c_str(), stderr);
}

class ToolEmuBackend final : public emu::EmuBackend {
public:
    using emu::EmuBackend::EmuBackend;
    void DebugOutput(const std::string& line) override { ToolDebugOutput(line); }
    bool DebugOutputListened() override { return gLogLevel != LogLevel::Quiet; }
};

#ifdef KLM_HAVE_LINUX_BACKEND
class ToolLinuxBackend final : public platform::LinuxBackend {
public:
    using platform::LinuxBackend::LinuxBackend;
    void DebugOutput(const std::string& line) override { ToolDebugOutput(line); }
    bool DebugOutputListened() override { return gLogLevel != LogLevel::Quiet; }
};
#elif defined(KLM_HAVE_WINDOWS_BACKEND)
class ToolWindowsBackend final : public platform::WindowsBackend {
public:
    using platform::WindowsBackend::WindowsBackend;
    void DebugOutput(const std::string& line) override { ToolDebugOutput(line); }
};
#endif

struct Options {
    bool version = false;
    std::string command;
    bool emulate = false;
    std::string scenario;
    std::string stateDir;
    std::string clock = "instant";
    bool json = false;
    bool quiet = false;
    bool stats = false;
    std::string image;
    bool yes = false;
    bool force = false;
    bool allowOlder = false;
    std::string sha256;
    std::string out;
    std::string device;  // --device: a camera's id or node
    bool all = false;    // update --all
};

// --json was asked for: even a usage error is then a document on stdout.
bool gJsonRequested = false;
// Where the document goes: the real standard output, which main keeps for it
// alone while the library runs.
std::FILE* gDocumentOut = stdout;

// The English text for an exit code, for the JSON document's "reason" when
// the outcome has no more precise one.
const char* ReasonOf(int exitCode) {
    switch (exitCode) {
        case kExitOk: return "";
        case kExitFailed: return "the download or the flash read failed";
        case kExitUsage: return "bad command line, or an image refused before anything was written";
        case kExitNoCamera: return "no camera of the model was found";
        case kExitSeveral: return "several cameras are plugged in; choose one with --device ID";
        case kExitUpToDate: return "the camera already runs the current firmware";
        case kExitCutOff:
            return "the camera was disconnected during the update; plug it back in and run the update again: the "
                   "camera will be recovered";
        case kExitFlashType: return "the camera's flash-type query failed; nothing was written";
        case kExitNotBuilt: return "the download of the camera's chip family is not built into this program";
        case kExitDiffers: return "the flash differs from the image";
        case kExitNotRunning: return "the firmware was written and read back, but the camera does not run it";
        case kExitDeclined: return "the update was not confirmed; nothing was written";
        case kExitUnknownDevice: return "--device names no camera that is plugged in";
        case kExitInterrupted: return "interrupted; the tool stopped at a safe point";
    }
    return "";
}

// Ends the run before any camera is looked at: one line on standard error in
// the user's language and, under --json, the document with the same reason in
// English.
[[noreturn]] void EarlyExit(int code, const std::string& command, const app::Text& reason) {
    std::fprintf(stderr, "klm-tool: %s\n", Say(reason).c_str());
    if (gJsonRequested) {
        const nlohmann::json doc = {{"command", command.empty() ? nlohmann::json(nullptr) : nlohmann::json(command)},
                                    {"exit_code", code},
                                    {"reason", reason.In(app::Language::English)}};
        std::fflush(stdout);
        std::fprintf(gDocumentOut, "%s\n", doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        std::fflush(gDocumentOut);
    }
    std::fflush(stdout);
    std::exit(code);
}

std::string gCommand;  // the command, once the parser has seen it

[[noreturn]] void UsageError(const app::Text& message) {
    EarlyExit(kExitUsage, gCommand, app::Text(app::Phrase::SeeHelp, {message}));
}

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == "--json") gJsonRequested = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* name) -> std::string {
            if (i + 1 >= argc) UsageError(app::Text(app::Phrase::NeedsValue, {name}));
            return argv[++i];
        };
        if (a == "-h" || a == "--help") {
            if (gJsonRequested)
                std::printf("%s\n", nlohmann::json{{"command", nullptr}, {"exit_code", kExitOk}, {"help", kUsage}}
                                        .dump(2, ' ', false, nlohmann::json::error_handler_t::replace)
                                        .c_str());
            else
                std::fputs(kUsage, stdout);
            std::exit(kExitOk);
        } else if (a == "--version") {
            o.version = true;
        } else if (a == "--emulate") {
            o.emulate = true;
        } else if (a.rfind("--emulate=", 0) == 0) {
            o.emulate = true;
            o.scenario = a.substr(10);
            if (o.scenario.empty()) UsageError(app::Phrase::EmulateNeedsFile);
        } else if (a == "--state") {
            o.stateDir = value("--state");
            o.emulate = true;
        } else if (a == "--clock") {
            o.clock = value("--clock");
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "-q" || a == "--quiet") {
            o.quiet = true;
        } else if (a == "--device") {
            o.device = value("--device");
            if (o.device.empty()) UsageError(app::Phrase::DeviceNeedsId);
        } else if (a == "--all") {
            o.all = true;
        } else if (a == "--stats") {
            o.stats = true;
        } else if (a == "--log-level") {
            const std::string level = value("--log-level");
            if (level == "quiet") gLogLevel = LogLevel::Quiet;
            else if (level == "error") gLogLevel = LogLevel::Error;
            else if (level == "debug") gLogLevel = LogLevel::Debug;
            else UsageError(app::Text(app::Phrase::UnknownLogLevel, {level}));
        } else if (a == "--image") {
            o.image = value("--image");
        } else if (a == "--yes" || a == "-y") {
            o.yes = true;
        } else if (a == "--force") {
            o.force = true;
        } else if (a == "--allow-older") {
            o.allowOlder = true;
        } else if (a == "--sha256") {
            o.sha256 = value("--sha256");
        } else if (a == "--out") {
            o.out = value("--out");
        } else if (!a.empty() && a[0] == '-') {
            UsageError(app::Text(app::Phrase::UnknownOption, {a}));
        } else if (o.command.empty()) {
            o.command = a;
            gCommand = a;
        } else {
            UsageError(app::Text(app::Phrase::UnexpectedArgument, {a}));
        }
    }
    if (o.version) return o;  // whatever else is asked
    if (o.command.empty()) UsageError(app::Phrase::NoCommand);
    if (o.command != "search" && o.command != "info" && o.command != "update" && o.command != "dump" &&
        o.command != "verify" && o.command != "udev-rule")
        UsageError(app::Text(app::Phrase::UnknownCommand, {o.command}));
    const auto belongsTo = [](const char* option, app::Text commands) {
        UsageError(app::Text(app::Phrase::BelongsTo, {option, std::move(commands)}));
    };
    if (!o.image.empty() && o.command != "update" && o.command != "verify")
        belongsTo("--image", app::Phrase::UpdateAndVerify);
    if (o.yes && o.command != "update") belongsTo("--yes", "update");
    if (o.force && o.command != "update") belongsTo("--force", "update");
    if (o.allowOlder && o.command != "update") belongsTo("--allow-older", "update");
    if (!o.sha256.empty() && (o.command != "update" || o.image.empty())) belongsTo("--sha256", "update --image");
    if (!o.sha256.empty() && !app::ParseSha256(o.sha256)) UsageError(app::Phrase::Sha256Wants);
    if (!o.out.empty() && o.command != "dump") belongsTo("--out", "dump");
    if (!o.device.empty() && o.command != "info" && o.command != "update" && o.command != "verify" &&
        o.command != "dump")
        belongsTo("--device", app::Phrase::InfoUpdateVerifyDump);
    if (o.all && o.command != "update") belongsTo("--all", "update");
    if (o.all && !o.device.empty()) UsageError(app::Phrase::AllExcludesDevice);
    if (o.command == "dump" && o.out.empty()) UsageError(app::Phrase::DumpNeedsOut);
    // One JSON document on standard output leaves no room for a question.
    if (o.json && o.command == "update" && !o.yes) UsageError(app::Phrase::JsonUpdateNeedsYes);
    return o;
}

std::shared_ptr<platform::Clock> MakeClock(const std::string& mode) {
    std::shared_ptr<platform::Clock> clock = emu::ParseClock(mode);
    if (!clock) UsageError(app::Text(app::Phrase::ClockWants, {app::Phrase::ClockChoices, mode}));
    return clock;
}

bool FileExists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

std::string Hex4(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04X", v & 0xFFFF);
    return b;
}

std::string Hex8(unsigned v) {
    char b[12];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return b;
}

// --- Output of the pane -------------------------------------------------------

// The dialog's pane on a terminal: new text as it is appended. The progress
// of an update is the tool's own (ShowProgress, from the download's bytes);
// the watchdog's bar positions are not shown.
class TerminalView final : public app::UpdateView {
public:
    TerminalView(bool quiet, bool tty) : quiet_(quiet), printer_(stdout, tty, gLanguage) {}
    void SetCaption(std::u16string_view) override {}
    void SetPaneText(std::u16string_view text) override {
        std::lock_guard g(m_);
        if (text.size() < shown_) shown_ = 0;  // cleared
        if (muted_) {
            shown_ = text.size();
            return;
        }
        std::u16string fresh(text.substr(shown_));
        shown_ = text.size();
        messages_ += fresh;
        if (quiet_ || fresh.empty()) return;
        // Once progress is shown, text waits for the end of the update, so
        // that it never breaks the line and the outcome is never followed by
        // a progress line.
        if (progressShown_) {
            pending_ += fresh;
            return;
        }
        Print(fresh);
    }
    void ScrollToEnd() override {}
    void EnableButton(app::Control, bool) override {}
    void SetProgressRange(int, int) override {}
    void SetProgress(int) override {}
    void ApplyFonts() override {}

    // The update's progress, while it runs.
    void ShowProgress(const cli::ProgressReading& reading) {
        std::lock_guard g(m_);
        if (!active_ || quiet_) return;
        printer_.Show(reading);
        progressShown_ = true;
    }
    // Progress is shown only while an update runs. At its end: the last
    // progress line (done, when it ended well), then the text that waited.
    void SetActive(bool active, bool done = false) {
        std::lock_guard g(m_);
        active_ = active;
        if (!active) {
            if (!quiet_ && progressShown_) {
                if (done) printer_.Done();
                else printer_.EndLine();
            }
            progressShown_ = false;
            Print(pending_);
            pending_.clear();
        }
    }
    // A note for the user on standard error: it ends the redrawn progress
    // line first, so that the two never share a line.
    void Note(const std::string& text) {
        std::lock_guard g(m_);
        if (printer_.LineOpen()) printer_.EndLine();
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
    }
    // From here on appended text is shown (the dialog's guide is not).
    void Unmute() {
        std::lock_guard g(m_);
        muted_ = false;
    }
    std::u16string Messages() {
        std::lock_guard g(m_);
        return messages_;
    }

private:
    void Print(std::u16string_view text) {
        if (text.empty()) return;
        std::string plain;
        for (char c : app::ToUtf8(text))
            if (c != '\r') plain.push_back(c);
        (void)cli::WriteOutput(stdout, plain);
    }
    std::mutex m_;
    bool quiet_;
    cli::ProgressPrinter printer_;
    bool active_ = false, progressShown_ = false, muted_ = true;
    std::size_t shown_ = 0;
    std::u16string messages_;
    std::u16string pending_;
};

// The simulator's clock, with a look at the running download after every
// pause and every device cost. With the instant clock a whole update passes
// in a moment of real time: its progress is read in the device's time, on
// the download's own thread, at every step.
class ObservedClock final : public platform::Clock {
public:
    explicit ObservedClock(std::shared_ptr<platform::Clock> inner) : inner_(std::move(inner)) {}
    std::uint64_t NowMicros() override { return inner_->NowMicros(); }
    void SleepMicros(std::uint64_t micros) override {
        inner_->SleepMicros(micros);
        if (const std::function<void()>* observer = observer_.load()) (*observer)();
    }
    // Null ends the look; the caller keeps the observer alive until the
    // download has returned.
    void Observe(const std::function<void()>* observer) { observer_.store(observer); }

private:
    std::shared_ptr<platform::Clock> inner_;
    std::atomic<const std::function<void()>*> observer_{nullptr};
};

// The emulator's clock as the update's progress reads it; null on real cameras.
ObservedClock* gObservedClock = nullptr;

// --- Camera descriptions -----------------------------------------------------

const char* FamilyOf(char chip) {
    switch (chip) {
        case 'i': return "032";
        case 'j': return "039";
        case 'l': return "032F";
        case 'm': return "033";
        case 'n': return "056";
        case 'o': return "057";
        case 'p': return "061";
        case 'q': return "062";
        case 0: return "-";
        default: return "058";
    }
}

std::string FlashPartName(std::uint8_t type) {
    if (type == 74) return "custom";
    if (const FlashPart* part = FindFlashPart(type); part && part->name) return part->name;
    return "unknown";
}

// One spelling for every state the tool names, in its text and its JSON.
const char* Verdict(const app::CameraRecord& r) {
    switch (app::Classify(r)) {
        case app::CameraKind::NotModel: return "not-this-model";
        case app::CameraKind::Latest: return "up-to-date";
        case app::CameraKind::Target: return "to-update";
        case app::CameraKind::OtherRevision: return "other-revision";
        case app::CameraKind::BootRom: return "to-recover";
    }
    return "?";
}

// What the camera runs: its firmware, or its boot ROM (null for other products).
nlohmann::json StateOf(const app::CameraRecord& r) {
    switch (app::Classify(r)) {
        case app::CameraKind::NotModel: return nullptr;
        case app::CameraKind::BootRom:
            return std::string_view(app::RecoveryStateOf(r.vid, r.pid, r.rev)) == "boot ROM" ? "boot-rom"
                                                                                              : "boot-loader-update-mode";
        default: return "firmware";
    }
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

struct Listed {
    app::CameraRecord record;
    std::optional<std::uint8_t> flashType;
    HRESULT flashTypeResult = 0;
    std::string id;    // the USB port path: stable while the camera stays in its port
    std::string node;  // the device node where the system has one
};

// A camera's id: its USB port path as the platform knows it. A backend that
// cannot tell gives its location text ("Port_#0004.Hub_#0001" is hub 1, port
// 4), and without that the hub and port of the record.
std::string CameraId(const app::CameraRecord& r, std::string* node = nullptr) {
    const platform::DeviceLocation at = platform::Current().Locate(r.devicePath);
    if (node) *node = at.node;
    if (!at.portPath.empty()) return at.portPath;
    unsigned port = 0, hub = 0;
    if (std::sscanf(r.locationInfo.c_str(), "Port_#%u.Hub_#%u", &port, &hub) == 2)
        return std::to_string(hub) + "-" + std::to_string(port);
    return (r.hubName.empty() ? std::string("hub") : r.hubName) + "-" + std::to_string(r.port);
}

// --device names this camera: by its id, or by its device node.
bool Names(const std::string& device, const std::string& id, const std::string& node) {
    return device == id || (!node.empty() && device == node);
}

// "1-2 (/dev/video0)": the id, and the node where there is one.
app::Text IdText(const Listed& l) {
    return l.node.empty() ? app::Text(l.id) : app::Text(app::Phrase::InParentheses, {l.id, l.node});
}

app::Text DescribeCamera(const Listed& l) {
    const app::Text name = l.record.friendlyName.empty() ? app::Text(app::Phrase::CameraWord)
                                                         : app::Text(l.record.friendlyName);
    return app::Text(app::Phrase::CameraAt, {name, IdText(l)});
}

// The ids of the cameras, for a message that asks the user to choose.
app::Text IdList(const std::vector<Listed>& listed, bool modelOnly) {
    app::Text text;
    for (const Listed& l : listed) {
        if (modelOnly && app::Classify(l.record) == app::CameraKind::NotModel) continue;
        text = text.empty() ? IdText(l) : app::Text(app::Phrase::ListPair, {text, IdText(l)});
    }
    return text.empty() ? app::Text(app::Phrase::None) : text;
}

// Flash type of every camera of the model, for the listing. The camera to
// update was queried by the search itself; the answer is reused.
std::vector<Listed> ListCameras(app::Updater& updater, app::CamlibCameras& cameras) {
    std::vector<Listed> out;
    const auto& state = updater.State();
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(state.infos.size()); ++i) {
        Listed l;
        l.record = state.infos[static_cast<std::size_t>(i)];
        l.id = CameraId(l.record, &l.node);
        if (state.selected && *state.selected == i) {
            l.flashTypeResult = state.flashTypeResult;
            if (state.flashTypeResult == 0) l.flashType = state.flashType;
        } else if (app::Classify(l.record) != app::CameraKind::NotModel && cameras.DownloadBuilt()) {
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
        {"chip_family", FamilyOf(r.chipType)},
        {"flash_type", l.flashType ? nlohmann::json(*l.flashType) : nlohmann::json(nullptr)},
        {"flash_part", l.flashType ? FlashPartName(*l.flashType) : std::string()},
        {"verdict", Verdict(r)},
        {"state", StateOf(r)},
    };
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

// A camera as it was before or came back after an update: its identity and
// what it runs.
nlohmann::json IdentityJson(const std::optional<app::CameraRecord>& r) {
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

// What a camera that came back runs, in words.
app::Text RunningText(const app::CameraRecord& r) {
    if (const char* state = app::RecoveryStateOf(r.vid, r.pid, r.rev))
        return app::Text(app::Phrase::RunningState, {app::RecoveryStateText(state)});
    if (r.vid == app::kVendorId && r.pid == app::kProductId) return app::Phrase::RunningFirmware;
    return app::Phrase::NotThisModel;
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

// One line of the listing; the verdict keeps its stable spelling in every
// language, as in the JSON document.
void PrintCameraLine(std::size_t index, const Listed& l) {
    const auto& r = l.record;
    const app::Text flash =
        l.flashType ? app::Text(app::Phrase::FlashPart, {FlashPartName(*l.flashType), std::to_string(*l.flashType)})
        : l.flashTypeResult ? app::Text(app::Phrase::FlashQueryFailed, {Hex8(l.flashTypeResult)})
                            : app::Text("-");
    const app::Text state = app::Classify(r) == app::CameraKind::BootRom
                                ? app::Text(app::Phrase::InRecoveryState,
                                            {app::RecoveryStateText(app::RecoveryStateOf(r.vid, r.pid, r.rev))})
                                : app::Text();
    const app::Text line(app::Phrase::CameraLine,
                         {std::to_string(index), IdText(l), r.hubName.empty() ? "-" : r.hubName, std::to_string(r.port),
                          IdentityText(r.vid, r.pid, r.rev), std::string(1, r.chipType ? r.chipType : '-'),
                          FamilyOf(r.chipType), flash, state, Verdict(r)});
    std::printf("%s\n", Say(line).c_str());
}

// --- The image --------------------------------------------------------------

// Larger than any serial flash of the catalogue: a file above it is refused
// before it is read.
constexpr std::uint64_t kMaxImageFile = 16u * 1024 * 1024;

// Reads an image file and takes the firmware out of it. For an update, a
// plain image (one that carries no digest of its own) must match the SHA-256
// its maker published. Nothing is sent to a camera before this.
bool LoadImage(const std::string& path, const std::string& sha256, bool forUpdate, app::PlainFirmware* firmware,
               app::Text* error) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        *error = app::Text(S_ISDIR(st.st_mode) ? app::Phrase::ImageIsDirectory : app::Phrase::ImageNotRegular, {path});
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = app::Text(app::Phrase::CannotReadImage, {path});
        return false;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size <= 0 || static_cast<std::uint64_t>(size) > kMaxImageFile) {
        *error = app::Text(app::Phrase::ImageSizeOut,
                           {path, std::to_string(size < 0 ? 0 : size), std::to_string(kMaxImageFile)});
        return false;
    }
    in.seekg(0);
    std::vector<std::uint8_t> file(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(file.data()), size);
    if (!in || in.gcount() != size) {
        *error = app::Text(app::Phrase::CannotReadImage, {path});
        return false;
    }
    app::Text why;
    if (!app::UnwrapImage(file, firmware, &why)) {
        *error = app::Text(app::Phrase::ImageSays, {path, why});
        return false;
    }
    if (forUpdate && !sha256.empty()) {
        const auto wanted = app::ParseSha256(sha256);
        const std::string actual = app::Sha256Hex(file);
        std::string given = sha256;
        std::transform(given.begin(), given.end(), given.begin(), [](unsigned char c) { return std::tolower(c); });
        if (!wanted || actual != given) {
            *error = app::Text(app::Phrase::ImageSha256Differs, {path, actual});
            return false;
        }
    } else if (forUpdate && !firmware->enveloped) {
        *error = app::Text(app::Phrase::ImageNeedsSha256, {path});
        return false;
    }
    if (!app::ImageNamesModel(firmware->bytes, &why)) {
        *error = app::Text(app::Phrase::ImageSays, {path, why});
        return false;
    }
    return true;
}

// The camera's flash type (the search's answer, or asked now) and its size.
HRESULT FlashOf(app::CamlibCameras& cameras, std::int32_t index, const Listed& listed, std::uint8_t* type,
                std::uint32_t* flashSize) {
    camera* handle = cameras.Handle(index);
    if (!handle || !handle->hand) return E_POINTER;
    *type = 1;
    HRESULT hr = listed.flashType ? S_OK : cameras.GetFlashType(index, type);
    if (listed.flashType) *type = *listed.flashType;
    if (hr == 0) hr = handle->hand->GetFlashSizeAndName(*type, flashSize, nullptr);
    // Catalogue parts are at most 16 MiB; anything else is not believed.
    if (hr == 0 && (*flashSize == 0 || *flashSize > 16u * 1024 * 1024)) hr = E_UNEXPECTED;
    return hr;
}

// The whole flash of camera index.
HRESULT ReadFlash(app::CamlibCameras& cameras, std::int32_t index, const Listed& listed, std::uint8_t* type,
                  std::vector<std::uint8_t>* data) {
    std::uint32_t flashSize = 0;
    HRESULT hr = FlashOf(cameras, index, listed, type, &flashSize);
    if (hr != 0) return hr;
    data->assign(static_cast<std::size_t>(flashSize) + 4096, 0xFF);
    hr = cameras.Handle(index)->hand->BasicUploadSF(data->data(), *type, 0, flashSize, nullptr);
    data->resize(flashSize);
    return hr;
}

bool SameModel(const app::CameraRecord& r, const app::ImageIdentity& id) {
    return r.vid == id.vendorId && r.pid == id.productId;
}

// Why the image may not be written into camera index, or empty: the image
// rules of the camera's chip family, its size against the camera's flash,
// and its revision against the firmware the camera runs.
app::Text ImageRefusal(app::CamlibCameras& cameras, const std::vector<Listed>& listed, std::int32_t index,
                         std::span<const std::uint8_t> image, const Options& opt) {
    const Listed& l = listed[static_cast<std::size_t>(index)];
    std::uint8_t type = 1;
    std::uint32_t flashSize = 0;
    if (FlashOf(cameras, index, l, &type, &flashSize) != 0) flashSize = 0;  // the download checks it again
    if (app::Text why = app::ImageMisfit(image, l.record.chipType, flashSize); !why.empty()) return why;
    const auto identity = app::ImageCameraIdentity(image);
    if (identity && SameModel(l.record, *identity) && identity->revision < l.record.rev && !opt.allowOlder)
        return app::Text(app::Phrase::ImageOlder, {Hex4(identity->revision), Hex4(l.record.rev)});
    return {};
}

// An image of the revision the camera runs is written again only with --force.
int SameRevision(const std::vector<Listed>& listed, std::int32_t index, std::span<const std::uint8_t> image,
                 const Options& opt) {
    const app::CameraRecord& r = listed[static_cast<std::size_t>(index)].record;
    const auto identity = app::ImageCameraIdentity(image);
    if (opt.force || !identity || !SameModel(r, *identity) || identity->revision != r.rev) return kExitOk;
    std::fprintf(stderr, "klm-tool: %s\n", Say(app::Text(app::Phrase::SameRevision, {Hex4(r.rev)})).c_str());
    return kExitUpToDate;
}

// Says the reason of a failure on standard error in the user's language and
// records it in English for the document; the exit code.
int Refuse(nlohmann::json* doc, int code, const app::Text& reason) {
    std::fprintf(stderr, "klm-tool: %s\n", Say(reason).c_str());
    (*doc)["reason"] = reason.In(app::Language::English);
    return code;
}

// The camera that verify and dump read: the one --device names, else the
// only camera of the model. Of several, none is read unasked: the answer
// would be about a camera the user may not mean. -1 with *exitCode set when
// there is none to read.
std::int32_t ChooseCamera(app::CamlibCameras& cameras, const std::vector<Listed>& listed, const Options& opt,
                          nlohmann::json* doc, int* exitCode) {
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
    if (models > 1) {
        *exitCode = Refuse(doc, kExitSeveral,
                           app::Text(app::Phrase::SeveralChoose,
                                     {std::to_string(models), opt.command, IdList(listed, true)}));
        return -1;
    }
    if (index < 0 || cameras.Handle(index) == nullptr || cameras.Handle(index)->hand == nullptr ||
        (opt.device.empty() && models == 0)) {
        *exitCode = Refuse(doc, kExitNoCamera,
                           opt.device.empty() ? app::Text(app::Phrase::NoModelCamera)
                                              : app::Text(app::Phrase::DeviceNotModel, {opt.device}));
        return -1;
    }
    (*doc)["camera"] = index;
    (*doc)["id"] = listed[static_cast<std::size_t>(index)].id;
    return index;
}

// verify: what the download of the image wrote into the chosen camera, where
// it wrote it, against the camera's flash.
int Verify(app::CamlibCameras& cameras, const std::vector<Listed>& listed, std::span<const std::uint8_t> image,
           const Options& opt, nlohmann::json* doc) {
    const bool json = opt.json || opt.quiet;
    int refused = kExitOk;
    const std::int32_t index = ChooseCamera(cameras, listed, opt, doc, &refused);
    if (index < 0) return refused;
    const Listed& l = listed[static_cast<std::size_t>(index)];
    std::vector<std::uint8_t> flash;
    std::uint8_t type = 1;
    const HRESULT hr = ReadFlash(cameras, index, l, &type, &flash);
    (*doc)["result"] = Hex8(hr);
    if (hr != 0)
        return Refuse(doc, hr == app::kDownloadNotBuilt ? kExitNotBuilt : kExitFailed,
                      app::Text(app::Phrase::ReadFlashFailed, {Hex8(hr)}));
    const app::VerifyReport report = app::VerifyWritten(image, l.record.chipType, type, flash);
    (*doc)["compared_bytes"] = report.ComparedBytes();
    (*doc)["areas"] = nlohmann::json::array();
    for (const auto& a : report.areas)
        (*doc)["areas"].push_back({{"name", a.name}, {"address", a.flashAt}, {"length", a.length}});
    (*doc)["notes"] = report.notes;

    // What the camera runs, when that is not the image: the reason a
    // difference is no surprise, and what to do about it.
    app::Text advice;
    const auto identity = app::ImageCameraIdentity(image);
    const app::CameraRecord& r = l.record;
    if (app::Classify(r) == app::CameraKind::BootRom) {
        advice = app::Text(app::Phrase::RunsRecoveryState,
                           {app::RecoveryStateText(app::RecoveryStateOf(r.vid, r.pid, r.rev))});
    } else if (identity && SameModel(r, *identity) && r.rev < identity->revision) {
        advice = app::Text(app::Phrase::RunsOlder, {Hex4(r.rev), Hex4(identity->revision)});
    } else if (identity && SameModel(r, *identity) && r.rev > identity->revision) {
        advice = app::Text(app::Phrase::RunsNewer, {Hex4(r.rev), Hex4(identity->revision)});
    }
    const std::string adviceEnglish = advice.In(app::Language::English);
    if (!advice.empty()) (*doc)["camera_state"] = adviceEnglish;

    const auto hex = [](unsigned value, const char* format) {
        char text[16];
        std::snprintf(text, sizeof text, format, value);
        return std::string(text);
    };
    if (report.Intact()) {
        (*doc)["verdict"] = "intact";
        if (!json) {
            app::Text areas;
            for (const auto& area : report.areas) {
                const app::Text one(app::Phrase::AreaAt, {area.name, hex(area.flashAt, "0x%X")});
                areas = areas.empty() ? one : app::Text(app::Phrase::ListPair, {areas, one});
            }
            std::printf("%s\n",
                        Say(app::Text(app::Phrase::Intact, {std::to_string(report.ComparedBytes()), areas})).c_str());
            if (!advice.empty()) std::printf("%s\n", Say(app::Text(app::Phrase::NoteLine, {advice})).c_str());
        }
        return kExitOk;
    }
    (*doc)["verdict"] = "differs";
    std::string reason;
    if (report.differsAt) {
        (*doc)["first_difference"] = *report.differsAt;
        (*doc)["area"] = report.differsIn;
        reason = app::Text(app::Phrase::DiffersAt, {hex(*report.differsAt, "0x%X"), report.differsIn})
                     .In(app::Language::English);
    } else {
        (*doc)["problem"] = report.problem;
        reason = app::Text(app::Phrase::DiffersProblem, {report.problem}).In(app::Language::English);
    }
    (*doc)["reason"] = advice.empty() ? reason : reason + "; " + adviceEnglish;
    if (!json) {
        if (report.differsAt)
            std::printf("%s\n", Say(app::Text(app::Phrase::DiffersAtLine,
                                              {hex(*report.differsAt, "0x%X"), report.differsIn,
                                               hex(report.flashByte, "0x%02X"), hex(report.expectedByte, "0x%02X")}))
                                    .c_str());
        else
            std::printf("%s\n", Say(app::Text(app::Phrase::DiffersLine, {report.problem})).c_str());
        if (!advice.empty()) std::printf("%s\n", Say(advice).c_str());
    }
    return kExitDiffers;
}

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
    std::fprintf(stderr, "klm-tool: %s\n", in(gLanguage).c_str());
    (*doc)["failure"] = app::FailureName(failure);
    (*doc)["reason"] = in(app::Language::English);
}

// Why FILE cannot take a dump, or empty: checked before the flash is read,
// so that a slow read never ends in a file that cannot be written. A dump is
// often the only copy of a camera's firmware: an existing file is never
// overwritten.
app::Text DumpDestinationProblem(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0)
        return app::Text(S_ISDIR(st.st_mode) ? app::Phrase::OutIsDirectory : app::Phrase::OutExists, {path});
    std::error_code ec;
    // Paths are UTF-8 inside the program; a path object built from a plain
    // string would take them in the system's narrow encoding on Windows.
    const std::filesystem::path file(std::u8string(path.begin(), path.end()));
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(file, ec)))
        return app::Text(app::Phrase::OutDanglingLink, {path});
    std::filesystem::path parent = file.parent_path();
    if (parent.empty()) parent = ".";
    const std::u8string parentText = parent.u8string();
    const std::string parentName(parentText.begin(), parentText.end());
    if (!std::filesystem::is_directory(parent, ec))
        return app::Text(app::Phrase::OutNoDirectory, {path, parentName});
#ifndef _WIN32
    if (::access(parent.c_str(), W_OK | X_OK) != 0)
        return app::Text(app::Phrase::OutDirectoryNotWritable, {path, parent.string(), std::strerror(errno)});
#endif
    return {};
}

// Writes a new file; an existing one (made since the check) is left alone.
bool WriteNewFile(const std::string& path, const std::uint8_t* data, std::size_t size, app::Text* error) {
#ifdef _WIN32
    const int fd = ::_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
#endif
    if (fd < 0) {
        *error = app::Text(app::Phrase::CannotCreate, {path, std::strerror(errno)});
        return false;
    }
    std::size_t done = 0;
    while (done < size) {
        // At most 1 MiB a call: the count is an unsigned int on Windows.
        const auto n = ::write(fd, data + done, static_cast<unsigned>(std::min<std::size_t>(size - done, 1u << 20)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = app::Text(app::Phrase::CannotWrite, {path, std::strerror(errno)});
            ::close(fd);
            ::unlink(path.c_str());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        *error = app::Text(app::Phrase::CannotWrite, {path, std::strerror(errno)});
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

// dump: the whole flash of the chosen camera into a new file.
int Dump(app::CamlibCameras& cameras, const std::vector<Listed>& listed, const Options& opt, nlohmann::json* doc) {
    int refused = kExitOk;
    const std::int32_t index = ChooseCamera(cameras, listed, opt, doc, &refused);
    if (index < 0) return refused;
    std::vector<std::uint8_t> data;
    std::uint8_t type = 1;
    const HRESULT hr = ReadFlash(cameras, index, listed[static_cast<std::size_t>(index)], &type, &data);
    (*doc)["result"] = Hex8(hr);
    if (hr != 0)
        return Refuse(doc, hr == app::kDownloadNotBuilt ? kExitNotBuilt : kExitFailed,
                      app::Text(app::Phrase::ReadFlashFailed, {Hex8(hr)}));
    app::Text error;
    if (!WriteNewFile(opt.out, data.data(), data.size(), &error)) return Refuse(doc, kExitFailed, error);
    (*doc)["bytes"] = data.size();
    (*doc)["out"] = opt.out;
    if (!opt.json && !opt.quiet)
        std::printf("%s\n",
                    Say(app::Text(app::Phrase::DumpDone, {std::to_string(data.size()), FlashPartName(type), opt.out}))
                        .c_str());
    return kExitOk;
}

// --- Interrupts -----------------------------------------------------------

// Where the tool is, for the interrupt watcher: at the question nothing runs
// and the tool may end at once; anywhere else a request may be under way and
// the tool ends only where it has made sure none is.
enum class Stage { Working, Prompt, Updating };
std::mutex gStageLock;
Stage gStage = Stage::Working;

void SetStage(Stage stage) {
    std::lock_guard g(gStageLock);
    gStage = stage;
}

// An interrupt's name: a signal's ("SIGINT", "Ctrl-C") as it is, the
// console's events in words.
app::Text InterruptName(const char* name) {
    if (std::strcmp(name, "console closed") == 0) return app::Phrase::ConsoleClosed;
    if (std::strcmp(name, "logoff or shutdown") == 0) return app::Phrase::LogoffOrShutdown;
    return std::string(name);
}

// The watcher's side. The update's own loop acts on the interrupt (RunUpdate).
void OnInterrupt(int count, const char* name) {
    std::lock_guard g(gStageLock);
    switch (gStage) {
        case Stage::Prompt:
            std::fprintf(stderr, "\nklm-tool: %s\n",
                         Say(app::Text(app::Phrase::InterruptedAtPrompt, {InterruptName(name)})).c_str());
            std::fflush(stderr);
            std::_Exit(kExitInterrupted);
        case Stage::Updating:
            return;  // RunUpdate tells what it does about each
        case Stage::Working:
            if (count == 1) {
                std::fprintf(stderr, "klm-tool: %s\n",
                             Say(app::Text(app::Phrase::InterruptedWorking, {InterruptName(name)})).c_str());
                std::fflush(stderr);
            }
            return;
    }
}

// Asks before the write, naming the camera and the change. kExitOk for yes;
// without a terminal to ask on, a usage error (--yes is the way to say yes).
int Confirm(const Listed& camera, std::span<const std::uint8_t> image, nlohmann::json* doc) {
    if (!isatty(STDIN_FILENO))
        return Refuse(doc, kExitUsage, app::Phrase::NotConfirmedNoTerminal);
    SetStage(Stage::Prompt);
    struct Leave {
        ~Leave() { SetStage(Stage::Working); }
    } leave;
    if (cli::Interrupts() > 0) return Refuse(doc, kExitInterrupted, app::Phrase::InterruptedBeforeUpdate);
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

// "FILE, line 3, column 12: what" for a parse error the scenario reader
// reports with its position; its other errors as they are.
app::Text ScenarioError(const std::string& path, const std::string& error) {
    const std::size_t at = error.find(" at line ");
    unsigned line = 0, column = 0;
    if (at != std::string::npos && std::sscanf(error.c_str() + at, " at line %u, column %u", &line, &column) == 2) {
        const std::size_t colon = error.find(": ", at);
        const std::string what = colon == std::string::npos ? error : error.substr(colon + 2);
        return app::Text(app::Phrase::FileLineColumn, {path, std::to_string(line), std::to_string(column), what});
    }
    return app::Text(app::Phrase::FileSays, {path, error});
}

int Session(const Options& opt, std::span<const std::uint8_t> image, const app::Text& imageName,
            nlohmann::json* document, std::vector<std::string>* targets);

// update --all: every camera a search offers, one after the other, each by
// its id as --device would name it, then a summary. A camera that fails does
// not stop the others: each is written only after its own checks.
int UpdateAll(const Options& opt, std::span<const std::uint8_t> image, const app::Text& imageName,
              nlohmann::json* doc) {
    std::vector<std::string> targets;
    // The search that finds the targets speaks only through the summary: its
    // pane would tell of several cameras, which --all answers.
    Options listing = opt;
    listing.quiet = true;
    const int exitCode = Session(listing, image, imageName, doc, &targets);
    if (exitCode != kExitOk || targets.empty()) return exitCode;
    doc->erase("messages");
    (*doc)["updates"] = nlohmann::json::array();
    int first = kExitOk;
    std::size_t updated = 0;
    std::string summary;
    // The outcome of a camera that was not updated, in words.
    const auto outcomeText = [](const std::string& outcome) -> app::Text {
        if (outcome == "failed") return app::Phrase::OutcomeFailed;
        if (outcome == "cut-off") return app::Phrase::OutcomeCutOff;
        if (outcome == "not-started") return app::Phrase::OutcomeNotStarted;
        if (outcome == "not-returned") return app::Phrase::OutcomeNotReturned;
        if (outcome == "updated") return app::Phrase::OutcomeUpdated;
        return app::Phrase::OutcomeNotUpdated;
    };
    for (const std::string& id : targets) {
        Options one = opt;
        one.all = false;
        one.device = id;
        if (!opt.json && !opt.quiet) std::printf("--- %s\n", id.c_str());
        std::fflush(stdout);
        nlohmann::json each = {{"id", id}};
        const int code = Session(one, image, imageName, &each, nullptr);
        each["exit_code"] = code;
        if (code != kExitOk && !each.contains("reason")) each["reason"] = ReasonOf(code);
        each.erase("cameras");
        each.erase("command");
        (*doc)["updates"].push_back(each);
        if (code == kExitOk) ++updated;
        if (first == kExitOk) first = code;
        summary += Say(code == kExitOk ? app::Text(app::Phrase::AllEntryUpdated, {id})
                                       : app::Text(app::Phrase::AllEntryNot,
                                                   {id, outcomeText(each.value("outcome", std::string())),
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

// How the update's run went, besides what the updater reports.
struct UpdateRun {
    bool stopped = false;  // an interrupt stopped the download
    cli::Phase stoppedIn = cli::Phase::Preparing;
    std::uint64_t phaseMicros[cli::kPhaseCount] = {};
};

// Runs the update and shows its progress until the download thread has
// returned. An interrupt stops the download at its next request or pause
// through the updater, which is safe at any point of the flash write: the
// first chunk and its boot mark go last, and an image cut before them leaves
// a camera that starts its boot ROM and takes the update again. Two moments
// are let run to their end instead: the 062 family's download, whose boot
// header a stop could leave torn (the next update repairs it from the copy
// the download keeps, but the camera would not start until then), and the
// look for the restarted camera, after which the flash is complete.
UpdateRun RunUpdate(app::Updater& updater, TerminalView& view, std::uint64_t imageSize, char chipType,
                    ObservedClock* observed) {
    UpdateRun run;
    platform::Clock& clock = platform::Current().GetClock();
    cli::ProgressMeter meter(imageSize, clock.NowMicros());
    std::mutex meterLock;
    app::UpdateState& state = updater.MutableState();
    auto progressByte = [&] { return std::atomic_ref<std::uint8_t>(state.progress).load(); };
    // status: read only on the download's thread, which writes it; elsewhere
    // the phase is told by the progress byte alone.
    auto sample = [&](std::optional<std::uint8_t> status) {
        std::lock_guard g(meterLock);
        const std::uint8_t progress = progressByte();
        const std::uint8_t known = status.value_or(progress > 5 && progress < 100 ? cli::kStatusWriting
                                                   : progress >= 100              ? cli::kStatusEnded
                                                                                  : 0);
        view.ShowProgress(meter.Sample(clock.NowMicros(), progress, known));
    };
    const std::function<void()> onDeviceTime = [&] { sample(state.status); };

    SetStage(Stage::Updating);
    view.SetActive(true);
    if (observed) observed->Observe(&onDeviceTime);
    updater.Update();
    int handled = 0;
    while (updater.DownloadInFlight()) {
        if (!observed) sample(std::nullopt);
        const int interrupts = cli::Interrupts();
        if (interrupts > handled && handled > 0) {
            // Never ends the process: a request cut short is what the stop avoids.
            view.Note("klm-tool: " +
                      Say(app::Text(app::Phrase::InterruptedAgain,
                                    {run.stopped ? app::Phrase::StillStopping : app::Phrase::StillRuns})) +
                      "\n");
        } else if (interrupts > handled) {
            const std::uint8_t progress = progressByte();
            cli::Phase phase;
            {
                std::lock_guard g(meterLock);
                phase = meter.Current();
            }
            // The 062 family rewrites its boot header while the byte still
            // reads "preparing": from the library's first request on, it is
            // let run to its end.
            if (chipType == 'q' && progress < 100) {
                view.Note("klm-tool: " + Say(app::Phrase::InterruptedBootHeader) + "\n");
            } else if (updater.StopDownload()) {
                run.stopped = true;
                run.stoppedIn = phase;
                view.Note("klm-tool: " + Say(app::Text(app::Phrase::InterruptedStopping, {cli::PhaseText(phase)})) +
                          "\n");
            } else if (progressByte() < 100) {
                // The download thread has not entered the library yet (or is
                // leaving it with a failure): asked again at the next look.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            } else {
                const auto seconds = app::kRestartCheckAttempts * app::kRestartCheckPauseMs / 1000;
                view.Note("klm-tool: " + Say(app::Text(app::Phrase::InterruptedWritten, {std::to_string(seconds)})) +
                          "\n");
            }
        }
        handled = interrupts;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    updater.WaitForDownload();
    if (observed) observed->Observe(nullptr);
    {
        std::lock_guard g(meterLock);
        meter.Close(clock.NowMicros());
        for (int i = 0; i < cli::kPhaseCount; ++i) run.phaseMicros[i] = meter.PhaseMicros(static_cast<cli::Phase>(i));
    }
    // A download that failed below 100 % would leave the watchdog to
    // report a cut-off five seconds later; the tool has its answer.
    if (updater.State().downloadResult && *updater.State().downloadResult != 0) state.stop.store(true);
    updater.JoinWorkers();
    view.SetActive(false, updater.State().outcome == app::UpdateOutcome::Updated);
    SetStage(Stage::Working);
    return run;
}

// Where an interrupted update left the camera, and how to bring it on.
app::Text StoppedState(cli::Phase phase) {
    // Some families erase the start sector while they prepare (before any
    // progress is reported), so a stop there may have left the camera to
    // start from its boot ROM: said as it may be, not as it probably is.
    if (phase == cli::Phase::Preparing) return app::Phrase::StoppedPreparing;
    return app::Text(app::Phrase::StoppedWhile, {cli::PhaseText(phase)});
}

}  // namespace

int main(int argc, char** argv) {
#ifdef KLM_HAVE_WINDOWS_BACKEND
    // Before anything can load a DLL by name: System32 only.
    (void)platform::win::RestrictDllSearch();
    // What the tool prints is UTF-8 (Japanese messages, the user's paths): the
    // console is told so for this run and given its own code page back at exit.
    static const platform::win::Utf8Console utf8Console;
    // The runtime's argv is in the ANSI code page; every path inside is UTF-8.
    platform::win::Utf8Arguments utf8Arguments;
    if (utf8Arguments.argc() > 0) {
        argc = utf8Arguments.argc();
        argv = utf8Arguments.argv();
    }
#endif
    gLanguage = app::UserLanguage();
    // Before any thread starts: every thread inherits the blocked signals.
    cli::InstallInterruptWatcher(OnInterrupt);
    const Options opt = Parse(argc, argv);
    if (opt.version) return cli::PrintVersion(stdout, opt.json);
    // With --json, standard output carries the one document alone: whatever
    // else is printed there while the library runs goes to standard error.
    std::FILE* jsonOut = stdout;
    if (opt.json) {
        std::fflush(stdout);
        const int documentFd = ::dup(STDOUT_FILENO);
        if (documentFd >= 0 && ::dup2(STDERR_FILENO, STDOUT_FILENO) >= 0) jsonOut = ::fdopen(documentFd, "w");
        if (!jsonOut) jsonOut = stdout;
        gDocumentOut = jsonOut;
    }
    // A bad --clock is a usage error whether or not the simulator runs.
    std::shared_ptr<platform::Clock> clock = MakeClock(opt.clock);

    if (opt.command == "udev-rule") {
#ifdef KLM_HAVE_LINUX_BACKEND
        if (opt.json) {
            const nlohmann::json doc = {{"command", opt.command},
                                        {"file", platform::UdevRuleFileName()},
                                        {"rule", platform::UdevRuleText()},
                                        {"exit_code", kExitOk}};
            std::fprintf(jsonOut, "%s\n", doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        } else {
            std::printf("# %s\n%s", platform::UdevRuleFileName().c_str(), platform::UdevRuleText().c_str());
        }
        return kExitOk;
#else
        EarlyExit(kExitUsage, opt.command, app::Phrase::NoRealCameras);
#endif
    }

    // Every check of the input comes before any camera is touched.
    if (opt.command == "dump")
        if (const app::Text why = DumpDestinationProblem(opt.out); !why.empty())
            EarlyExit(kExitUsage, opt.command, why);

    std::shared_ptr<ToolEmuBackend> emuBackend;
    std::shared_ptr<ObservedClock> observedClock;  // gObservedClock points to it while the tool runs
#ifdef KLM_HAVE_LINUX_BACKEND
    std::shared_ptr<ToolLinuxBackend> linuxBackend;
#endif
    std::string statePath;
    if (opt.emulate) {
        sim::Scenario scenario;
        std::string error;
        if (!opt.stateDir.empty()) {
            std::error_code ec;
            struct stat st{};
            if (::stat(opt.stateDir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
                EarlyExit(kExitUsage, opt.command, app::Text(app::Phrase::StateIsFile, {opt.stateDir}));
            // A new state directory is the owner's alone (on Windows, the
            // parent's default ACL).
            const std::filesystem::path stateDir(std::u8string(opt.stateDir.begin(), opt.stateDir.end()));
            if (std::filesystem::create_directory(stateDir, ec))
                std::filesystem::permissions(stateDir, std::filesystem::perms::owner_all, ec);
            if (ec)
                EarlyExit(kExitUsage, opt.command,
                          app::Text(app::Phrase::CannotMakeState, {opt.stateDir, ec.message()}));
            statePath = opt.stateDir + "/state.json";
        }
        if (!statePath.empty() && FileExists(statePath)) {
            if (!opt.scenario.empty())
                EarlyExit(kExitUsage, opt.command,
                          app::Text(app::Phrase::StateHoldsCameras, {opt.stateDir, opt.scenario}));
            if (!sim::LoadScenarioFile(statePath, &scenario, &error))
                EarlyExit(kExitUsage, opt.command,
                          app::Text(app::Phrase::StateFileError, {ScenarioError(statePath, error)}));
        } else if (!opt.scenario.empty()) {
            if (!sim::LoadScenarioFile(opt.scenario, &scenario, &error))
                EarlyExit(kExitUsage, opt.command,
                          app::Text(app::Phrase::ScenarioFileError, {ScenarioError(opt.scenario, error)}));
        } else {
            scenario = sim::DefaultScenario();
        }
        std::shared_ptr<sim::Bus> bus = sim::MakeBus(scenario);
        observedClock = std::make_shared<ObservedClock>(clock);
        gObservedClock = observedClock.get();
        emuBackend = std::make_shared<ToolEmuBackend>(bus, observedClock);
        platform::InstallBackend(emuBackend);
    } else {
#ifdef KLM_HAVE_LINUX_BACKEND
        linuxBackend = std::make_shared<ToolLinuxBackend>(platform::LinuxBackendOptions::FromEnvironment());
        platform::InstallBackend(linuxBackend);
#elif defined(KLM_HAVE_WINDOWS_BACKEND)
        platform::InstallBackend(std::make_shared<ToolWindowsBackend>());
#else
        EarlyExit(kExitUsage, opt.command, app::Phrase::NoCameraAccess);
#endif
    }

    // Every check of the image file comes before any camera is looked for
    // (after the backend, which receives the library's log lines).
    app::PlainFirmware customImage;
    if (!opt.image.empty()) {
        app::Text error;
        if (!LoadImage(opt.image, opt.sha256, opt.command == "update", &customImage, &error)) {
            platform::InstallBackend(nullptr);
            EarlyExit(kExitUsage, opt.command, error);
        }
    }

    std::span<const std::uint8_t> image(EmbeddedFirmware(), EmbeddedFirmwareSize());
    if (!opt.image.empty()) image = customImage.bytes;
    const app::Text imageName = opt.image.empty() ? app::Text(app::Phrase::CarriedImage)
                                                  : app::Text(app::Phrase::ImageNamed, {opt.image});
    nlohmann::json doc = {{"command", opt.command}};
    int exitCode = opt.all ? UpdateAll(opt, image, imageName, &doc)
                           : Session(opt, image, imageName, &doc, nullptr);

    if (emuBackend) {
        std::uint64_t requests = 0;
        for (sim::Camera* cam : emuBackend->GetBus().All()) requests += cam->RequestCount();
        const std::uint64_t micros = emuBackend->GetClock().NowMicros();
        if (opt.stats) {
            doc["stats"] = {{"protocol_time_ms", micros / 1000}, {"requests", requests}};
            if (!opt.json) {
                char seconds[32];
                std::snprintf(seconds, sizeof seconds, "%llu.%03llu", static_cast<unsigned long long>(micros / 1000000),
                              static_cast<unsigned long long>(micros / 1000 % 1000));
                std::printf("%s\n",
                            Say(app::Text(app::Phrase::ProtocolTime, {seconds, std::to_string(requests)})).c_str());
            }
        }
        if (!statePath.empty()) {
            std::string error;
            if (!sim::SaveScenarioFile(emuBackend->GetBus(), statePath, &error)) {
                std::fprintf(stderr, "klm-tool: %s\n",
                             Say(app::Text(app::Phrase::CannotSaveState, {statePath, error})).c_str());
                if (exitCode == kExitOk) exitCode = kExitFailed;
            }
        }
    }
#ifdef KLM_HAVE_LINUX_BACKEND
    // A camera whose video node we may not open (or that has no node) is not
    // counted: when no camera was found, say why and how to allow it. After
    // any other failure the camera is usually re-enumerating, and facts about
    // its node then would mislead.
    if (linuxBackend && exitCode == kExitNoCamera) {
        const std::string why = linuxBackend->PermissionDiagnostic("klm-tool udev-rule");
        if (!why.empty()) {
            doc["permission"] = why;
            if (!opt.json) std::fprintf(stderr, "%s\n", why.c_str());
        }
    }
#endif
    // Another command interrupted has finished its current step (a search, a
    // read of the flash) rather than end inside a request. A verify or dump
    // that got as far as its answer keeps it: that work is done.
    const bool answered = (opt.command == "verify" || opt.command == "dump") &&
                          (exitCode == kExitOk || exitCode == kExitDiffers);
    if (cli::Interrupts() > 0 && opt.command != "update" && !answered) exitCode = kExitInterrupted;
    doc["exit_code"] = exitCode;
    if (exitCode != kExitOk && !doc.contains("reason")) doc["reason"] = ReasonOf(exitCode);
    if (opt.json) {
        std::fflush(stdout);
        std::fprintf(jsonOut, "%s\n", doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
        std::fflush(jsonOut);
    }
    platform::InstallBackend(nullptr);
    cli::MarkFinished();
    return exitCode;
}

// One search with its listing, then the command on the camera it chose.
// targets: when not null, the ids of the cameras an update would write are
// collected into it and nothing is written.
namespace {

int Session(const Options& opt, std::span<const std::uint8_t> image, const app::Text& imageName,
            nlohmann::json* document, std::vector<std::string>* targets) {
    nlohmann::json& doc = *document;
    const bool tty = isatty(STDOUT_FILENO) != 0;
    TerminalView view(opt.json || opt.quiet, tty);
    app::CamlibCameras cameras;
    int exitCode = kExitOk;
    {
        app::Updater updater(cameras, view, image);
        updater.SetTexts(std::make_shared<app::BuiltInCatalogue>(gLanguage), app::Audience::Terminal);
        // A camera at the current revision is rewritten with --force, and
        // is offered for an image of the user's: whether that image is newer,
        // the same or older is decided below against its own revision.
        updater.SetRewriteLatest(opt.force || (opt.command == "update" && !opt.image.empty()));
        if (!opt.device.empty())
            updater.SetCameraFilter([&opt](const app::CameraRecord& r) {
                std::string node;
                const std::string id = CameraId(r, &node);
                return Names(opt.device, id, node);
            });
        updater.Initialise(platform::Current().Now());
        updater.Clear();
        view.Unmute();

#ifdef KLM_HAVE_WINDOWS_BACKEND
        const std::uint64_t denials = platform::win::CameraAccessDenials();
#endif
        const app::SearchOutcome outcome = updater.Search();
#ifdef KLM_HAVE_WINDOWS_BACKEND
        if (platform::win::CameraAccessDenials() != denials)
            std::fprintf(stderr, "klm-tool: %s\n", Say(app::Phrase::WindowsCameraPrivacy).c_str());
#endif
        const auto listed = ListCameras(updater, cameras);
        const bool chosenFound = std::any_of(listed.begin(), listed.end(), [&opt](const Listed& l) {
            return Names(opt.device, l.id, l.node);
        });
        // info --device describes that camera alone.
        const auto shown = [&](std::size_t i) {
            return opt.command != "info" || opt.device.empty() || Names(opt.device, listed[i].id, listed[i].node);
        };
        doc["decision"] = OutcomeName(outcome);
        doc["cameras"] = nlohmann::json::array();
        for (std::size_t i = 0; i < listed.size(); ++i)
            if (shown(i)) doc["cameras"].push_back(CameraJson(i, listed[i], opt.command == "info"));
        if (updater.State().selected) {
            doc["selected"] = *updater.State().selected;
            doc["selected_id"] = listed[static_cast<std::size_t>(*updater.State().selected)].id;
        }

        if (!opt.json && (opt.command == "search" || opt.command == "info")) {
            for (std::size_t i = 0; i < listed.size(); ++i) {
                if (!shown(i)) continue;
                PrintCameraLine(i, listed[i]);
                if (opt.command == "info") {
                    const auto& r = listed[i].record;
                    std::fputs(Say(app::Text(app::Phrase::InfoLines,
                                             {std::to_string(r.mi), std::string(1, r.chipSubType ? r.chipSubType : '-'),
                                              r.locationInfo, r.deviceId, r.friendlyName, r.devicePath}))
                                   .c_str(),
                               stdout);
                }
            }
            std::printf("%s\n", Say(app::Text(app::Phrase::DecisionLine, {OutcomeName(outcome)})).c_str());
        }

        // The camera to update could not tell its flash type: writing it with
        // a guessed type is never done.
        // (A build without the download answers the query with its own code;
        // update says so below.)
        const HRESULT flashTypeResult = updater.State().flashTypeResult;
        const bool flashTypeFailed = outcome == app::SearchOutcome::Found && flashTypeResult != 0 &&
                                     flashTypeResult != app::kDownloadNotBuilt;
        const int decided = flashTypeFailed ? kExitFlashType : ExitOf(outcome);
        if (!opt.device.empty() && !chosenFound) {
            exitCode = Refuse(&doc, kExitUnknownDevice,
                              app::Text(app::Phrase::NoCameraAt, {opt.device, IdList(listed, false)}));
        } else if (targets) {
            // update --all: the cameras a search would offer, each on its own.
            const bool rewrite = opt.force || !opt.image.empty();
            for (const Listed& l : listed) {
                const app::CameraKind kind = app::Classify(l.record);
                if (kind == app::CameraKind::Target || kind == app::CameraKind::BootRom ||
                    (kind == app::CameraKind::Latest && rewrite))
                    targets->push_back(l.id);
            }
            exitCode = decided == kExitSeveral ? kExitOk : decided;
        } else if (opt.command == "search" || opt.command == "info") {
            exitCode = decided;
        } else if (opt.command == "update") {
            if (decided != kExitOk) {
                if (decided == kExitFlashType || decided == kExitNoCamera || decided == kExitSeveral) {
                    app::FailureFacts facts;
                    facts.result = flashTypeResult;
                    FailureWords words;
                    if (decided == kExitSeveral) words.detail = IdList(listed, true);
                    // The flash-type query is the search's, before any write:
                    // a length the driver refuses there will not change on
                    // a retry.
                    SayFailure(decided == kExitFlashType ? (flashTypeResult == E_LENGTH_FIXED_BY_DRIVER
                                                                ? app::Failure::LengthNotAllowed
                                                                : app::Failure::FlashTypeQuery)
                               : decided == kExitNoCamera ? app::Failure::NoCamera
                                                          : app::Failure::SeveralCameras,
                               facts, &doc, words);
                }
                exitCode = decided;
            } else if (!cameras.DownloadBuilt()) {
                SayFailure(app::Failure::DownloadNotBuilt, {}, &doc);
                exitCode = kExitNotBuilt;
            } else if (const std::string missing = cameras.MissingDownload(*updater.State().selected, image);
                       !missing.empty()) {
                app::FailureFacts facts;
                facts.detail = missing;
                SayFailure(app::Failure::MissingDownload, facts, &doc);
                doc["missing_download"] = missing;
                exitCode = kExitNotBuilt;
            } else if (const app::Text why = ImageRefusal(cameras, listed, *updater.State().selected, image, opt);
                       !why.empty()) {
                FailureWords words;
                words.detail = app::Text(app::Phrase::DetailOf, {imageName, why});
                SayFailure(app::Failure::ImageRefused, {}, &doc, words);
                doc["refused"] = why.In(app::Language::English);
                exitCode = kExitUsage;
            } else if (const int same = SameRevision(listed, *updater.State().selected, image, opt); same != kExitOk) {
                exitCode = same;
            } else if (cli::Interrupts() > 0) {
                exitCode = Refuse(&doc, kExitInterrupted, app::Phrase::InterruptedBeforeUpdate);
            } else if (const int asked = opt.yes ? kExitOk
                                                 : Confirm(listed[static_cast<std::size_t>(*updater.State().selected)],
                                                           image, &doc);
                       asked != kExitOk) {
                exitCode = asked;
            } else {
                const UpdateRun run = RunUpdate(updater, view, image.size(),
                                                listed[static_cast<std::size_t>(*updater.State().selected)].record.chipType,
                                                gObservedClock);
                const auto& state = updater.State();
                const auto result = state.downloadResult;
                const app::UpdateOutcome outcome = state.outcome.value_or(app::UpdateOutcome::Failed);
                const app::CameraRecord& before = state.infos[static_cast<std::size_t>(*state.selected)];
                const auto& expected = updater.ExpectedIdentity();
                doc["result"] = result ? Hex8(*result) : std::string();
                doc["outcome"] = OutcomeName(outcome);
                doc["cut_off"] = outcome == app::UpdateOutcome::CutOff;
                doc["before"] = IdentityJson(before);
                if (expected)
                    doc["expected"] = {{"vendor", "0x" + Hex4(expected->vendorId)},
                                       {"product", "0x" + Hex4(expected->productId)},
                                       {"revision", "0x" + Hex4(expected->revision)}};
                // Looked for only after a download that restarted the camera.
                doc["after"] = state.restartChecked ? IdentityJson(state.cameraAfter) : nlohmann::json(nullptr);
                if (!opt.json && !opt.quiet && result) std::printf("result: %s\n", Hex8(*result).c_str());
                if (!opt.json && !opt.quiet && state.restartChecked) {
                    if (state.cameraAfter)
                        std::printf("%s\n", Say(app::Text(app::Phrase::CameraAfter,
                                                          {IdentityText(state.cameraAfter->vid, state.cameraAfter->pid,
                                                                        state.cameraAfter->rev),
                                                           RunningText(*state.cameraAfter)}))
                                                .c_str());
                    else
                        std::printf("%s\n", Say(app::Phrase::CameraAfterMissing).c_str());
                }
                app::FailureFacts facts;
                FailureWords words;
                facts.result = result.value_or(0);
                words.wanted = expected
                                   ? app::Text(IdentityText(expected->vendorId, expected->productId, expected->revision))
                                   : app::Text(app::Phrase::ImageIdentity);
                facts.waitedSeconds = app::kRestartCheckAttempts * static_cast<int>(app::kRestartCheckPauseMs) / 1000;
                if (state.cameraAfter) {
                    facts.identityAfter =
                        IdentityText(state.cameraAfter->vid, state.cameraAfter->pid, state.cameraAfter->rev);
                    words.running = RunningText(*state.cameraAfter);
                }
                app::Failure failure = app::FailureOfUpdate(outcome, result, state.downloadReason);
                // It had the image's identity before, and never left the bus.
                if (failure == app::Failure::NotStarted && expected && state.cameraAfter &&
                    state.cameraAfter->vid == expected->vendorId && state.cameraAfter->pid == expected->productId &&
                    state.cameraAfter->rev == expected->revision)
                    failure = app::Failure::NotRestarted;
                // A stop that came too late to matter leaves the outcome as it is.
                const bool interrupted = run.stopped && result && *result != 0;
                if (failure != app::Failure::None && !interrupted) SayFailure(failure, facts, &doc, words);
                switch (outcome) {
                    case app::UpdateOutcome::Updated: exitCode = kExitOk; break;
                    case app::UpdateOutcome::CutOff: exitCode = kExitCutOff; break;
                    case app::UpdateOutcome::NotStarted:
                    case app::UpdateOutcome::NotReturned: exitCode = kExitNotRunning; break;
                    case app::UpdateOutcome::Failed:
                        exitCode = failure == app::Failure::DownloadNotBuilt ? kExitNotBuilt : kExitFailed;
                        break;
                }
                if (interrupted) {
                    const app::Text where = StoppedState(run.stoppedIn);
                    std::fprintf(stderr, "klm-tool: %s\n",
                                 Say(app::Text(app::Phrase::InterruptedResult, {where})).c_str());
                    doc["interrupted"] = where.In(app::Language::English);
                    doc["reason"] = app::Text(app::Phrase::InterruptedResult, {where}).In(app::Language::English);
                    exitCode = kExitInterrupted;
                }
                if (opt.stats) {
                    nlohmann::json phases = nlohmann::json::object();
                    std::string times;
                    for (int i = 0; i < cli::kPhaseCount; ++i) {
                        const std::uint64_t ms = run.phaseMicros[i] / 1000;
                        phases[cli::PhaseName(static_cast<cli::Phase>(i))] = ms;
                        char b[64];
                        std::snprintf(b, sizeof b, " %s %llu.%03llu s",
                                      Say(cli::PhaseText(static_cast<cli::Phase>(i))).c_str(),
                                      static_cast<unsigned long long>(ms / 1000),
                                      static_cast<unsigned long long>(ms % 1000));
                        times += b;
                    }
                    doc["phase_time_ms"] = phases;
                    if (!opt.json)
                        (void)cli::WriteOutput(stdout, Say(app::Text(app::Phrase::PhaseTime, {times})) + "\n");
                }
            }
        } else if (opt.command == "verify") {
            exitCode = Verify(cameras, listed, image, opt, &doc);
        } else if (opt.command == "dump") {
            exitCode = Dump(cameras, listed, opt, &doc);
        }
        // The pane's lines end in "\r\n" for the dialog; the document's in "\n".
        std::string messages;
        for (const char c : app::ToUtf8(view.Messages()))
            if (c != '\r') messages.push_back(c);
        doc["messages"] = messages;
        updater.Close();
    }
    cameras.DestroyAll();

    return exitCode;
}

}  // namespace
