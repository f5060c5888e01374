/*
 * Reads custom flash description files. It lists a folder's files in name order, deciphers a
 * description into an owner-only copy, splits decrypted text into INI entries and fills a
 * FlashDescriptor from them. IniText keeps views into the caller's text, so that text must outlive
 * it; GetString and GetInt add fallbacks and length or range limits on top of Find. ParseHex turns
 * the hexadecimal fields into numbers, and WidenFlashText makes UTF-16 copies of names and paths.
 */
#include "camlib/flash/custom_flash.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <filesystem>
#include <system_error>

#include "camlib/crypto/aes.h"
#include "camlib/diag/log.h"
#include "platform/files.h"

namespace {

// Both error values exceed 0xFFFF, so they differ from any result of up to four digits. Keeping
// only the low byte turns them into 0x00 and 0x01.
constexpr std::uint64_t kHexTooLong = 0x10000;
constexpr std::uint64_t kHexInvalid = 0x10001;
constexpr std::size_t kHexMaxChars = 20;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Opens a regular file of at most kMaxDescriptionFileSize bytes for reading,
// refusing links; the size goes to *size.
platform::File OpenSmallRegularFile(const std::string& path, std::size_t* size) {
    platform::File file = platform::OpenFileNoFollow(path, platform::FileAccess::Read);
    platform::FileInfo info;
    // On any failure an empty File is returned and *size is left untouched; the caller tests ok()
    // on the result.
    if (!file.Info(&info) || !info.regular || info.size > kMaxDescriptionFileSize) return platform::File();
    *size = static_cast<std::size_t>(info.size);
    return file;
}

}  // namespace

std::uint64_t ParseHex(std::string_view text) {
    // The length test comes first, so an over-long text yields 0x10000 even when it holds an
    // invalid character.
    if (text.size() > kHexMaxChars) return kHexTooLong;
    std::uint64_t value = 0;
    // "1A" gives 0x1A, "1 " gives 0x10 because the blank is a zero digit, and an empty text gives
    // 0.
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c == ' ') {
            digit = 0;
        } else {
            return kHexInvalid;
        }
        value = (value << 4) | digit;
    }
    return value;
}

IniText::IniText(std::string_view text) {
    // Everything after the first NUL is ignored, so zero padding from decryption never forms
    // lines; a leading UTF-8 byte order mark is then dropped.
    text = text.substr(0, std::min(text.find('\0'), text.size()));
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::string_view section;
    bool inSection = false;
    while (!text.empty()) {
        // Lines end at either CR or LF. A CRLF pair leaves an empty line between them, which is
        // skipped below.
        std::size_t eol = text.find_first_of("\r\n");
        std::string_view line = Trim(text.substr(0, eol));
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        if (line.empty() || line.front() == ';') continue;
        if (line.front() == '[') {
            std::size_t close = line.find(']');
            // Without a closing bracket, the rest of the line is the section name; text after the
            // bracket is ignored.
            section = Trim(line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
            inSection = true;
            continue;
        }
        std::size_t eq = line.find('=');
        // Key lines before the first section header, and lines without '=', are dropped.
        if (!inSection || eq == std::string_view::npos) continue;
        std::string_view value = Trim(line.substr(eq + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        entries_.push_back({section, Trim(line.substr(0, eq)), value});
    }
}

std::optional<std::string_view> IniText::Find(std::string_view section, std::string_view key) const {
    // The first section of a name is the one that counts, even when a later
    // section of the same name holds the key.
    const std::string_view* chosen = nullptr;
    for (const Entry& e : entries_) {
        if (chosen == nullptr) {
            if (!EqualNoCase(e.section, section)) continue;
            chosen = &e.section;
        } else if (e.section.data() != chosen->data()) {
            if (EqualNoCase(e.section, section)) break;
            continue;
        }
        if (EqualNoCase(e.key, key)) return e.value;
    }
    return std::nullopt;
}

std::string IniText::GetString(std::string_view section, std::string_view key, std::string_view fallback,
                               std::size_t maxChars) const {
    std::string_view value = Find(section, key).value_or(fallback);
    // The fallback is cut to maxChars as well.
    return std::string(value.substr(0, maxChars));
}

int IniText::GetInt(std::string_view section, std::string_view key, int fallback) const {
    std::optional<std::string_view> found = Find(section, key);
    if (!found) return fallback;
    std::string_view s = *found;
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    long long value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') break;
        // Digits accumulate with a cap of INT_MAX + 1, so "-2147483648" gives INT_MIN exactly
        // while "99999999999" clamps to INT_MAX. Parsing stops at the first non-digit, so "12ab"
        // gives 12 and "- 5" gives 0.
        value = std::min<long long>(value * 10 + (c - '0'), static_cast<long long>(INT_MAX) + 1);
    }
    if (negative) value = -value;
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

std::u16string WidenFlashText(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // Continuation bytes after the lead byte, the lead byte's payload and
        // the smallest code point that needs this many bytes.
        std::size_t extra = 0;
        char32_t cp = lead;
        char32_t minimum = 0;
        if (lead >= 0xC0 && lead < 0xE0) {
            extra = 1, cp = lead & 0x1F, minimum = 0x80;
        } else if (lead >= 0xE0 && lead < 0xF0) {
            extra = 2, cp = lead & 0x0F, minimum = 0x800;
        } else if (lead >= 0xF0 && lead < 0xF8) {
            extra = 3, cp = lead & 0x07, minimum = 0x10000;
        }
        // A lone continuation byte, or a lead of 0xF8 or above, has no extra bytes and fails here.
        // The bound test ensures every continuation byte lies inside the text.
        bool good = lead < 0x80 || (extra != 0 && i + extra < text.size());
        for (std::size_t k = 1; good && k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            good = (next & 0xC0) == 0x80;
            cp = (cp << 6) | (next & 0x3F);
        }
        // Overlong forms (below minimum), values beyond U+10FFFF and surrogate code points are
        // rejected.
        good = good && cp >= minimum && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (!good) {
            out.push_back(u'\uFFFD');
            // Only the lead byte is skipped, so the bytes after it are decoded afresh.
            ++i;
            continue;
        }
        // U+1F600 gives 0xF600 after the subtraction, then 0xD83D (0xD800 + 0x3D) and 0xDE00
        // (0xDC00 + 0x200).
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += extra + 1;
    }
    return out;
}

void ParseExtensionFlashIni(std::string_view text, FlashDescriptor* descriptor) {
    const IniText ini(text);
    descriptor->name = ini.GetString("EXTENSION_TYPE", "NAME", "Unknown Flash", FlashDescriptor::kNameMax);
    descriptor->wideName = WidenFlashText(descriptor->name);
    if (ini.GetInt("EXTENSION_TYPE", "CUSTOM_FLASH", 0) != 1) {
        descriptor->manufacturerId = kUnknownFlashId[0];
        descriptor->instructionId = kUnknownFlashId[1];
        descriptor->deviceId = kUnknownFlashId[2];
        return;
    }
    // Byte fields keep the low 8 bits: an invalid value (0x10001) becomes 0x01.
    auto hexByte = [&](std::string_view section, std::string_view key, std::string_view fallback) {
        // Only three characters are parsed. So "1FF" gives 0xFF, while "0x20" is cut to "0x2" and
        // its 'x' makes it 0x01.
        return static_cast<std::uint8_t>(ParseHex(ini.GetString(section, key, fallback, 3)) & 0xFF);
    };
    descriptor->manufacturerId = hexByte("FLASH_ID", "MANU_ID", "30");
    descriptor->instructionId = hexByte("FLASH_ID", "INSTRUCTION", "64");
    descriptor->deviceId = hexByte("FLASH_ID", "DEVICE_ID", "78");
    static constexpr std::string_view kCommandKeys[kFlashCommandCount] = {
        "READ",         "FAST_READ",    "RDSR",        "WREN", "WRDI", "SECTOR_ERASE", "BLOCK_ERASE",
        "CHIP_ERASE",   "PAGE_PROGRAM", "AAI_PROGRAM", "EWSR", "WRSR", "PP32"};
    for (std::size_t i = 0; i < kFlashCommandCount; ++i) {
        descriptor->commands[i] = hexByte("FLASH_COMMAND", kCommandKeys[i], "0");
    }
    descriptor->registerStatusCount =
        static_cast<std::uint8_t>(ini.GetInt("OTHERS", "REGISTER_STATUS_COUNT", 1) & 0xFF);
    descriptor->flashSize =
        static_cast<std::uint32_t>(ParseHex(ini.GetString("OTHERS", "FLASH_SIZE", "20000", 7)) & 0xFFFFFFFFu);
}

HRESULT DecryptFileTo(const std::string& source, const std::string& destination) {
    std::size_t length = 0;
    platform::File in = OpenSmallRegularFile(source, &length);
    if (!in.ok()) {
        KLOG_DBG("cannot open %s\r\n", source.c_str());
        return 1;
    }
    // The copy holds a deciphered description: owner-only, and a link planted
    // at its name is refused rather than followed.
    // Truncated only after the checks, so that a second name of another file
    // placed here is refused without being emptied.
    platform::File out = platform::OpenFileNoFollow(destination, platform::FileAccess::Write);
    platform::FileInfo info;
    if (!out.Info(&info) || !info.regular || info.links != 1 || !info.ownedByUser || !out.MakeEmptyPrivate()) {
        KLOG_DBG("cannot create %s\r\n", destination.c_str());
        return 1;
    }
    // The size rounds up to whole 16-byte cipher blocks: 17 bytes give 32 and 0 gives 0. The
    // zero-filled tail beyond the read bytes is deciphered with the rest.
    const std::size_t padded = (length + 15) / 16 * 16;
    std::vector<std::uint8_t> data(padded, 0);
    if (!in.ReadAll(data.data(), length)) return 1;
    if (padded != 0) {
        HRESULT hr = AesDecryptBuffer(data.data(), padded, data.data());
        if (hr != S_OK) {
            KLOG_HR_ERR(hr);
            return hr;
        }
    }
    // The whole padded buffer is written, so the copy's length is a multiple of 16.
    if (!out.WriteAll(data.data(), data.size())) return 1;
    return S_OK;
}

void ListFolderFiles(const std::string& folder, std::vector<ExtensionFileEntry>* list) {
    // Paths are UTF-8 here; the narrow forms of std::filesystem would take
    // them (and give names back) in Windows' ANSI code page, and a name
    // outside it would throw. The char8_t forms convert to and from the
    // system's wide names.
    const std::u8string folder8(folder.begin(), folder.end());
    std::error_code ec;
    std::filesystem::directory_iterator it(std::filesystem::path(folder8), ec);
    // An unreadable folder appends nothing. An error while advancing stops the listing but still
    // appends the names gathered so far.
    if (ec) return;
    std::vector<std::string> names;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name;
        try {
            const std::u8string name8 = it->path().filename().u8string();
            name.assign(name8.begin(), name8.end());
        } catch (const std::exception&) {
            continue;  // a name that is not valid text (a lone surrogate) cannot be a description
        }
        // Hidden names, and anything that is not a regular file as judged by its status, are
        // skipped.
        if (name.empty() || name.front() == '.') continue;
        std::error_code typeError;
        if (!it->is_regular_file(typeError)) continue;
        names.push_back(std::move(name));
    }
    // A listing in name order, so that "the first matching file wins" means
    // the same on every file system.
    std::sort(names.begin(), names.end());
    // std::string comparison orders by byte value, so upper-case names sort before lower-case
    // ones.
    for (const std::string& name : names) {
        std::string path = folder + "/" + name;
        list->push_back({path, WidenFlashText(path)});
    }
}
