/*
 * Implements File on Windows over a HANDLE kept as an integer in handle_, plus an ownership check
 * that directory creation also uses. OpenFileNoFollow opens with FILE_FLAG_OPEN_REPARSE_POINT so
 * that a link is opened as itself, then refuses it and anything that is not a disk file. Info
 * compares the file's owner with the process token's user or default owner through
 * OwnedByCurrentUser. Reads and writes are split into chunks of at most 0x40000000 bytes because
 * the system calls take a DWORD length.
 */
#include "platform/win32.h"

#include <memory>
#include <vector>

#include "platform/files.h"

namespace platform {

namespace win {

namespace {

// The token's user and default owner, read once per call.
std::vector<std::uint8_t> TokenInformation(TOKEN_INFORMATION_CLASS which) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    // The first call only asks for the size; it is expected to fail with size set, so its result
    // is not checked.
    GetTokenInformation(token, which, nullptr, 0, &size);
    std::vector<std::uint8_t> buffer(size);
    // A zero size means the query failed outright. The buffer is cleared so callers see an empty
    // result on any failure.
    if (size == 0 || !GetTokenInformation(token, which, buffer.data(), size, &size)) buffer.clear();
    CloseHandle(token);
    return buffer;
}

}  // namespace

bool OwnedByCurrentUser(HANDLE handle) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
        return false;
    }
    bool mine = false;
    const auto user = TokenInformation(TokenUser);
    // The owner matches if it equals the token's user or, failing that, the token's default owner.
    if (owner && !user.empty()) mine = EqualSid(owner, reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid);
    if (owner && !mine) {
        const auto defaultOwner = TokenInformation(TokenOwner);
        if (!defaultOwner.empty()) mine = EqualSid(owner, reinterpret_cast<const TOKEN_OWNER*>(defaultOwner.data())->Owner);
    }
    // The owner SID points into descriptor, so descriptor is freed only after both comparisons.
    LocalFree(descriptor);
    return mine;
}

}  // namespace win

namespace {

HANDLE AsHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// A name that is a link or a junction (any reparse point) is refused.
bool IsReparsePoint(HANDLE handle) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    // A failed query is treated as a reparse point too, so a file whose tag cannot be read is also
    // refused.
    return !GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) ||
           (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace

File::~File() {
    if (handle_ != kClosed) CloseHandle(AsHandle(handle_));
}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (handle_ != kClosed) CloseHandle(AsHandle(handle_));
        handle_ = other.handle_;
        other.handle_ = kClosed;
    }
    return *this;
}

File OpenFileNoFollow(const std::string& path, FileAccess access) {
    // READ_CONTROL and FILE_READ_ATTRIBUTES are always requested, because Info reads the owner and
    // attributes through this handle.
    DWORD rights = READ_CONTROL | FILE_READ_ATTRIBUTES;
    // OPEN_ALWAYS creates a missing file for Write and Append, and Read uses OPEN_EXISTING. Write
    // does not truncate, so a caller that wants an empty file calls MakeEmptyPrivate.
    DWORD disposition = OPEN_ALWAYS;
    switch (access) {
        case FileAccess::Read: rights |= GENERIC_READ; disposition = OPEN_EXISTING; break;
        // Append takes FILE_APPEND_DATA without FILE_WRITE_DATA, so every write lands at the end
        // of the file.
        case FileAccess::Append: rights |= FILE_APPEND_DATA | SYNCHRONIZE; break;
        case FileAccess::Write: rights |= GENERIC_WRITE; break;
    }
    // New files take the default ACL of the directory, which in the user's
    // profile (where the temporary directory is) is owner and system only.
    HANDLE handle = CreateFileW(win::Widen(path).c_str(), rights, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    File file;
    if (handle == INVALID_HANDLE_VALUE) return file;
    // FILE_TYPE_DISK excludes pipes, consoles and character devices. A refused handle is closed
    // before the empty File is returned.
    if (IsReparsePoint(handle) || GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        return file;
    }
    file.handle_ = reinterpret_cast<std::intptr_t>(handle);
    return file;
}

bool File::Info(FileInfo* info) const {
    BY_HANDLE_FILE_INFORMATION data{};
    if (!ok() || !GetFileInformationByHandle(AsHandle(handle_), &data)) return false;
    // Regular means none of the directory, reparse-point or device attributes is set. The size
    // joins the high and low 32-bit halves.
    info->regular = (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                              FILE_ATTRIBUTE_DEVICE)) == 0;
    info->size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    info->links = data.nNumberOfLinks;
    info->ownedByUser = win::OwnedByCurrentUser(AsHandle(handle_));
    return true;
}

std::size_t File::ReadSome(void* data, std::size_t size) {
    if (!ok()) return 0;
    DWORD got = 0;
    // The request is capped so its length fits a DWORD, and a shorter count may come back. Failure
    // returns 0, just as end of file does.
    const DWORD want = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    if (!ReadFile(AsHandle(handle_), data, want, &got, nullptr)) return 0;
    return got;
}

bool File::WriteAll(const void* data, std::size_t size) {
    if (!ok()) return false;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < size) {
        DWORD put = 0;
        const std::size_t left = size - done;
        const DWORD want = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        // A write that reports zero bytes counts as failure, which also ends the loop.
        if (!WriteFile(AsHandle(handle_), bytes + done, want, &put, nullptr) || put == 0) return false;
        done += put;
    }
    return true;
}

bool File::MakeEmptyPrivate() {
    // The ACL is the directory's default (see OpenFileNoFollow); emptying is
    // what is left to do.
    if (!ok()) return false;
    LARGE_INTEGER zero{};
    // Moves to the start and cuts the file there; afterwards the file pointer stays at 0.
    return SetFilePointerEx(AsHandle(handle_), zero, nullptr, FILE_BEGIN) && SetEndOfFile(AsHandle(handle_));
}

bool RegularFileSize(const std::string& path, std::uint64_t* size) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(win::Widen(path).c_str(), GetFileExInfoStandard, &data)) return false;
    // A directory, reparse point or device is refused. Anything else counts as regular and is
    // sized from the two halves.
    if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) {
        return false;
    }
    *size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return true;
}

// Returns false on any failure, including a missing file.
bool RemoveFile(const std::string& path) { return DeleteFileW(win::Widen(path).c_str()) != 0; }

}  // namespace platform
