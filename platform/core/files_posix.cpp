/*
 * Implements File on POSIX over a raw descriptor kept in handle_, where kClosed means no
 * descriptor. OpenFileNoFollow opens without following a final symbolic link. Info, ReadSome,
 * WriteAll and MakeEmptyPrivate then act on that descriptor, and each answers false or zero when
 * the file is not open. Move assignment and the destructor close the descriptor the object owns.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files.h"

namespace platform {

File::~File() {
    if (handle_ != kClosed) ::close(static_cast<int>(handle_));
}

// A self-move leaves the object untouched. Otherwise the old descriptor is closed before the
// other's is taken, and the other is left closed so its destructor does nothing.
File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (handle_ != kClosed) ::close(static_cast<int>(handle_));
        handle_ = other.handle_;
        other.handle_ = kClosed;
    }
    return *this;
}

File OpenFileNoFollow(const std::string& path, FileAccess access) {
    // O_NOFOLLOW makes open fail when the last path component is a symbolic link. O_NONBLOCK keeps
    // open from waiting on a FIFO or device.
    int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    switch (access) {
        case FileAccess::Read: flags |= O_RDONLY; break;
        case FileAccess::Append: flags |= O_WRONLY | O_APPEND | O_CREAT; break;
        case FileAccess::Write: flags |= O_WRONLY | O_CREAT; break;
    }
    File file;
    // Mode 0600 applies only when O_CREAT makes a new file; an existing file keeps its permissions
    // until MakeEmptyPrivate.
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd >= 0) file.handle_ = fd;
    return file;
}

bool File::Info(FileInfo* info) const {
    struct stat st {};
    if (!ok() || ::fstat(static_cast<int>(handle_), &st) != 0) return false;
    info->regular = S_ISREG(st.st_mode);
    info->size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
    info->links = static_cast<std::uint32_t>(st.st_nlink);
    info->ownedByUser = st.st_uid == ::geteuid();
    return true;
}

std::size_t File::ReadSome(void* data, std::size_t size) {
    if (!ok()) return 0;
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(handle_), data, size);
        // A read cut short by a signal is retried. Any other error and end of file both give 0,
        // which ReadAll takes as failure.
        if (n < 0 && errno == EINTR) continue;
        return n <= 0 ? 0 : static_cast<std::size_t>(n);
    }
}

bool File::WriteAll(const void* data, std::size_t size) {
    if (!ok()) return false;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(static_cast<int>(handle_), bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write counts as failure, so the loop cannot spin.
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool File::MakeEmptyPrivate() {
    // fchmod runs first, so if ftruncate then fails the mode change stays in place.
    return ok() && ::fchmod(static_cast<int>(handle_), 0600) == 0 && ::ftruncate(static_cast<int>(handle_), 0) == 0;
}

bool RegularFileSize(const std::string& path, std::uint64_t* size) {
    struct stat st {};
    // lstat is used, so a link to a regular file is refused rather than sized.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return false;
    *size = static_cast<std::uint64_t>(st.st_size);
    return true;
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

}  // namespace platform
