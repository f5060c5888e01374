// Fixed-field text helpers of the device records (internal to the session area).
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace session_detail {

// Device paths read from a property bag are kept to this many characters, as
// the narrow copy the records are filled from.
inline constexpr std::size_t kMaxPathChars = 255;

// Copies text into a fixed NUL-terminated field, cutting what does not fit.
template <std::size_t N>
void CopyField(char (&field)[N], std::string_view text) {
    std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, N - n);
}

// The text of a fixed field, up to its first NUL (or its whole width).
template <std::size_t N>
std::string_view FieldText(const char (&field)[N]) {
    return std::string_view(field, strnlen(field, N));
}

inline std::string LowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A capture device path as the records keep it: at most 255 characters,
// lower case.
inline std::string NormalisePath(std::string_view raw) {
    return LowerAscii(raw.substr(0, raw.size() < kMaxPathChars ? raw.size() : kMaxPathChars));
}

// Paths begin with "\\?\" and the bus name: characters 4 to 6 are "usb" for
// a USB camera.
inline bool IsUsbPath(std::string_view path) { return path.size() >= 7 && path.substr(4, 3) == "usb"; }

}  // namespace session_detail
