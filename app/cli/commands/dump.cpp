// dump: the whole flash of the chosen camera into a new file.
#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "app/cli/cameras.h"
#include "app/cli/commands/commands.h"
#include "app/cli/exit_codes.h"
#include "app/cli/options.h"
#include "app/cli/output.h"

namespace cli {
namespace {

// Why FILE cannot take a dump, or empty: checked before the flash is read,
// so that a slow read never ends in a file that cannot be written. A dump is
// often the only copy of a camera's firmware: an existing file is never
// overwritten.
app::Text DestinationProblem(const Options& opt) {
    const std::string& path = opt.out;
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0)
        return app::Text(S_ISDIR(st.st_mode) ? app::Phrase::OutIsDirectory : app::Phrase::OutExists, {path});
    std::error_code ec;
    // Paths are UTF-8 inside the program; a path object built from a plain
    // string would take them in the system's narrow encoding on Windows.
    const std::filesystem::path file(std::u8string(path.begin(), path.end()));
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(file, ec)))
        return app::Text(app::Phrase::OutDanglingLink, {path});
    std::filesystem::path parent = file.parent_path();
    if (parent.empty()) parent = ".";
    const std::u8string parentText = parent.u8string();
    const std::string parentName(parentText.begin(), parentText.end());
    if (!std::filesystem::is_directory(parent, ec)) return app::Text(app::Phrase::OutNoDirectory, {path, parentName});
#ifndef _WIN32
    if (::access(parent.c_str(), W_OK | X_OK) != 0)
        return app::Text(app::Phrase::OutDirectoryNotWritable, {path, parent.string(), std::strerror(errno)});
#endif
    return {};
}

// Writes a new file; an existing one (made since the check) is left alone.
bool WriteNewFile(const std::string& path, const std::uint8_t* data, std::size_t size, app::Text* error) {
#ifdef _WIN32
    const int fd = ::_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
#endif
    if (fd < 0) {
        *error = app::Text(app::Phrase::CannotCreate, {path, std::strerror(errno)});
        return false;
    }
    std::size_t done = 0;
    while (done < size) {
        // At most 1 MiB a call: the count is an unsigned int on Windows.
        const auto n = ::write(fd, data + done, static_cast<unsigned>(std::min<std::size_t>(size - done, 1u << 20)));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = app::Text(app::Phrase::CannotWrite, {path, std::strerror(errno)});
            ::close(fd);
            ::unlink(path.c_str());
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) {
        *error = app::Text(app::Phrase::CannotWrite, {path, std::strerror(errno)});
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

int Dump(Found& found) {
    const Options& opt = found.opt;
    nlohmann::json& doc = found.doc;
    int refused = kExitOk;
    const std::int32_t index = ChooseCamera(found.cameras, found.listed, opt, &doc, &refused);
    if (index < 0) return refused;
    const auto known = found.listed[static_cast<std::size_t>(index)].flashType;
    const app::FlashRead read = found.engine.ReadFlash(index, {}, known);
    if (const int failed = FlashReadOutcome(read.result, &doc); failed != kExitOk) return failed;
    const std::vector<std::uint8_t>& data = read.data;
    const std::uint8_t type = read.flashType;
    app::Text error;
    if (!WriteNewFile(opt.out, data.data(), data.size(), &error)) return Refuse(&doc, kExitFailed, error);
    doc["bytes"] = data.size();
    doc["out"] = opt.out;
    if (!opt.json && !opt.quiet)
        std::printf("%s\n",
                    Say(app::Text(app::Phrase::DumpDone, {std::to_string(data.size()), FlashPartName(type), opt.out}))
                        .c_str());
    return kExitOk;
}

}  // namespace

extern const Command kDumpCommand = {
    .name = "dump",
    .options = kOptOut | kOptDevice,
    .synopsis = "--out FILE",
    .help = "read the whole flash of the only camera of the model (or\n"
            "of the one --device names) into FILE, a new file",
    .run = Dump,
    .checkUsage =
        [](const Options& opt) {
            if (opt.out.empty()) UsageError(app::Phrase::DumpNeedsOut);
        },
    .refusal = DestinationProblem,
    .afterInterrupt = AfterInterrupt::KeepsAnswer,
};

}  // namespace cli
