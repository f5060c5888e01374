/*
 * Works out, from where the running program lives and the configured install directories, whether
 * it is an installed copy. It also works out where that installation's settings, marker file and
 * per-user state belong. Paths are handled as strings with trailing slashes trimmed, and a
 * relative directory is taken under the prefix. InstalledPrefix comes first, and its result feeds
 * InstalledSettingsDirectory and InstalledMarker.
 */
#include "platform/install_layout.h"

namespace platform {
namespace {

std::string_view TrimSlashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

bool Absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

}  // namespace

std::optional<std::string> InstalledPrefix(std::string_view programDirectory, const InstallDirs& dirs) {
    const std::string_view dir = TrimSlashes(programDirectory);
    const std::string_view bindir = TrimSlashes(dirs.bindir);
    if (bindir.empty() || !Absolute(dir)) return std::nullopt;
    if (Absolute(bindir)) {
        // An absolute bindir must match the program's directory exactly, and the prefix then comes
        // from the configuration, not from the path.
        if (dir != bindir) return std::nullopt;
        return std::string(TrimSlashes(dirs.prefix));
    }
    // <prefix>/<bindir>, with whole path components on both sides.
    if (dir.size() <= bindir.size() || !dir.ends_with(bindir) || dir[dir.size() - bindir.size() - 1] != '/')
        return std::nullopt;
    // For dir "/opt/app/bin" and bindir "bin" the prefix is "/opt/app". For dir "/bin" the prefix
    // is empty and becomes "/".
    std::string_view prefix = dir.substr(0, dir.size() - bindir.size() - 1);
    return std::string(prefix.empty() ? std::string_view("/") : prefix);
}

std::string InstalledSettingsDirectory(std::string_view prefix, const InstallDirs& dirs) {
    const std::string_view sysconfdir = TrimSlashes(dirs.sysconfdir);
    std::string base;
    // An absolute sysconfdir wins. Otherwise "etc" under /usr or / means /etc, "etc" under /opt/x
    // means /etc/opt/x, and anything else goes under the prefix.
    if (Absolute(sysconfdir)) {
        base = sysconfdir;
    } else if (sysconfdir == "etc" && (prefix == "/usr" || prefix == "/")) {
        base = "/etc";
    } else if (sysconfdir == "etc" && prefix.starts_with("/opt/")) {
        base = "/etc" + std::string(prefix);
    } else {
        base = std::string(prefix == "/" ? "" : prefix) + "/" + std::string(sysconfdir);
    }
    if (base.size() > 1 && base.back() == '/') base.pop_back();
    // A root base is emptied first so that the name follows a single slash.
    return (base == "/" ? "" : base) + "/" + std::string(kInstalledName);
}

std::string InstalledMarker(std::string_view prefix, const InstallDirs& dirs) {
    const std::string_view datadir = TrimSlashes(dirs.datadir);
    std::string base = Absolute(datadir) ? std::string(datadir)
                                         : std::string(prefix == "/" ? "" : prefix) + "/" + std::string(datadir);
    return base + "/" + std::string(kInstalledName) + "/installed";
}

std::string UserStateBase(const char* xdgStateHome, const char* home) {
    // A relative XDG_STATE_HOME is ignored in favour of .local/state under the home directory. If
    // neither is usable, the result is empty.
    if (xdgStateHome != nullptr && Absolute(xdgStateHome)) return std::string(TrimSlashes(xdgStateHome));
    if (home != nullptr && Absolute(home)) {
        const std::string_view h = TrimSlashes(home);
        return (h == "/" ? std::string() : std::string(h)) + "/.local/state";
    }
    return {};
}

}  // namespace platform
