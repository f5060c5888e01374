// The program's arguments in UTF-8. The C runtime hands main() its argv in
// the ANSI code page: on a Japanese machine a path such as
// C:\Users\山田\デスクトップ\dump.bin survives only as far as CP932 holds it, and
// a character outside the code page comes out as '?'. The system keeps the
// command line in UTF-16; this takes it from there and converts it once.
#pragma once

#include <string>
#include <vector>

namespace platform::win {

class Utf8Arguments {
public:
    // The process's command line (GetCommandLineW, split by CommandLineToArgvW).
    Utf8Arguments();
    // A given command line, split the same way (for tests).
    explicit Utf8Arguments(const std::wstring& commandLine);
    Utf8Arguments(const Utf8Arguments&) = delete;
    Utf8Arguments& operator=(const Utf8Arguments&) = delete;

    // argv in main()'s form: argc entries, then a null pointer. Valid for the
    // lifetime of this object. Empty (argc 0) when the system could not
    // split the line.
    int argc() const { return static_cast<int>(texts_.size()); }
    char** argv() { return pointers_.data(); }
    const std::vector<std::string>& texts() const { return texts_; }

private:
    void Split(const wchar_t* commandLine);

    std::vector<std::string> texts_;
    std::vector<char*> pointers_;
};

// The console shows what the program prints as UTF-8 (Japanese messages,
// the user's paths) for the lifetime of this object, and gets its own code
// page back after it. Nothing when the program has no console.
class Utf8Console {
public:
    Utf8Console();
    ~Utf8Console();
    Utf8Console(const Utf8Console&) = delete;
    Utf8Console& operator=(const Utf8Console&) = delete;

private:
    unsigned before_ = 0;
};

}  // namespace platform::win
