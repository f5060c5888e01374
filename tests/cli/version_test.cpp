// klm-tool --version: the version the build was given, and the revision of
// the image the tool carries, which must be the revision an update writes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "klm_version.h"
#include "tests/cli/run_tool.h"

namespace {

using klmtest::Result;

class Version : public klmtest::ToolTest {};

TEST_F(Version, NamesTheBuildAndTheRevisionAnUpdateWrites) {
    const Result version = Run("--version");
    ASSERT_EQ(version.exit, 0);
    // std::regex is not used: GCC 12 warns inside it under the sanitizers.
    const std::string first = std::string("klm-tool ") + KLM_VERSION + "\n";
    const std::string prefix = "firmware image: revision ";
    ASSERT_EQ(version.out.rfind(first, 0), 0u) << version.out;
    const std::string second = version.out.substr(first.size());
    ASSERT_EQ(second.rfind(prefix, 0), 0u) << version.out;
    const std::string revision = second.substr(prefix.size(), 4);
    EXPECT_EQ(revision, "0708");
    EXPECT_EQ(second.substr(prefix.size() + 4), " for 2588:F401, 102851 bytes\n");

    // The camera runs, after the update, the revision --version named.
    ASSERT_EQ(Run(State() + " update --yes").exit, 0);
    const auto after = nlohmann::json::parse(Run(State() + " --json search").out, nullptr, false);
    ASSERT_FALSE(after.is_discarded());
    ASSERT_EQ(after["cameras"].size(), 1u);
    EXPECT_EQ(after["cameras"][0]["revision"], "0x" + revision);
}

TEST_F(Version, AnswersAloneWhateverElseIsAsked) {
    // No camera is looked for: no simulator is asked for, and on a machine
    // without a camera a search would end with 3.
    for (const char* args : {"--version", "search --version", "update --yes --version", "--version info --stats"}) {
        SCOPED_TRACE(args);
        const Result r = Run(args);
        EXPECT_EQ(r.exit, 0);
        EXPECT_EQ(r.out.rfind(std::string("klm-tool ") + KLM_VERSION + "\n", 0), 0u) << r.out;
    }
    const Result r = Run("--json --version");
    ASSERT_EQ(r.exit, 0);
    const auto doc = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.out;
    EXPECT_EQ(doc["version"], KLM_VERSION);
    EXPECT_EQ(doc["commit"], KLM_REVISION);
    EXPECT_EQ(doc["firmware"]["revision"], "0x0708");
    EXPECT_EQ(doc["firmware"]["bytes"], 102851);
    EXPECT_EQ(doc["exit_code"], 0);
}

}  // namespace
