// The simulator's options as klm-tool and both dialogs take them, the clock
// they name and the scenario files they load (untrusted input).
#include "app/core/emulation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using app::EmulationArg;

// One parsing case: the words after the program's name, the result of the last call, the options
// as they stand after the loop, and where reading stopped.
struct ArgsRow {
    const char* name;
    std::vector<std::string> args;  // after the program's name
    EmulationArg last;              // what the last argument read was
    bool emulate;
    std::string scenario;
    std::string clock;
    // Compared with i clamped to the last index, because a row whose words are all taken leaves
    // the loop with i one past the end; for {"--clock", "real"} the vector has 3 entries, i ends
    // at 3, and min(3, 2) gives 2.
    std::size_t next;  // the index read last
};

// The loop reads the words as a front end reads its command line, so each row checks both what is
// parsed and where parsing stops.
TEST(EmulationOptions, EachFormTakenOrRefused) {
    const ArgsRow rows[] = {
        {"emulate", {"--emulate"}, EmulationArg::Taken, true, "", "instant", 1},
        {"scenario", {"--emulate=a.json"}, EmulationArg::Taken, true, "a.json", "instant", 1},
        {"scenario_then_plain", {"--emulate=a.json", "--emulate"}, EmulationArg::Taken, true, "a.json", "instant", 2},
        {"last_scenario_wins", {"--emulate=a.json", "--emulate=b.json"}, EmulationArg::Taken, true, "b.json", "instant", 2},
        {"empty_scenario", {"--emulate="}, EmulationArg::EmptyScenario, true, "", "instant", 1},
        {"clock", {"--clock", "real"}, EmulationArg::Taken, false, "", "real", 2},
        {"clock_value_unchecked", {"--clock", "x"}, EmulationArg::Taken, false, "", "x", 2},
        {"clock_takes_next_word", {"--clock", "--emulate"}, EmulationArg::Taken, false, "", "--emulate", 2},
        {"clock_without_value", {"--clock"}, EmulationArg::MissingValue, false, "", "instant", 1},
        {"clock_with_equals", {"--clock=2"}, EmulationArg::NotOne, false, "", "instant", 1},
        {"emulate_prefix", {"--emulated"}, EmulationArg::NotOne, false, "", "instant", 1},
        {"other_option", {"--state"}, EmulationArg::NotOne, false, "", "instant", 1},
        {"word", {"search"}, EmulationArg::NotOne, false, "", "instant", 1},
    };
    for (const ArgsRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Index 0 holds the program's name, as in argv, which is why reading starts at 1.
        std::vector<std::string> args{"program"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        app::EmulationOptions o;
        EmulationArg last = EmulationArg::NotOne;
        std::size_t i = 1;
        for (; i < args.size(); ++i) {
            // i is passed by pointer: "--clock real" expects 2, so the call moves i onto the value
            // it consumed and the loop's ++i then steps past it.
            last = app::TakeEmulationOption(args, &i, &o);
            // The first result other than Taken ends reading with i on that word; "--clock=2"
            // stops at 1 with NotOne, and a bare "--clock" stops at 1 with MissingValue.
            if (last != EmulationArg::Taken) break;
        }
        EXPECT_EQ(last, row.last);
        EXPECT_EQ(o.emulate, row.emulate);
        EXPECT_EQ(o.scenario, row.scenario);
        EXPECT_EQ(o.clock, row.clock);
        // Without the clamp, rows that take every word would report an index past the arguments.
        EXPECT_EQ(std::min(i, args.size() - 1), row.next);
    }
}

// Only "instant" gives an instant clock; "real" or a positive number gives a real clock; every
// other word, including zero, negatives, trailing text, non-finite or overflowing numbers and a
// capitalised "Instant", gives null.
TEST(EmulationOptions, ClockWords) {
    EXPECT_NE(dynamic_cast<platform::InstantClock*>(app::EmulationClock("instant").get()), nullptr);
    // A default EmulationOptions names the instant clock, as the rows above expect for options
    // never given.
    EXPECT_NE(dynamic_cast<platform::InstantClock*>(app::EmulationClock(app::EmulationOptions{}.clock).get()),
              nullptr);
    for (const char* good : {"real", "2", "0.5", "100"})
        EXPECT_NE(dynamic_cast<platform::RealClock*>(app::EmulationClock(good).get()), nullptr) << good;
    for (const char* bad : {"0", "-1", "x", "", "100.5", "2x", "nan", "inf", "1e999", "Instant"})
        EXPECT_EQ(app::EmulationClock(bad), nullptr) << bad;
}

// Each test gets its own temporary folder named after it, so tests never read each other's files.
class ScenarioFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("klm-emulation-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Clearing first removes anything a run that never reached TearDown left behind.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Write(const std::string& name, const std::string& text) {
        const fs::path p = dir_ / name;
        // Binary mode writes the bytes as given; the temporary stream closes at the end of the
        // statement, so the file is complete before its path is returned.
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
    // Two cameras on hub 1, ports 1 and 2, told apart by serial.
    static constexpr const char* kTwoCameras =
        R"({ "cameras": [
  { "kind": "quorran", "hub": 1, "port": 1, "serial": "1a2b", "chip": { "letter": "k" } },
  { "kind": "quorran", "hub": 1, "port": 2, "serial": "3c4d", "chip": { "letter": "k" } } ] })";
    fs::path dir_;
};

// LoadScenario returns no fault on success; an empty path loads the default scenario instead of a
// file.
TEST_F(ScenarioFiles, LoadedOrDefault) {
    sim::Scenario scenario;
    ASSERT_FALSE(app::LoadScenario("", &scenario));
    EXPECT_EQ(scenario.cameras.size(), sim::DefaultScenario().cameras.size());
    ASSERT_FALSE(app::LoadScenario(Write("two.json", kTwoCameras), &scenario));
    ASSERT_EQ(scenario.cameras.size(), 2u);
    EXPECT_EQ(scenario.cameras[1].serial, "3c4d");
}

struct BadFileRow {
    const char* name;
    const char* text;  // null: no such file
    // With placed false the line and column are expected to be 0.
    bool placed;       // a parse error with its line and column
    unsigned line, column;
};

TEST_F(ScenarioFiles, BadFilesRefusedWithTheirReason) {
    const BadFileRow rows[] = {
        {"missing", nullptr, false, 0, 0},
        {"empty", "", true, 1, 1},
        {"garbage", "{ \"cameras\": [\n  { nope", true, 2, 6},
        {"not_an_object", "[1, 2]", false, 0, 0},
        {"cameras_not_array", R"({ "cameras": 5 })", false, 0, 0},
        {"unknown_kind", R"({ "cameras": [ { "kind": "toaster" } ] })", false, 0, 0},
    };
    for (const BadFileRow& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path =
            row.text ? Write(std::string(row.name) + ".json", row.text) : (dir_ / "missing.json").string();
        sim::Scenario scenario;
        // Three entries are set so that the size check after a refusal shows the output was not
        // touched.
        scenario.cameras.resize(3);  // left alone by a refusal
        const std::optional<app::ScenarioFault> fault = app::LoadScenario(path, &scenario);
        ASSERT_TRUE(fault);
        EXPECT_EQ(scenario.cameras.size(), 3u);
        EXPECT_EQ(fault->path, path);
        EXPECT_FALSE(fault->error.empty());
        EXPECT_EQ(fault->placed, row.placed) << fault->error;
        EXPECT_EQ(fault->line, row.line) << fault->error;
        EXPECT_EQ(fault->column, row.column) << fault->error;
        if (row.placed) {
            EXPECT_FALSE(fault->what.empty());
            // The position lives in line and column, so the message in what must not repeat it.
            EXPECT_EQ(fault->what.find(" at line "), std::string::npos) << fault->what;
        }
        if (!row.text) {
            EXPECT_EQ(fault->error, "cannot read " + path);
        }
    }
}

// A device, a folder or a huge file is refused before it is read: reading
// /dev/zero whole would never end.
TEST_F(ScenarioFiles, OnlyBoundedRegularFilesRead) {
    struct Row {
        std::string path;
        std::string error;
    };
    std::vector<Row> rows = {
        {dir_.string(), dir_.string() + " is not a regular file"},
        {Write("huge.json", "{}" + std::string(1u << 20, ' ')), ""},
    };
    rows[1].error = rows[1].path + " is larger than 1 MiB";
#ifndef _WIN32
    rows.push_back({"/dev/zero", "/dev/zero is not a regular file"});
    // A flash image named inside a scenario passes the same check, and the error names that image,
    // not the scenario file.
    rows.push_back({Write("flash_device.json", R"({ "cameras": [ { "kind": "quorran", "flash": { "image": "/dev/zero" } } ] })"),
                    "/dev/zero is not a regular file"});
#endif
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        sim::Scenario scenario;
        const std::optional<app::ScenarioFault> fault = app::LoadScenario(row.path, &scenario);
        ASSERT_TRUE(fault);
        EXPECT_EQ(fault->error, row.error);
        // These are refused before any parsing, so no position is given.
        EXPECT_FALSE(fault->placed);
    }
}

// With both a bad scenario and a bad clock only the scenario fault is reported; a bad clock shows
// only once the scenario loads; a backend exists only when both are good.
TEST_F(ScenarioFiles, DialogEmulationReadsTheScenarioBeforeTheClock) {
    const std::string good = Write("two.json", kTwoCameras), bad = Write("bad.json", "{");
    const app::Emulation both = app::MakeEmulation({.emulate = true, .scenario = bad, .clock = "x"});
    ASSERT_TRUE(both.scenarioFault);
    EXPECT_FALSE(both.backend);
    const app::Emulation clock = app::MakeEmulation({.emulate = true, .scenario = good, .clock = "0"});
    EXPECT_FALSE(clock.scenarioFault);
    EXPECT_TRUE(clock.badClock);
    EXPECT_FALSE(clock.backend);
    const app::Emulation ok = app::MakeEmulation({.emulate = true, .scenario = good, .clock = "instant"});
    ASSERT_TRUE(ok.backend);
    EXPECT_FALSE(ok.badClock);
    // The backend's bus holds one device per camera in the scenario: two here, the default count
    // for an empty path.
    EXPECT_EQ(ok.backend->GetBus().All().size(), 2u);
    const app::Emulation byDefault = app::MakeEmulation({.emulate = true, .scenario = "", .clock = "instant"});
    ASSERT_TRUE(byDefault.backend);
    EXPECT_EQ(byDefault.backend->GetBus().All().size(), sim::DefaultScenario().cameras.size());
}

}  // namespace
