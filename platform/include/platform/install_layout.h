// Where a program installed on a POSIX system finds its files. Run from
// anywhere else (its build tree, an unpacked folder), it keeps them beside
// itself, as on Windows.
//
// Installed means: the program sits in <prefix>/<bindir>, and the install put
// the marker <prefix>/<datadir>/klm-tr4410c/installed beside it (a copy of
// the program in some folder named "bin" is not installed). Its settings
// ("setting.ini") and custom flash descriptions ("extension/") are then in
// <sysconfdir>/klm-tr4410c, where the system's administrator keeps
// configuration, and its log files in the user's state directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

inline constexpr std::string_view kInstalledName = "klm-tr4410c";

struct InstallDirs {
    std::string_view prefix;      // as configured (CMAKE_INSTALL_PREFIX)
    std::string_view bindir;      // relative to the prefix, or absolute
    std::string_view sysconfdir;  // relative to the prefix, or absolute
    std::string_view datadir;     // relative to the prefix, or absolute
};

// The file whose presence tells that the program is installed under prefix.
[[nodiscard]] std::string InstalledMarker(std::string_view prefix, const InstallDirs& dirs);

// The prefix the program in programDirectory would be installed under, or
// nothing when it does not sit in a <prefix>/<bindir>.
[[nodiscard]] std::optional<std::string> InstalledPrefix(std::string_view programDirectory, const InstallDirs& dirs);

// The directory of setting.ini and extension/ for a program installed under
// prefix: <sysconfdir>/klm-tr4410c, with /etc for the prefix /usr (and
// /etc/opt/... for /opt/...), as the file-system hierarchy has it.
[[nodiscard]] std::string InstalledSettingsDirectory(std::string_view prefix, const InstallDirs& dirs);

// The base of the user's state directory: $XDG_STATE_HOME when it is an
// absolute path, else $HOME/.local/state; empty when neither is usable.
[[nodiscard]] std::string UserStateBase(const char* xdgStateHome, const char* home);

}  // namespace platform
