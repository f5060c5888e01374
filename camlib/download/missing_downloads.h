// The chip families whose download this build does not carry yet. A camera of
// such a family is refused at the download entry before anything is sent to
// it: it is never put into programming mode, restarted or partly written only
// to meet a missing core. A family leaves this table when its route is built.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace download {

struct MissingDownload {
    char chipType;
    const char* family;   // the chip family as the tools name it
    const char* missing;  // what is not built
    // Only images that carry a boot loader need the missing part; the family's
    // other images are written by the common sector download.
    bool bootLoaderImagesOnly;
};

// Every chip family's download is built in this program today.
inline constexpr std::array<MissingDownload, 0> kMissingDownloads{};

// The row that refuses a download of `image` to a camera of `chipType`, or null.
[[nodiscard]] const MissingDownload* FindMissingDownload(char chipType, const std::uint8_t* image, std::uint32_t size);

// "chip family 056 ('n'): the programming paths of Core_056 ..." for a log or a tool.
[[nodiscard]] std::string DescribeMissingDownload(const MissingDownload& row);

}  // namespace download
