/*
 * Builds the platform backend for one run of the tool and removes it again at the end. When
 * emulation is asked for, the constructor prepares the --state directory, loads the simulated bus
 * from the state file or the scenario, and wraps the given clock in an ObservedClock that
 * SimulatorClock then returns. It hands app::MakeBackend the simulator, if one was made, and a
 * factory for the system backend, then installs whichever backend comes back. Every tool backend
 * sends its debug lines through one filter keyed on the log level that SetLogLevel sets. Finish
 * runs after the command: simulator statistics, saving the bus back to the state file, and on
 * Linux a permission hint when no camera was found.
 */
#include "app/cli/backend.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "app/cli/commands/commands.h"
#include "app/cli/exit_codes.h"
#include "app/cli/options.h"
#include "app/cli/output.h"
#include "app/core/backend_choice.h"
#include "app/core/emulation.h"
#include "platform/emu/emu_backend.h"
#include "sim/scenario.h"
#ifdef KLM_HAVE_LINUX_BACKEND
#include "platform/linux/linux_backend.h"
#elif defined(KLM_HAVE_WINDOWS_BACKEND)
#include "platform/windows/windows_backend.h"
#endif

namespace cli {
namespace {

// Shared by every tool backend. At its Quiet default no library line reaches standard error until
// SetLogLevel is called.
LogLevel gLogLevel = LogLevel::Quiet;
// Set only by the Backend constructor when it makes the simulator; it points at the clock held in
// that Backend's Parts.
ObservedClock* gObservedClock = nullptr;

// The library's debugger output, filtered by --log-level.
void ToolDebugOutput(const std::string& line) {
    // Debug passes every line. Error passes only lines that begin with "[ERR]", because rfind from
    // position 0 is a prefix test. Quiet passes nothing. Lines are written as they come, with no
    // newline added.
    if (gLogLevel == LogLevel::Debug || (gLogLevel == LogLevel::Error && line.rfind("[ERR]", 0) == 0))
        std::fputs(line.c_str(), stderr);
}

// The simulator behind the platform with the tool's log filter.
class ToolEmuBackend final : public emu::EmuBackend {
public:
    using emu::EmuBackend::EmuBackend;
    void DebugOutput(const std::string& line) override { ToolDebugOutput(line); }
    // Tells the library whether to produce lines at all, so nothing is formatted at Quiet.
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

// True whenever stat succeeds, so a directory at the path also counts as existing.
bool FileExists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// "FILE, line 3, column 12: what" for a parse error the scenario reader
// reports with its position; its other errors as they are.
app::Text ScenarioError(const app::ScenarioFault& fault) {
    if (fault.placed)
        return app::Text(app::Phrase::FileLineColumn,
                         {fault.path, std::to_string(fault.line), std::to_string(fault.column), fault.what});
    return app::Text(app::Phrase::FileSays, {fault.path, fault.error});
}

// The state directory of --state, made if it is new; the path of its state
// file.
std::string PrepareStateDir(const Options& opt) {
    std::error_code ec;
    struct stat st{};
    // A path that exists but is not a directory ends the run as a usage error. A missing path
    // falls through and is created below.
    if (::stat(opt.stateDir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        EarlyExit(kExitUsage, opt.command, app::Text(app::Phrase::StateIsFile, {opt.stateDir}));
    // A new state directory is the owner's alone (on Windows, the parent's
    // default ACL).
    const std::filesystem::path stateDir(std::u8string(opt.stateDir.begin(), opt.stateDir.end()));
    // create_directory returns true only when it made the directory, so an existing directory
    // keeps its permissions. Only a new one is narrowed to owner_all.
    if (std::filesystem::create_directory(stateDir, ec))
        std::filesystem::permissions(stateDir, std::filesystem::perms::owner_all, ec);
    // ec can come from either the creation or the permission change, and either one ends the run.
    if (ec) EarlyExit(kExitUsage, opt.command, app::Text(app::Phrase::CannotMakeState, {opt.stateDir, ec.message()}));
    // The state always lives in state.json inside the directory.
    return opt.stateDir + "/state.json";
}

// The simulated bus: the one kept in the state file, else the scenario's,
// else the default.
sim::Scenario LoadScenario(const Options& opt, const std::string& statePath) {
    // An empty statePath (no --state) never counts as kept, and neither does a state directory
    // whose file has not been written yet.
    const bool kept = !statePath.empty() && FileExists(statePath);
    // A kept state together with an explicit scenario is refused, because the state would silently
    // replace that scenario.
    if (kept && !opt.emulation.scenario.empty())
        EarlyExit(kExitUsage, opt.command,
                  app::Text(app::Phrase::StateHoldsCameras, {opt.stateDir, opt.emulation.scenario}));
    sim::Scenario scenario;
    // The kept state file is read in preference to the --emulate scenario path. A fault names that
    // file, and its phrase says whether it was the state or the scenario.
    if (const auto fault = app::LoadScenario(kept ? statePath : opt.emulation.scenario, &scenario))
        EarlyExit(kExitUsage, opt.command,
                  app::Text(kept ? app::Phrase::StateFileError : app::Phrase::ScenarioFileError, {ScenarioError(*fault)}));
    return scenario;
}

}  // namespace

// An exact, case-sensitive match. Any other spelling gives nullopt for the caller to reject.
std::optional<LogLevel> LogLevelNamed(std::string_view name) {
    if (name == "quiet") return LogLevel::Quiet;
    if (name == "error") return LogLevel::Error;
    if (name == "debug") return LogLevel::Debug;
    return std::nullopt;
}

void SetLogLevel(LogLevel level) { gLogLevel = level; }

// app::EmulationClock gives null for a mode it does not know, and that becomes a usage error
// listing the clock choices.
std::shared_ptr<platform::Clock> MakeClock(const std::string& mode) {
    std::shared_ptr<platform::Clock> clock = app::EmulationClock(mode);
    if (!clock) UsageError(app::Text(app::Phrase::ClockWants, {app::Phrase::ClockChoices, mode}));
    return clock;
}

// Null until a Backend has been constructed with emulation on.
ObservedClock* SimulatorClock() { return gObservedClock; }

struct Backend::Parts {
    std::shared_ptr<ToolEmuBackend> emu;
    std::shared_ptr<ObservedClock> observedClock;  // gObservedClock points to it while the tool runs
#ifdef KLM_HAVE_LINUX_BACKEND
    std::shared_ptr<ToolLinuxBackend> system;
#endif
    std::string statePath;
};

// The order matters. The state path must be set before LoadScenario reads it, and the
// ObservedClock must exist before the simulator is built on it and before the global is pointed at
// it.
Backend::Backend(const Options& opt, std::shared_ptr<platform::Clock> clock)
    : opt_(opt), parts_(std::make_unique<Parts>()) {
    if (opt.emulation.emulate) {
        if (!opt.stateDir.empty()) parts_->statePath = PrepareStateDir(opt);
        std::shared_ptr<sim::Bus> bus = sim::MakeBus(LoadScenario(opt, parts_->statePath));
        parts_->observedClock = std::make_shared<ObservedClock>(clock);
        gObservedClock = parts_->observedClock.get();
        parts_->emu = std::make_shared<ToolEmuBackend>(bus, parts_->observedClock);
    }
    // emu is null when not emulating, so MakeBackend then sees only the system factory.
    app::BackendChoice choice{parts_->emu, nullptr};
#ifdef KLM_HAVE_LINUX_BACKEND
    // The factory runs only if MakeBackend calls it. It keeps the Linux backend in parts_ so that
    // Finish and PermissionHint can reach it later.
    choice.system = [this] {
        parts_->system = std::make_shared<ToolLinuxBackend>(platform::LinuxBackendOptions::FromEnvironment());
        return parts_->system;
    };
#elif defined(KLM_HAVE_WINDOWS_BACKEND)
    choice.system = [] { return std::make_shared<ToolWindowsBackend>(); };
#endif
    std::shared_ptr<platform::HostBackend> backend = app::MakeBackend(choice);
    // No backend at all ends the run before any command, with the no-camera-access message.
    if (!backend) EarlyExit(kExitUsage, opt.command, app::Phrase::NoCameraAccess);
    platform::InstallBackend(std::move(backend));
}

// Uninstalls the backend so that nothing outside this object keeps using it after the run.
Backend::~Backend() { platform::InstallBackend(nullptr); }

int Backend::Finish(nlohmann::json* doc, int exitCode) {
    if (parts_->emu) {
        if (opt_.stats) SimulatorStats(doc);
        // A failed save turns only a success into kExitFailed; any other exit code is kept.
        if (!SaveState() && exitCode == kExitOk) exitCode = kExitFailed;
    }
#ifdef KLM_HAVE_LINUX_BACKEND
    // After any other failure the camera is usually re-enumerating, and facts
    // about its node then would mislead.
    if (parts_->system && exitCode == kExitNoCamera) PermissionHint(doc);
#endif
    return exitCode;
}

void Backend::SimulatorStats(nlohmann::json* doc) {
    std::uint64_t requests = 0;
    // Requests are summed over every simulated camera on the bus.
    for (sim::Camera* cam : parts_->emu->GetBus().All()) requests += cam->RequestCount();
    // Protocol time is the simulator clock's reading, which with the instant clock is device time
    // rather than wall time.
    const std::uint64_t micros = parts_->emu->GetClock().NowMicros();
    (*doc)["stats"] = {{"protocol_time_ms", micros / 1000}, {"requests", requests}};
    // With --json the statistics go into the document only.
    if (opt_.json) return;
    char seconds[32];
    // Whole seconds, then milliseconds padded to three digits: 1234567 µs prints "1.234", and 5000
    // µs prints "0.005".
    std::snprintf(seconds, sizeof seconds, "%llu.%03llu", static_cast<unsigned long long>(micros / 1000000),
                  static_cast<unsigned long long>(micros / 1000 % 1000));
    std::printf("%s\n", Say(app::Text(app::Phrase::ProtocolTime, {seconds, std::to_string(requests)})).c_str());
}

bool Backend::SaveState() {
    std::string error;
    // With no state path there is nothing to save, and that counts as success.
    if (parts_->statePath.empty() || sim::SaveScenarioFile(parts_->emu->GetBus(), parts_->statePath, &error))
        return true;
    SayError(app::Text(app::Phrase::CannotSaveState, {parts_->statePath, error}));
    return false;
}

void Backend::PermissionHint(nlohmann::json* doc) {
#ifdef KLM_HAVE_LINUX_BACKEND
    // A camera whose video node we may not open (or that has no node) is not
    // counted: when no camera was found, say why and how to allow it.
    const std::string why = parts_->system->PermissionDiagnostic("klm-tool " + std::string(kUdevRuleCommand.name));
    // An empty diagnostic means there is nothing to explain, so neither the document nor standard
    // error gets an entry.
    if (why.empty()) return;
    (*doc)["permission"] = why;
    if (!opt_.json) std::fprintf(stderr, "%s\n", why.c_str());
#else
    (void)doc;
#endif
}

}  // namespace cli
