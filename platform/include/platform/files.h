// Files the library reads and writes itself (logs, description files and
// their deciphered copies): opened in binary, never through a link, and with
// what is needed to check who owns them. POSIX and Windows implement it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

enum class FileAccess {
    Read,    // an existing file
    Append,  // created owner-only when absent; every write goes to the end
    Write,   // created owner-only when absent; not emptied (Truncate after the checks)
};

struct FileInfo {
    bool regular = false;  // a plain file (not a directory, device, pipe or link)
    std::uint64_t size = 0;
    std::uint32_t links = 0;  // names of the file
    bool ownedByUser = false;
};

class File {
public:
    File() = default;
    ~File();
    File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = kClosed; }
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    [[nodiscard]] bool ok() const { return handle_ != kClosed; }
    [[nodiscard]] bool Info(FileInfo* info) const;
    // Exactly size bytes, or false.
    [[nodiscard]] bool ReadAll(void* data, std::size_t size);
    // At most size bytes; the count read, 0 at the end or on failure.
    [[nodiscard]] std::size_t ReadSome(void* data, std::size_t size);
    [[nodiscard]] bool WriteAll(const void* data, std::size_t size);
    // Empties the file and, on POSIX, makes it owner-only.
    [[nodiscard]] bool MakeEmptyPrivate();

private:
    friend File OpenFileNoFollow(const std::string& path, FileAccess access);
    static constexpr std::intptr_t kClosed = -1;
    std::intptr_t handle_ = kClosed;  // a descriptor or a HANDLE
};

// Opens path (UTF-8) without following a link at its last component: a link
// there is refused (not ok()). Read opens do not block on special files.
File OpenFileNoFollow(const std::string& path, FileAccess access);

// The size of the regular file at path, the path itself (a link is not
// followed); false when there is no such regular file.
[[nodiscard]] bool RegularFileSize(const std::string& path, std::uint64_t* size);

// Removes the name path (a link itself, never its target).
bool RemoveFile(const std::string& path);

}  // namespace platform
