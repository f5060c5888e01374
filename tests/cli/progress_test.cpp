// The progress of klm-tool's update: the built binary on the simulator with
// its virtual clock, its output on a pipe (one line per phase) and on a
// terminal (one line redrawn in place).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "firmware_image/firmware_image.h"
#include "firmware_image/sha256.h"
#include "tests/cli/run_tool.h"

namespace {

namespace fs = std::filesystem;


struct PhaseLine {
    int percent;
    std::string phase;
    unsigned long long done, total;
};

// Every run under an English locale (LANG=C): the tests read its lines.
class Progress : public klmtest::ToolTest {
protected:
    // Standard output of an update with --stats on a pipe; the exit code in *exit.
    std::string Update(const std::string& extra, int* exit) {
        const klmtest::Result r = Run(State() + " --stats update --yes" + extra);
        *exit = r.exit;
        err_ = r.err;
        return r.out;
    }
    std::string Write058(std::uint32_t size) {
        klm::firmware::ImageSpec spec;
        spec.size = size;
        spec.release = 0x0708;
        spec.seed = 0x5EE0708;
        const std::vector<std::uint8_t> image = klm::firmware::Generate058Image(spec);
        const fs::path path = dir_ / "small.bin";
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                    static_cast<std::streamsize>(image.size()));
        klm::firmware::Sha256Digest digest{};
        EXPECT_TRUE(klm::firmware::Sha256(image.data(), image.size(), &digest));
        std::string hex;
        for (const std::uint8_t b : digest) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", b);
            hex += pair;
        }
        return " --image '" + path.string() + "' --sha256 " + hex;
    }

    std::string err_;  // standard error of the last update
};

std::vector<PhaseLine> PhaseLines(const std::string& out) {
    std::vector<PhaseLine> lines;
    static const std::regex line(R"(progress +(\d+)%  (\w+)  (\d+) of (\d+) bytes\n)");
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
        lines.push_back({std::stoi((*it)[1]), (*it)[2], std::stoull((*it)[3]), std::stoull((*it)[4])});
    return lines;
}

// "phase time: preparing 2.372 s erasing ..." in milliseconds.
std::map<std::string, double> PhaseTimes(const std::string& out) {
    std::map<std::string, double> times;
    const auto at = out.find("phase time:");
    if (at == std::string::npos) return times;
    static const std::regex entry(R"((\w+) (\d+)\.(\d{3}) s)");
    const std::string line = out.substr(at + 11, out.find('\n', at) - at - 11);
    for (std::sregex_iterator it(line.begin(), line.end(), entry), end; it != end; ++it)
        times[(*it)[1]] = std::stod((*it)[2]) * 1000 + std::stod((*it)[3]);
    return times;
}

// Off a terminal: one line per phase, in the order of the update, then done,
// all before the outcome. Each phase starts at the share of the update's time
// that the phases before it took, so the percentage moves evenly with time:
// for the carried image and for a much smaller one.
TEST_F(Progress, OneLinePerPhaseAtItsShareOfTheTime) {
    struct Row {
        const char* name;
        bool small;
    };
    for (const Row row : {Row{"carried image", false}, Row{"small image", true}}) {
        SCOPED_TRACE(row.name);
        fs::remove_all(dir_ / "state");
        int exit = -1;
        const std::string out = Update(row.small ? Write058(0x4A00) : std::string(), &exit);
        ASSERT_EQ(exit, 0) << out << err_;
        const std::vector<PhaseLine> lines = PhaseLines(out);
        ASSERT_EQ(lines.size(), 4u) << out;
        const char* order[] = {"preparing", "erasing", "writing", "restarting"};
        const std::uint64_t size = row.small ? 0x4A00 : 102851;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].phase, order[i]) << out;
            EXPECT_EQ(lines[i].total, size);
            if (i > 0) {
                EXPECT_GT(lines[i].percent, lines[i - 1].percent) << out;
            }
        }
        EXPECT_EQ(lines[0].done, 0u);
        EXPECT_LE(lines[2].done, 4096u) << "writing starts at its first transfer";
        EXPECT_EQ(lines[3].done, size);
        EXPECT_LT(out.find("restarting"), out.find("progress 100%  done\n")) << out;
        EXPECT_LT(out.find("progress 100%  done\n"), out.find("■ Update succeeded!")) << out;

        const auto times = PhaseTimes(out);
        double total = 0;
        for (const auto& [phase, ms] : times) total += ms;
        ASSERT_GT(total, 0) << out;
        double before = 0;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_NEAR(lines[i].percent, 100.0 * before / total, 6.0) << lines[i].phase << "\n" << out;
            before += times.at(order[i]);
        }
    }
}

// On a terminal: one line redrawn in place with the bar, the phase, the bytes
// and the time left, ended by done before the outcome is printed.
TEST_F(Progress, OnATerminalOneLineIsRedrawnInPlace) {
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::string state = (dir_ / "state").string();
        klmtest::SetLocale({klmtest::kEnglish});
        ::execl(KLM_TOOL, KLM_TOOL, "--state", state.c_str(), "update", "--yes", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO once the child has closed the terminal
        out.append(buffer, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;

    const auto first = out.find("\r[");
    const auto done = out.find("100%  done");
    ASSERT_NE(first, std::string::npos) << out;
    ASSERT_NE(done, std::string::npos) << out;
    // No line break from the first drawing to done: every update redraws.
    const std::string drawn = out.substr(first, done - first);
    EXPECT_EQ(drawn.find('\n'), std::string::npos) << drawn;
    for (const char* phase : {"preparing", "erasing", "writing", "restarting"})
        EXPECT_NE(drawn.find(std::string(phase)), std::string::npos) << phase << "\n" << drawn;
    EXPECT_NE(drawn.find(" of 102.9 kB"), std::string::npos) << drawn;
    EXPECT_NE(drawn.find(" left"), std::string::npos) << drawn;
    EXPECT_LT(done, out.find("■ Update succeeded!")) << out;
    EXPECT_EQ(out.find("progress "), std::string::npos) << "no plain progress lines on a terminal";
}

}  // namespace
