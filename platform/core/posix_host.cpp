#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/platform.h"
#include "platform/system_message.h"

namespace platform {

std::string HostBackend::ProgramDirectory() {
    char path[4096];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string full(path, static_cast<std::size_t>(n));
    auto slash = full.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : full.substr(0, slash);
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
