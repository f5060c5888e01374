#include "app/cli/image_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <vector>

#include "app/core/image_check.h"

namespace cli {
namespace {

// Larger than any serial flash of the catalogue: a file above it is refused
// before it is read.
constexpr std::uint64_t kMaxImageFile = 16u * 1024 * 1024;

// The whole file, when it is a regular file of a believable size.
bool ReadImageFile(const std::string& path, std::vector<std::uint8_t>* file, app::Text* error) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        *error = app::Text(S_ISDIR(st.st_mode) ? app::Phrase::ImageIsDirectory : app::Phrase::ImageNotRegular, {path});
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = app::Text(app::Phrase::CannotReadImage, {path});
        return false;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size <= 0 || static_cast<std::uint64_t>(size) > kMaxImageFile) {
        *error = app::Text(app::Phrase::ImageSizeOut,
                           {path, std::to_string(size < 0 ? 0 : size), std::to_string(kMaxImageFile)});
        return false;
    }
    in.seekg(0);
    file->resize(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(file->data()), size);
    if (!in || in.gcount() != size) {
        *error = app::Text(app::Phrase::CannotReadImage, {path});
        return false;
    }
    return true;
}

// Why an image for an update may not be written, or empty: it is the file
// its maker published, or it carries its own digest.
app::Text DigestRefusal(const std::string& path, const std::vector<std::uint8_t>& file, const std::string& sha256,
                        const app::PlainFirmware& firmware) {
    if (!sha256.empty()) {
        const auto wanted = app::ParseSha256(sha256);
        const std::string actual = app::Sha256Hex(file);
        std::string given = sha256;
        std::transform(given.begin(), given.end(), given.begin(), [](unsigned char c) { return std::tolower(c); });
        if (!wanted || actual != given) return app::Text(app::Phrase::ImageSha256Differs, {path, actual});
    } else if (!firmware.enveloped) {
        return app::Text(app::Phrase::ImageNeedsSha256, {path});
    }
    return {};
}

}  // namespace

bool LoadImage(const std::string& path, const std::string& sha256, bool forUpdate, app::PlainFirmware* firmware,
               app::Text* error) {
    std::vector<std::uint8_t> file;
    if (!ReadImageFile(path, &file, error)) return false;
    app::Text why;
    if (!app::UnwrapImage(file, firmware, &why)) {
        *error = app::Text(app::Phrase::ImageSays, {path, why});
        return false;
    }
    if (forUpdate)
        if (app::Text refusal = DigestRefusal(path, file, sha256, *firmware); !refusal.empty()) {
            *error = std::move(refusal);
            return false;
        }
    if (!app::ImageNamesModel(firmware->bytes, &why)) {
        *error = app::Text(app::Phrase::ImageSays, {path, why});
        return false;
    }
    return true;
}

}  // namespace cli
