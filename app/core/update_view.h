// What the update logic needs of a dialog. Every call may come from any of its
// threads (dialog, search, download, watchdog); an implementation that owns
// widgets must hand the call to its GUI thread, keeping the order of calls.
#pragma once

#include <string>
#include <string_view>

namespace app {

enum class Control : int {
    Progress = 1001,
    Search = 1002,
    Update = 1003,
    Distributor = 1004,
    Pane = 1006,
    Clear = 1007,
};

class UpdateView {
public:
    virtual ~UpdateView() = default;
    virtual void SetCaption(std::u16string_view caption) = 0;
    // The whole text of the message pane.
    virtual void SetPaneText(std::u16string_view text) = 0;
    // Make the last line of the pane visible.
    virtual void ScrollToEnd() = 0;
    virtual void EnableButton(Control button, bool enabled) = 0;
    virtual void SetProgressRange(int low, int high) = 0;
    virtual void SetProgress(int position) = 0;
    // 12-point default text in the pane, the enlarged GUI font on the label
    // and the four buttons.
    virtual void ApplyFonts() = 0;
};

}  // namespace app
