// Captures what the library logs, as "TAG text" lines, for one test.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "camlib/diag/log.h"

// Only one LogCapture works at a time: the lines and the lock are function-local statics shared by
// all instances, the constructor clears the lines and the destructor unhooks the sink.
class LogCapture {
public:
    LogCapture() {
        Lines().clear();
        diag::GetDebugMessage()->SetSink(&LogCapture::Append);
        diag::GetDebugMessage()->SetSinkMask(0x7F);
    }
    ~LogCapture() { diag::GetDebugMessage()->SetSink(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Returns a copy taken under the lock, so Count and Contains read a snapshot while the library
    // may still append.
    std::vector<std::string> lines() const {
        std::lock_guard lock(Lock());
        return Lines();
    }
    // Matches whole lines, the trailing "\r\n" or "\n" included; Contains matches any fragment.
    int Count(const std::string& line) const {
        auto all = lines();
        return static_cast<int>(std::count(all.begin(), all.end(), line));
    }
    bool Contains(const std::string& fragment) const {
        for (const auto& l : lines()) {
            if (l.find(fragment) != std::string::npos) return true;
        }
        return false;
    }
    void Clear() {
        std::lock_guard lock(Lock());
        Lines().clear();
    }

private:
    static void Append(const char* line) {
        std::lock_guard lock(Lock());
        Lines().emplace_back(line);
    }
    static std::vector<std::string>& Lines() {
        static std::vector<std::string> lines;
        return lines;
    }
    static std::mutex& Lock() {
        static std::mutex m;
        return m;
    }
};
