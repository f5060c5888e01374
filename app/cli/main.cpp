// klm-tool: the camera library from a terminal or a script. The same search
// decision, messages and download as the dialog. Each command is a row of
// the command table (command_table.h), defined in its own file.
#include <cstdint>
#include <span>

#include <nlohmann/json.hpp>

#include "app/cli/backend.h"
#include "app/cli/command_table.h"
#include "app/cli/exit_codes.h"
#include "app/cli/image_file.h"
#include "app/cli/interrupt_stage.h"
#include "app/cli/options.h"
#include "app/cli/output.h"
#include "app/cli/session.h"
#include "app/cli/signals.h"
#include "app/cli/version_info.h"
#include "app/core/language.h"
#include "app/firmware/firmware.h"
#ifdef KLM_HAVE_WINDOWS_BACKEND
#include "platform/windows/command_line.h"
#include "platform/windows/windows_backend.h"
#endif

namespace {

#ifdef KLM_HAVE_WINDOWS_BACKEND
// Before anything can load a DLL by name: System32 only. What the tool prints
// is UTF-8 (Japanese messages, the user's paths): the console is told so for
// this run and given its own code page back at exit. The runtime's argv is in
// the ANSI code page; every path inside is UTF-8.
void PrepareWindows(int* argc, char*** argv) {
    (void)platform::win::RestrictDllSearch();
    static const platform::win::Utf8Console utf8Console;
    static platform::win::Utf8Arguments utf8Arguments;
    if (utf8Arguments.argc() > 0) {
        *argc = utf8Arguments.argc();
        *argv = utf8Arguments.argv();
    }
}
#endif

// The image the command works with: the embedded one, or the file of
// --image, checked before any camera is looked for (after the backend, which
// receives the library's log lines).
std::span<const std::uint8_t> ImageOf(const cli::Options& opt, app::PlainFirmware* custom) {
    if (opt.image.empty()) return {EmbeddedFirmware(), EmbeddedFirmwareSize()};
    app::Text error;
    if (!cli::LoadImage(opt.image, opt.sha256, opt.row->writes, custom, &error)) {
        platform::InstallBackend(nullptr);
        cli::EarlyExit(cli::kExitUsage, opt.command, error);
    }
    return custom->bytes;
}

// An interrupted command has finished its current step (a search, a read of
// the flash) rather than end inside a request. One that got as far as its
// answer keeps it: that work is done.
int AfterInterrupts(const cli::Options& opt, int exitCode) {
    if (cli::Interrupts() == 0) return exitCode;
    switch (opt.row->afterInterrupt) {
        case cli::AfterInterrupt::Interrupted: return cli::kExitInterrupted;
        case cli::AfterInterrupt::KeepsAnswer:
            return exitCode == cli::kExitOk || exitCode == cli::kExitDiffers ? exitCode : cli::kExitInterrupted;
        case cli::AfterInterrupt::OwnWay: return exitCode;
    }
    return exitCode;
}

// The command on the cameras, with the document of its outcome.
int RunOnCameras(const cli::Options& opt, std::shared_ptr<platform::Clock> clock) {
    nlohmann::json doc = {{"command", opt.command}};
    int exitCode;
    {
        cli::Backend backend(opt, std::move(clock));
        app::PlainFirmware customImage;
        const std::span<const std::uint8_t> image = ImageOf(opt, &customImage);
        const app::Text imageName = opt.image.empty() ? app::Text(app::Phrase::CarriedImage)
                                                      : app::Text(app::Phrase::ImageNamed, {opt.image});
        exitCode = backend.Finish(&doc, cli::RunCommand(opt, image, imageName, &doc));
        exitCode = AfterInterrupts(opt, exitCode);
        doc["exit_code"] = exitCode;
        if (exitCode != cli::kExitOk && !doc.contains("reason")) doc["reason"] = cli::ReasonOf(exitCode);
        if (opt.json) cli::WriteDocument(doc);
    }
    cli::MarkFinished();
    return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef KLM_HAVE_WINDOWS_BACKEND
    PrepareWindows(&argc, &argv);
#endif
    cli::SetToolLanguage(app::UserLanguage());
    // Before any thread starts: every thread inherits the blocked signals.
    cli::InstallInterruptWatcher(cli::OnInterrupt);
    const cli::Options opt = cli::Parse(argc, argv);
    if (opt.version) return cli::PrintVersion(stdout, opt.json);
    if (opt.json) cli::KeepStdoutForDocument();
    cli::SetLogLevel(cli::LogLevelNamed(opt.logLevel).value_or(cli::LogLevel::Quiet));
    // A bad --clock is a usage error whether or not the simulator runs.
    std::shared_ptr<platform::Clock> clock = cli::MakeClock(opt.emulation.clock);
    if (opt.row->alone) return opt.row->alone(opt);
    // Every check of the input comes before any camera is touched.
    if (opt.row->refusal)
        if (const app::Text why = opt.row->refusal(opt); !why.empty()) cli::EarlyExit(cli::kExitUsage, opt.command, why);
    return RunOnCameras(opt, std::move(clock));
}
