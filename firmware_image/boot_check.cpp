#include "firmware_image/boot_check.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace klm::firmware {
namespace {

// Marks at 0 and 0x100 (the 058 boot signature, the 056 code mark "CY" /
// "DZ"), the flash class at 2 and the flash class bytes other chips of the
// family read (0x501F, 0x6010, 0xC006).
constexpr ByteRange kHost058[] = {{0x000, 3}, {0x100, 2}, {0x501F, 1}, {0x6010, 1}, {0xC006, 1}};
// preSig at 0x100; the end word and prefix attribute address at 0x120 and
// the hashed length at 0x12C, which the normal download fills in.
constexpr ByteRange kHost062[] = {{0x100, 2}, {0x120, 8}, {0x12C, 4}};
// The firmware's tag "KUN", which the host holds back and programs last.
constexpr ByteRange kHostBootLoaderFirmware[] = {{0x000, 3}};

// Balance bytes: the generator computes them over the sealed bytes, so the
// check value cannot cover them.
constexpr ByteRange kBalanceBootLoader[] = {{0x1FFB, 1}};
constexpr ByteRange kBalanceBootLoaderFirmware[] = {{0x008, 1}};

constexpr std::uint32_t kBootLoaderExtent = 0x2000;

std::span<const ByteRange> BalanceBytes(CheckFormat format) {
    switch (format) {
        case CheckFormat::BootLoader:
            return kBalanceBootLoader;
        case CheckFormat::BootLoaderFirmware:
            return kBalanceBootLoaderFirmware;
        case CheckFormat::Image058:
        case CheckFormat::Code062:
            break;
    }
    return {};
}

std::uint32_t Be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint32_t FieldOffset(CheckFormat format) {
    switch (format) {
        case CheckFormat::Image058:
            return k058CheckOffset;
        case CheckFormat::Code062:
            return k062CheckOffset;
        case CheckFormat::BootLoader:
            return kBootLoaderCheckOffset;
        case CheckFormat::BootLoaderFirmware:
            return kBootLoaderFirmwareCheckOffset;
    }
    return k058CheckOffset;
}

bool Skipped(CheckFormat format, std::uint32_t i) {
    for (const ByteRange& r : HostWrittenBytes(format))
        if (i >= r.at && i - r.at < r.size) return true;
    return false;
}

}  // namespace

std::span<const ByteRange> HostWrittenBytes(CheckFormat format) {
    switch (format) {
        case CheckFormat::Image058:
            return kHost058;
        case CheckFormat::Code062:
            return kHost062;
        case CheckFormat::BootLoader:
            return {};
        case CheckFormat::BootLoaderFirmware:
            return kHostBootLoaderFirmware;
    }
    return {};
}

std::optional<std::uint32_t> DeclaredExtent(CheckFormat format, std::span<const std::uint8_t> code) {
    if (format == CheckFormat::BootLoader) {
        if (code.size() < kBootLoaderExtent) return std::nullopt;
        return kBootLoaderExtent;
    }
    const std::uint32_t lengthAt = format == CheckFormat::Code062 ? 0x12C : 0x004;
    const std::uint32_t minimum = FieldOffset(format) + kCheckSize;
    if (code.size() < std::max<std::size_t>(lengthAt + 4, minimum)) return std::nullopt;
    const std::uint32_t extent = Be32(code.data() + lengthAt);
    if (extent < minimum || extent > code.size()) return std::nullopt;
    return extent;
}

std::optional<Sha256Digest> ComputeCheck(CheckFormat format, std::span<const std::uint8_t> code) {
    const std::optional<std::uint32_t> extent = DeclaredExtent(format, code);
    if (!extent) return std::nullopt;
    std::vector<std::uint8_t> covered(code.begin(), code.begin() + *extent);
    for (const auto ranges : {HostWrittenBytes(format), BalanceBytes(format)})
        for (const ByteRange& r : ranges)
            for (std::uint32_t i = r.at; i < r.at + r.size && i < *extent; ++i) covered[i] = 0;
    std::fill_n(covered.begin() + FieldOffset(format), kCheckSize, 0);
    Sha256Digest digest{};
    if (!Sha256(covered.data(), covered.size(), &digest)) return std::nullopt;
    return digest;
}

void SealImage(CheckFormat format, std::span<std::uint8_t> image) {
    const std::optional<Sha256Digest> check = ComputeCheck(format, image);
    // Test data cannot be made without it; nothing sensible can go on.
    if (!check) {
        std::fputs("firmware image: cannot compute the check value\n", stderr);
        std::abort();
    }
    std::copy(check->begin(), check->end(), image.begin() + FieldOffset(format));
}

bool CarriesValidCheck(CheckFormat format, std::span<const std::uint8_t> code) {
    const std::optional<Sha256Digest> check = ComputeCheck(format, code);
    return check && std::equal(check->begin(), check->end(), code.begin() + FieldOffset(format));
}

bool HoldsImage(CheckFormat format, std::span<const std::uint8_t> flash, std::span<const std::uint8_t> image) {
    if (image.empty() || image.size() > flash.size()) return false;
    for (std::uint32_t i = 0; i < image.size(); ++i)
        if (flash[i] != image[i] && !Skipped(format, i)) return false;
    return true;
}

}  // namespace klm::firmware
