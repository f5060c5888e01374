// The library's own file access: binary, never through a link, sizes and
// owners as the checks of the log and the description files need them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own directory under the temp path, named by process id; anything left there
// from an earlier run is removed before use, and everything is removed after.
class Files : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("klm-files-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Path(const char* name) const { return (dir_ / name).string(); }
    // Reads the whole file in binary mode, so the stored bytes come back untranslated.
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path dir_;
};

TEST_F(Files, AppendCreatesOwnedFileAndWritesBytesExactly) {
    const std::string path = Path("log.txt");
    // The file is opened anew for each line, so the second open appends after the first.
    for (const char* line : {"a\r\n", "b\n"}) {
        platform::File file = platform::OpenFileNoFollow(path, platform::FileAccess::Append);
        ASSERT_TRUE(file.ok());
        platform::FileInfo info;
        ASSERT_TRUE(file.Info(&info));
        // Info must report a regular file owned by the current user with a single link, on each
        // open.
        EXPECT_TRUE(info.regular);
        EXPECT_TRUE(info.ownedByUser);
        EXPECT_EQ(info.links, 1u);
        ASSERT_TRUE(file.WriteAll(line, std::char_traits<char>::length(line)));
    }
    // No newline translation: the bytes written are the bytes stored.
    EXPECT_EQ(Read(path), "a\r\nb\n");
    std::uint64_t size = 0;
    ASSERT_TRUE(platform::RegularFileSize(path, &size));
    // "a\r\n" is 3 bytes and "b\n" is 2.
    EXPECT_EQ(size, 5u);
    EXPECT_TRUE(platform::RemoveFile(path));
    // Once the file is removed, the size query fails.
    EXPECT_FALSE(platform::RegularFileSize(path, &size));
}

TEST_F(Files, WriteKeepsContentUntilEmptiedThenReadsBack) {
    const std::string path = Path("copy.dat");
    std::ofstream(path, std::ios::binary) << "old content";
    platform::File file = platform::OpenFileNoFollow(path, platform::FileAccess::Write);
    ASSERT_TRUE(file.ok());
    platform::FileInfo info;
    ASSERT_TRUE(file.Info(&info));
    EXPECT_EQ(info.size, 11u);  // opening alone does not empty it
    ASSERT_TRUE(file.MakeEmptyPrivate());
    // The length is passed because the data begins with a zero byte; 0x1A and '\n' are bytes that
    // text-mode handling could change.
    ASSERT_TRUE(file.WriteAll("\x00\x01\x1A\n", 4));
    // Assigning an empty File replaces the write handle before the file is read back.
    file = platform::File();
    EXPECT_EQ(Read(path), std::string("\x00\x01\x1A\n", 4));

    platform::File in = platform::OpenFileNoFollow(path, platform::FileAccess::Read);
    char bytes[4] = {};
    ASSERT_TRUE(in.ReadAll(bytes, 4));
    EXPECT_EQ(std::string(bytes, 4), std::string("\x00\x01\x1A\n", 4));
    // A read asking for more than remains fails, and here nothing remains.
    EXPECT_FALSE(in.ReadAll(bytes, 1));  // at the end
}

TEST_F(Files, RefusesWhatIsNotThere) {
    EXPECT_FALSE(platform::OpenFileNoFollow(Path("absent"), platform::FileAccess::Read).ok());
    std::uint64_t size = 0;
    // A directory is no regular file, so no size is given.
    EXPECT_FALSE(platform::RegularFileSize(dir_.string(), &size));  // a directory
    platform::File file = platform::OpenFileNoFollow(dir_.string(), platform::FileAccess::Read);
    platform::FileInfo info;
    // Opening a directory may fail outright; if it succeeds, Info must call it non-regular.
    EXPECT_TRUE(!file.ok() || (file.Info(&info) && !info.regular));
}

TEST_F(Files, NeverFollowsALink) {
    const std::string target = Path("target");
    std::ofstream(target, std::ios::binary) << "secret";
    std::error_code ec;
    fs::create_symlink(target, Path("link"), ec);
    // Creating symbolic links can fail for lack of privilege, and the test is then skipped rather
    // than failed.
    if (ec) GTEST_SKIP() << "this system makes no symbolic links here: " << ec.message();
    for (auto access : {platform::FileAccess::Read, platform::FileAccess::Append, platform::FileAccess::Write}) {
        platform::File file = platform::OpenFileNoFollow(Path("link"), access);
        platform::FileInfo info;
        // For each access mode the link either fails to open or opens as something not regular, so
        // the target's bytes are never reached through it.
        EXPECT_TRUE(!file.ok() || (file.Info(&info) && !info.regular)) << static_cast<int>(access);
    }
    std::uint64_t size = 0;
    EXPECT_FALSE(platform::RegularFileSize(Path("link"), &size));
    EXPECT_TRUE(platform::RemoveFile(Path("link")));  // the link goes, not its target
    // The target keeps its content after the link is removed.
    EXPECT_EQ(Read(target), "secret");
}

}  // namespace
