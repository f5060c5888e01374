// The program's folder as a user's machine names it: the settings file and
// the extension folder's descriptions must take effect whatever the folder's
// characters. On Windows the narrow file names of the C++ library are in the
// ANSI code page, so every name here is one it cannot hold (on a Japanese
// machine "café" and the last one; elsewhere all three).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "camlib/diag/log.h"
#include "camlib/diag/settings.h"
#include "camlib/flash/custom_flash.h"
#include "tests/flash/flash_fixture.h"

namespace {

namespace fs = std::filesystem;

std::string U8(std::u8string_view s) { return std::string(s.begin(), s.end()); }

std::string Utf8(const fs::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

fs::path FromUtf8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

class ProgramFolder : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        // The Desktop's usual place on a Japanese machine, under the parameter's name.
        base_ = fs::temp_directory_path() / ("klm-folder-" + std::to_string(::getpid()));
        const fs::path prog = base_ / FromUtf8(GetParam()) / u8"OneDrive" / FromUtf8(GetParam());
        fs::create_directories(prog / "extension");
        fs::create_directories(base_ / FromUtf8(GetParam()) / u8"Temp");
        prog_ = Utf8(prog);
        tmp_ = Utf8(base_ / FromUtf8(GetParam()) / u8"Temp");
        previous_ = platform::InstallBackend(std::make_shared<platform::TestBackend>(prog_, tmp_));
        diag::DestroyDebugMessage();
    }
    void TearDown() override {
        diag::DestroyDebugMessage();
        platform::InstallBackend(previous_);
        std::error_code ec;
        fs::remove_all(base_, ec);
    }
    static void Write(const fs::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    fs::path base_;
    std::string prog_;
    std::string tmp_;
    std::shared_ptr<platform::Backend> previous_;
};

TEST_P(ProgramFolder, SettingsAndDescriptionsTakeEffect) {
    Write(FromUtf8(prog_) / "setting.ini", "[SETTING]\r\nLogLevel=8\r\nLogToTemp=1\r\n");
    const std::vector<std::uint8_t> description =
        flashtest::Encipher(flashtest::CustomDescription("Folder part", "EF", "40", "16"));
    Write(FromUtf8(prog_) / "extension" / u8"部品.dat", std::string(description.begin(), description.end()));

    EXPECT_EQ(diag::ReadSettingInt("SETTING", "LogLevel"), 8);

    // LogLevel 8 with LogToTemp: errors reach the log file in the temporary
    // folder, information does not.
    KLOG_INF("information line\r\n");
    KLOG_ERR("error line\r\n");
    std::ifstream log(FromUtf8(tmp_) / diag::kLogFileName, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(log), {}};
    EXPECT_NE(text.find("error line"), std::string::npos);
    EXPECT_EQ(text.find("information line"), std::string::npos);

    std::vector<ExtensionFileEntry> list;
    ASSERT_EQ(GetListAndDecrypt(&list), S_OK);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].path, tmp_ + U8(u8"/部品.dat"));
    FlashDescriptor d;
    EXPECT_EQ(ExtensionFlashCommandExplore(0xEF, 0x40, 0x16, &d, &list), S_OK);
    EXPECT_EQ(d.name, "Folder part");
}

// A name in the folder that is not text at all is skipped, never thrown at
// the caller; the valid names beside it are still listed.
TEST_P(ProgramFolder, ListingKeepsGoingPastAnyName) {
    Write(FromUtf8(prog_) / "extension" / u8"ok.dat", "x");
#ifdef _WIN32
    // A lone surrogate: a valid Windows name with no UTF-8 form.
    std::wstring lone = (FromUtf8(prog_) / "extension").wstring() + L"\\bad\xD800.dat";
    std::ofstream(fs::path(lone), std::ios::binary) << "x";
#endif
    std::vector<ExtensionFileEntry> list;
    ListFolderFiles(prog_ + "/extension", &list);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].path, prog_ + "/extension/ok.dat");
}

INSTANTIATE_TEST_SUITE_P(Names, ProgramFolder,
                         ::testing::Values(U8(u8"デスクトップ"), U8(u8"café"),
                                           // Outside CP932: Turkish, Devanagari and a character
                                           // beyond the Basic Multilingual Plane.
                                           U8(u8"ğüş-हिंदी-😀")),
                         [](const auto& info) { return "Name" + std::to_string(info.index); });

}  // namespace
