// The updater's main dialog on Windows: dialog 129 of the program's
// resources, with the update workflow of app/core behind its buttons.
//
//   DialogSetup setup{&cameras, image};
//   INT_PTR result = DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_MAIN), nullptr,
//                                    app::win::MainDlgProc, reinterpret_cast<LPARAM>(&setup));
//
// The workers of an update reach the controls only through the dialog
// thread: every view call is queued and the queue is drained there, in the
// order of the calls.
#pragma once

#include "platform/win32.h"

#include <chrono>
#include <memory>
#include <span>

#include "app/core/camera_library.h"
#include "app/core/updater.h"
#include "app/win32/resource.h"

namespace app::win {

// Dialog results: command 1 (OK, Enter) and command 2 (cancel, Escape, close box).
inline constexpr INT_PTR kResultOk = IDOK;
inline constexpr INT_PTR kResultCancel = IDCANCEL;

// What MainDlgProc takes as the initialisation parameter; it must outlive the dialog.
struct DialogSetup {
    CameraLibrary* library = nullptr;
    std::span<const std::uint8_t> image;
    // The watchdog's tick source; real time when null.
    std::shared_ptr<PollTimer> timer;
    // The language of every text; the program takes the user's UI language.
    Language language = Language::Japanese;
};

// Loads the rich-edit 2.0 library (it registers "RichEdit20W") and registers
// the progress bar's class. Returns the rich-edit module, null when missing.
HMODULE LoadDialogControls();

INT_PTR CALLBACK MainDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// A dialog that has ended while its download or search thread was inside a
// request (the user closed it with a request stuck in the driver) is parked:
// its state and the library it uses stay alive until that thread returns.
// Waits at most `bound` for the parked dialogs' threads to return, freeing
// each dialog's state once they have; false when one is still parked (a
// program that ends then must end its process without destroying them).
bool ParkedReturnedWithin(std::chrono::milliseconds bound);

// The workflow behind a dialog made by MainDlgProc, null for any other window.
Updater* UpdaterOf(HWND dialog);

}  // namespace app::win
