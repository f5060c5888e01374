// Settings: the optional "setting.ini" beside the program, read key by key.
#pragma once

#include <string>

namespace diag {

inline constexpr const char* kSettingsFileName = "setting.ini";

// Directory of the program file, without a trailing separator.
std::string ProgramDirectory();
// Full path of the settings file.
std::string SettingsPath();

// Private-profile integer: the decimal number at the start of the value
// (optional sign), the default when the file, section or key is missing.
// Section and key names compare without regard to case. The file is read anew
// on every call.
int GetPrivateProfileInt(const std::string& section, const std::string& key, int defaultValue,
                         const std::string& path);

// A key of "setting.ini" with default 0.
int ReadSettingInt(const std::string& section, const std::string& key);

}  // namespace diag
