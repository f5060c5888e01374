// klm-tool.exe given paths as a Japanese user's machine names them: the
// folders of a Desktop under a Japanese user name, and names that no ANSI
// code page holds whole. The program is run as a user runs it, from a
// command line, and the files are looked for under their UTF-16 names.
#include "platform/win32.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/firmware/firmware.h"
#include "camlib/crypto/sha256.h"
#include "platform/windows/command_line.h"

namespace {

namespace fs = std::filesystem;

std::wstring ToolPath() {
    std::string path = KLM_TOOL_EXE;
    if (!path.empty() && path.front() == '/') path = "Z:" + path;  // a cross build run under Wine
    return platform::win::Widen(path);
}

struct ToolRun {
    DWORD exitCode = 0xFFFFFFFF;
    std::string output;  // standard output and error together
};

// Runs klm-tool.exe with the arguments, its output in a file of its own.
ToolRun RunTool(const fs::path& scratch, const std::wstring& arguments) {
    // A file per run: a process that has ended may still hold its handles
    // for a moment.
    static int runs = 0;
    const fs::path log = scratch / (L"tool-output-" + std::to_wstring(++runs) + L".txt");
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileW(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS, 0, nullptr);
    ToolRun run;
    if (out == INVALID_HANDLE_VALUE) {
        run.output = "cannot make " + log.string() + ": error " + std::to_string(GetLastError());
        return run;
    }
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = nullptr;
    start.hStdOutput = out;
    start.hStdError = out;
    std::wstring line = L"\"" + ToolPath() + L"\" " + arguments;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &start,
                       &process)) {
        WaitForSingleObject(process.hProcess, 120'000);
        GetExitCodeProcess(process.hProcess, &run.exitCode);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    } else {
        run.output = "cannot start klm-tool.exe: error " + std::to_string(GetLastError()) + "\n";
    }
    CloseHandle(out);
    std::ifstream text(log, std::ios::binary);
    run.output.append(std::istreambuf_iterator<char>(text), {});
    return run;
}

std::wstring Quoted(const fs::path& p) { return L"\"" + p.wstring() + L"\""; }

class ToolPaths : public ::testing::TestWithParam<std::wstring> {
protected:
    void SetUp() override {
        scratch_ = fs::temp_directory_path() / (L"klm-tool-" + std::to_wstring(GetCurrentProcessId()));
        // C:\Users\<name>\OneDrive\<name>, as a Desktop under OneDrive is.
        folder_ = scratch_ / GetParam() / L"OneDrive" / GetParam();
        fs::create_directories(folder_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(scratch_, ec);
    }
    fs::path scratch_;
    fs::path folder_;
};

// The image to write comes from the user's folder, and the dump of the
// camera and the simulator's state go there: each file is found under its
// UTF-16 name.
TEST_P(ToolPaths, ImageDumpAndStateUnderTheUsersFolders) {
    const fs::path image = folder_ / L"ファームウェア.bin";
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char*>(EmbeddedFirmware()), static_cast<std::streamsize>(EmbeddedFirmwareSize()));
    std::uint8_t digest[32] = {};
    ASSERT_EQ(Sha256(digest, EmbeddedFirmware(), EmbeddedFirmwareSize()), S_OK);
    std::wstring hex;
    for (std::uint8_t b : digest) {
        wchar_t two[3] = {};
        swprintf(two, 3, L"%02x", b);
        hex += two;
    }
    const ToolRun update =
        RunTool(scratch_, L"--emulate update --image " + Quoted(image) + L" --sha256 " + hex + L" --yes");
    EXPECT_EQ(update.exitCode, 0u) << update.output;
    EXPECT_EQ(update.output.find("cannot read image"), std::string::npos) << update.output;

    const fs::path dump = folder_ / L"dump.bin";
    const ToolRun read = RunTool(scratch_, L"--emulate dump --out " + Quoted(dump));
    ASSERT_EQ(read.exitCode, 0u) << read.output;
    ASSERT_TRUE(fs::is_regular_file(dump)) << "the dump went elsewhere";
    EXPECT_GT(fs::file_size(dump), EmbeddedFirmwareSize());

    // A simulated camera kept in the user's folder between runs: made by the
    // first run, updated, and found up to date by the second.
    const fs::path state = folder_ / L"カメラ";
    const ToolRun first = RunTool(scratch_, L"--state " + Quoted(state) + L" update --yes");
    ASSERT_EQ(first.exitCode, 0u) << first.output;
    EXPECT_TRUE(fs::is_regular_file(state / L"state.json")) << "the state went elsewhere";
    const ToolRun second = RunTool(scratch_, L"--state " + Quoted(state) + L" search");
    EXPECT_EQ(second.exitCode, 5u) << second.output;
}

INSTANTIATE_TEST_SUITE_P(Names, ToolPaths,
                         ::testing::Values(std::wstring(L"山田\\デスクトップ"), std::wstring(L"café"),
                                           // Outside CP932 and CP1252: Turkish, Devanagari and a
                                           // character beyond the Basic Multilingual Plane.
                                           std::wstring(L"ğüş-हिंदी-\U0001F600")),
                         [](const auto& info) { return "Name" + std::to_string(info.index); });

// The split itself: quoting and backslashes as the system splits them, and
// UTF-16 surrogate pairs kept whole in the UTF-8 text.
TEST(Utf8Arguments, SplitsTheCommandLineAsTheSystemDoesIntoUtf8) {
    platform::win::Utf8Arguments args(
        L"klm-tool.exe --out \"C:\\Users\\山田\\デスクトップ\\dump 1.bin\" --image C:\\x\\\U0001F600.bin");
    ASSERT_EQ(args.argc(), 5);
    EXPECT_STREQ(args.argv()[0], "klm-tool.exe");
    EXPECT_STREQ(args.argv()[2], reinterpret_cast<const char*>(u8"C:\\Users\\山田\\デスクトップ\\dump 1.bin"));
    EXPECT_STREQ(args.argv()[4], reinterpret_cast<const char*>(u8"C:\\x\\\U0001F600.bin"));
    EXPECT_EQ(args.argv()[5], nullptr);
}

}  // namespace
