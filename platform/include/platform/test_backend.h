// A host backend for tests: no devices, a chosen program and temporary
// directory, debugger output captured in memory, virtual time.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform {

// Device enumeration stays NullBackend's empty one; the base is given an InstantClock, so every
// pause a test triggers advances virtual time at once instead of waiting.
class TestBackend : public NullBackend {
public:
    TestBackend(std::string programDirectory, std::string tempDirectory)
        : NullBackend(std::make_shared<InstantClock>()),
          programDirectory_(std::move(programDirectory)),
          tempDirectory_(std::move(tempDirectory)) {}

    std::string ProgramDirectory() override { return programDirectory_; }
    std::string TempDirectory() override { return tempDirectory_; }
    // The lock lets other threads log while a test reads or clears the captured lines.
    void DebugOutput(const std::string& line) override {
        std::lock_guard lock(lock_);
        debugLines_.push_back(line);
    }
    // A fixed time, so anything stamped from Now is identical on every run.
    LocalTime Now() override { return LocalTime{2026, 12, 12, 9, 5, 7, 42}; }

    // Returns a copy, taken under the lock, so the caller can read it while logging continues.
    std::vector<std::string> DebugLines() {
        std::lock_guard lock(lock_);
        return debugLines_;
    }
    void ClearDebugLines() {
        std::lock_guard lock(lock_);
        debugLines_.clear();
    }

private:
    std::string programDirectory_;
    std::string tempDirectory_;
    std::mutex lock_;
    std::vector<std::string> debugLines_;
};

}  // namespace platform
