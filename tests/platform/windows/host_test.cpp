// The Windows backend on the system it runs on (Wine in the test pass: no
// camera, an empty capture category, no present devices of the classes).
#include <gtest/gtest.h>

#include "platform/win32.h"

#include <filesystem>
#include <thread>

#include "platform/windows/windows_backend.h"

namespace {

namespace fs = std::filesystem;

// TempDirectory must give a real directory with a fixed last name, checked with symlink_status so
// that a link to one would not pass, and the same path on a second call. ProgramDirectory must be
// the folder of the running executable.
TEST(WindowsHost, PrivateTempDirectoryProgramDirectoryAndTime) {
    platform::WindowsBackend backend(std::make_shared<platform::InstantClock>());
    const std::string temp = backend.TempDirectory();
    ASSERT_FALSE(temp.empty());
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(fs::u8path(temp))));
    EXPECT_EQ(fs::u8path(temp).filename().string(), "klm-updater");
    EXPECT_EQ(backend.TempDirectory(), temp);  // again: the same one

    wchar_t module[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, module, MAX_PATH);
    ASSERT_GT(n, 0u);
    EXPECT_EQ(fs::path(backend.ProgramDirectory()), fs::path(std::wstring(module, n)).parent_path());

    // Now is only checked to be a plausible local date.
    const platform::LocalTime now = backend.Now();
    EXPECT_GE(now.year, 2020);
    EXPECT_TRUE(now.month >= 1 && now.month <= 12);
    // Only has to return; its output is not read back.
    backend.DebugOutput("debugger output reaches the system\r\n");
}

// IsKeyDown reflects the state set through SetKeyDown.
TEST(WindowsHost, ReportedKeysAreHeldUntilReleased) {
    platform::WindowsBackend backend;
    backend.SetKeyDown(platform::Key::Shift, true);
    EXPECT_TRUE(backend.IsKeyDown(platform::Key::Shift));
    backend.SetKeyDown(platform::Key::Shift, false);
    EXPECT_FALSE(backend.IsKeyDown(platform::Key::Shift));  // nobody holds a key in the test run
}

// ComInitCount is per thread. Two initialisations on this thread raise it by 2, another thread
// still reads 0, and two CoUninitialize calls bring it back.
TEST(WindowsHost, ComInitialisationIsBalancedPerThread) {
    const int before = platform::ComInitCount();
    const HRESULT first = platform::CoInitialize();
    // S_FALSE if the test runner already initialised COM on this thread.
    EXPECT_TRUE(first == S_OK || first == S_FALSE);
    EXPECT_EQ(platform::CoInitialize(), S_FALSE);
    EXPECT_EQ(platform::ComInitCount(), before + 2);
    std::thread([] { EXPECT_EQ(platform::ComInitCount(), 0); }).join();
    platform::CoUninitialize();
    platform::CoUninitialize();
    EXPECT_EQ(platform::ComInitCount(), before);
}

TEST(WindowsBackend, NoCameraOnTheSystemServices) {
    // Keeps COM initialised on this thread for the rest of the test.
    platform::ComScope com;
    platform::WindowsBackend backend;
    std::shared_ptr<platform::DeviceEnumerator> enumerator;
    ASSERT_EQ(backend.CreateSystemDeviceEnumerator(&enumerator), S_OK);
    std::shared_ptr<platform::MonikerEnum> monikers;
    const HRESULT hr = enumerator->CreateClassEnumerator(platform::CLSID_VideoInputDeviceCategory, &monikers);
    if (hr == S_OK) {  // a system with capture devices lists them; none is a camera here
        std::shared_ptr<platform::Moniker> moniker;
        while (monikers->Next(&moniker) == S_OK) ASSERT_TRUE(moniker);
    } else {
        // With no devices in the category, the call answers S_FALSE and gives no list.
        EXPECT_EQ(hr, S_FALSE);
        EXPECT_FALSE(monikers);
    }
    for (const auto& cls : {platform::GUID_DEVCLASS_CAMERA, platform::GUID_DEVCLASS_IMAGE}) {
        std::unique_ptr<platform::DeviceInfoList> list;
        // Listing a class with nothing present still succeeds; the empty list answers
        // no-more-items at index 0.
        ASSERT_EQ(backend.Devices().GetPresentDevices(cls, &list), ERROR_SUCCESS_CODE);
        platform::DevNode node = 0;
        EXPECT_EQ(list->EnumDevice(0, &node), ERROR_NO_MORE_ITEMS_CODE);
    }
}

}  // namespace
