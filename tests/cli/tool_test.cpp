// klm-tool as a user runs it: the built binary on simulated buses.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/cli/run_tool.h"

#include "firmware_image/firmware_image.h"
#include "firmware_image/firmware_image_062.h"
#include "firmware_image/sha256.h"
#include "tests/e2e/q_signing.h"
#include "tools/envelope/envelope_writer.h"
#ifdef KLM_TOOL_HAS_LINUX
#include "sim/scenario.h"
#include "tests/platform/linux/fixtures/sysfs_fixture.h"
#endif

namespace {

namespace fs = std::filesystem;
using klmtest::Result;
using klmtest::Slurp;

// Under an English locale (LANG=C): the tests read the tool's lines and the
// catalogue's English texts; language_test.cpp checks the other language.
class Tool : public klmtest::ToolTest {
protected:
    static std::string Scenario(const char* name) { return std::string(KLM_SCENARIOS) + "/" + name; }
    // Writes bytes into the test directory; the file's path.
    std::string Write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return Path(name);
    }
    std::string WriteScenario(const std::string& name, const nlohmann::json& camera) const {
        std::ofstream(dir_ / name) << nlohmann::json{{"cameras", nlohmann::json::array({camera})}}.dump();
        return Path(name);
    }
    // The SHA-256 of a file, as its maker would publish it.
    static std::string Sha256Of(const std::string& path) {
        const std::string bytes = Slurp(path);
        klm::firmware::Sha256Digest digest{};
        EXPECT_TRUE(klm::firmware::Sha256(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), &digest));
        std::string hex;
        for (const std::uint8_t b : digest) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", b);
            hex += pair;
        }
        return hex;
    }
    // update --image with the file's published SHA-256.
    std::string UpdateWith(const std::string& image) const {
        return " update --yes --image '" + image + "' --sha256 " + Sha256Of(image);
    }

};

// The tool's JSON document; a failed expectation (not an exception) when there is none.
nlohmann::json Doc(const Result& r) {
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
    return j.is_discarded() ? nlohmann::json::object() : j;
}

TEST_F(Tool, SearchListsTheDefaultCameraAndTheDecision) {
    const Result r = Run("--emulate search");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_NE(r.out.find("port 1  2588:F401 rev 0428  chip k (058)  flash W25X10CL"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("-> to-update"), std::string::npos);
    EXPECT_NE(r.out.find("decision: found"), std::string::npos);
    EXPECT_NE(r.out.find("■ A camera to update was found.\n"), std::string::npos);
}

TEST_F(Tool, SearchAsJsonNamesEveryCamera) {
    const Result r = Run("--emulate=" + Scenario("old_and_latest.json") + " --json search");
    ASSERT_EQ(r.exit, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["decision"], "found");
    // The webcam has no extension unit and is not counted.
    ASSERT_EQ(j["cameras"].size(), 2u);
    EXPECT_EQ(j["cameras"][0]["revision"], "0x0708");
    EXPECT_EQ(j["cameras"][0]["verdict"], "up-to-date");
    EXPECT_EQ(j["cameras"][1]["revision"], "0x0428");
    EXPECT_EQ(j["cameras"][1]["port"], 4);
    EXPECT_EQ(j["cameras"][1]["chip_family"], "058");
    EXPECT_EQ(j["cameras"][1]["flash_part"], "W25X10CL");
    EXPECT_EQ(j["selected"], 1);
    EXPECT_EQ(j["exit_code"], 0);
}

TEST_F(Tool, InfoAddsTheDeviceRecord) {
    const Result r = Run("--emulate --json info");
    ASSERT_EQ(r.exit, 0) << r.err;
    const auto cam = nlohmann::json::parse(r.out)["cameras"][0];
    EXPECT_EQ(cam["device_path"].get<std::string>().rfind("\\\\?\\usb#vid_2588&pid_f401&mi_00#", 0), 0u) << cam;
    EXPECT_EQ(cam["device_id"].get<std::string>().rfind("usb\\vid_2588&pid_f401&mi_00\\", 0), 0u) << cam;
    EXPECT_EQ(cam["friendly_name"], "KLM-TR4410C");
    EXPECT_EQ(cam["interface"], 0);
}

TEST_F(Tool, UpdateWithStateThenSearchIsUpToDate) {
    const Result update = Run(State() + " --stats update --yes");
    ASSERT_EQ(update.exit, 0) << update.out << update.err;
    EXPECT_NE(update.out.find("■ Update succeeded!"), std::string::npos);
    EXPECT_NE(update.out.find("progress 100%"), std::string::npos);
    EXPECT_NE(update.out.find("result: 0x00000000"), std::string::npos);
    EXPECT_NE(update.out.find("protocol time: "), std::string::npos);
    EXPECT_NE(update.out.find("camera after the update: 2588:F401 rev 0708, running its firmware\n"), std::string::npos)
        << update.out;

    // The progress lines come before the outcome, never after it.
    EXPECT_LT(update.out.rfind("progress "), update.out.find("■ Update succeeded!")) << update.out;
    EXPECT_LT(update.out.find("■ Update succeeded!"), update.out.find("result: 0x00000000")) << update.out;

    const Result search = Run(State() + " --json search");
    ASSERT_EQ(search.exit, 5) << search.err;
    const auto j = nlohmann::json::parse(search.out);
    EXPECT_EQ(j["decision"], "up-to-date");
    EXPECT_EQ(j["cameras"][0]["revision"], "0x0708");

    const Result again = Run(State() + " update --yes");
    EXPECT_EQ(again.exit, 5);
    EXPECT_NE(again.out.find("■ The camera is up to date."), std::string::npos);
}

// A short scenario of many cameras makes a state far longer than itself. The
// tool keeps no state it would refuse to read on the next run: it says the
// state was not saved, and the next run starts from the default cameras.
TEST_F(Tool, StateTooLargeToReadBackIsNotWritten) {
    nlohmann::json cameras = nlohmann::json::array({{{"kind", "quorran"}}});
    for (int i = 0; i < 2000; ++i) cameras.push_back({{"kind", "webcam"}, {"hub", 2 + i / 100}, {"port", 1 + i % 100}});
    const std::string many = Path("many.json");
    std::ofstream(many) << nlohmann::json{{"cameras", cameras}}.dump();
    ASSERT_LT(fs::file_size(many), 1u << 17);

    const Result first = Run("--emulate='" + many + "' " + State() + " search");
    EXPECT_EQ(first.exit, 1) << first.err;
    EXPECT_NE(first.err.find("cannot save state '" + (dir_ / "state" / "state.json").string() +
                             "': the cameras' state would be larger than 1 MiB"),
              std::string::npos)
        << first.err;
    EXPECT_FALSE(fs::exists(dir_ / "state" / "state.json"));
    EXPECT_FALSE(fs::exists(dir_ / "state" / "state.cam0.flash"));

    const Result next = Run(State() + " search");
    EXPECT_EQ(next.exit, 0) << next.err;
}

// A run that dies while it saves the state (here: at a file size limit, in
// the middle of the camera's flash) leaves the state before it whole.
TEST_F(Tool, StateOfARunThatDiesWhileSavingIsTheOneBefore) {
    ASSERT_EQ(Run(State() + " search").exit, 0);
    const std::string flash = Slurp(dir_ / "state" / "state.cam0.flash");
    const std::string state = Slurp(dir_ / "state" / "state.json");
    ASSERT_EQ(flash.size(), 131072u);

    const Result cut = Run(State() + " update --yes", "prlimit --fsize=65536");  // the tool under the limit
    EXPECT_NE(cut.exit, 0) << cut.err;  // ended by the limit's signal
    EXPECT_EQ(Slurp(dir_ / "state" / "state.cam0.flash").size(), flash.size());
    EXPECT_TRUE(Slurp(dir_ / "state" / "state.cam0.flash") == flash);
    EXPECT_EQ(Slurp(dir_ / "state" / "state.json"), state);

    const Result next = Run(State() + " update --yes");
    EXPECT_EQ(next.exit, 0) << next.out << next.err;
    EXPECT_EQ(Run(State() + " search").exit, 5);
}

TEST_F(Tool, DumpReadsTheWholeFlash) {
    const Result r = Run("--emulate dump --out '" + Path("flash.bin") + "'");
    ASSERT_EQ(r.exit, 0) << r.err;
    const std::string flash = Slurp(Path("flash.bin"));
    ASSERT_EQ(flash.size(), 131072u);  // W25X10CL
    const auto old = klm::firmware::OldImage();
    // The camera's flash starts with the image it carries.
    EXPECT_EQ(flash.substr(0x100, 0x100), std::string(old.begin() + 0x100, old.begin() + 0x200));

    const Result again = Run("--emulate dump --out '" + Path("flash.bin") + "'");
    EXPECT_EQ(again.exit, 2);
    EXPECT_NE(again.err.find("exists already"), std::string::npos);
}

TEST_F(Tool, BadInputIsOneLineAndWritesNothing) {
    {
        std::ofstream(Path("short.bin"), std::ios::binary) << std::string(1000, 'x');
        auto image = klm::firmware::NewImage();
        image[0x100] = 'X';
        std::ofstream(Path("nocy.bin"), std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    // Seed the state so that the flash on disk can be compared afterwards.
    ASSERT_EQ(Run(State() + " search").exit, 0);
    const std::string before = Slurp(dir_ / "state" / "state.cam0.flash");
    ASSERT_FALSE(before.empty());

    struct Case {
        std::string args;
        int exit;
        const char* says;
    };
    const std::vector<Case> cases = {
        {State() + " update --yes --image '" + Path("missing.bin") + "'", 2, "cannot read image file"},
        {State() + UpdateWith(Path("short.bin")), 2, "carries no USB device descriptor"},
        {State() + UpdateWith(Path("nocy.bin")), 2, "it has no \"CY\" mark at 0x100; nothing was written"},
        {State() + " update --yes --image '" + Path("nocy.bin") + "' --sha256 00", 2, "64 hexadecimal digits"},
        {State() + " verify --image '" + Path("nocy.bin") + "' --sha256 " + Sha256Of(Path("nocy.bin")), 2,
         "--sha256 belongs to update --image"},
        {State() + " search --allow-older", 2, "--allow-older belongs to update"},
        {State() + " update", 2, "not confirmed"},
        {State() + " --json update", 2, "--json update needs --yes"},
        {State() + " update --yes --image '" + dir_.string() + "'", 2, "is a directory"},
        {"--clock fast search", 2, "--clock"},
        {State() + " --emulate=" + Scenario("two_old.json") + " search", 2, "would not be used"},
        {State() + " frobnicate", 2, "unknown command"},
        {State() + " --clock fast search", 2, "--clock"},
        {State() + " dump", 2, "dump needs --out"},
        {State() + " search --image x", 2, "--image belongs to update"},
        {"--emulate=" + Scenario("empty.json") + " update --yes", 3, ""},
        {"--emulate=" + Scenario("webcam.json") + " update --yes", 3, ""},
        {"--emulate=" + Scenario("two_old.json") + " update --yes", 4, ""},
        {"--emulate=" + Path("missing.json") + " search", 2, "scenario"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const Result r = Run(c.args);
        EXPECT_EQ(r.exit, c.exit) << r.out << r.err;
        if (*c.says) {
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
    }
    EXPECT_EQ(Slurp(dir_ / "state" / "state.cam0.flash"), before);
}

TEST_F(Tool, NoCameraAndSeveralCamerasShowTheDialogsMessages) {
    const Result none = Run("--emulate=" + Scenario("webcam.json") + " search");
    EXPECT_EQ(none.exit, 3);
    EXPECT_NE(none.out.find("Error code 1012"), std::string::npos);
    const Result two = Run("--emulate=" + Scenario("two_old.json") + " --json update --yes");
    EXPECT_EQ(two.exit, 4);
    const auto j = nlohmann::json::parse(two.out);
    EXPECT_EQ(j["decision"], "several");
    EXPECT_NE(j["messages"].get<std::string>().find("several cameras"), std::string::npos);
}

TEST_F(Tool, SearchEndsWithTheDecisionsExitCode) {
    struct Case {
        std::string scenario;
        int exit;
    };
    const std::vector<Case> cases = {
        {"old_and_latest.json", 0}, {"webcam.json", 3}, {"two_old.json", 4}, {"flash_type_fails.json", 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        for (const char* command : {"search", "info"}) {
            const Result r = Run("--emulate=" + Scenario(c.scenario.c_str()) + " --json " + command);
            EXPECT_EQ(r.exit, c.exit) << command << r.err;
            EXPECT_EQ(nlohmann::json::parse(r.out)["exit_code"], c.exit);
        }
    }
}

TEST_F(Tool, UpdateRefusesWhenTheFlashTypeQueryFailed) {
    const Result r = Run(State() + " --emulate=" + Scenario("flash_type_fails.json") + " update --yes");
    EXPECT_EQ(r.exit, 7) << r.out << r.err;
    EXPECT_NE(r.err.find("the camera's flash-type query failed"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("■ Updating"), std::string::npos) << r.out;
    // The flash still holds the old image.
    const std::string flash = Slurp(dir_ / "state" / "state.cam0.flash");
    const auto old = klm::firmware::OldImage();
    ASSERT_GE(flash.size(), old.size());
    EXPECT_EQ(flash.substr(0, old.size()), std::string(old.begin(), old.end()));
}

// An unplug during the write is a cut: exit 6, the cut-off message and what
// to do, and no wait for the watchdog.
TEST_F(Tool, CameraUnpluggedDuringTheWriteIsACut) {
    const Result r = Run("--emulate=" + Scenario("unplug_during_update.json") + " update --yes");
    EXPECT_EQ(r.exit, 6) << r.out << r.err;
    EXPECT_NE(r.out.find("■ Error: communication cut off, error code 3011"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("2011"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("3011", r.out.find("3011") + 1), std::string::npos) << "reported twice: " << r.out;
    EXPECT_NE(r.out.find("result: 0x8007001F"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "klm-tool: the camera was disconnected during the update; plug it back in and run the update again: the camera "
              "will be recovered\n");
}

// Success means the camera came back running the image. Each row stages what
// the camera does after the download's restart; the JSON names the camera
// before and after.
TEST_F(Tool, UpdateIsConfirmedOnlyByTheCameraRunningTheImage) {
    // A camera that never comes back: power is cut while it restarts. The
    // moment is taken from a run without the cut (it ends just after the
    // camera was found again, at least one second after its restart).
    const Result dry = Run("--emulate --json --stats update --yes");
    ASSERT_EQ(dry.exit, 0) << dry.out << dry.err;
    const auto endMs = nlohmann::json::parse(dry.out)["stats"]["protocol_time_ms"].get<std::uint64_t>();
    std::ofstream(Path("gone.json")) << nlohmann::json{
        {"cameras",
         {{{"kind", "quorran"}, {"hub", 1}, {"port", 1}, {"chip", {{"letter", "k"}}},
           {"flash", {{"part", "W25X10CL"}, {"generator", "old"}}},
           {"faults", {{{"type", "unplug_at_time"}, {"time_ms", endMs - 250}}}}}}}};

    struct Case {
        std::string emulate;
        int exit;
        const char* outcome;
        const char* says;     // the one line on standard error
        const char* message;  // the dialog's message
        const char* before;   // revision before the update
        nlohmann::json after;
    };
    const std::vector<Case> cases = {
        {"--emulate", 0, "updated", "", "■ Update succeeded!", "0x0428",
         {{"present", true}, {"vendor", "0x2588"}, {"product", "0xF401"}, {"revision", "0x0708"}, {"state", "firmware"}}},
        {"--emulate=" + Scenario("back_in_rom.json"), 10, "not-started",
         "klm-tool: the firmware was written and read back, but the camera did not start it: it came back as "
         "2588:0058 rev 0001, running its boot ROM, not as 2588:F401 rev 0708;",
         "■ Error: update failed, error code 2012", "0x0001",
         {{"present", true}, {"vendor", "0x2588"}, {"product", "0x0058"}, {"revision", "0x0001"}, {"state", "boot-rom"}}},
        {"--emulate=" + Scenario("back_with_old_revision.json"), 10, "not-started",
         "it came back as 2588:F401 rev 0428, running its firmware, not as 2588:F401 rev 0708;",
         "■ Error: update failed, error code 2012", "0x0428",
         {{"present", true}, {"vendor", "0x2588"}, {"product", "0xF401"}, {"revision", "0x0428"}, {"state", "firmware"}}},
        {"--emulate=" + Path("gone.json"), 10, "not-returned",
         "klm-tool: the firmware was written and read back, but the camera did not come back within 10 s of its restart;",
         "■ Error: update failed, error code 2013", "0x0428", {{"present", false}}},
        {"--emulate=" + Scenario("unplug_during_update.json"), 6, "cut-off",
         "klm-tool: the camera was disconnected during the update", "■ Error: communication cut off, error code 3011", "0x0428", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.emulate);
        const Result r = Run(c.emulate + " --json update --yes");
        EXPECT_EQ(r.exit, c.exit) << r.out << r.err;
        const auto j = nlohmann::json::parse(r.out);
        EXPECT_EQ(j["outcome"], c.outcome);
        EXPECT_EQ(j["cut_off"], c.exit == 6);
        EXPECT_EQ(j["exit_code"], c.exit);
        EXPECT_EQ(j["before"]["revision"], c.before) << j["before"];
        EXPECT_EQ(j["after"], c.after);
        EXPECT_EQ(j["expected"]["revision"], "0x0708");
        EXPECT_NE(j["messages"].get<std::string>().find(c.message), std::string::npos) << j["messages"];
        if (*c.says) {
            // One line in the user's language; the document gives it in English.
            EXPECT_EQ(r.err.rfind("klm-tool: ", 0), 0u) << r.err;
            EXPECT_NE(("klm-tool: " + j.value("reason", "")).find(c.says), std::string::npos) << j.dump();
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
    }
}

// An update cut at about half of its writes leaves the camera starting from
// its boot ROM. The tool finds it again, recovers it, and verify then finds
// the flash equal to the image.
TEST_F(Tool, UpdateCutHalfwayIsRecoveredBySearchAndUpdate) {
    const Result cut = Run("--emulate=" + Scenario("cut_half.json") + " " + State() + " update --yes");
    EXPECT_NE(cut.exit, 0) << cut.out << cut.err;

    const Result search = Run(State() + " search");
    EXPECT_EQ(search.exit, 0) << search.err;
    EXPECT_NE(search.out.find("2588:0058 rev 0001"), std::string::npos) << search.out;
    EXPECT_NE(search.out.find("in boot ROM -> to-recover"), std::string::npos) << search.out;
    EXPECT_NE(search.out.find("decision: found"), std::string::npos) << search.out;
    const auto j = nlohmann::json::parse(Run(State() + " --json search").out);
    EXPECT_EQ(j["cameras"][0]["state"], "boot-rom");
    EXPECT_EQ(j["cameras"][0]["verdict"], "to-recover");

    const Result update = Run(State() + " update --yes");
    ASSERT_EQ(update.exit, 0) << update.out << update.err;
    const auto after = nlohmann::json::parse(Run(State() + " --json search").out);
    EXPECT_EQ(after["decision"], "up-to-date");
    EXPECT_EQ(after["cameras"][0]["revision"], "0x0708");
    EXPECT_EQ(after["cameras"][0]["state"], "firmware");
    EXPECT_EQ(Run(State() + " verify").exit, 0);
}

// verify of the carried image: the flash class the updater stamps at 2 is
// expected by that rule, so a changed byte there is found like any other; a
// camera that does not run the image is told what it runs and what to do.
TEST_F(Tool, VerifyFindsOneChangedByteAndSaysWhatTheCameraRuns) {
    ASSERT_EQ(Run(State() + " update --yes").exit, 0);
    const Result intact = Run(State() + " verify");
    EXPECT_EQ(intact.exit, 0) << intact.out << intact.err;
    EXPECT_NE(intact.out.find("intact: the 102851 bytes the download wrote equal the image (image at 0x0)"),
              std::string::npos)
        << intact.out;
    ASSERT_EQ(Run(State() + " dump --out '" + Path("flash.bin") + "'").exit, 0);
    const std::size_t size = klm::firmware::kImageSize;
    for (const std::size_t offset : {std::size_t{0}, std::size_t{2}, std::size_t{3}, std::size_t{0x111}, size - 1}) {
        SCOPED_TRACE(offset);
        const nlohmann::json camera = {
            {"kind", "quorran"}, {"hub", 1}, {"port", 1}, {"chip", {{"letter", "k"}}},
            {"flash", {{"part", "W25X10CL"}, {"image", Path("flash.bin")}}},
            {"faults", {{{"type", "bit_flip"}, {"address", offset}, {"mask", 0x10}, {"on", "read"}}}}};
        const Result r = Run("--emulate=" + WriteScenario("flipped.json", camera) + " --json verify");
        EXPECT_EQ(r.exit, 9) << r.out << r.err;
        const auto j = Doc(r);
        EXPECT_EQ(j["verdict"], "differs");
        EXPECT_EQ(j["first_difference"], offset);
        EXPECT_EQ(j["area"], "image");
    }

    struct Case {
        std::string emulate;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"--emulate", "the camera runs revision 0428, older than the image's 0708: it was not updated with this image; "
                      "run 'klm-tool update' to write it"},
        {"--emulate=" + WriteScenario("erased.json", {{"kind", "quorran"}, {"hub", 1}, {"port", 1},
                                                      {"chip", {{"letter", "k"}}},
                                                      {"flash", {{"part", "W25X10CL"}, {"generator", "erased"}}}}),
         "the camera runs its boot ROM, not a firmware: a download did not end; run 'klm-tool update' to recover it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.emulate);
        const Result r = Run(c.emulate + " verify");
        EXPECT_EQ(r.exit, 9) << r.out << r.err;
        EXPECT_NE(r.out.find("differs: first difference at flash address 0x"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
}

TEST_F(Tool, ForceRewritesACameraThatIsUpToDate) {
    ASSERT_EQ(Run(State() + " update --yes").exit, 0);
    EXPECT_EQ(Run(State() + " update --yes").exit, 5);
    const Result forced = Run(State() + " update --yes --force");
    EXPECT_EQ(forced.exit, 0) << forced.out << forced.err;
    EXPECT_NE(forced.out.find("■ Update succeeded!"), std::string::npos) << forced.out;
    EXPECT_EQ(Run(State() + " verify").exit, 0);
    EXPECT_EQ(Run(State() + " search --force").exit, 2);
}

// What update --image refuses, each before anything is written (exit 2, or 5
// for the revision the camera runs): the flash reads back as it was.
TEST_F(Tool, ImagesThatDoNotFitAreRefusedBeforeAnyWrite) {
    using namespace klm::firmware;
    const std::string ours = Write("ours.bin", NewImage());
    const std::string old = Write("old.bin", OldImage());
    const std::string other = Write("other.bin", Generate058Image({.product = 0xF402}));
    const std::string large = Write("large.bin", Generate058Image({.size = 0x30000}));
    const std::string bootLoaderFamily = Write("l.bin", GenerateBootLoaderFamilyImage({}));
    std::vector<std::uint8_t> wrapped = klm::envelope::WrapInEnvelope(NewImage());
    wrapped[wrapped.size() / 2] ^= 0x01;
    const std::string damaged = Write("damaged.bin", wrapped);

    auto camera = [](const char* letter, nlohmann::json flash) {
        flash["part"] = "W25X10CL";
        return nlohmann::json{{"kind", "quorran"}, {"hub", 1}, {"port", 1}, {"chip", {{"letter", letter}}}, {"flash", flash}};
    };
    const nlohmann::json atOld = camera("k", {{"generator", "old"}});
    const nlohmann::json atNew = camera("k", {{"generator", "new"}});
    const nlohmann::json bootLoader = camera("l", {{"generator", "boot_loader_family"}});
    nlohmann::json q = camera("q", {{"generator", "q_normal"}, {"release", "0x0428"}});
    q["flash"]["part"] = "GD25LQ80";

    struct Case {
        const char* name;
        nlohmann::json camera;
        std::string args;
        int exit;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"no --sha256", atOld, " update --yes --image '" + ours + "'", 2,
         "is a plain image and carries no check of its own; give the SHA-256 its maker published for it with "
         "--sha256 HEX"},
        {"another image's --sha256", atOld, " update --yes --image '" + ours + "' --sha256 " + Sha256Of(old), 2,
         "does not have the SHA-256 given with --sha256"},
        {"damaged envelope", atOld, " update --yes --image '" + damaged + "'", 2,
         "its envelope's digest does not match its contents"},
        {"older than the camera", atNew, UpdateWith(old), 2,
         "it is revision 0428, older than the camera's firmware (revision 0708); pass --allow-older"},
        {"older, forced only", atNew, UpdateWith(old) + " --force", 2, "pass --allow-older"},
        {"the camera's revision", atNew, UpdateWith(ours) + " --allow-older", 5,
         "the camera already runs revision 0708, the image's; pass --force"},
        {"larger than the flash", atOld, UpdateWith(large), 2,
         "it has 196608 bytes; the camera's flash holds 131072; nothing was written"},
        {"another product", atOld, UpdateWith(other), 2, "names 2588:F402"},
        {"another family", atOld, UpdateWith(bootLoaderFamily), 2, "no \"CY\" mark at 0x100"},
        {"058 image on a boot-loader camera", bootLoader, UpdateWith(ours), 2, "does not start with the mark 89 19"},
        {"carried image on a 062 camera", q, " update --yes", 2,
         "klm-tool: the carried image: it is not a firmware of the camera's chip family (062)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "state");
        fs::remove(dir_ / "before.bin");
        fs::remove(dir_ / "after.bin");
        const std::string emulate = "--emulate=" + WriteScenario("camera.json", c.camera) + " " + State();
        ASSERT_EQ(Run(emulate + " dump --out '" + Path("before.bin") + "'").exit, 0);
        const Result r = Run(State() + c.args);
        EXPECT_EQ(r.exit, c.exit) << r.out << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        ASSERT_EQ(Run(State() + " dump --out '" + Path("after.bin") + "'").exit, 0);
        EXPECT_TRUE(Slurp(Path("after.bin")) == Slurp(Path("before.bin"))) << "the flash changed";
    }
}

// The image a user may give besides a plain one with its SHA-256: an
// enveloped image, in clear or enciphered, checked by its own digest; and an
// older image, with --allow-older.
TEST_F(Tool, EnvelopedAndOlderImagesAreWrittenWhenAllowed) {
    const std::vector<std::uint8_t> ours = klm::firmware::NewImage();
    for (const bool encipher : {false, true}) {
        SCOPED_TRACE(encipher);
        fs::remove_all(dir_ / "state");
        const std::string image =
            Write("enveloped.bin", klm::envelope::WrapInEnvelope(ours, {.encipher = encipher}));
        const Result r = Run(State() + " --json update --yes --image '" + image + "'");
        ASSERT_EQ(r.exit, 0) << r.out << r.err;
        EXPECT_EQ(Doc(r)["after"]["revision"], "0x0708");
        EXPECT_EQ(Run(State() + " verify --image '" + image + "'").exit, 0);
        EXPECT_EQ(Run(State() + " verify").exit, 0);
    }
    // Back to the old firmware on purpose.
    const std::string old = Write("old.bin", klm::firmware::OldImage());
    const Result back = Run(State() + " --json" + UpdateWith(old) + " --allow-older");
    ASSERT_EQ(back.exit, 0) << back.out << back.err;
    EXPECT_EQ(Doc(back)["after"]["revision"], "0x0428");
    EXPECT_EQ(Run(State() + " verify --image '" + old + "'").exit, 0);
}

// The W25X10CL left write-protected: every block protected; the lock bit
// set; the lock bit held by the write-protect pin, with and without the
// firmware's markers that let the library see the pin. The camera's firmware
// clears the protection with the status commands the update loads into it.
// Held by the pin it stays: the update fails, and is never shown as a
// success (the read-back failure is the library's code 1), and the camera
// keeps its flash, its protection and its old firmware.
TEST_F(Tool, WriteProtectedFlashIsUpdatedUnlessThePinHoldsIt) {
    struct Row {
        const char* name;
        const char* status;  // the part's status register before
        bool pin, markers;
        int exit;
        const char* result;       // the download's own result
        const char* logged;       // the library's line for it; none when empty
        bool erased;              // the download got as far as its erase
        const char* statusAfter;  // as the state saves it
    } rows[] = {
        {"every block protected", "0x1C", false, false, 0, "0x00000000", "", true, "0x00"},
        {"lock bit set, pin inactive", "0x9C", false, false, 0, "0x00000000", "", true, "0x00"},
        {"lock bit and pin, the firmware shows its markers", "0x9C", true, true, 1, "0x80004005",
         "Device is protected", false, "0x9C"},
        {"lock bit and pin, no markers: the read-back differs", "0x9C", true, false, 1, "0x00000001", "Compare fail.",
         true, "0x9C"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(dir_ / "state");
        fs::remove_all(dir_ / "before");
        nlohmann::json camera = {{"kind", "quorran"},
                                 {"hub", 1},
                                 {"port", 1},
                                 {"chip", {{"letter", "k"}, {"wp_markers", row.markers}}},
                                 {"flash", {{"part", "W25X10CL"}, {"generator", "old"}, {"status", row.status}}}};
        if (row.pin) camera["faults"] = {{{"type", "write_protect_pin"}}};
        const std::string emulate = "--emulate=" + WriteScenario("protected.json", camera) + " ";
        ASSERT_EQ(Run(emulate + "--state '" + Path("before") + "' search").exit, 0);

        const Result r = Run(emulate + State() + " --log-level debug update --yes");
        const bool updated = row.exit == 0;
        EXPECT_EQ(r.exit, row.exit) << r.out << r.err;
        EXPECT_NE(r.out.find(std::string("result: ") + row.result + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("■ Update succeeded!") != std::string::npos, updated) << r.out;
        EXPECT_EQ(r.out.find("■ Error: update failed, error code 2011") != std::string::npos, !updated) << r.out;
        if (*row.logged != '\0') {
            EXPECT_NE(r.err.find(row.logged), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.err.find("Start erase") != std::string::npos, row.erased);

        const auto state = nlohmann::json::parse(Slurp(dir_ / "state" / "state.json"));
        EXPECT_EQ(state["cameras"][0]["flash"]["status"], row.statusAfter);
        EXPECT_EQ(Slurp(dir_ / "state" / "state.cam0.flash") == Slurp(dir_ / "before" / "state.cam0.flash"), !updated);
        // What the camera starts afterwards.
        const Result after = Run(State() + " --json search");
        EXPECT_EQ(after.exit, updated ? 5 : 0) << after.out << after.err;
        EXPECT_EQ(Doc(after)["cameras"][0]["revision"], updated ? "0x0708" : "0x0428");
    }
}

// A flash part outside the catalogue is described by extension/part.dat in
// the program's own folder. A copy of the tool with the description beside
// it identifies the part and updates the camera (the part leaves the factory
// with every block protected); the tool without one refuses before anything
// is written.
TEST_F(Tool, CustomFlashPartIsDescribedByTheFileBesideTheProgram) {
    const nlohmann::json camera = {
        {"kind", "quorran"},
        {"hub", 1},
        {"port", 1},
        {"chip", {{"letter", "k"}}},
        {"flash",
         {{"generator", "old"},
          {"custom",
           {{"name", "SST25VF010-class"}, {"size", "0x20000"}, {"id9F", {"0xBF", "0x25", "0x49"}},
            {"family", "byte_aai"}}}}}};
    const std::string emulate = "--emulate=" + WriteScenario("custom.json", camera) + " ";
    const std::string description =
        "[EXTENSION_TYPE]\nNAME=SST25VF010-class\nCUSTOM_FLASH=1\n[FLASH_ID]\nMANU_ID=BF\nINSTRUCTION=25\n"
        "DEVICE_ID=49\n[FLASH_COMMAND]\nREAD=03\nFAST_READ=0B\nRDSR=05\nWREN=06\nWRDI=04\nSECTOR_ERASE=20\n"
        "BLOCK_ERASE=52\nCHIP_ERASE=60\nPAGE_PROGRAM=02\nAAI_PROGRAM=AF\nEWSR=50\nWRSR=01\nPP32=1\n"
        "[OTHERS]\nFLASH_SIZE=20000\n";
    fs::create_directories(dir_ / "bin" / "extension");
    fs::copy_file(KLM_TOOL, dir_ / "bin" / "klm-tool");
    Write("bin/extension/part.dat",
          klm::envelope::EncipherWithProductKey(std::vector<std::uint8_t>(description.begin(), description.end())));
    const std::string copy = (dir_ / "bin" / "klm-tool").string();

    // Without the description the part is unknown: its flash type cannot be
    // told, and nothing is written.
    ASSERT_EQ(Run(emulate + "--state '" + Path("before") + "' search").exit, 7);
    const Result refused = Run(emulate + "--state '" + Path("refused") + "' update --yes");
    EXPECT_EQ(refused.exit, 7) << refused.out << refused.err;
    EXPECT_EQ(refused.out.find("■ Update succeeded!"), std::string::npos) << refused.out;
    EXPECT_EQ(Slurp(dir_ / "refused" / "state.cam0.flash"), Slurp(dir_ / "before" / "state.cam0.flash"));

    const Result search = Run(emulate + "search", {}, copy);
    EXPECT_EQ(search.exit, 0) << search.out << search.err;
    EXPECT_NE(search.out.find("flash custom (type 74)"), std::string::npos) << search.out;
    const Result update = Run(emulate + State() + " update --yes", {}, copy);
    EXPECT_EQ(update.exit, 0) << update.out << update.err;
    EXPECT_NE(update.out.find("■ Update succeeded!"), std::string::npos) << update.out;
    const auto state = nlohmann::json::parse(Slurp(dir_ / "state" / "state.json"));
    // The part sets its block protection at every power-up: the update
    // cleared it to write, and the camera's restart set it again.
    EXPECT_EQ(state["cameras"][0]["flash"]["status"], "0x0C");
    const Result after = Run(State() + " --json search", {}, copy);
    EXPECT_EQ(after.exit, 5) << after.out << after.err;
}

TEST_F(Tool, HelpListsTheExitCodes) {
    const Result r = Run("--help");
    EXPECT_EQ(r.exit, 0);
    EXPECT_NE(r.out.find("Exit codes:"), std::string::npos);
    EXPECT_NE(r.out.find("10 written, but the camera did not start it"), std::string::npos) << r.out;
    EXPECT_EQ(Run("").exit, 2);
}

}  // namespace

#ifdef KLM_TOOL_HAS_LINUX
// Without --emulate the tool talks to real cameras through sysfs; on an empty
// tree (as on a machine without a camera) it finds none and says so.
TEST_F(Tool, RealCamerasNoneFoundAndTheUdevRule) {
    fs::create_directories(dir_ / "sys" / "class" / "video4linux");
    ::setenv("KLM_SYSFS_ROOT", (dir_ / "sys").c_str(), 1);
    const Result none = Run("search");
    ::unsetenv("KLM_SYSFS_ROOT");
    EXPECT_EQ(none.exit, 3) << none.err;
    EXPECT_NE(none.out.find("decision: no-camera-1012"), std::string::npos) << none.out;

    const Result rule = Run("udev-rule");
    EXPECT_EQ(rule.exit, 0) << rule.err;
    EXPECT_NE(rule.out.find("ATTRS{idVendor}==\"2588\""), std::string::npos) << rule.out;
}

// A fixture sysfs tree whose node answers from a simulated camera (the
// preload library): the tool's whole Linux path lists the camera, with the
// identifiers synthesised from its bus position.
TEST_F(Tool, RealCameraPathListsTheFixtureCamera) {
    klm_test::SysfsFixture fixture((dir_ / "fixture").string());
    klm_test::CameraLayout layout;
    layout.metadataNode = "video1";
    // The main unit's descriptor names exactly the selectors the camera
    // answers, as the camera's own firmware describes them.
    std::vector<std::uint8_t> controls(4, 0);
    for (const auto& [selector, size] : sim::DefaultSelectorSizes(sim::DefaultCamera().chip.letter))
        controls.at((selector - 1u) / 8) |= static_cast<std::uint8_t>(1u << ((selector - 1u) % 8));
    layout.descriptors = klm_test::DescriptorBuilder()
                             .Device(layout.vendor, layout.product, layout.release)
                             .Configuration(1)
                             .Raw({8, 0x0B, 0, 2, 0x0E, 0x03, 0x00, 0})  // interface association
                             .VideoControl(0)
                             .VcHeader()
                             .CameraTerminal(1)
                             .ProcessingUnit(2, 1)
                             .ExtensionUnit(3, klm_test::kMainXuGuid, controls)
                             .ExtensionUnit(4, klm_test::kUartXuGuid, {0x0F})
                             .OutputTerminal(5, 0x0101, 3)
                             .Endpoint(0x83)
                             .Raw({5, 0x25, 0x03, 0x10, 0x00})
                             .VideoStreaming(1)
                             .Raw({14, 0x24, 0x01, 1, 0x4D, 0x00, 0x81, 0, 5, 0, 0, 0, 1, 0})
                             .Raw({11, 0x24, 0x06, 1, 1, 0x01, 1, 0, 0, 0, 0})
                             .Endpoint(0x81)
                             .Bytes();
    fixture.AddCamera(layout);
    // The sanitizer runtime of the tool loads after the preloaded library,
    // which brings its own copy of the simulator.
    const std::string env = "KLM_SYSFS_ROOT='" + fixture.SysfsRoot() + "' KLM_DEV_ROOT='" + fixture.DevRoot() +
                            "' LD_PRELOAD='" + KLM_UVC_SIM +
                            "' ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:verify_asan_link_order=0:detect_odr_violation=0\"";

    const Result search = Run("search", env);
    EXPECT_EQ(search.exit, 0) << search.err;
    EXPECT_NE(search.out.find("port 3  2588:F401 rev 0428  chip k (058)  flash W25X10CL"), std::string::npos)
        << search.out << search.err;
    EXPECT_NE(search.out.find("decision: found"), std::string::npos) << search.out;

    const Result info = Run("--json info", env);
    ASSERT_EQ(info.exit, 0) << info.err;
    const auto j = nlohmann::json::parse(info.out);
    ASSERT_EQ(j["cameras"].size(), 1u) << info.out;
    EXPECT_EQ(j["cameras"][0]["interface"], 0);
    EXPECT_EQ(j["cameras"][0]["device_path"].get<std::string>().rfind("\\\\?\\usb#vid_2588&pid_f401&mi_00#", 0), 0u)
        << j["cameras"][0]["device_path"];

    // Its id is the USB port path from sysfs, and its node can name it too.
    const std::string node = j["cameras"][0]["node"].get<std::string>();
    EXPECT_EQ(node, fixture.DevRoot() + "/video0") << info.out;
    EXPECT_EQ(j["cameras"][0]["id"], "1-1.3") << info.out;
    for (const std::string& device : {std::string("1-1.3"), node}) {
        const Result chosen = Run("--device '" + device + "' --json info", env);
        EXPECT_EQ(chosen.exit, 0) << chosen.out << chosen.err;
        EXPECT_EQ(Doc(chosen)["cameras"].size(), 1u);
    }
}
#endif

// --- every chip family through update --image and verify ---------------------


namespace family {

using klm::firmware::Code062;
using klm::firmware::Code062Spec;

nlohmann::json Camera(const char* letter, const char* part, nlohmann::json flash,
                      nlohmann::json registers = nlohmann::json::object()) {
    flash["part"] = part;
    nlohmann::json chip = {{"letter", letter}};
    if (!registers.empty()) chip["registers"] = registers;
    return {{"kind", "quorran"}, {"hub", 1}, {"port", 1}, {"chip", chip}, {"flash", flash}};
}

// The new code of the 062 family (version 3, release 0x0708), signed.
std::vector<std::uint8_t> Signed062(bool secure, bool prefixForm) {
    const Code062Spec code{3, klm::firmware::kNewRelease, secure, klm::firmware::k062CodeSize, 0x0E3};
    std::vector<std::uint8_t> image = prefixForm ? klm::firmware::ExtSecureImage062(2, code) : Code062(code);
    EXPECT_TRUE(qtest::Sign(&image));
    return image;
}

struct Case {
    const char* name;
    nlohmann::json camera;
    std::vector<std::uint8_t> image;
    // Where the download puts the image's code: the first byte of an area
    // verify must compare.
    std::uint32_t codeAt;
};

std::vector<Case> Cases() {
    using namespace klm::firmware;
    const nlohmann::json old = {{"generator", "old"}};
    auto q = [](const char* generator) {
        return nlohmann::json{{"generator", generator}, {"version", 2}, {"release", "0x0428"}, {"ext_version", 1}};
    };
    const nlohmann::json pro = {{"layout_056", {{"first", "old"}, {"active_entry", 1}, {"second", "old"}}}};
    return {
        {"i", Camera("i", "W25X10CL", old), NewImage(), 0},
        {"j", Camera("j", "W25X10CL", old), NewImage(), 0},
        {"k", Camera("k", "W25X10CL", old), NewImage(), 0},
        {"m", Camera("m", "W25X10CL", old), NewImage(), 0},
        {"o", Camera("o", "W25X10CL", old), NewImage(), 0},
        {"p", Camera("p", "W25X10CL", old), NewImage(), 0},
        {"n normal", Camera("n", "MX25L4006E", old), NewImage(), 0},
        {"n pro", Camera("n", "MX25L4006E", pro, {{"0x20DA", 1}, {"0x20D9", "0x80"}}), NewImage(), 0x8000},
        {"l", Camera("l", "W25X10CL", {{"generator", "boot_loader_family"}}), GenerateBootLoaderFamilyImage({}),
         kBootLoaderSize},
        {"q normal", Camera("q", "GD25LQ80", q("q_normal")), Signed062(false, false), 0},
        {"q secure", Camera("q", "GD25LQ80", q("q_secure")), Signed062(true, false), k062SecureSlot0 + k062SlotSpan},
        {"q ext", Camera("q", "GD25LQ80", q("q_ext")), Signed062(false, true), k062ExtSlot0 + k062SlotSpan},
        {"q ext secure", Camera("q", "GD25LQ80", q("q_ext_secure")), Signed062(false, true),
         k062ExtSlot0 + k062SlotSpan},
    };
}

}  // namespace family

// Every family and layout takes a fitting image given with its SHA-256; the
// camera then runs it, search finds it up to date and verify finds what the
// download wrote intact, where it wrote it. One byte that reads back changed
// anywhere in those areas is found at its flash address.
TEST_F(Tool, EveryFamilyIsUpdatedFromAnImageAndVerified) {
    for (const family::Case& c : family::Cases()) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "state");
        const std::string image = Write("image.bin", c.image);
        const Result update = Run("--emulate=" + WriteScenario("camera.json", c.camera) + " " + State() +
                                  " --json" + UpdateWith(image));
        ASSERT_EQ(update.exit, 0) << update.out << update.err;
        EXPECT_EQ(Doc(update)["after"]["revision"], "0x0708");

        const auto search = Doc(Run(State() + " --json search"));
        EXPECT_EQ(search["decision"], "up-to-date");
        EXPECT_EQ(search["cameras"][0]["chip_type"], std::string(1, c.name[0]));

        const Result verify = Run(State() + " --json verify --image '" + image + "'");
        ASSERT_EQ(verify.exit, 0) << verify.out << verify.err;
        const auto report = Doc(verify);
        EXPECT_EQ(report["verdict"], "intact");
        const auto& areas = report["areas"];
        EXPECT_TRUE(std::any_of(areas.begin(), areas.end(), [&](const auto& a) { return a["address"] == c.codeAt; }))
            << areas;

        // The flash as the update left it, read back with one bit flipped.
        fs::remove(dir_ / "flash.bin");
        ASSERT_EQ(Run(State() + " dump --out '" + Path("flash.bin") + "'").exit, 0);
        for (const auto& area : areas) {
            const std::uint32_t at = area["address"], length = area["length"];
            for (const std::uint32_t address : {at, at + length / 2, at + length - 1}) {
                SCOPED_TRACE(address);
                nlohmann::json camera = c.camera;
                camera["flash"] = {{"part", c.camera["flash"]["part"]}, {"image", Path("flash.bin")}};
                camera["faults"] = {{{"type", "bit_flip"}, {"address", address}, {"mask", 0x10}, {"on", "read"}}};
                const Result r = Run("--emulate=" + WriteScenario("flipped.json", camera) + " --json verify --image '" +
                                     image + "'");
                EXPECT_EQ(r.exit, 9) << r.out << r.err;
                const auto j = Doc(r);
                EXPECT_EQ(j["first_difference"], address) << j["area"];
            }
        }
    }
}

// A 'q' camera that refuses the code's signature keeps running its old slot (the
// image keeps the camera's ext area, so only the code goes to the camera):
// the new code's bytes may lie in the other slot, but verify says the camera
// has not taken it.
TEST_F(Tool, VerifySaysWhenTheCameraRefusedTheNewCode) {
    using namespace klm::firmware;
    const nlohmann::json camera = family::Camera(
        "q", "GD25LQ80", {{"generator", "q_ext_secure"}, {"version", 2}, {"release", "0x0428"}, {"ext_version", 1}});
    const std::string image =
        Write("unsigned.bin", ExtSecureImage062(1, Code062Spec{3, kNewRelease, false, k062CodeSize, 0x0E3}));
    const Result update = Run("--emulate=" + WriteScenario("camera.json", camera) + " " + State() + UpdateWith(image));
    ASSERT_NE(update.exit, 0) << update.out << update.err;
    const Result r = Run(State() + " --json verify --image '" + image + "'");
    EXPECT_EQ(r.exit, 9) << r.out << r.err;
    const std::string problem = Doc(r).value("problem", "");
    EXPECT_NE(problem.find("has not taken the new code"), std::string::npos) << r.out;
}

// Random bytes behind the boot mark, the "CY" mark and a genuine descriptor of
// the new release: written and read back, but the camera cannot start it. The
// tool must say so, never report an update, and the camera is not found again.
TEST_F(Tool, AnImageTheCameraCannotStartIsNotReportedAsAnUpdate) {
    std::vector<std::uint8_t> image(klm::firmware::kImageSize);
    std::uint32_t x = 0x0708;
    for (std::uint8_t& b : image) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(x >> 24);
    }
    const std::vector<std::uint8_t> genuine = klm::firmware::NewImage();
    image[0] = 0xA5;
    image[1] = 0x58;
    image[0x100] = 'C';
    image[0x101] = 'Y';
    std::copy_n(genuine.begin() + klm::firmware::kDescriptorOffset, 18, image.begin() + klm::firmware::kDescriptorOffset);
    const std::string file = Write("random.bin", image);

    const Result r = Run("--emulate " + State() + " --json" + UpdateWith(file));
    EXPECT_EQ(r.exit, 10) << r.err;
    const auto j = Doc(r);
    EXPECT_EQ(j["outcome"], "not-returned");
    EXPECT_EQ(j["after"]["present"], false);
    EXPECT_EQ((r.out + r.err).find("Update succeeded"), std::string::npos);
    EXPECT_NE(j.value("reason", "").find("did not come back"), std::string::npos) << j.dump();
    EXPECT_NE(j.value("reason", "").find("not a firmware this camera can start"), std::string::npos) << j.dump();
    // The camera is dead: the next search finds none.
    EXPECT_EQ(Run("--emulate " + State() + " search").exit, 3);
}

namespace {

// --- several cameras -----------------------------------------------------------

// Two cameras to update: each has its id, a command that reads or writes one
// of them without --device refuses and touches neither, --device chooses one
// and an id that names no camera is an error of its own.
TEST_F(Tool, SeveralCamerasAreChosenByTheirId) {
    const std::string two = State() + " --emulate=" + Scenario("two_old.json");
    const auto listed = Doc(Run(two + " --json search"));
    ASSERT_EQ(listed["cameras"].size(), 2u) << listed;
    EXPECT_EQ(listed["cameras"][0]["id"], "1-1");
    EXPECT_EQ(listed["cameras"][1]["id"], "1-2");
    const std::string first = Slurp(dir_ / "state" / "state.cam0.flash");
    const std::string second = Slurp(dir_ / "state" / "state.cam1.flash");
    ASSERT_FALSE(first.empty());

    struct Case {
        std::string args;
        int exit;
        const char* says;  // on standard error
        const char* alsoSays = "";
    };
    const std::vector<Case> refused = {
        // The failure line of an update is in the user's language; both name the ids and the option.
        {" update --yes", 4, "1-1, 1-2", "--device ID"},
        {" verify", 4, "choose the one to verify with --device ID (1-1, 1-2)"},
        {" dump --out '" + Path("flash.bin") + "'", 4, "choose the one to dump with --device ID (1-1, 1-2)"},
        {" --device 1-3 update --yes", 12, "no camera at '1-3'; the cameras plugged in are: 1-1, 1-2"},
        {" --device 1-3 info", 12, "no camera at '1-3'"},
        {" --device 1-3 verify", 12, "no camera at '1-3'"},
        {" --device 2-1 dump --out '" + Path("flash.bin") + "'", 12, "no camera at '2-1'"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.args);
        const Result r = Run(State() + c.args);
        EXPECT_EQ(r.exit, c.exit) << r.out << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.alsoSays), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_FALSE(fs::exists(dir_ / "flash.bin"));
    EXPECT_EQ(Slurp(dir_ / "state" / "state.cam0.flash"), first);
    EXPECT_EQ(Slurp(dir_ / "state" / "state.cam1.flash"), second);

    // The second camera alone is written; the first keeps its flash.
    const Result update = Run(State() + " --device 1-2 --json update --yes");
    ASSERT_EQ(update.exit, 0) << update.out << update.err;
    EXPECT_EQ(Doc(update)["selected_id"], "1-2");
    EXPECT_EQ(Slurp(dir_ / "state" / "state.cam0.flash"), first);
    const auto after = Doc(Run(State() + " --json search"));
    EXPECT_EQ(after["cameras"][0]["verdict"], "to-update");
    EXPECT_EQ(after["cameras"][1]["verdict"], "up-to-date");
    EXPECT_EQ(after["decision"], "found");

    // info, verify and dump on the chosen camera.
    const auto info = Doc(Run(State() + " --device 1-2 --json info"));
    ASSERT_EQ(info["cameras"].size(), 1u);
    EXPECT_EQ(info["cameras"][0]["revision"], "0x0708");
    EXPECT_EQ(Run(State() + " --device 1-2 verify").exit, 0);
    const Result older = Run(State() + " --device 1-1 verify");
    EXPECT_EQ(older.exit, 9);
    EXPECT_NE(older.out.find("the camera runs revision 0428, older than the image's 0708"), std::string::npos)
        << older.out;
    ASSERT_EQ(Run(State() + " --device 1-1 dump --out '" + Path("flash.bin") + "'").exit, 0);
    EXPECT_EQ(Slurp(dir_ / "flash.bin"), first);
}

// update --all writes every camera that needs it, each after its own checks:
// one that cannot take the image does not stop the others, and the summary
// and the exit code say which was not updated.
TEST_F(Tool, UpdateAllWritesEveryCameraAndSummarises) {
    const std::string two = State() + " --emulate=" + Scenario("two_old.json");
    const Result all = Run(two + " update --all --yes");
    ASSERT_EQ(all.exit, 0) << all.out << all.err;
    EXPECT_NE(all.out.find("updated 2 of 2 cameras:\n  1-1: updated\n  1-2: updated\n"), std::string::npos)
        << all.out;
    EXPECT_EQ(Doc(Run(State() + " --json search"))["decision"], "up-to-date");
    // Nothing left to do: the search's decision.
    EXPECT_EQ(Run(State() + " update --all --yes").exit, 5);

    // Hub 2 port 3 takes the image; hub 3 port 1 has a 48 KiB flash that it
    // does not fit; hub 1 port 4 is up to date and is left alone.
    const Result mixed = Run("--emulate=" + Scenario("old_latest_small.json") + " --json update --all --yes");
    EXPECT_EQ(mixed.exit, 2) << mixed.out << mixed.err;
    const auto j = Doc(mixed);
    ASSERT_EQ(j["updates"].size(), 2u) << j;
    EXPECT_EQ(j["updates"][0]["id"], "2-3");
    EXPECT_EQ(j["updates"][0]["exit_code"], 0);
    EXPECT_EQ(j["updates"][0]["outcome"], "updated");
    EXPECT_EQ(j["updates"][1]["id"], "3-1");
    EXPECT_EQ(j["updates"][1]["exit_code"], 2);
    EXPECT_NE(j["updates"][1]["reason"].get<std::string>().find("flash"), std::string::npos) << j["updates"][1];
    EXPECT_EQ(j["updated"], 1);
    EXPECT_EQ(j["reason"], "1 of 2 cameras were not updated");
}

// --- JSON ----------------------------------------------------------------------

bool KebabCase(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::islower(c) || std::isdigit(c) || c == '-'; });
}

// Under --json every outcome, usage errors included, is exactly one document
// on standard output: its exit code, an English reason when it failed, the
// pane's messages without carriage returns, and every state in one spelling.
TEST_F(Tool, EveryOutcomeIsOneJsonDocument) {
    std::ofstream(Path("broken.json")) << "{ \"cameras\": [\n  { \"kind\": \"quorran\",\n    \"hub\": 1 x } ] }\n";
    std::ofstream(Path("file")) << "x";
    ASSERT_EQ(Run(State() + " dump --out '" + Path("taken.bin") + "'").exit, 0);
    const std::string empty = "--emulate=" + Scenario("empty.json");
    struct Case {
        std::string args;
        int exit;
    };
    const std::vector<Case> cases = {
        {"--help", 0},
        {"frobnicate", 2},
        {"search --frob", 2},
        {"--clock fast search", 2},
        {"--device", 2},
        {"search --device 1-1", 2},
        {"update --all --device 1-1 --yes", 2},
        {"update", 2},
        {"dump", 2},
        {"--state '" + Path("file") + "' search", 2},
        {"--emulate='" + Path("broken.json") + "' search", 2},
        {"--emulate update --yes --image '" + Path("missing.bin") + "'", 2},
        {"--emulate dump --out '" + Path("taken.bin") + "'", 2},
        {"--emulate dump --out '" + dir_.string() + "'", 2},
        {empty + " search", 3},
        {"--emulate=" + Scenario("webcam.json") + " info", 3},
        {"--emulate=" + Scenario("two_old.json") + " update --yes", 4},
        {"--emulate=" + Scenario("two_old.json") + " verify", 4},
        {"--emulate=" + Scenario("old_and_latest.json") + " --device 2-1 update --yes", 5},
        {"--emulate=" + Scenario("unplug_during_update.json") + " update --yes", 6},
        {"--emulate=" + Scenario("flash_type_fails.json") + " update --yes", 7},
        {"--emulate verify", 9},
        {"--emulate=" + Scenario("two_old.json") + " --device 9-9 info", 12},
        {"--emulate search", 0},
        {"--emulate dump --out '" + Path("new.bin") + "'", 0},
        {"--emulate update --yes", 0},
        {"--emulate=" + Scenario("two_old.json") + " update --all --yes", 0},
#ifdef KLM_TOOL_HAS_LINUX
        {"udev-rule", 0},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Result r = Run("--json " + c.args);
        EXPECT_EQ(r.exit, c.exit) << r.out << r.err;
        const auto j = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << "not one JSON document:\n" << r.out;
        ASSERT_TRUE(j.is_object()) << r.out;
        EXPECT_EQ(j["exit_code"], c.exit);
        if (c.exit != 0) {
            const std::string reason = j.value("reason", "");
            EXPECT_FALSE(reason.empty()) << r.out;
            EXPECT_TRUE(std::all_of(reason.begin(), reason.end(), [](unsigned char ch) { return ch < 0x80; }))
                << reason;
        }
        EXPECT_EQ(j.value("messages", "").find('\r'), std::string::npos) << r.out;
        for (const char* state : {"decision", "outcome"})
            EXPECT_TRUE(!j.contains(state) || KebabCase(j[state])) << j[state];
        for (const auto& cam : j.value("cameras", nlohmann::json::array())) {
            EXPECT_TRUE(KebabCase(cam["verdict"])) << cam["verdict"];
            EXPECT_TRUE(!cam["state"].is_string() || KebabCase(cam["state"])) << cam["state"];
        }
    }
}

// Bytes that are not UTF-8 in what the user typed still give one document
// (the JSON writer would otherwise end the program without any).
TEST_F(Tool, ArgumentsThatAreNotUtf8StillGiveOneJsonDocument) {
    for (const std::string& args : {std::string("--emulate --device \"$(printf '\\377')\" verify"),
                                     std::string("search --frob\"$(printf '\\377')\"")}) {
        SCOPED_TRACE(args);
        const Result r = Run("--json " + args);
        const auto j = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << "not one JSON document:\n" << r.out << r.err;
        EXPECT_EQ(j["exit_code"], r.exit);
        EXPECT_NE(r.exit, 0);
    }
}

// --- housekeeping --------------------------------------------------------------

// klm-tool on a terminal: runs it under a pseudo-terminal, answers the
// question with `answer` once it is asked; what the terminal showed.
Result RunOnTerminal(const std::string& args, const std::string& answer) {
    Result r;
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", ("exec '" + std::string(KLM_TOOL) + "' " + args).c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid < 0) return r;
    bool answered = false;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO once the child has closed the terminal
        r.out.append(buffer, static_cast<std::size_t>(n));
        if (!answered && r.out.find("[y/N] ") != std::string::npos) {
            answered = true;
            const std::string line = answer + "\n";
            if (::write(master, line.data(), line.size()) < 0) break;
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The question names the camera and the change; "no" has its own exit code
// and writes nothing, "y" writes.
TEST_F(Tool, TheQuestionNamesTheCameraAndTheChange) {
    ASSERT_EQ(Run(State() + " search").exit, 0);
    const std::string before = Slurp(dir_ / "state" / "state.cam0.flash");
    struct Case {
        const char* answer;
        int exit;
    };
    for (const Case& c : {Case{"n", 11}, Case{"", 11}, Case{"y", 0}}) {
        SCOPED_TRACE(c.answer);
        const Result r = RunOnTerminal(State() + " update", c.answer);
        EXPECT_EQ(r.exit, c.exit) << r.out;
        EXPECT_NE(r.out.find("Update KLM-TR4410C at 1-1: 0x0428 \u2192 0x0708? Do not unplug it while it runs. [y/N] "),
                  std::string::npos)
            << r.out;
        if (c.exit == 11) {
            EXPECT_NE(r.out.find("not confirmed; nothing was written"), std::string::npos) << r.out;
            EXPECT_EQ(Slurp(dir_ / "state" / "state.cam0.flash"), before);
        }
    }
    EXPECT_NE(Slurp(dir_ / "state" / "state.cam0.flash"), before);
}

// -q leaves standard output to the camera list of search and info; errors
// still reach standard error.
TEST_F(Tool, QuietPrintsOnlyWhatWasAskedFor) {
    const Result update = Run(State() + " -q update -y");
    EXPECT_EQ(update.exit, 0) << update.err;
    EXPECT_EQ(update.out, "");
    const Result search = Run(State() + " --quiet search");
    EXPECT_EQ(search.exit, 5);
    EXPECT_EQ(search.out.find("■"), std::string::npos) << search.out;
    EXPECT_NE(search.out.find("#0  1-1  hub "), std::string::npos) << search.out;
    const Result again = Run(State() + " -q dump --out '" + dir_.string() + "'");
    EXPECT_EQ(again.exit, 2);
    EXPECT_EQ(again.out, "");
    EXPECT_NE(again.err.find("is a directory"), std::string::npos);
}

// --- paths and files -----------------------------------------------------------

// What is wrong with a path is said, naming it, before any camera is touched.
TEST_F(Tool, PathsAreCheckedAndNamed) {
    std::ofstream(Path("file")) << "x";
    std::ofstream(Path("broken.json")) << "{ \"cameras\": [\n  { \"kind\": \"quorran\",\n    \"hub\": 1 x } ] }\n";
    struct Case {
        std::string args;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"--state '" + Path("file") + "' search", "--state wants a directory, and '" + Path("file") + "' is a file"},
        {"--emulate='" + Path("broken.json") + "' search",
         "scenario '" + Path("broken.json") + "', line 3, column 14: syntax error"},
        {"--emulate dump --out '" + dir_.string() + "'", "'" + dir_.string() + "' is a directory"},
        {"--emulate dump --out '" + Path("file") + "'", "'" + Path("file") + "' exists already"},
        {"--emulate dump --out '" + Path("no/such/dir/flash.bin") + "'",
         "the directory of '" + Path("no/such/dir/flash.bin") + "' (" + Path("no/such/dir") + ") does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Result r = Run("--stats " + c.args);
        EXPECT_EQ(r.exit, 2) << r.out << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // Refused before the simulator ran a single request.
        EXPECT_EQ(r.out.find("protocol time"), std::string::npos) << r.out;
    }
    EXPECT_EQ(Slurp(Path("file")), "x");
}

}  // namespace
