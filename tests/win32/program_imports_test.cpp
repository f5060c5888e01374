// The DLLs that the loader resolves for the programs before any of their
// code runs: those named in the import table. A DLL there that Windows does
// not keep as known (KnownDLLs) is looked for in the program's own folder
// first, where a planted copy would be loaded before the program could
// restrict its DLL search. Read from the built program files.
#include "platform/win32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "camlib/crypto/sha256.h"
#include "platform/windows/windows_backend.h"

namespace {

std::wstring WinePath(std::string path) {
    if (!path.empty() && path.front() == '/') path = "Z:" + path;  // a cross build run under Wine
    return platform::win::Widen(path);
}

std::wstring ModulePath(HMODULE module) {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
    return std::wstring(path, n);
}

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The DLL names of a PE32+ file's import directory; empty when the file is
// not one. Every offset is checked against the file before it is read.
std::vector<std::string> ImportedDlls(const std::wstring& path) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    const std::string file{std::istreambuf_iterator<char>(in), {}};
    auto fits = [&](std::size_t offset, std::size_t size) { return offset <= file.size() && size <= file.size() - offset; };
    auto read = [&](auto* out, std::size_t offset) {
        if (!fits(offset, sizeof *out)) return false;
        std::memcpy(out, file.data() + offset, sizeof *out);
        return true;
    };
    IMAGE_DOS_HEADER dos{};
    IMAGE_NT_HEADERS64 nt{};
    if (!read(&dos, 0) || !read(&nt, static_cast<std::size_t>(dos.e_lfanew)) ||
        nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC)
        return {};
    const std::size_t sections =
        static_cast<std::size_t>(dos.e_lfanew) + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
        nt.FileHeader.SizeOfOptionalHeader;
    auto offsetOf = [&](DWORD rva) -> std::size_t {
        for (WORD i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
            IMAGE_SECTION_HEADER s{};
            if (!read(&s, sections + i * sizeof s)) return SIZE_MAX;
            if (rva >= s.VirtualAddress && rva - s.VirtualAddress < s.SizeOfRawData)
                return s.PointerToRawData + (rva - s.VirtualAddress);
        }
        return SIZE_MAX;
    };
    std::vector<std::string> names;
    const DWORD first = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].VirtualAddress;
    for (std::size_t at = offsetOf(first); at != SIZE_MAX; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        IMAGE_IMPORT_DESCRIPTOR d{};
        if (!read(&d, at) || d.Name == 0) break;
        const std::size_t name = offsetOf(d.Name);
        if (name == SIZE_MAX) break;
        names.push_back(Lower(std::string(file.c_str() + name)));
    }
    return names;
}

// Windows 10's and 11's known DLLs among those a Win32 program may import
// (HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs, plus
// kernel32's own), loaded from System32 whatever the program's folder holds.
const std::set<std::string> kKnown = {"advapi32.dll", "gdi32.dll",    "kernel32.dll", "msvcrt.dll",
                                      "ole32.dll",    "oleaut32.dll", "setupapi.dll", "shell32.dll",
                                      "user32.dll",   "imm32.dll",    "comdlg32.dll", "shlwapi.dll",
                                      "ws2_32.dll",   "rpcrt4.dll",   "combase.dll",  "sechost.dll"};

TEST(ProgramImports, EveryImportedDllIsKnownOrSideBySide) {
    struct Row {
        const char* program;
        std::set<std::string> sideBySide;  // from the side-by-side store the manifest names
    };
    const Row rows[] = {
        {KLM_TOOL_EXE, {}},
        {KLM_UPDATER_EXE, {"comctl32.dll"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.program);
        const std::vector<std::string> dlls = ImportedDlls(WinePath(row.program));
        ASSERT_FALSE(dlls.empty()) << "no import table read";
        EXPECT_NE(std::find(dlls.begin(), dlls.end(), "kernel32.dll"), dlls.end());
        for (const std::string& dll : dlls)
            EXPECT_TRUE(kKnown.count(dll) || row.sideBySide.count(dll))
                << dll << " is resolved before the program runs, from its folder first";
    }
}

// The crypto DLL is delay-loaded instead: at its first call, which comes
// after the program restricted the DLL search, and then from System32 even
// with a bcrypt.dll beside the program (this test's folder holds one, with
// none of the real one's functions).
TEST(ProgramImports, TheCryptoDllLoadsFromSystem32AtItsFirstCall) {
    ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(ModulePath(nullptr)).parent_path() / L"bcrypt.dll"));
    ASSERT_EQ(GetModuleHandleW(L"bcrypt.dll"), nullptr) << "loaded before its first call";
    ASSERT_TRUE(platform::win::RestrictDllSearch());

    std::uint8_t digest[32] = {};
    ASSERT_EQ(Sha256(digest, reinterpret_cast<const std::uint8_t*>("abc"), 3), S_OK);
    EXPECT_EQ(digest[0], 0xBA);  // SHA-256("abc") = ba7816bf...
    EXPECT_EQ(digest[31], 0xAD);
    HMODULE crypto = GetModuleHandleW(L"bcrypt.dll");
    ASSERT_NE(crypto, nullptr);
    wchar_t system[MAX_PATH];
    const UINT n = GetSystemDirectoryW(system, MAX_PATH);
    EXPECT_EQ(Lower(platform::win::Narrow(std::filesystem::path(ModulePath(crypto)).parent_path().wstring())),
              Lower(platform::win::Narrow(std::wstring(system, n))));
}

}  // namespace
