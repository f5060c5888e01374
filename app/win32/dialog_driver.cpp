/*
 * Locates a main dialog on a given thread and drives it from outside: Find repeatedly enumerates
 * that thread's top-level windows through WaitFor until UpdaterOf accepts one, and the instance
 * methods send messages to its controls and read their state back.
 */
#include "app/win32/dialog_driver.h"

#include <thread>

#include "app/win32/main_dialog.h"

namespace app::win {

HWND DialogDriver::Find(DWORD thread, std::chrono::milliseconds timeout) {
    HWND found = nullptr;
    (void)WaitFor(
        [&] {
            EnumThreadWindows(
                thread,
                [](HWND window, LPARAM out) -> BOOL {
                    // UpdaterOf gives null until WM_INITDIALOG has stored the dialog's state, so a
                    // dialog still initialising is skipped; returning FALSE stops the enumeration
                    // at the first match.
                    if (!UpdaterOf(window)) return TRUE;
                    *reinterpret_cast<HWND*>(out) = window;
                    return FALSE;
                },
                reinterpret_cast<LPARAM>(&found));
            return found != nullptr;
        },
        timeout);
    return found;
}

bool DialogDriver::WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // ready is tested before the deadline, so even a zero timeout checks it once.
        if (ready()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool DialogDriver::Click(int id) const {
    HWND button = Item(id);
    if (!button || !IsWindowEnabled(button)) return false;
    SendMessageW(button, BM_CLICK, 0, 0);
    return true;
}

std::u16string DialogDriver::Caption() const {
    wchar_t text[256] = {};
    const int n = GetWindowTextW(dialog_, text, 256);
    return std::u16string(reinterpret_cast<const char16_t*>(text), static_cast<std::size_t>(n > 0 ? n : 0));
}

std::u16string DialogDriver::PaneText() const {
    HWND pane = Item(IDC_PANE);
    // GTL_USECRLF counts each paragraph end as two characters, matching the GT_USECRLF text
    // fetched below; 1200 is UTF-16.
    GETTEXTLENGTHEX length{GTL_USECRLF | GTL_NUMCHARS, 1200};
    const LRESULT n = SendMessageW(pane, EM_GETTEXTLENGTHEX, reinterpret_cast<WPARAM>(&length), 0);
    if (n <= 0) return {};
    // One extra character leaves room for the terminating null EM_GETTEXTEX writes; the resize
    // then keeps only the returned count.
    std::u16string text(static_cast<std::size_t>(n) + 1, u'\0');
    GETTEXTEX get{};
    get.cb = static_cast<DWORD>(text.size() * sizeof(char16_t));
    get.flags = GT_USECRLF;
    get.codepage = 1200;  // UTF-16
    const LRESULT got = SendMessageW(pane, EM_GETTEXTEX, reinterpret_cast<WPARAM>(&get),
                                     reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<std::size_t>(got > 0 ? got : 0));
    return text;
}

int DialogDriver::Progress() const {
    return static_cast<int>(SendMessageW(Item(IDC_PROGRESS), PBM_GETPOS, 0, 0));
}

}  // namespace app::win
