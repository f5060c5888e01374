#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "platform/install_layout.h"
#include "platform/platform.h"
#include "platform/system_message.h"

namespace platform {

namespace {

// As configured for installation (see install_layout.h).
constexpr InstallDirs kInstallDirs{KLM_INSTALL_PREFIX, KLM_INSTALL_BINDIR, KLM_INSTALL_SYSCONFDIR,
                                   KLM_INSTALL_DATADIR};

std::string RunningProgramDirectory() {
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string full(path, static_cast<std::size_t>(n));
    auto slash = full.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : full.substr(0, slash);
}

// The prefix the running program is installed under, or nothing.
std::optional<std::string> InstalledPrefixOfThisProgram() {
    auto prefix = InstalledPrefix(RunningProgramDirectory(), kInstallDirs);
    struct stat st {};
    if (prefix && (::stat(InstalledMarker(*prefix, kInstallDirs).c_str(), &st) != 0 || !S_ISREG(st.st_mode)))
        prefix.reset();
    return prefix;
}

// Makes every missing directory of an absolute path, owner-only as the base
// directories of a user's files are made. A directory is only ever made
// inside one of this user's own: run as root with another user's paths in
// the environment, it would be root's and shut that user out of it.
bool MakeDirectories(const std::string& path) {
    std::string parent = "/";
    for (std::size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
        const std::string part = path.substr(0, at);
        struct stat st {};
        if (::lstat(part.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return false;
            // The directory the caller makes its own inside must be this user's.
            if (at == std::string::npos && st.st_uid != ::geteuid()) return false;
        } else {
            struct stat up {};
            if (errno != ENOENT || ::stat(parent.c_str(), &up) != 0 || up.st_uid != ::geteuid()) return false;
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        }
        if (at == std::string::npos) return true;
        parent = part;
    }
}

// The base of this user's state directory. Under sudo the environment may
// still be the invoking user's (HOME, XDG_STATE_HOME, or both): a HOME this
// user does not own is not theirs, and the account's own home is taken then,
// without XDG_STATE_HOME. MakeDirectories never makes a directory inside
// another user's either, whichever variable named it.
std::string ThisUsersStateBase() {
    const char* home = std::getenv("HOME");
    struct stat st {};
    if (home != nullptr && ::stat(home, &st) == 0 && st.st_uid == ::geteuid())
        return UserStateBase(std::getenv("XDG_STATE_HOME"), home);
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return {};
    if (::stat(found->pw_dir, &st) != 0 || st.st_uid != ::geteuid()) return {};
    return UserStateBase(nullptr, found->pw_dir);
}

}  // namespace

std::string HostBackend::ProgramDirectory() {
    if (const auto prefix = InstalledPrefixOfThisProgram()) return InstalledSettingsDirectory(*prefix, kInstallDirs);
    return RunningProgramDirectory();
}

std::string MakePrivateDirectory(const std::string& base, const std::string& name) {
    if (base.empty()) return {};
    std::string dir = base;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    dir += "/" + name;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
    // The directory may have been made by someone else before us: it must be
    // a real directory (not a link), ours, and closed to everybody else.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return {};
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return {};
    return dir;
}

std::string HostBackend::TempDirectory() {
    // An installed program keeps its log files (and the working copies of the
    // flash descriptions) in the user's state directory.
    if (InstalledPrefixOfThisProgram()) {
        const std::string state = ThisUsersStateBase();
        if (!state.empty() && MakeDirectories(state)) {
            if (std::string dir = MakePrivateDirectory(state, std::string(kInstalledName)); !dir.empty()) return dir;
        }
    }
    const char* base = std::getenv("TMPDIR");
    std::string root = (base && *base) ? base : "/tmp";
    return MakePrivateDirectory(root, "klm-updater-" + std::to_string(::geteuid()));
}

void HostBackend::DebugOutput(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// No keyboard here: only what a front end reports.
bool HostBackend::IsKeyDown(Key key) { return (keys_.load() >> static_cast<unsigned>(key)) & 1u; }

LocalTime HostBackend::Now() {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    // Every log line asks for the time: the calendar fields of a second are
    // worked out once, as they are the same for every line within it.
    thread_local std::time_t cachedSecond = -1;
    thread_local std::tm cached{};
    if (t != cachedSecond) {
        cached = std::tm{};
        ::localtime_r(&t, &cached);
        cachedSecond = t;
    }
    const std::tm& tm = cached;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms)};
}

std::string SystemMessageText(HRESULT) { return {}; }

}  // namespace platform
