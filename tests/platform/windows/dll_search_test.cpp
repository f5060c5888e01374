// The DLL search of the programs: once restricted, a DLL beside the program
// (as one planted in Downloads next to the updater would be) is not loaded
// by name, while system DLLs still are, from System32. A process of its own:
// the restriction holds for the whole process and cannot be undone.
#include <gtest/gtest.h>

#include "platform/win32.h"

#include <filesystem>
#include <string>

#include "platform/windows/com_adapters.h"

namespace {

std::wstring ModulePath(HMODULE module) {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
    return std::wstring(path, n);
}

std::wstring Lower(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(towlower(c));
    return s;
}

TEST(DllSearch, ThePlantedDllBesideTheProgramIsNotLoadedOnceRestricted) {
    // The stage: the planted DLL sits beside this program and would load.
    const std::filesystem::path beside =
        std::filesystem::path(ModulePath(nullptr)).parent_path() / L"klm_planted.dll";
    ASSERT_TRUE(std::filesystem::exists(beside));

    ASSERT_TRUE(platform::win::RestrictDllSearch());
    EXPECT_EQ(LoadLibraryW(L"klm_planted.dll"), nullptr);
    EXPECT_EQ(platform::win::LoadSystemLibrary(L"klm_planted.dll"), nullptr);

    wchar_t system[MAX_PATH];
    const UINT n = GetSystemDirectoryW(system, MAX_PATH);
    ASSERT_GT(n, 0u);
    for (const wchar_t* name : {L"Riched20.dll", L"comctl32.dll"}) {
        HMODULE module = platform::win::LoadSystemLibrary(name);
        ASSERT_NE(module, nullptr) << "system DLL missing";
        EXPECT_EQ(Lower(std::filesystem::path(ModulePath(module)).parent_path().wstring()),
                  Lower(std::wstring(system, n)));
    }
}

}  // namespace
