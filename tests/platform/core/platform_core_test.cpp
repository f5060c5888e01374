/*
 * Checks the platform layer's portable pieces: Guid parsing and printing, clocks and sleeping
 * through an installed backend, per-thread cancellation, per-thread COM initialisation counts, the
 * NullBackend's device enumeration and private directory creation. The tests that install a
 * backend keep the one InstallBackend returns and put it back at the end, so later tests see the
 * earlier backend.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/platform.h"
#include "platform/test_backend.h"

namespace fs = std::filesystem;

TEST(Guid, ParsesAndPrintsTheRegistryForm) {
    // Parse is constexpr, so static_assert checks the fields at compile time.
    constexpr auto g = platform::Guid::Parse("{63610682-5070-49AB-B8CC-B3855E8D221D}");
    static_assert(g.data1 == 0x63610682 && g.data2 == 0x5070 && g.data3 == 0x49AB);
    static_assert(g.data4[0] == 0xB8 && g.data4[7] == 0x1D);
    EXPECT_EQ(g.ToString(), "{63610682-5070-49AB-B8CC-B3855E8D221D}");
    // Braces are optional and lower-case hex is accepted; the printed form is upper case within
    // braces.
    EXPECT_EQ(platform::Guid::Parse("941c7ac0-c559-11d0-8a2b-00a0c9255ac1"), platform::KSNODETYPE_DEV_SPECIFIC);
}

TEST(Clock, InstantClockReturnsAtOnceAndCountsVirtualTime) {
    auto clock = std::make_shared<platform::InstantClock>();
    // InstallBackend returns the backend it replaces.
    auto previous = platform::InstallBackend(std::make_shared<platform::NullBackend>(clock));
    auto start = std::chrono::steady_clock::now();
    // An hour-long sleep returns at once and moves the instant clock's virtual time from zero to
    // exactly 3,600,000 ms.
    EXPECT_EQ(platform::Sleep(3600u * 1000u), S_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(platform::NowMillis(), 3600u * 1000u);
    platform::InstallBackend(previous);
}

TEST(Clock, ScaledRealClockShortensPauses) {
    // A scale of 0.01 makes each requested microsecond take a hundredth of that in real time.
    platform::RealClock clock(0.01);
    auto start = std::chrono::steady_clock::now();
    clock.SleepMicros(200'000);  // 2 ms of real time
    auto real = std::chrono::steady_clock::now() - start;
    EXPECT_LT(real, std::chrono::milliseconds(150));
    // NowMicros counts in the clock's own time, so it has moved on by about the 200,000 µs
    // requested; 150,000 leaves slack.
    EXPECT_GE(clock.NowMicros(), 150'000u);
}

TEST(Cancellation, SleepFailsFastOnTheCancelledThreadOnly) {
    auto previous = platform::InstallBackend(
        std::make_shared<platform::NullBackend>(std::make_shared<platform::InstantClock>()));
    auto token = std::make_shared<platform::CancellationToken>();
    {
        // The scope binds the token to this thread for its lifetime only.
        platform::ScopedCancellation scope(token);
        EXPECT_EQ(platform::Sleep(10), S_OK);
        token->Cancel();
        EXPECT_TRUE(platform::CancellationRequested());
        // Once the token is cancelled, Sleep on this thread fails with E_CANCELLED instead of
        // waiting.
        EXPECT_EQ(platform::Sleep(10), E_CANCELLED);
        // A new thread has no token bound, so it sees no request.
        std::thread other([] { EXPECT_FALSE(platform::CancellationRequested()); });
        other.join();
    }
    // Leaving the scope unbinds the token, even though the token stays cancelled.
    EXPECT_FALSE(platform::CancellationRequested());
    platform::InstallBackend(previous);
}

TEST(Com, InitialisationIsCountedPerThread) {
    int before = platform::ComInitCount();
    // The first CoInitialize on a thread gives S_OK and a repeat gives S_FALSE; either way the
    // count rises by one.
    EXPECT_EQ(platform::CoInitialize(), before == 0 ? S_OK : S_FALSE);
    {
        platform::ComScope scope;
        // One count comes from CoInitialize and one from the ComScope.
        EXPECT_EQ(platform::ComInitCount(), before + 2);
        std::thread other([] { EXPECT_EQ(platform::ComInitCount(), 0); });
        other.join();
    }
    // The ComScope took its count back when it ended, so one CoUninitialize returns to the
    // starting count.
    platform::CoUninitialize();
    EXPECT_EQ(platform::ComInitCount(), before);
}

TEST(NullBackend, EmptyCategoryAnswersNoItems) {
    platform::NullBackend backend;
    std::shared_ptr<platform::DeviceEnumerator> devices;
    ASSERT_EQ(backend.CreateSystemDeviceEnumerator(&devices), S_OK);
    std::shared_ptr<platform::MonikerEnum> monikers;
    // An empty category answers S_FALSE with no enumerator rather than an empty one.
    EXPECT_EQ(devices->CreateClassEnumerator(platform::CLSID_VideoInputDeviceCategory, &monikers), S_FALSE);
    EXPECT_EQ(monikers, nullptr);
}

class PrivateDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        // A base directory per process, removed with its contents after each test.
        base_ = fs::temp_directory_path() / ("klm-private-" + std::to_string(::getpid()));
        fs::create_directories(base_);
    }
    void TearDown() override { fs::remove_all(base_); }
    fs::path base_;
};

TEST_F(PrivateDirectory, IsCreatedClosedToOthers) {
    // MakePrivateDirectory returns the path it made under base_, or an empty string when it
    // refuses.
    std::string dir = platform::MakePrivateDirectory(base_.string(), "p");
    ASSERT_FALSE(dir.empty());
    // symlink_status looks at the entry itself, so a link to a directory would not pass.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir)));
#ifndef _WIN32
    // On Windows the directory takes its parent's default ACL instead.
    EXPECT_EQ(fs::symlink_status(dir).permissions() & fs::perms::mask, fs::perms::owner_all);
#endif
    // A second call accepts the directory it made before and returns the same path.
    EXPECT_EQ(platform::MakePrivateDirectory(base_.string(), "p"), dir);  // again: the same one
}

TEST_F(PrivateDirectory, RefusesALinkOrAnOpenDirectory) {
    fs::create_directories(base_ / "target");
    std::error_code ec;
    fs::create_directory_symlink(base_ / "target", base_ / "link", ec);
    if (!ec) {  // Windows builds here make no links
        EXPECT_EQ(platform::MakePrivateDirectory(base_.string(), "link"), "");
    }
    // "file" ends up as a regular file, which is refused because it is no directory.
    fs::create_directories(base_ / "file");
    fs::remove(base_ / "file");
    std::ofstream(base_ / "file") << "x";
    EXPECT_EQ(platform::MakePrivateDirectory(base_.string(), "file"), "");
#ifndef _WIN32
    fs::create_directories(base_ / "open");
    // A directory that others can open, here with all permission bits set, is refused rather than
    // taken over.
    fs::permissions(base_ / "open", fs::perms::all);
    EXPECT_EQ(platform::MakePrivateDirectory(base_.string(), "open"), "");
#endif
}
