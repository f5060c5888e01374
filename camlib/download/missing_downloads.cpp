#include "camlib/download/missing_downloads.h"

#include "camlib/image/byte_view.h"
#include "camlib/image/image_type.h"

namespace download {

const MissingDownload* FindMissingDownload(char chipType, const std::uint8_t* image, std::uint32_t size) {
    for (const MissingDownload& row : kMissingDownloads) {
        if (row.chipType != chipType) continue;
        if (!row.bootLoaderImagesOnly) return &row;
        if (image == nullptr) return nullptr;
        // The same marks the boot-loader decisions look for: the boot loader's
        // own descriptor in the first 8 KB, or a descriptor head in the next 8 KB.
        const image::ByteView view(image, size);
        if (image::FindBootLoaderDescriptor(view, 0, 0x2000).has_value() ||
            image::HasUsbDeviceDescriptorHead(view, 0x2000, 0x4000))
            return &row;
        return nullptr;
    }
    return nullptr;
}

std::string DescribeMissingDownload(const MissingDownload& row) {
    std::string text = "chip family ";
    text += row.family;
    text += " ('";
    text += row.chipType;
    text += "'): ";
    text += row.missing;
    if (row.bootLoaderImagesOnly) text += " (needed by images that carry a boot loader)";
    text += " is not built into this program";
    return text;
}

}  // namespace download
