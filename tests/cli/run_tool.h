// Runs the built klm-tool as a user would, for the tests of tests/cli: in a
// scratch directory of the test's own, with a locale the test names (the
// locale variables of the test's environment never reach the tool).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace klmtest {

namespace fs = std::filesystem;

// The locale variables, unset before the run's own assignments.
inline constexpr const char* kLocaleVariables[] = {"LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE"};
inline constexpr const char* kJapanese = "LANG=ja_JP.UTF-8";
inline constexpr const char* kEnglish = "LANG=C";

struct Result {
    int exit = -1;
    std::string out, err;
};

inline std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A scratch directory for each test, and klm-tool run in it.
class ToolTest : public ::testing::Test {
protected:
    // locale: the assignments every run starts from ("LANG=C"); a run's own
    // env comes after them and so overrides them.
    explicit ToolTest(std::string locale = kEnglish) : locale_(std::move(locale)) {}

    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        std::replace(name.begin(), name.end(), '/', '-');
        dir_ = fs::temp_directory_path() / ("klm-" + name + "-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs klm-tool with its standard input closed and not a terminal.
    // env: assignments for the tool's environment only ("NAME='value' ...").
    // tool: another copy of the program.
    Result Run(const std::string& args, const std::string& env = {}, const std::string& tool = KLM_TOOL) const {
        const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
        std::string cmd = "env";
        for (const char* variable : kLocaleVariables) cmd += std::string(" -u ") + variable;
        cmd += " " + locale_ + " " + env + " '" + tool + "' " + args + " >'" + out.string() + "' 2>'" +
               err.string() + "' </dev/null";
        const int status = std::system(cmd.c_str());
        Result r;
        r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = Slurp(out);
        r.err = Slurp(err);
        return r;
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    std::string State() const { return "--state '" + (dir_ / "state").string() + "'"; }

    std::string locale_;
    fs::path dir_;
};

// In a child process about to run the tool: the locale variables of the
// test's environment removed, then the run's own assignments ("LANG=C").
inline void SetLocale(const std::vector<std::string>& assignments) {
    for (const char* variable : kLocaleVariables) ::unsetenv(variable);
    for (const std::string& a : assignments) {
        const std::size_t eq = a.find('=');
        if (eq != std::string::npos) ::setenv(a.substr(0, eq).c_str(), a.substr(eq + 1).c_str(), 1);
    }
}

// klm-tool as a child with its standard output on a pipe the test reads, and
// its standard error in a file.
class Child {
public:
    Child(const std::vector<std::string>& args, const fs::path& errFile,
          const std::vector<std::string>& locale = {kEnglish}) {
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(err, STDERR_FILENO);
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, STDIN_FILENO);
            ::close(out[0]);
            SetLocale(locale);
            std::vector<char*> argv;
            std::string tool = KLM_TOOL;
            argv.push_back(tool.data());
            std::vector<std::string> copy = args;
            for (auto& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(tool.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        out_ = out[0];
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        CloseOutput();
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            (void)Wait();
        }
    }
    // Reads standard output until it holds `text` (true) or ends, or ten
    // seconds pass (false).
    bool ReadUntil(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (output_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || !ReadSome()) return false;
        }
        return true;
    }
    // Lines of standard output read so far.
    std::size_t Lines() const { return static_cast<std::size_t>(std::count(output_.begin(), output_.end(), '\n')); }
    bool ReadSome() {
        if (out_ < 0) return false;
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) return true;
        char buffer[4096];
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n <= 0) return false;
        output_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    // The reader goes away, as `| head -n 3` does.
    void CloseOutput() {
        if (out_ >= 0) ::close(out_);
        out_ = -1;
    }
    void Signal(int signal) { ::kill(pid_, signal); }
    // The exit code; -1 when the child was ended by a signal.
    int Wait() {
        if (status_ < 0) {
            while (out_ >= 0 && ReadSome()) {
            }
            int status = 0;
            ::waitpid(pid_, &status, 0);
            status_ = status;
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }
    bool Started() const { return pid_ > 0 && out_ >= 0; }
    const std::string& Output() const { return output_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = -1;
    std::string output_;
};

}  // namespace klmtest
