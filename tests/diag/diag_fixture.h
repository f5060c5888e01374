// A private program directory and temporary directory per test, with the
// test backend installed and a fresh logger.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "camlib/diag/log.h"
#include "platform/test_backend.h"

class DiagFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id plus a shared counter gives each test its own root, even across parallel
        // test processes.
        static std::atomic<int> counter{0};
        root_ = std::filesystem::temp_directory_path() /
                ("klm-diag-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(root_ / "prog");
        std::filesystem::create_directories(root_ / "tmp");
        backend_ = std::make_shared<platform::TestBackend>(Prog(), Tmp());
        // The old backend is kept so that TearDown can put it back.
        previous_ = platform::InstallBackend(backend_);
        // Drops any logger made earlier, so the next one reads this test's settings through the
        // new backend.
        diag::DestroyDebugMessage();
    }
    void TearDown() override {
        // The logger is destroyed first, before its backend is swapped out and its directory
        // removed.
        diag::DestroyDebugMessage();
        platform::InstallBackend(previous_);
        std::filesystem::remove_all(root_);
    }
    std::string Prog() const { return (root_ / "prog").string(); }
    std::string Tmp() const { return (root_ / "tmp").string(); }
    void WriteSettings(const std::string& text) { std::ofstream(root_ / "prog" / "setting.ini") << text; }
    std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        // A missing file yields an empty string, which tests use to mean "no file written".
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string LogFile() { return Tmp() + "/" + diag::kLogFileName; }
    std::string TraceFile() { return Tmp() + "/" + diag::kTraceFileName; }

    std::filesystem::path root_;
    std::shared_ptr<platform::TestBackend> backend_;
    std::shared_ptr<platform::Backend> previous_;
};
