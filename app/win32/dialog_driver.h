// Drives a running main dialog from another thread as a user would: clicks
// go to the buttons as messages and the states are read back from the
// controls, so everything happens through the dialog's own procedure on its
// own thread. Used by the screenshot tour and by the dialog's tests.
#pragma once

#include "platform/win32.h"

#include <chrono>
#include <functional>
#include <string>

namespace app::win {

class DialogDriver {
public:
    // Waits until thread has made a main dialog (MainDlgProc, initialised);
    // null when none appeared in time.
    static HWND Find(DWORD thread, std::chrono::milliseconds timeout);
    // Polls ready() every few milliseconds; false when it did not hold in time.
    static bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds timeout);

    explicit DialogDriver(HWND dialog) : dialog_(dialog) {}
    HWND Dialog() const { return dialog_; }
    HWND Item(int id) const { return GetDlgItem(dialog_, id); }

    // Clicks an enabled button (BM_CLICK); false when it is disabled or missing.
    bool Click(int id) const;
    bool Enabled(int id) const { return IsWindowEnabled(Item(id)) != FALSE; }
    std::u16string Caption() const;
    // The pane's text with its paragraphs ending in "\r\n".
    std::u16string PaneText() const;
    int Progress() const;

private:
    HWND dialog_;
};

}  // namespace app::win
