// Where an installed program looks for its settings and keeps its logs, and
// that a program run from anywhere else keeps them beside itself.
#include "platform/install_layout.h"

#include <gtest/gtest.h>

namespace {

using platform::InstallDirs;

TEST(InstallLayout, SettingsDirectoryOfEachPlace) {
    struct Row {
        const char* name;
        const char* programDirectory;
        InstallDirs dirs;
        const char* settings;  // null: beside the program
    };
    // Each row gives the program's directory and a layout of prefix, bindir, sysconfdir and data
    // directory. A relative bindir is stripped from the end of the program directory to find the
    // prefix, e.g. "/pkg/tools/bin" less "tools/bin" leaves "/pkg". Prefixes "/usr" and "/" keep
    // their settings under "/etc", an "/opt" prefix keeps them under "/etc/opt", and an absolute
    // sysconfdir is used as it is.
    const Row rows[] = {
        {"distribution package", "/usr/bin", {"/usr/local", "bin", "etc", "share"}, "/etc/klm-tr4410c"},
        {"local install", "/usr/local/bin", {"/usr/local", "bin", "etc", "share"}, "/usr/local/etc/klm-tr4410c"},
        {"staging prefix", "/tmp/stage/bin/", {"/usr/local", "bin", "etc", "share"}, "/tmp/stage/etc/klm-tr4410c"},
        {"opt prefix", "/opt/klm/bin", {"/usr/local", "bin", "etc", "share"}, "/etc/opt/klm/klm-tr4410c"},
        {"root prefix", "/bin", {"/usr/local", "bin", "etc", "share"}, "/etc/klm-tr4410c"},
        {"absolute sysconfdir", "/home/u/.local/bin", {"/usr", "bin", "/srv/conf", "share"}, "/srv/conf/klm-tr4410c"},
        {"nested bindir", "/pkg/tools/bin", {"/usr", "tools/bin", "etc", "share"}, "/pkg/etc/klm-tr4410c"},
        {"absolute bindir", "/usr/sbin", {"/usr", "/usr/sbin", "etc", "share"}, "/etc/klm-tr4410c"},
        // Not installed: beside the program.
        {"build tree", "/work/build/app/cli", {"/usr/local", "bin", "etc", "share"}, nullptr},
        {"name ending in bin", "/work/trashbin", {"/usr/local", "bin", "etc", "share"}, nullptr},
        {"bindir alone is no prefix", "bin", {"/usr/local", "bin", "etc", "share"}, nullptr},
        {"relative fallback", ".", {"/usr/local", "bin", "etc", "share"}, nullptr},
        {"other absolute bindir", "/usr/bin", {"/usr", "/usr/sbin", "etc", "share"}, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto prefix = platform::InstalledPrefix(row.programDirectory, row.dirs);
        // Rows without a settings directory must yield no prefix: a "bin" that is not a whole path
        // component, a relative path, or an absolute bindir that differs from the program
        // directory.
        if (row.settings == nullptr) {
            // The streamed value is evaluated only when the expectation fails, which is when
            // prefix holds a value.
            EXPECT_FALSE(prefix) << *prefix;
        } else {
            ASSERT_TRUE(prefix);
            EXPECT_EQ(platform::InstalledSettingsDirectory(*prefix, row.dirs), row.settings);
        }
    }
}

TEST(InstallLayout, MarkerLiesInTheDataDirectoryOfThePrefix) {
    EXPECT_EQ(platform::InstalledMarker("/usr", {"/usr/local", "bin", "etc", "share"}),
              "/usr/share/klm-tr4410c/installed");
    // Prefix "/" gives "/share/..." with no doubled slash; an absolute data directory replaces the
    // prefix altogether.
    EXPECT_EQ(platform::InstalledMarker("/", {"/usr/local", "bin", "etc", "share"}), "/share/klm-tr4410c/installed");
    EXPECT_EQ(platform::InstalledMarker("/opt/x", {"/usr", "bin", "etc", "/srv/data"}),
              "/srv/data/klm-tr4410c/installed");
}

TEST(InstallLayout, StateDirectoryFollowsXdgThenHome) {
    // A trailing slash is dropped from the XDG value.
    EXPECT_EQ(platform::UserStateBase("/x/state/", "/home/u"), "/x/state");
    EXPECT_EQ(platform::UserStateBase(nullptr, "/home/u"), "/home/u/.local/state");
    // A relative XDG value is to be ignored, by the base-directory rules.
    EXPECT_EQ(platform::UserStateBase("state", "/home/u/"), "/home/u/.local/state");
    // An empty XDG value counts as unset, and home "/" still yields a single slash.
    EXPECT_EQ(platform::UserStateBase("", "/"), "/.local/state");
    // Without an absolute home there is no base, and the result is empty.
    EXPECT_EQ(platform::UserStateBase(nullptr, nullptr), "");
    EXPECT_EQ(platform::UserStateBase(nullptr, "relative"), "");
}

}  // namespace
