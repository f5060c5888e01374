// What klm-updater.exe declares to Windows in its manifest, read back from
// the built program file's resources.
#include "platform/win32.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::wstring ProgramPath() {
    std::string path = KLM_UPDATER_EXE;
    if (!path.empty() && path.front() == '/') path = "Z:" + path;  // a cross build run under Wine
    return platform::win::Widen(path);
}

TEST(ProgramFile, ManifestDeclaresWindows10And11AndSystemDpiAwareness) {
    HMODULE program =
        LoadLibraryExW(ProgramPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(program, nullptr) << "cannot open " << KLM_UPDATER_EXE;
    HRSRC found = FindResourceW(program, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
    ASSERT_NE(found, nullptr);
    const auto* bytes = static_cast<const char*>(LockResource(LoadResource(program, found)));
    const std::string manifest(bytes, SizeofResource(program, found));
    FreeLibrary(program);

    // Without it, Windows 10 and 11 run the program as one written for 8.
    EXPECT_NE(manifest.find("<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"), std::string::npos);
    EXPECT_NE(manifest.find(">true</dpiAware>"), std::string::npos);
    EXPECT_EQ(manifest.find("dpiAwareness"), std::string::npos) << "the dialog does not re-lay itself out per monitor";
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
}

}  // namespace
