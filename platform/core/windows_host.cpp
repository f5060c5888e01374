#include "platform/win32.h"

#include <vector>

#include "platform/platform.h"
#include "platform/system_message.h"

namespace platform {

std::string HostBackend::ProgramDirectory() {
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return ".";
        if (n < path.size()) {
            std::wstring full(path.data(), n);
            const auto slash = full.find_last_of(L"\\/");
            if (slash == std::wstring::npos) return ".";
            return win::Narrow(full.substr(0, slash));
        }
        if (path.size() >= 32768) return ".";
        path.resize(path.size() * 2);
    }
}

std::string MakePrivateDirectory(const std::string& base, const std::string& name) {
    if (base.empty()) return {};
    std::string dir = base;
    while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
    dir += "\\" + name;
    const std::wstring wide = win::Widen(dir);
    // Created with the default ACL of base: in the user's profile that is the
    // user, the system and administrators, as for every other private file.
    if (!CreateDirectoryW(wide.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return {};
    // It may have been made by someone else before us: it must be a real
    // directory (not a junction or link) and ours.
    HANDLE handle = CreateFileW(wide.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return {};
    FILE_ATTRIBUTE_TAG_INFO tag{};
    const bool ok = GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) &&
                    (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                    (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && win::OwnedByCurrentUser(handle);
    CloseHandle(handle);
    return ok ? dir : std::string();
}

std::string HostBackend::TempDirectory() {
    // GetTempPath is per user (under the profile) unless TMP says otherwise.
    wchar_t path[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, path);
    if (n == 0 || n > MAX_PATH) return {};
    return MakePrivateDirectory(win::Narrow(path, n), "klm-updater");
}

void HostBackend::DebugOutput(const std::string& line) { OutputDebugStringW(win::Widen(line).c_str()); }

// The real modifier keys, or what a front end reports.
bool HostBackend::IsKeyDown(Key key) {
    if ((keys_.load() >> static_cast<unsigned>(key)) & 1u) return true;
    int vk = VK_SHIFT;
    if (key == Key::Control) vk = VK_CONTROL;
    if (key == Key::Alt) vk = VK_MENU;
    return (GetAsyncKeyState(vk) & 0x8000) != 0;
}

LocalTime HostBackend::Now() {
    SYSTEMTIME t{};
    GetLocalTime(&t);
    return LocalTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds};
}

namespace {

std::string FormatSystemMessage(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                       FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring wide = n > 0 && text ? std::wstring(text, n) : std::wstring();
    if (text) LocalFree(text);
    while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' ')) wide.pop_back();
    return win::Narrow(wide);
}

}  // namespace

std::string SystemMessageText(HRESULT hr) {
    // A Win32 error wrapped as a result code has its text under the error.
    if ((hr & 0xFFFF0000u) == 0x80070000u) {
        std::string text = FormatSystemMessage(hr & 0xFFFFu);
        if (!text.empty()) return text;
    }
    return FormatSystemMessage(static_cast<DWORD>(hr));
}

}  // namespace platform
