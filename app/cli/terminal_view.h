// The dialog's pane on a terminal: new text as it is appended. The progress
// of an update is the tool's own (ShowProgress, from the download's bytes);
// the watchdog's bar positions are not shown.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "app/cli/progress.h"
#include "app/core/updater.h"

namespace cli {

class TerminalView final : public app::UpdateView {
public:
    TerminalView(bool quiet, bool tty);
    void SetCaption(std::u16string_view) override {}
    void SetPaneText(std::u16string_view text) override;
    void ScrollToEnd() override {}
    void EnableButton(app::Control, bool) override {}
    void SetProgressRange(int, int) override {}
    void SetProgress(int) override {}
    void ApplyFonts() override {}

    // The update's progress, while it runs.
    void ShowProgress(const ProgressReading& reading);
    // Progress is shown only while an update runs. At its end: the last
    // progress line (done, when it ended well), then the text that waited.
    void SetActive(bool active, bool done = false);
    // A note for the user on standard error: it ends the redrawn progress
    // line first, so that the two never share a line.
    void Note(const std::string& text);
    // From here on appended text is shown (the dialog's guide is not).
    void Unmute();
    // Everything appended since Unmute, with the dialog's "\r\n" as "\n".
    std::string Messages();

private:
    void Print(std::u16string_view text);
    std::mutex m_;
    bool quiet_;
    ProgressPrinter printer_;
    bool active_ = false, progressShown_ = false, muted_ = true;
    std::size_t shown_ = 0;
    std::u16string messages_;
    std::u16string pending_;
};

}  // namespace cli
