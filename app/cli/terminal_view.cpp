#include "app/cli/terminal_view.h"

#include <cstdio>

#include "app/cli/output.h"
#include "app/core/messages.h"

namespace cli {
namespace {

// The pane's lines end in "\r\n" for the dialog; the terminal's and the
// document's in "\n".
std::string Plain(std::u16string_view text) {
    std::string plain;
    for (const char c : app::ToUtf8(text))
        if (c != '\r') plain.push_back(c);
    return plain;
}

}  // namespace

TerminalView::TerminalView(bool quiet, bool tty) : quiet_(quiet), printer_(stdout, tty, ToolLanguage()) {}

void TerminalView::SetPaneText(std::u16string_view text) {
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
    // Once progress is shown, text waits for the end of the update, so that
    // it never breaks the line and the outcome is never followed by a
    // progress line.
    if (progressShown_) {
        pending_ += fresh;
        return;
    }
    Print(fresh);
}

void TerminalView::ShowProgress(const ProgressReading& reading) {
    std::lock_guard g(m_);
    if (!active_ || quiet_) return;
    printer_.Show(reading);
    progressShown_ = true;
}

void TerminalView::SetActive(bool active, bool done) {
    std::lock_guard g(m_);
    active_ = active;
    if (active) return;
    if (!quiet_ && progressShown_) {
        if (done) printer_.Done();
        else printer_.EndLine();
    }
    progressShown_ = false;
    Print(pending_);
    pending_.clear();
}

void TerminalView::Note(const std::string& text) {
    std::lock_guard g(m_);
    if (printer_.LineOpen()) printer_.EndLine();
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

void TerminalView::Unmute() {
    std::lock_guard g(m_);
    muted_ = false;
}

std::string TerminalView::Messages() {
    std::lock_guard g(m_);
    return Plain(messages_);
}

void TerminalView::Print(std::u16string_view text) {
    if (text.empty()) return;
    (void)WriteOutput(stdout, Plain(text));
}

}  // namespace cli
