/*
 * Builds a UTF-8 argv from the system's UTF-16 command line, and switches console output to UTF-8
 * for as long as a Utf8Console lives.
 */
#include "platform/win32.h"

#include "platform/windows/command_line.h"

#include <shellapi.h>

namespace platform::win {

Utf8Arguments::Utf8Arguments() { Split(GetCommandLineW()); }

Utf8Arguments::Utf8Arguments(const std::wstring& commandLine) { Split(commandLine.c_str()); }

void Utf8Arguments::Split(const wchar_t* commandLine) {
    int count = 0;
    // CommandLineToArgvW allocates one block, which is freed with LocalFree once every argument
    // has been copied out.
    LPWSTR* wide = CommandLineToArgvW(commandLine, &count);
    if (wide) {
        texts_.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) texts_.push_back(Narrow(wide[i], wcslen(wide[i])));
        LocalFree(wide);
    }
    // The pointers are taken only after texts_ is complete, so no later growth can move the
    // strings they point into.
    for (std::string& text : texts_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
}

Utf8Console::Utf8Console() : before_(GetConsoleOutputCP()) {
    // GetConsoleOutputCP answers 0 when there is no console; then the code page is neither changed
    // nor restored.
    if (before_ != 0) SetConsoleOutputCP(CP_UTF8);
}

Utf8Console::~Utf8Console() {
    if (before_ != 0) SetConsoleOutputCP(before_);
}

}  // namespace platform::win
