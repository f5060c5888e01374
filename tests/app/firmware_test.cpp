/*
 * Checks that the firmware embedded in the program is exactly the generated new image, and that
 * the embedding build step, run as a shell command, rejects wrong images. The step must accept a
 * 102851-byte image carrying the "CY" mark at 0x100 and write the output file. For a short, a
 * one-byte-longer or an unmarked image it must exit with status 1, leave no output, and explain
 * why on stderr.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/firmware/firmware.h"
#include "firmware_image/firmware_image.h"

TEST(EmbeddedFirmware, IsTheGeneratedNewImage) {
#ifdef KLM_FIRMWARE_FROM_FILE
    // A build that embeds an outside file carries other bytes, so none of the checks below can
    // hold.
    GTEST_SKIP() << "this build embeds the file named by KLM_FIRMWARE_IMAGE";
#endif
    ASSERT_EQ(EmbeddedFirmwareSize(), 102851u);
    const std::vector<std::uint8_t> embedded(EmbeddedFirmware(), EmbeddedFirmware() + EmbeddedFirmwareSize());
    EXPECT_EQ(embedded, klm::firmware::NewImage());
    EXPECT_EQ(embedded[0x100], 'C');
    EXPECT_EQ(embedded[0x101], 'Y');
}

// The build embeds an image only when klm-tool would accept it as --image.
// The build step runs on the build host; its exit status is read as POSIX
// reports it.
#ifndef _WIN32
TEST(EmbeddedFirmware, AWrongImageFailsTheBuildStep) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("klm-embed-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const auto good = klm::firmware::NewImage();
    auto noMark = good;
    // Only the second mark byte changes and the length stays right, so only the mark check can
    // reject this case.
    noMark[0x101] = 'Z';
    auto longer = good;
    longer.push_back(0);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        int exit;
        const char* says;
    } cases[] = {
        {"good", good, 0, ""},
        {"short", std::vector<std::uint8_t>(good.begin(), good.begin() + 1000), 1, "has 1000 bytes"},
        {"longer", longer, 1, "has 102852 bytes"},
        {"no-mark", noMark, 1, "no \"CY\" mark"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path in = dir / (std::string(c.name) + ".bin"), out = dir / (std::string(c.name) + ".cpp"),
                       err = dir / "stderr";
        std::ofstream(in, std::ios::binary)
            .write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
        const std::string cmd = std::string("'") + KLM_EMBED + "' '" + in.string() + "' '" + out.string() + "' 2>'" +
                                err.string() + "'";
        const int status = std::system(cmd.c_str());
        // std::system returns a wait status, so the exit code is read only after a normal exit is
        // confirmed.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.exit);
        EXPECT_EQ(fs::exists(out), c.exit == 0);
        std::ifstream e(err);
        const std::string said{std::istreambuf_iterator<char>(e), std::istreambuf_iterator<char>()};
        // The good case expects an empty text, which find always matches at position 0.
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
    }
    fs::remove_all(dir);
}
#endif
