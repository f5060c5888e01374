// klm-tool interrupted in the middle of an update, and klm-tool whose reader
// goes away: the built binary on a simulated camera whose state is kept in a
// file, run again afterwards as a user would.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "firmware_image/firmware_image.h"
#include "firmware_image/firmware_image_062.h"
#include "firmware_image/sha256.h"
#include "tests/cli/run_tool.h"
#include "tests/e2e/q_signing.h"

namespace {

namespace fs = std::filesystem;
using klmtest::Child;
using klmtest::Slurp;

// Every run under an English locale (LANG=C): the tests read its lines.
class Interrupt : public klmtest::ToolTest {
protected:

    // The update at a fifth of real time (about 1.2 s: the erase takes
    // 0.4 s of it), or at another pace.
    std::vector<std::string> SlowUpdate(const char* clock = "0.2") const {
        return {"--state", (dir_ / "state").string(), "--clock", clock, "update", "--yes"};
    }
    // The camera of the state file, as the next run finds it.
    nlohmann::json Search() {
        Child c({"--state", (dir_ / "state").string(), "--json", "search"}, dir_ / "search.err");
        c.Wait();
        auto j = nlohmann::json::parse(c.Output(), nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << c.Output();
        return j;
    }
};

struct Case {
    const char* name;
    int signal;
    const char* waitFor;  // the progress line after which the signal is sent
    int signals;          // how many, one right after the other
    const char* clock;    // the simulator's pace: the phase lasts long enough to be caught in
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Interrupted : public Interrupt, public ::testing::WithParamInterface<Case> {};

// The process is never ended by the signal: it stops the download at the next
// request, says where the camera stands and exits with 13. The camera then
// starts from its boot ROM (the mark goes last), and the next update brings
// it to the new firmware.
TEST_P(Interrupted, MidUpdateStopsAtASafePointAndTheNextUpdateRecoversTheCamera) {
    const Case& c = GetParam();
    Child tool(SlowUpdate(c.clock), dir_ / "err");
    ASSERT_TRUE(tool.Started());
    ASSERT_TRUE(tool.ReadUntil(c.waitFor)) << tool.Output();
    for (int i = 0; i < c.signals; ++i) tool.Signal(c.signal);
    const int exit = tool.Wait();
    const std::string err = Slurp(dir_ / "err");
    ASSERT_EQ(exit, 13) << tool.Output() << err;
    EXPECT_NE(err.find(std::string("interrupted while ") + c.waitFor + ": stopping at the next safe point"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(std::string("the update was stopped while ") + c.waitFor), std::string::npos) << err;
    EXPECT_NE(err.find("Run 'klm-tool update' again"), std::string::npos) << err;
    // No progress line after the stop: the last one is the phase it stopped in.
    EXPECT_EQ(tool.Output().find("done"), std::string::npos) << tool.Output();

    const nlohmann::json before = Search();
    ASSERT_EQ(before["cameras"].size(), 1u) << before;
    EXPECT_EQ(before["cameras"][0]["state"], "boot-rom") << before;
    EXPECT_EQ(before["decision"], "found") << before;

    Child again({"--state", (dir_ / "state").string(), "update", "--yes"}, dir_ / "again.err");
    EXPECT_EQ(again.Wait(), 0) << again.Output() << Slurp(dir_ / "again.err");
    const nlohmann::json after = Search();
    EXPECT_EQ(after["decision"], "up-to-date") << after;
    EXPECT_EQ(after["cameras"][0]["revision"], "0x0708") << after;
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted,
                         // Writing lasts 0.87 s of device time, erasing 1.9 s.
                         ::testing::Values(Case{"sigint_erasing", SIGINT, "erasing", 1, "0.2"},
                                           Case{"sigterm_writing", SIGTERM, "writing", 1, "0.5"},
                                           Case{"sighup_erasing", SIGHUP, "erasing", 1, "0.2"},
                                           Case{"sigint_twice", SIGINT, "erasing", 2, "0.2"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Stopped while the download prepares (in real time: two seconds of checks
// before the core starts), nothing has been written: the camera keeps its
// firmware and is offered for the update as before.
TEST_F(Interrupt, WhilePreparingLeavesTheCameraAsItWas) {
    Child tool({"--state", (dir_ / "state").string(), "--clock", "real", "update", "--yes"}, dir_ / "err");
    ASSERT_TRUE(tool.Started());
    ASSERT_TRUE(tool.ReadUntil("preparing")) << tool.Output();
    tool.Signal(SIGTERM);
    EXPECT_EQ(tool.Wait(), 13) << Slurp(dir_ / "err");
    EXPECT_NE(Slurp(dir_ / "err").find("stopped while the camera was prepared, before the image was written"),
              std::string::npos)
        << Slurp(dir_ / "err");
    const nlohmann::json j = Search();
    ASSERT_EQ(j["cameras"].size(), 1u) << j;
    EXPECT_EQ(j["cameras"][0]["state"], "firmware") << j;
    EXPECT_EQ(j["cameras"][0]["revision"], "0x0428") << j;
    EXPECT_EQ(j["decision"], "found") << j;
}

// Once the camera restarts the flash is complete: the look for it runs to
// its end and the update's own exit code follows. (In real time: the restart
// lasts half a second of it.)
TEST_F(Interrupt, WhileRestartingTheUpdateEnds) {
    Child tool(SlowUpdate("real"), dir_ / "err");
    ASSERT_TRUE(tool.Started());
    ASSERT_TRUE(tool.ReadUntil("restarting")) << tool.Output();
    tool.Signal(SIGINT);
    const int exit = tool.Wait();
    const std::string err = Slurp(dir_ / "err");
    EXPECT_EQ(exit, 0) << tool.Output() << err;
    EXPECT_NE(err.find("the firmware is written; waiting for the camera to restart"), std::string::npos) << err;
    EXPECT_NE(tool.Output().find("progress 100%  done"), std::string::npos) << tool.Output();
    EXPECT_EQ(Search()["decision"], "up-to-date");
}

// A 062-family camera in the secure layout: its download rewrites the boot
// header sector, whose slot table exists nowhere else, so an interrupt once
// the download has begun lets it run to its end; the camera is updated and the
// exit code is the update's.
TEST_F(Interrupt, The062DownloadRunsToItsEndFirstWhateverTheInterrupts) {
    const klm::firmware::Code062Spec code{3, klm::firmware::kNewRelease, true, klm::firmware::k062CodeSize, 0x0E3};
    std::vector<std::uint8_t> image = klm::firmware::Code062(code);
    ASSERT_TRUE(qtest::Sign(&image));
    const fs::path imageFile = dir_ / "q.bin";
    std::ofstream(imageFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    klm::firmware::Sha256Digest digest{};
    ASSERT_TRUE(klm::firmware::Sha256(image.data(), image.size(), &digest));
    std::string hex;
    for (const std::uint8_t b : digest) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", b);
        hex += pair;
    }
    const nlohmann::json camera = {
        {"kind", "quorran"},
        {"hub", 1},
        {"port", 1},
        {"chip", {{"letter", "q"}}},
        {"flash",
         {{"part", "GD25LQ80"}, {"generator", "q_secure"}, {"version", 2}, {"release", "0x0428"}, {"ext_version", 1}}}};
    const fs::path scenario = dir_ / "q.json";
    std::ofstream(scenario) << nlohmann::json{{"cameras", nlohmann::json::array({camera})}}.dump();

    // While the bar still reads "preparing" the header is already being
    // rewritten; while "writing" the code follows it.
    for (const char* moment : {"preparing", "writing"}) {
        SCOPED_TRACE(moment);
        std::error_code ec;
        fs::remove_all(dir_ / "state", ec);
        Child tool({"--emulate=" + scenario.string(), "--state", (dir_ / "state").string(), "--clock", "0.5", "update",
                    "--yes", "--image", imageFile.string(), "--sha256", hex},
                   dir_ / "err");
        ASSERT_TRUE(tool.Started());
        ASSERT_TRUE(tool.ReadUntil(moment)) << tool.Output() << Slurp(dir_ / "err");
        tool.Signal(SIGINT);
        // A second Ctrl-C, once the first has been answered, ends nothing either.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Slurp(dir_ / "err").find("the update runs to its end first") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            tool.ReadSome();
        tool.Signal(SIGINT);
        const int exit = tool.Wait();
        const std::string err = Slurp(dir_ / "err");
        EXPECT_EQ(exit, 0) << tool.Output() << err;
        EXPECT_NE(err.find("the update runs to its end first"), std::string::npos) << err;
        EXPECT_NE(err.find("interrupted again: the update still runs to its end"), std::string::npos) << err;
        EXPECT_NE(tool.Output().find("progress 100%  done"), std::string::npos) << tool.Output();
        const nlohmann::json j = Search();
        EXPECT_EQ(j["decision"], "up-to-date") << j;
    }
}

// A reader that goes away after three lines (`klm-tool update | head -n 3`)
// stops neither the update nor its report: the camera is updated and the
// exit code says so.
TEST_F(Interrupt, ClosedOutputDoesNotStopTheUpdate) {
    Child tool(SlowUpdate(), dir_ / "err");
    ASSERT_TRUE(tool.Started());
    while (tool.Lines() < 3 && tool.ReadSome()) {
    }
    ASSERT_GE(tool.Lines(), 3u) << tool.Output();
    ASSERT_EQ(tool.Output().find("progress 100%"), std::string::npos) << "the update ended before the reader went";
    tool.CloseOutput();
    EXPECT_EQ(tool.Wait(), 0) << Slurp(dir_ / "err");
    const nlohmann::json j = Search();
    EXPECT_EQ(j["decision"], "up-to-date") << j;
}

}  // namespace
