// klm-tool: the camera library from a terminal or a script. The same search
// decision, messages and download as the dialog.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/cli/version_info.h"
#include "app/core/camera_kind.h"
#include "app/core/camlib_cameras.h"
#include "app/core/image_check.h"
#include "app/core/image_fit.h"
#include "app/core/image_identity.h"
#include "app/core/messages.h"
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
#include "platform/windows/windows_backend.h"
#endif

namespace {

// Exit codes (also listed by --help).
enum Exit : int {
    kExitOk = 0,
    kExitFailed = 1,        // the download or the flash read failed (error 2011)
    kExitUsage = 2,         // bad command line, or an image refused before anything was written
    kExitNoCamera = 3,      // no camera of the model (1011 / 1012)
    kExitSeveral = 4,       // several cameras to update: unplug all but one
    kExitUpToDate = 5,      // update: the camera already carries the current firmware
    kExitCutOff = 6,        // the camera stopped answering during the download (3011)
    kExitFlashType = 7,     // the flash-type query failed
    kExitNotBuilt = 8,      // this program was built without the download of the camera's chip family
    kExitDiffers = 9,       // verify: the flash differs from the image
    kExitNotRunning = 10,   // written and read back, but the camera does not run it or did not come back
};

constexpr const char* kUsage = R"(usage: klm-tool [options] COMMAND [command options]

Commands:
  search                 list the cameras and what the updater would decide
  info                   list every field of each camera's device information
  update [--image FILE --sha256 HEX] [--yes] [--force] [--allow-older]
                         write the firmware (the embedded image, or FILE) into the
                         one camera that still carries the old firmware or starts
                         from its boot ROM; a plain FILE is written only when HEX
                         is its SHA-256 as its maker published it (an enveloped
                         FILE is checked by its own digest); --force rewrites a
                         camera that already carries the image's revision,
                         --allow-older writes an image older than the camera's
  verify [--image FILE]  read back what the download wrote, where it wrote it, from
                         the camera to update (or the only camera) and compare it
                         with the image
  dump --out FILE        read the whole flash of the camera to update (or of the
                         only camera) into FILE
  udev-rule              print the udev rule that lets a user reach the camera
                         without root (see README)

Options:
  --emulate[=SCENARIO]   run on the camera simulator (the built-in default bus: one
                         camera at revision 0x0428), or on the bus of SCENARIO.json
  --state DIR            keep the simulated cameras' flash in DIR between runs
                         (implies --emulate)
  --clock MODE           simulator time: instant (default), real, or a factor such
                         as 0.1 (real time ten times faster)
  --json                 one JSON document on standard output
  --stats                print the protocol time and the number of requests
  --log-level LEVEL      library log lines on standard error: quiet (default),
                         error or debug
  --version              the program's version and the revision of the firmware
                         image it carries
  -h, --help             this text

Exit codes:
  0 success   1 download or read failed   3 no camera
  2 bad usage, or an image refused before anything was written
  4 several cameras   5 already up to date   6 connection cut off
  7 flash-type query failed   8 download of the camera's chip family not built in
  9 verify found a difference   10 written, but the camera did not start it
  or did not come back after its restart
  search, info and update end with the search's decision: 0 found, 3, 4, 5 or 7.
)";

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
    bool stats = false;
    std::string image;
    bool yes = false;
    bool force = false;
    bool allowOlder = false;
    std::string sha256;
    std::string out;
};

[[noreturn]] void UsageError(const std::string& message) {
    std::fprintf(stderr, "klm-tool: %s (see klm-tool --help)\n", message.c_str());
    std::exit(kExitUsage);
}

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const char* name) -> std::string {
            if (i + 1 >= argc) UsageError(std::string(name) + " needs a value");
            return argv[++i];
        };
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(kExitOk);
        } else if (a == "--version") {
            o.version = true;
        } else if (a == "--emulate") {
            o.emulate = true;
        } else if (a.rfind("--emulate=", 0) == 0) {
            o.emulate = true;
            o.scenario = a.substr(10);
            if (o.scenario.empty()) UsageError("--emulate= needs a scenario file");
        } else if (a == "--state") {
            o.stateDir = value("--state");
            o.emulate = true;
        } else if (a == "--clock") {
            o.clock = value("--clock");
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--stats") {
            o.stats = true;
        } else if (a == "--log-level") {
            const std::string level = value("--log-level");
            if (level == "quiet") gLogLevel = LogLevel::Quiet;
            else if (level == "error") gLogLevel = LogLevel::Error;
            else if (level == "debug") gLogLevel = LogLevel::Debug;
            else UsageError("unknown log level '" + level + "'");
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
            UsageError("unknown option '" + a + "'");
        } else if (o.command.empty()) {
            o.command = a;
        } else {
            UsageError("unexpected argument '" + a + "'");
        }
    }
    if (o.version) return o;  // whatever else is asked
    if (o.command.empty()) UsageError("no command given");
    if (o.command != "search" && o.command != "info" && o.command != "update" && o.command != "dump" &&
        o.command != "verify" && o.command != "udev-rule")
        UsageError("unknown command '" + o.command + "'");
    if (!o.image.empty() && o.command != "update" && o.command != "verify")
        UsageError("--image belongs to update and verify");
    if (o.yes && o.command != "update") UsageError("--yes belongs to update");
    if (o.force && o.command != "update") UsageError("--force belongs to update");
    if (o.allowOlder && o.command != "update") UsageError("--allow-older belongs to update");
    if (!o.sha256.empty() && (o.command != "update" || o.image.empty()))
        UsageError("--sha256 belongs to update --image");
    if (!o.sha256.empty() && !app::ParseSha256(o.sha256))
        UsageError("--sha256 wants the 64 hexadecimal digits of a SHA-256 digest");
    if (!o.out.empty() && o.command != "dump") UsageError("--out belongs to dump");
    if (o.command == "dump" && o.out.empty()) UsageError("dump needs --out FILE");
    // One JSON document on standard output leaves no room for a question.
    if (o.json && o.command == "update" && !o.yes) UsageError("--json update needs --yes");
    return o;
}

std::shared_ptr<platform::Clock> MakeClock(const std::string& mode) {
    std::shared_ptr<platform::Clock> clock = emu::ParseClock(mode);
    if (!clock) UsageError(std::string("--clock wants ") + emu::kClockChoices + ", not '" + mode + "'");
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

// The dialog's pane on a terminal: new text as it is appended, the progress as
// a bar on a terminal and as plain lines otherwise.
class TerminalView final : public app::UpdateView {
public:
    TerminalView(bool quiet, bool tty) : quiet_(quiet), tty_(tty) {}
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
        // While the bar runs, text waits below it rather than breaking it; once
        // progress lines have started, text waits for the last of them, so
        // that the outcome is never followed by a progress line.
        if (barOpen_ || progressShown_) {
            pending_ += fresh;
            return;
        }
        Print(fresh);
    }
    void ScrollToEnd() override {}
    void EnableButton(app::Control, bool) override {}
    void SetProgressRange(int, int) override {}
    void SetProgress(int position) override {
        std::lock_guard g(m_);
        if (!active_ || quiet_ || position == last_) return;
        last_ = position;
        if (tty_) {
            const int width = 40;
            const int filled = position * width / 100;
            std::string bar(static_cast<std::size_t>(filled), '#');
            bar.append(static_cast<std::size_t>(width - filled), '.');
            std::fprintf(stdout, "\r[%s] %3d%%", bar.c_str(), position);
            barOpen_ = true;
        } else {
            std::fprintf(stdout, "progress %d%%\n", position);
            progressShown_ = true;
        }
        std::fflush(stdout);
    }
    void ApplyFonts() override {}

    // Progress is shown only while an update runs (Search resets the bar too).
    void SetActive(bool active) {
        std::lock_guard g(m_);
        active_ = active;
        if (!active) {
            EndBar();
            progressShown_ = false;
            Print(pending_);
            pending_.clear();
        }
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
        std::string plain;
        for (char c : app::ToUtf8(text))
            if (c != '\r') plain.push_back(c);
        std::fputs(plain.c_str(), stdout);
        std::fflush(stdout);
    }
    void EndBar() {
        if (barOpen_) std::fputc('\n', stdout);
        barOpen_ = false;
    }
    std::mutex m_;
    bool quiet_, tty_;
    bool active_ = false, barOpen_ = false, progressShown_ = false, muted_ = true;
    int last_ = -1;
    std::size_t shown_ = 0;
    std::u16string messages_;
    std::u16string pending_;
};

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

const char* Verdict(const app::CameraRecord& r) {
    switch (app::Classify(r)) {
        case app::CameraKind::NotModel: return "not this model";
        case app::CameraKind::Latest: return "up to date";
        case app::CameraKind::Target: return "to update";
        case app::CameraKind::OtherRevision: return "other revision";
        case app::CameraKind::BootRom: return "to recover";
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
};

// Flash type of every camera of the model, for the listing. The camera to
// update was queried by the search itself; the answer is reused.
std::vector<Listed> ListCameras(app::Updater& updater, app::CamlibCameras& cameras) {
    std::vector<Listed> out;
    const auto& state = updater.State();
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(state.infos.size()); ++i) {
        Listed l;
        l.record = state.infos[static_cast<std::size_t>(i)];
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
std::string RunningText(const app::CameraRecord& r) {
    if (const char* state = app::RecoveryStateOf(r.vid, r.pid, r.rev)) return std::string("running its ") + state;
    if (r.vid == app::kVendorId && r.pid == app::kProductId) return "running its firmware";
    return "not this model";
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

void PrintCameraLine(std::size_t index, const Listed& l) {
    const auto& r = l.record;
    std::string flash = l.flashType ? FlashPartName(*l.flashType) + " (type " + std::to_string(*l.flashType) + ")"
                        : l.flashTypeResult ? "query failed " + Hex8(l.flashTypeResult)
                                            : std::string("-");
    std::printf("#%zu  hub %s port %u  %s:%s rev %s  chip %c (%s)  flash %s  %s-> %s\n", index,
                r.hubName.empty() ? "-" : r.hubName.c_str(), r.port, Hex4(r.vid).c_str(), Hex4(r.pid).c_str(),
                Hex4(r.rev).c_str(), r.chipType ? r.chipType : '-', FamilyOf(r.chipType), flash.c_str(),
                app::Classify(r) == app::CameraKind::BootRom
                    ? ("in " + std::string(app::RecoveryStateOf(r.vid, r.pid, r.rev)) + " ").c_str()
                    : "",
                Verdict(r));
}

// --- The image --------------------------------------------------------------

// Larger than any serial flash of the catalogue: a file above it is refused
// before it is read.
constexpr std::uint64_t kMaxImageFile = 16u * 1024 * 1024;

// Reads an image file and takes the firmware out of it. For an update, a
// plain image (one that carries no digest of its own) must match the SHA-256
// its maker published. Nothing is sent to a camera before this.
bool LoadImage(const std::string& path, const std::string& sha256, bool forUpdate, app::PlainFirmware* firmware,
               std::string* error) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        *error = "image '" + path + "' " + (S_ISDIR(st.st_mode) ? "is a directory" : "is not a regular file");
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read image file '" + path + "'";
        return false;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size <= 0 || static_cast<std::uint64_t>(size) > kMaxImageFile) {
        *error = "image '" + path + "' has " + std::to_string(size < 0 ? 0 : size) +
                 " bytes; a firmware image has at least one and at most " + std::to_string(kMaxImageFile);
        return false;
    }
    in.seekg(0);
    std::vector<std::uint8_t> file(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(file.data()), size);
    if (!in || in.gcount() != size) {
        *error = "cannot read image file '" + path + "'";
        return false;
    }
    std::string why;
    if (!app::UnwrapImage(file, firmware, &why)) {
        *error = "image '" + path + "': " + why;
        return false;
    }
    if (forUpdate && !sha256.empty()) {
        const auto wanted = app::ParseSha256(sha256);
        const std::string actual = app::Sha256Hex(file);
        std::string given = sha256;
        std::transform(given.begin(), given.end(), given.begin(), [](unsigned char c) { return std::tolower(c); });
        if (!wanted || actual != given) {
            *error = "image '" + path + "' does not have the SHA-256 given with --sha256 (it has " + actual +
                     "): the file is damaged or is not the image its maker published";
            return false;
        }
    } else if (forUpdate && !firmware->enveloped) {
        *error = "image '" + path + "' is a plain image and carries no check of its own; give the SHA-256 its maker "
                 "published for it with --sha256 HEX";
        return false;
    }
    if (!app::ImageNamesModel(firmware->bytes, &why)) {
        *error = "image '" + path + "': " + why;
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
std::string ImageRefusal(app::CamlibCameras& cameras, const std::vector<Listed>& listed, std::int32_t index,
                         std::span<const std::uint8_t> image, const Options& opt) {
    const Listed& l = listed[static_cast<std::size_t>(index)];
    std::uint8_t type = 1;
    std::uint32_t flashSize = 0;
    if (FlashOf(cameras, index, l, &type, &flashSize) != 0) flashSize = 0;  // the download checks it again
    if (std::string why = app::ImageMisfit(image, l.record.chipType, flashSize); !why.empty()) return why;
    const auto identity = app::ImageCameraIdentity(image);
    if (identity && SameModel(l.record, *identity) && identity->revision < l.record.rev && !opt.allowOlder)
        return "it is revision " + Hex4(identity->revision) + ", older than the camera's firmware (revision " +
               Hex4(l.record.rev) + "); pass --allow-older to write it all the same";
    return {};
}

// An image of the revision the camera runs is written again only with --force.
int SameRevision(const std::vector<Listed>& listed, std::int32_t index, std::span<const std::uint8_t> image,
                 const Options& opt) {
    const app::CameraRecord& r = listed[static_cast<std::size_t>(index)].record;
    const auto identity = app::ImageCameraIdentity(image);
    if (opt.force || !identity || !SameModel(r, *identity) || identity->revision != r.rev) return kExitOk;
    std::fprintf(stderr,
                 "klm-tool: the camera already runs revision %s, the image's; pass --force to write it again\n",
                 Hex4(r.rev).c_str());
    return kExitUpToDate;
}

// verify: what the download of the image wrote into the camera to update (or
// the only camera), where it wrote it, against the camera's flash.
int Verify(app::Updater& updater, app::CamlibCameras& cameras, const std::vector<Listed>& listed,
           std::span<const std::uint8_t> image, nlohmann::json* doc, bool json) {
    const std::int32_t index = updater.State().selected.value_or(listed.size() == 1 ? 0 : -1);
    if (index < 0 || cameras.Handle(index) == nullptr) {
        std::fprintf(stderr, "klm-tool: verify needs exactly one camera (or one to update); found %zu\n",
                     listed.size());
        return listed.empty() ? kExitNoCamera : kExitSeveral;
    }
    const Listed& l = listed[static_cast<std::size_t>(index)];
    std::vector<std::uint8_t> flash;
    std::uint8_t type = 1;
    const HRESULT hr = ReadFlash(cameras, index, l, &type, &flash);
    (*doc)["result"] = Hex8(hr);
    if (hr != 0) {
        std::fprintf(stderr, "klm-tool: reading the flash failed: %s\n", Hex8(hr).c_str());
        return hr == app::kDownloadNotBuilt ? kExitNotBuilt : kExitFailed;
    }
    const app::VerifyReport report = app::VerifyWritten(image, l.record.chipType, type, flash);
    (*doc)["camera"] = index;
    (*doc)["compared_bytes"] = report.ComparedBytes();
    (*doc)["areas"] = nlohmann::json::array();
    for (const auto& a : report.areas)
        (*doc)["areas"].push_back({{"name", a.name}, {"address", a.flashAt}, {"length", a.length}});
    (*doc)["notes"] = report.notes;

    // What the camera runs, when that is not the image: the reason a
    // difference is no surprise, and what to do about it.
    std::string advice;
    const auto identity = app::ImageCameraIdentity(image);
    const app::CameraRecord& r = l.record;
    if (app::Classify(r) == app::CameraKind::BootRom) {
        advice = std::string("the camera runs its ") + app::RecoveryStateOf(r.vid, r.pid, r.rev) +
                 ", not a firmware: a download did not end; run 'klm-tool update' to recover it";
    } else if (identity && SameModel(r, *identity) && r.rev < identity->revision) {
        advice = "the camera runs revision " + Hex4(r.rev) + ", older than the image's " + Hex4(identity->revision) +
                 ": it was not updated with this image; run 'klm-tool update' to write it";
    } else if (identity && SameModel(r, *identity) && r.rev > identity->revision) {
        advice = "the camera runs revision " + Hex4(r.rev) + ", newer than the image's " + Hex4(identity->revision) +
                 ": verify it against the image it was updated with";
    }
    if (!advice.empty()) (*doc)["camera_state"] = advice;

    if (report.Intact()) {
        (*doc)["verdict"] = "intact";
        if (!json) {
            std::printf("intact: the %llu bytes the download wrote equal the image (",
                        static_cast<unsigned long long>(report.ComparedBytes()));
            for (std::size_t i = 0; i < report.areas.size(); ++i)
                std::printf("%s%s at 0x%X", i ? ", " : "", report.areas[i].name.c_str(), report.areas[i].flashAt);
            std::printf(")\n");
            if (!advice.empty()) std::printf("note: %s\n", advice.c_str());
        }
        return kExitOk;
    }
    (*doc)["verdict"] = "differs";
    if (report.differsAt) {
        (*doc)["first_difference"] = *report.differsAt;
        (*doc)["area"] = report.differsIn;
    } else {
        (*doc)["problem"] = report.problem;
    }
    if (!json) {
        if (report.differsAt)
            std::printf("differs: first difference at flash address 0x%X in the %s (flash 0x%02X, image 0x%02X)\n",
                        *report.differsAt, report.differsIn.c_str(), report.flashByte, report.expectedByte);
        else
            std::printf("differs: %s\n", report.problem.c_str());
        if (!advice.empty()) std::printf("%s\n", advice.c_str());
    }
    return kExitDiffers;
}

bool Confirm() {
    if (!isatty(STDIN_FILENO)) return false;
    std::printf("Write the firmware into this camera? Do not unplug it while it runs. [y/N] ");
    std::fflush(stdout);
    std::string answer;
    std::getline(std::cin, answer);
    return answer == "y" || answer == "Y" || answer == "yes";
}

}  // namespace

int main(int argc, char** argv) {
#ifdef KLM_HAVE_WINDOWS_BACKEND
    // Before anything can load a DLL by name: System32 only.
    (void)platform::win::RestrictDllSearch();
#endif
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
    }
    // A bad --clock is a usage error whether or not the simulator runs.
    std::shared_ptr<platform::Clock> clock = MakeClock(opt.clock);

    if (opt.command == "udev-rule") {
#ifdef KLM_HAVE_LINUX_BACKEND
        std::printf("# %s\n%s", platform::UdevRuleFileName().c_str(), platform::UdevRuleText().c_str());
        return kExitOk;
#else
        std::fprintf(stderr, "klm-tool: this program was built without access to real cameras\n");
        return kExitUsage;
#endif
    }

    // Every check of the input comes before any camera is touched.
    if (opt.command == "dump" && FileExists(opt.out)) {
        // Never overwrite silently: a dump is often kept as the only copy.
        std::fprintf(stderr, "klm-tool: '%s' exists already; choose another file\n", opt.out.c_str());
        return kExitUsage;
    }

    std::shared_ptr<ToolEmuBackend> emuBackend;
#ifdef KLM_HAVE_LINUX_BACKEND
    std::shared_ptr<ToolLinuxBackend> linuxBackend;
#endif
    std::string statePath;
    if (opt.emulate) {
        sim::Scenario scenario;
        std::string error;
        if (!opt.stateDir.empty()) {
            std::error_code ec;
            // A new state directory is the owner's alone (on Windows, the
            // parent's default ACL).
            if (std::filesystem::create_directory(opt.stateDir, ec))
                std::filesystem::permissions(opt.stateDir, std::filesystem::perms::owner_all, ec);
            if (ec) {
                std::fprintf(stderr, "klm-tool: cannot make state directory '%s': %s\n", opt.stateDir.c_str(),
                             ec.message().c_str());
                return kExitUsage;
            }
            statePath = opt.stateDir + "/state.json";
        }
        if (!statePath.empty() && FileExists(statePath)) {
            if (!opt.scenario.empty()) {
                std::fprintf(stderr,
                             "klm-tool: '%s' holds simulated cameras already; --emulate=%s would not be used "
                             "(drop it, or choose a new --state directory)\n",
                             opt.stateDir.c_str(), opt.scenario.c_str());
                return kExitUsage;
            }
            if (!sim::LoadScenarioFile(statePath, &scenario, &error)) {
                std::fprintf(stderr, "klm-tool: state '%s': %s\n", statePath.c_str(), error.c_str());
                return kExitUsage;
            }
        } else if (!opt.scenario.empty()) {
            if (!sim::LoadScenarioFile(opt.scenario, &scenario, &error)) {
                std::fprintf(stderr, "klm-tool: scenario '%s': %s\n", opt.scenario.c_str(), error.c_str());
                return kExitUsage;
            }
        } else {
            scenario = sim::DefaultScenario();
        }
        std::shared_ptr<sim::Bus> bus = sim::MakeBus(scenario);
        emuBackend = std::make_shared<ToolEmuBackend>(bus, clock);
        platform::InstallBackend(emuBackend);
    } else {
#ifdef KLM_HAVE_LINUX_BACKEND
        linuxBackend = std::make_shared<ToolLinuxBackend>(platform::LinuxBackendOptions::FromEnvironment());
        platform::InstallBackend(linuxBackend);
#elif defined(KLM_HAVE_WINDOWS_BACKEND)
        platform::InstallBackend(std::make_shared<ToolWindowsBackend>());
#else
        std::fprintf(stderr, "klm-tool: no camera access is built into this program; use --emulate\n");
        return kExitUsage;
#endif
    }

    // Every check of the image file comes before any camera is looked for
    // (after the backend, which receives the library's log lines).
    app::PlainFirmware customImage;
    if (!opt.image.empty()) {
        std::string error;
        if (!LoadImage(opt.image, opt.sha256, opt.command == "update", &customImage, &error)) {
            std::fprintf(stderr, "klm-tool: %s\n", error.c_str());
            platform::InstallBackend(nullptr);
            return kExitUsage;
        }
    }

    std::span<const std::uint8_t> image(EmbeddedFirmware(), EmbeddedFirmwareSize());
    if (!opt.image.empty()) image = customImage.bytes;
    const std::string imageName = opt.image.empty() ? std::string("the carried image") : "image '" + opt.image + "'";

    const bool tty = isatty(STDOUT_FILENO) != 0;
    TerminalView view(opt.json, tty);
    app::CamlibCameras cameras;
    int exitCode = kExitOk;
    nlohmann::json doc = {{"command", opt.command}};
    {
        app::Updater updater(cameras, view, image);
        // A camera at the current revision is rewritten with --force, and
        // is offered for an image of the user's: whether that image is newer,
        // the same or older is decided below against its own revision.
        updater.SetRewriteLatest(opt.force || (opt.command == "update" && !opt.image.empty()));
        updater.Initialise(platform::Current().Now());
        updater.Clear();
        view.Unmute();

#ifdef KLM_HAVE_WINDOWS_BACKEND
        const std::uint64_t denials = platform::win::CameraAccessDenials();
#endif
        const app::SearchOutcome outcome = updater.Search();
#ifdef KLM_HAVE_WINDOWS_BACKEND
        if (platform::win::CameraAccessDenials() != denials)
            std::fprintf(stderr,
                         "klm-tool: Windows refused the camera to this program (access denied, 0x80070005): its "
                         "camera privacy setting blocks desktop programs. Turn on \"Camera access\" and \"Let "
                         "desktop apps access your camera\" in Settings > Privacy & security > Camera (Windows 10: "
                         "Settings > Privacy > Camera), then search again.\n");
#endif
        const auto listed = ListCameras(updater, cameras);
        doc["decision"] = OutcomeName(outcome);
        doc["cameras"] = nlohmann::json::array();
        for (std::size_t i = 0; i < listed.size(); ++i)
            doc["cameras"].push_back(CameraJson(i, listed[i], opt.command == "info"));
        if (updater.State().selected) doc["selected"] = *updater.State().selected;

        if (!opt.json && (opt.command == "search" || opt.command == "info")) {
            for (std::size_t i = 0; i < listed.size(); ++i) {
                PrintCameraLine(i, listed[i]);
                if (opt.command == "info") {
                    const auto& r = listed[i].record;
                    std::printf("    interface %u  chip subtype %c\n    location  %s\n    device id %s\n"
                                "    name      %s\n    path      %s\n",
                                r.mi, r.chipSubType ? r.chipSubType : '-', r.locationInfo.c_str(),
                                r.deviceId.c_str(), r.friendlyName.c_str(), r.devicePath.c_str());
                }
            }
            std::printf("decision: %s\n", OutcomeName(outcome));
        }

        // The camera to update could not tell its flash type: writing it with
        // a guessed type is never done.
        // (A build without the download answers the query with its own code;
        // update says so below.)
        const HRESULT flashTypeResult = updater.State().flashTypeResult;
        const bool flashTypeFailed = outcome == app::SearchOutcome::Found && flashTypeResult != 0 &&
                                     flashTypeResult != app::kDownloadNotBuilt;
        const int decided = flashTypeFailed ? kExitFlashType : ExitOf(outcome);
        if (opt.command == "search" || opt.command == "info") {
            exitCode = decided;
        } else if (opt.command == "update") {
            if (decided != kExitOk) {
                if (decided == kExitFlashType)
                    std::fprintf(stderr, "klm-tool: the camera's flash-type query failed (%s); nothing was written\n",
                                 Hex8(flashTypeResult).c_str());
                exitCode = decided;
            } else if (!cameras.DownloadBuilt()) {
                std::fprintf(stderr, "klm-tool: the firmware download is not built into this program\n");
                exitCode = kExitNotBuilt;
            } else if (const std::string missing = cameras.MissingDownload(*updater.State().selected, image);
                       !missing.empty()) {
                std::fprintf(stderr, "klm-tool: %s; the camera was not touched\n", missing.c_str());
                doc["missing_download"] = missing;
                exitCode = kExitNotBuilt;
            } else if (const std::string why = ImageRefusal(cameras, listed, *updater.State().selected, image, opt);
                       !why.empty()) {
                std::fprintf(stderr, "klm-tool: %s: %s; nothing was written\n", imageName.c_str(), why.c_str());
                doc["refused"] = why;
                exitCode = kExitUsage;
            } else if (const int same = SameRevision(listed, *updater.State().selected, image, opt); same != kExitOk) {
                exitCode = same;
            } else if (!opt.yes && !Confirm()) {
                std::fprintf(stderr, "klm-tool: not confirmed; pass --yes to update without asking\n");
                exitCode = kExitUsage;
            } else {
                view.SetActive(true);
                updater.Update();
                updater.WaitForDownload();
                // A download that failed below 100 % would leave the watchdog to
                // report a cut-off five seconds later; the tool has its answer.
                if (updater.State().downloadResult && *updater.State().downloadResult != 0)
                    updater.MutableState().stop.store(true);
                updater.JoinWorkers();
                view.SetActive(false);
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
                if (!opt.json && result) std::printf("result: %s\n", Hex8(*result).c_str());
                if (!opt.json && state.restartChecked) {
                    if (state.cameraAfter)
                        std::printf("camera after the update: %s, %s\n",
                                    IdentityText(state.cameraAfter->vid, state.cameraAfter->pid, state.cameraAfter->rev).c_str(),
                                    RunningText(*state.cameraAfter).c_str());
                    else
                        std::printf("camera after the update: not found at its port\n");
                }
                const std::string wanted =
                    expected ? IdentityText(expected->vendorId, expected->productId, expected->revision)
                             : std::string("the image's identity");
                switch (outcome) {
                    case app::UpdateOutcome::Updated:
                        exitCode = kExitOk;
                        break;
                    case app::UpdateOutcome::CutOff:
                        std::fprintf(stderr,
                                     "klm-tool: the camera was disconnected during the update; plug it back in and run "
                                     "the update again: the camera will be recovered\n");
                        exitCode = kExitCutOff;
                        break;
                    case app::UpdateOutcome::NotStarted:
                        if (expected && state.cameraAfter && state.cameraAfter->vid == expected->vendorId &&
                            state.cameraAfter->pid == expected->productId &&
                            state.cameraAfter->rev == expected->revision) {
                            // It had the image's identity before, and never left the bus.
                            std::fprintf(stderr,
                                         "klm-tool: the firmware was written and read back, but the camera did not "
                                         "restart: it may still run the code it had; unplug it, plug it back in and "
                                         "run 'klm-tool verify'\n");
                            exitCode = kExitNotRunning;
                            break;
                        }
                        std::fprintf(stderr,
                                     "klm-tool: the firmware was written and read back, but the camera did not start "
                                     "it: it came back as %s, %s, not as %s; unplug it, plug it back in and run the "
                                     "update again, and if this repeats the image does not run on this camera\n",
                                     IdentityText(state.cameraAfter->vid, state.cameraAfter->pid, state.cameraAfter->rev).c_str(),
                                     RunningText(*state.cameraAfter).c_str(), wanted.c_str());
                        exitCode = kExitNotRunning;
                        break;
                    case app::UpdateOutcome::NotReturned:
                        std::fprintf(stderr,
                                     "klm-tool: the firmware was written and read back, but the camera did not come "
                                     "back within %d s of its restart; unplug it, plug it back in, wait 5 s and run "
                                     "'klm-tool search': update again if it is listed to update or to recover; if it "
                                     "is not listed at all, the image is not a firmware this camera can start and the "
                                     "camera needs service\n",
                                     app::kRestartCheckAttempts * static_cast<int>(app::kRestartCheckPauseMs) / 1000);
                        exitCode = kExitNotRunning;
                        break;
                    case app::UpdateOutcome::Failed:
                        exitCode = (result && *result == E_NOTIMPL) ? kExitNotBuilt : kExitFailed;
                        break;
                }
            }
        } else if (opt.command == "verify") {
            exitCode = Verify(updater, cameras, listed, image, &doc, opt.json);
        } else if (opt.command == "dump") {
            std::int32_t index = updater.State().selected.value_or(listed.size() == 1 ? 0 : -1);
            camera* handle = cameras.Handle(index);
            if (!handle || !handle->hand) {
                std::fprintf(stderr, "klm-tool: dump needs exactly one camera (or one to update); found %zu\n",
                             listed.size());
                exitCode = listed.empty() ? kExitNoCamera : kExitSeveral;
            } else {
                std::uint8_t type = 1;
                HRESULT hr = listed[static_cast<std::size_t>(index)].flashType
                                 ? S_OK
                                 : cameras.GetFlashType(index, &type);
                if (listed[static_cast<std::size_t>(index)].flashType) type = *listed[static_cast<std::size_t>(index)].flashType;
                std::uint32_t size = 0;
                if (hr == 0) hr = handle->hand->GetFlashSizeAndName(type, &size, nullptr);
                // Catalogue parts are at most 16 MiB; anything else is not believed.
                if (hr == 0 && (size == 0 || size > 16u * 1024 * 1024)) hr = E_UNEXPECTED;
                std::vector<std::uint8_t> data;
                if (hr == 0) {
                    data.assign(static_cast<std::size_t>(size) + 4096, 0xFF);
                    hr = handle->hand->BasicUploadSF(data.data(), type, 0, size, nullptr);
                }
                doc["result"] = Hex8(hr);
                if (hr != 0) {
                    std::fprintf(stderr, "klm-tool: reading the flash failed: %s\n", Hex8(hr).c_str());
                    exitCode = hr == app::kDownloadNotBuilt ? kExitNotBuilt : kExitFailed;
                } else {
                    std::ofstream out(opt.out, std::ios::binary | std::ios::trunc);
                    out.write(reinterpret_cast<const char*>(data.data()), size);
                    out.close();
                    if (!out) {
                        std::fprintf(stderr, "klm-tool: cannot write '%s'\n", opt.out.c_str());
                        exitCode = kExitFailed;
                    } else {
                        doc["bytes"] = size;
                        doc["out"] = opt.out;
                        if (!opt.json) std::printf("read %u bytes of flash (%s) into %s\n", size,
                                                   FlashPartName(type).c_str(), opt.out.c_str());
                    }
                }
            }
        }
        doc["messages"] = app::ToUtf8(view.Messages());
        updater.Close();
    }
    cameras.DestroyAll();

    if (emuBackend) {
        std::uint64_t requests = 0;
        for (sim::Camera* cam : emuBackend->GetBus().All()) requests += cam->RequestCount();
        const std::uint64_t micros = emuBackend->GetClock().NowMicros();
        if (opt.stats) {
            doc["stats"] = {{"protocol_time_ms", micros / 1000}, {"requests", requests}};
            if (!opt.json)
                std::printf("protocol time: %llu.%03llu s, requests: %llu\n",
                            static_cast<unsigned long long>(micros / 1000000),
                            static_cast<unsigned long long>(micros / 1000 % 1000),
                            static_cast<unsigned long long>(requests));
        }
        if (!statePath.empty()) {
            std::string error;
            if (!sim::SaveScenarioFile(emuBackend->GetBus(), statePath, &error)) {
                std::fprintf(stderr, "klm-tool: cannot save state '%s': %s\n", statePath.c_str(), error.c_str());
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
    doc["exit_code"] = exitCode;
    if (opt.json) {
        std::fflush(stdout);
        std::fprintf(jsonOut, "%s\n", doc.dump(2).c_str());
        std::fflush(jsonOut);
    }
    platform::InstallBackend(nullptr);
    return exitCode;
}
