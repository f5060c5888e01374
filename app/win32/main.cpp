// klm-updater.exe: the firmware update dialog.
//   klm-updater                       real cameras
//   klm-updater --emulate[=FILE]      the camera simulator (default bus, or a scenario file)
//   klm-updater --emulate --clock M   simulator time: instant (default), real or a factor
//   klm-updater --screenshots DIR     press Search and Update itself; at the start, found-camera
//                                     and success states write DIR\NN-state.ready (the window's
//                                     x y width height on the desktop) and wait for
//                                     DIR\NN-state.done (scripts/screenshots-windows)
// The exit code is the dialog's result: 1 (Enter) or 2 (Escape, close box);
// 64 for a wrong argument, 70 when the screenshot tour did not finish.
#include "platform/win32.h"

#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/core/backend_choice.h"
#include "app/core/emulation.h"
#include "app/core/camlib_cameras.h"
#include "app/core/language.h"
#include "app/firmware/firmware.h"
#include "app/win32/apartment_cameras.h"
#include "app/win32/dialog_driver.h"
#include "app/win32/main_dialog.h"
#include "camlib/diag/log.h"
#include "platform/emu/emu_backend.h"
#include "platform/windows/windows_backend.h"

namespace {

constexpr int kExitUsage = 64;
constexpr int kExitTourFailed = 70;

constexpr wchar_t kUsage[] =
    L"usage: klm-updater [--emulate[=SCENARIO.json]] [--clock instant|real|FACTOR] [--screenshots DIR]\n"
    L"The exit code is the dialog's result: 1 (Enter) or 2 (Escape, close box).";

// Tells whoever started the program: on its standard error when it has one
// (a script, a redirected run), else in a message box, which a run without a
// screen could never close.
void Tell(const std::wstring& text, UINT icon) {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err && err != INVALID_HANDLE_VALUE) {
        const std::string line = platform::win::Narrow(text) + "\n";
        DWORD written = 0;
        if (WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) return;
    }
    MessageBoxW(nullptr, text.c_str(), L"klm-updater", MB_OK | icon);
}

int Usage(const std::wstring& message) {
    Tell(L"klm-updater: " + message + L"\n" + kUsage, MB_ICONERROR);
    return kExitUsage;
}

// Walks the dialog through one update from a thread of its own, as a user
// would, and lets the screenshot script take a picture at each state.
class ScreenshotTour {
public:
    ScreenshotTour(std::filesystem::path dir, DWORD dialogThread) : dir_(std::move(dir)), thread_(dialogThread) {}

    // True when every state was reached and photographed; the dialog is then
    // ended with OK, otherwise with cancel.
    bool Run() {
        using namespace std::chrono_literals;
        using app::win::DialogDriver;
        HWND dialog = DialogDriver::Find(thread_, 30s);
        if (!dialog) return Fail("the dialog did not open");
        DialogDriver d(dialog);
        bool ok = Shoot(d, "01-start") && d.Click(IDC_SEARCH) &&
                  DialogDriver::WaitFor([&] { return d.Enabled(IDC_UPDATE); }, 60s) && Shoot(d, "02-found-camera") &&
                  d.Click(IDC_UPDATE) &&
                  DialogDriver::WaitFor([&] { return d.Enabled(IDC_SEARCH) && d.Progress() == 100; }, 120s) &&
                  Shoot(d, "03-success");
        if (!ok && error_.empty()) Fail("a state was not reached in time");
        // Escape does nothing while an update runs: repeat it until it takes.
        for (int i = 0; i < 1200 && IsWindow(dialog); ++i) {
            PostMessageW(dialog, WM_COMMAND, ok ? IDOK : IDCANCEL, 0);
            std::this_thread::sleep_for(100ms);
        }
        return ok;
    }

private:
    bool Shoot(const app::win::DialogDriver& d, const std::string& name) {
        using namespace std::chrono_literals;
        // Let the controls paint what they were just given.
        std::this_thread::sleep_for(700ms);
        RECT r{};
        GetWindowRect(d.Dialog(), &r);
        {
            std::ofstream ready(dir_ / (name + ".ready"), std::ios::binary);
            ready << r.left << ' ' << r.top << ' ' << (r.right - r.left) << ' ' << (r.bottom - r.top) << '\n';
            if (!ready) return Fail("cannot write " + name + ".ready");
        }
        const std::filesystem::path done = dir_ / (name + ".done");
        if (!app::win::DialogDriver::WaitFor([&] { return std::filesystem::exists(done); }, 60s))
            return Fail("no screenshot of " + name);
        return true;
    }
    bool Fail(const std::string& why) {
        error_ = why;
        std::ofstream(dir_ / "tour.failed", std::ios::binary) << why << '\n';
        return false;
    }

    std::filesystem::path dir_;
    DWORD thread_;
    std::string error_;
};

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    // Before anything can load a DLL by name.
    (void)platform::win::RestrictDllSearch();
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    app::EmulationOptions emulation;
    std::wstring screenshotDir;
    std::vector<std::wstring> wide;
    std::vector<std::string> args;
    for (int i = 0; argv && i < argc; ++i) {
        wide.emplace_back(argv[i]);
        args.push_back(platform::win::Narrow(argv[i]));
    }
    LocalFree(argv);
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::wstring& a = wide[i];
        if (a == L"--help" || a == L"-h") {
            Tell(kUsage, MB_ICONINFORMATION);
            return 0;
        }
        // An empty --emulate= is the default cameras; --clock without its
        // value is an argument the dialog does not know.
        switch (app::TakeEmulationOption(args, &i, &emulation)) {
            case app::EmulationArg::Taken:
            case app::EmulationArg::EmptyScenario: continue;
            case app::EmulationArg::MissingValue:
            case app::EmulationArg::NotOne: break;
        }
        if (a == L"--screenshots" && i + 1 < args.size()) {
            screenshotDir = wide[++i];
        } else {
            return Usage(L"unknown argument '" + a + L"'");
        }
    }

    app::BackendChoice choice;
    if (emulation.emulate) {
        app::Emulation emulated = app::MakeEmulation(emulation);
        if (emulated.scenarioFault)
            return Usage(L"scenario '" + platform::win::Widen(emulation.scenario) + L"': " +
                         platform::win::Widen(emulated.scenarioFault->error));
        if (emulated.badClock) return Usage(L"--clock wants " + platform::win::Widen(emu::kClockChoices));
        choice.emulated = std::move(emulated.backend);
    }
    const std::shared_ptr<platform::HostBackend> backend = app::MakeBackend(choice);
    if (!screenshotDir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(screenshotDir, ec);
        if (ec) return Usage(L"cannot make the screenshot folder '" + screenshotDir + L"'");
    }
    platform::InstallBackend(backend);
    // Before the first window and the first camera object.
    app::win::ProgramApartments apartments;

    HMODULE richEdit = app::win::LoadDialogControls();
    INT_PTR result = 0;
    bool tourOk = true;
    {
        app::CamlibCameras library;
        app::win::ApartmentCameras cameras(library);
        if (!cameras.DownloadBuilt())
            OutputDebugStringW(L"klm-updater: the firmware download is not built into this program; updates will fail\n");
        app::win::DialogSetup setup{&cameras, std::span<const std::uint8_t>(EmbeddedFirmware(), EmbeddedFirmwareSize()),
                                    nullptr};
        setup.language = app::UserLanguage();
        std::thread tour;
        if (!screenshotDir.empty())
            tour = std::thread([&, thread = GetCurrentThreadId()] {
                tourOk = ScreenshotTour(screenshotDir, thread).Run();
            });
        result = DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_MAIN), nullptr, app::win::MainDlgProc,
                                 reinterpret_cast<LPARAM>(&setup));
        if (tour.joinable()) tour.join();
        // A download or a search stuck in a request when the dialog was
        // closed still uses the cameras. It is given the unwind wait; then
        // the process ends here (which ends that thread) rather than destroy
        // them under it or wait for a driver that may never answer.
        if (!app::win::ParkedReturnedWithin(std::chrono::milliseconds(app::kUnwindWaitMs))) {
            KLOG_WRN("a request to the camera has not returned; ending without waiting for it\r\n");
            std::fflush(nullptr);
            ExitProcess(static_cast<UINT>(result));
        }
    }
    if (result != 0 && richEdit) FreeLibrary(richEdit);
    platform::InstallBackend(nullptr);
    if (!tourOk) return kExitTourFailed;
    return static_cast<int>(result);
}
