#include "camlib/diag/settings.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <sstream>
#include <string_view>

#include "platform/files.h"
#include "platform/platform.h"

namespace diag {

namespace {

// A settings file is a few lines; anything larger is not one.
constexpr std::uint64_t kMaxSettingsBytes = 64 * 1024;

// The whole file through the platform's file access (UTF-8 path, wide on
// Windows, never through a link); false when it cannot be read.
bool ReadSettingsText(const std::string& path, std::string* text) {
    platform::File file = platform::OpenFileNoFollow(path, platform::FileAccess::Read);
    platform::FileInfo info;
    if (!file.ok() || !file.Info(&info) || !info.regular || info.size > kMaxSettingsBytes) return false;
    text->resize(static_cast<std::size_t>(info.size));
    std::size_t done = 0;
    while (done < text->size()) {
        const std::size_t n = file.ReadSome(text->data() + done, text->size() - done);
        if (n == 0) break;
        done += n;
    }
    text->resize(done);
    return true;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The decimal number at the start of the value, with an optional sign; 0 when
// the value does not start with one. Out-of-range values saturate.
int LeadingInt(std::string_view value) {
    std::size_t i = 0;
    bool negative = false;
    if (i < value.size() && (value[i] == '-' || value[i] == '+')) negative = value[i++] == '-';
    long long n = 0;
    for (; i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])); ++i) {
        n = n * 10 + (value[i] - '0');
        if (n > static_cast<long long>(INT_MAX) + 1) n = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) n = -n;
    if (n > INT_MAX) n = INT_MAX;
    return static_cast<int>(n);
}

}  // namespace

std::string ProgramDirectory() { return platform::Current().ProgramDirectory(); }

std::string SettingsPath() { return ProgramDirectory() + "/" + kSettingsFileName; }

int GetPrivateProfileInt(const std::string& section, const std::string& key, int defaultValue,
                         const std::string& path) {
    std::string text;
    if (!ReadSettingsText(path, &text)) return defaultValue;
    std::istringstream file(text);
    bool inSection = false;
    bool first = true;
    std::string raw;
    while (std::getline(file, raw)) {
        std::string_view line = raw;
        // Editors that save UTF-8 may start the file with a byte-order mark;
        // it belongs to no line, least of all to the first section's header.
        if (first && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
        first = false;
        line = Trim(line);
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[') {
            auto close = line.find(']');
            inSection = close != std::string_view::npos && EqualsNoCase(Trim(line.substr(1, close - 1)), section);
            continue;
        }
        if (!inSection) continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        if (!EqualsNoCase(Trim(line.substr(0, eq)), key)) continue;
        // The first occurrence of a key wins.
        return LeadingInt(Trim(line.substr(eq + 1)));
    }
    return defaultValue;
}

int ReadSettingInt(const std::string& section, const std::string& key) {
    return GetPrivateProfileInt(section, key, 0, SettingsPath());
}

}  // namespace diag
