#include "app/core/verify.h"

#include <algorithm>
#include <cstdio>

#include "camlib/chip/chip_families.h"
#include "camlib/crypto/sha256.h"
#include "camlib/flash/command_table.h"
#include "camlib/image/boot_loader_block.h"
#include "camlib/image/image_type.h"
#include "camlib/image/prefix_record.h"

namespace app {
namespace {

struct Expected {
    std::string name;
    std::uint32_t flashAt = 0;
    std::vector<std::uint8_t> bytes;
};

std::uint32_t Be32(std::span<const std::uint8_t> b, std::size_t at) {
    if (at > b.size() || b.size() - at < 4) return 0;
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

std::uint16_t Be16(std::span<const std::uint8_t> b, std::size_t at) {
    if (at > b.size() || b.size() - at < 2) return 0;
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

void PutBe32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

bool TagAt(std::span<const std::uint8_t> b, std::size_t at, const char* tag) {
    return at + 1 < b.size() && b[at] == static_cast<std::uint8_t>(tag[0]) && b[at + 1] == static_cast<std::uint8_t>(tag[1]);
}

std::string Hex(std::uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
    return text;
}

std::vector<std::uint8_t> Slice(std::span<const std::uint8_t> b, std::size_t from, std::size_t to) {
    to = std::min(to, b.size());
    if (from >= to) return {};
    return {b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to)};
}

// The common download and the families that write the image from address 0:
// the image with the flash class stamped where the chip's boot code reads it.
void WholeImage(std::span<const std::uint8_t> firmware, char chipType, std::uint8_t flashType,
                std::vector<Expected>* out, VerifyReport* report) {
    std::vector<std::uint8_t> bytes(firmware.begin(), firmware.end());
    (void)StampFlashClass(chipType, bytes, flashType);
    if (!std::equal(bytes.begin(), bytes.end(), firmware.begin()))
        report->notes.push_back("the flash class of flash type " + std::to_string(flashType) +
                                " is expected where the download stamps it");
    out->push_back({"image", 0, std::move(bytes)});
}

// 'n': the firmware's USB device descriptor in the first 64 KiB of a code
// image: the first one when the code's byte 250 is 1, otherwise the second
// one (or the first when there is only one).
std::optional<std::size_t> FirmwareDescriptor056(std::span<const std::uint8_t> code) {
    static constexpr std::uint8_t kHead[8] = {0x12, 0x01, 0x01, 0x02, 0xEF, 0x02, 0x01, 0x40};
    const std::size_t limit = std::min<std::size_t>(code.size(), 0x10000);
    std::optional<std::size_t> found[2];
    int count = 0;
    for (std::size_t i = 0; i + 14 <= limit && count < 2; ++i) {
        if (code[i] != kHead[0] || code[i + 1] != kHead[1] || (code[i + 2] != 0x01 && code[i + 2] != 0x00) ||
            !std::equal(kHead + 3, kHead + 8, code.begin() + static_cast<std::ptrdiff_t>(i + 3)))
            continue;
        found[count++] = i;
    }
    if (count == 0) return std::nullopt;
    const bool takeFirst = code.size() > 250 && code[250] == 1;
    return takeFirst || count == 1 ? found[0] : found[1];
}

// 'n': the pro layout keeps its prefix data in sector 7 and runs the code
// from the active entry's code address.
void Family056(std::span<const std::uint8_t> firmware, std::uint8_t flashType, std::span<const std::uint8_t> flash,
               std::vector<Expected>* out, VerifyReport* report) {
    char kind = 'W';
    (void)image::GetFWType_056(firmware.data(), &kind, static_cast<std::uint32_t>(firmware.size()));
    // The pro download leaves its mark "DZ" at 0x8100 last; a camera with it
    // where the image has none is in the pro layout even when its prefix
    // data lost its own mark.
    const bool pro = TagAt(flash, 0x7000, "CY") || (TagAt(flash, 0x8100, "DZ") && !TagAt(firmware, 0x8100, "DZ"));
    if (!pro || (kind != 'S' && kind != 'U')) {
        report->notes.push_back("normal layout: the image from address 0");
        WholeImage(firmware, 'n', flashType, out, report);
        return;
    }
    std::uint8_t entry = flash.size() > 0x7041 ? flash[0x7041] : 0xFF;
    if (entry == 0 || entry == 0xFF) entry = 1;
    if (entry != 1 && entry != 2) {
        report->problem = "the camera's prefix data names entry " + std::to_string(entry) + " as active; it has two";
        return;
    }
    const std::uint32_t addressField = entry == 1 ? 0x7066 : 0x70A6;
    std::uint32_t codeAt = Be16(flash, addressField);
    if (codeAt == 0 || codeAt == 0xFFFF) codeAt = 0x8000;
    // A whole-flash image whose entry names a code area with its "DZ" mark
    // is written from that area on, as a code image.
    std::span<const std::uint8_t> work = firmware;
    if (firmware.size() > 0x9000 && addressField + 1 < firmware.size()) {
        std::uint32_t x = Be16(firmware, addressField);
        if (x == 0 || x == 0xFFFF) x = 0x8000;
        if (TagAt(firmware, std::size_t{x} + 0x100, "DZ")) {
            work = firmware.subspan(x);
            kind = 'U';
            report->notes.push_back("the image's entry names its code area at " + Hex(x) + "; it is written from there");
        }
    }
    std::uint32_t codeOffset = 0;
    (void)image::GetFWCodeOffset_056(work.data(), static_cast<std::uint32_t>(work.size()), &codeOffset);
    std::vector<std::uint8_t> bytes(work.begin(), work.end());
    // The code's own mark is written blank; the pro mark "DZ" at 0x8100 is
    // programmed last, after the prefix data.
    for (std::size_t i = 0; i < 2; ++i)
        if (codeOffset + 0x100 + i < bytes.size()) bytes[codeOffset + 0x100 + i] = 0xFF;
    if (0x8100 >= codeAt && 0x8102 - codeAt <= bytes.size()) {
        bytes[0x8100 - codeAt] = 'D';
        bytes[0x8101 - codeAt] = 'Z';
    }
    // The prefix data is read from the camera, sector 7 erased and the data
    // written back: its mark always, and for a code image ("DZ") the active
    // entry and the firmware's USB ids from the image's descriptor. The
    // entries and digests are the camera's own and have no rule here.
    out->push_back({"prefix data mark", 0x7000, {'C', 'Y'}});
    if (kind == 'U') {
        out->push_back({"prefix data active entry", 0x7041, {entry}});
        if (const auto at = FirmwareDescriptor056(work)) {
            const auto le = [&](std::size_t i) { return std::uint16_t(work[*at + i] | (work[*at + i + 1] << 8)); };
            if (le(8) != 0 && le(10) != 0 && le(12) != 0)
                out->push_back({"prefix data USB ids", 0x7028, Slice(work, *at + 8, *at + 14)});
        }
    }
    report->notes.push_back("pro layout: entry " + std::to_string(entry) + " runs the code at " + Hex(codeAt) +
                            ", marked \"DZ\" at 0x8100");
    out->push_back({"code area", codeAt, std::move(bytes)});
}

// 'q' in the normal layout: the normal download completes a missing prefix
// attribute before it writes the image from 0.
void Normal062(std::span<const std::uint8_t> firmware, std::vector<Expected>* out, VerifyReport* report) {
    std::vector<std::uint8_t> bytes(firmware.begin(), firmware.end());
    const auto size = static_cast<std::uint32_t>(bytes.size());
    const std::uint32_t attribute = Be32(firmware, image::kPrefixAttrAddrOffset);
    if (size >= 0x130 && (attribute == 0 || attribute == 0xFFFFFFFF)) {
        const std::uint32_t end = Be32(firmware, 0x120);
        std::uint32_t hashed = Be32(firmware, 0x12C);
        if (hashed == 0 || end < hashed || hashed > size) hashed = size;
        PutBe32(bytes, 0x124, (size + 6) | 0x00800000u);
        PutBe32(bytes, 0x12C, hashed);
        PutBe32(bytes, 0x120, ((hashed >> 12) + 1) * 4096);
        std::uint8_t digest[32];
        if (Sha256(digest, bytes.data(), hashed) != 0) {
            report->problem = "the system's SHA-256 failed";
            return;
        }
        static constexpr std::uint8_t kAttribute[12] = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};
        static constexpr char kTag[] = "PREFIX";
        bytes.insert(bytes.end(), kTag, kTag + 6);
        bytes.insert(bytes.end(), kAttribute, kAttribute + 12);
        bytes.insert(bytes.end(), digest, digest + 32);
        report->notes.push_back("normal layout: the image from 0 with the prefix attribute the download completes");
    } else {
        report->notes.push_back("normal layout: the image from 0");
    }
    out->push_back({"code", 0, std::move(bytes)});
}

// 'q' in a slot layout: the ext area behind the camera's record, and the code
// in the slot the record gives the image's version.
void Slots062(std::span<const std::uint8_t> firmware, std::uint8_t imageType, std::span<const std::uint8_t> flash,
              std::vector<Expected>* out, VerifyReport* report) {
    const bool prefixForm = imageType == 2 || imageType == 3;
    if (prefixForm) {
        const std::uint32_t extEnd = Be32(firmware, 12 + 4);  // slot 0's start: the end of the ext area
        if (extEnd <= image::kPrefixRecordSize || extEnd > 0x4000 || extEnd > firmware.size()) {
            report->problem = "the image's prefix record puts the end of its ext area at " + Hex(extEnd);
            return;
        }
        const std::uint32_t cameraExt = Be32(flash, 2), imageExt = Be32(firmware, 2);
        if (cameraExt == imageExt) {
            out->push_back({"ext area", static_cast<std::uint32_t>(image::kPrefixRecordSize),
                            Slice(firmware, image::kPrefixRecordSize, extEnd)});
        } else if (cameraExt > imageExt) {
            report->notes.push_back("the camera keeps its newer ext area (version " + std::to_string(cameraExt) +
                                    "); the image's (version " + std::to_string(imageExt) + ") is not written");
        } else {
            report->problem = "the camera's ext area is version " + std::to_string(cameraExt) +
                              ", older than the image's (" + std::to_string(imageExt) + ")";
            return;
        }
    }
    if (imageType == 2) return;  // ext code only
    const std::size_t base = imageType == 3 ? image::kExtAreaSize : 0;
    const std::uint32_t version = Be32(firmware, base + image::kCodeVersionOffset);
    const std::size_t slots = std::min<std::size_t>(flash.size() > 6 ? flash[6] : 0, image::kPrefixSlotCapacity);
    const std::uint8_t current = flash.size() > 7 ? flash[7] : image::kNoSlot;
    const std::uint8_t previous = flash.size() > 8 ? flash[8] : image::kNoSlot;
    std::optional<std::size_t> slot;
    for (std::size_t k = 0; k < slots; ++k) {
        if (Be32(flash, 12 + 44 * k) != version) continue;
        if (k == current) {
            slot = k;
            break;
        }
        if (!slot || *slot == previous) slot = k;
    }
    if (!slot) {
        report->problem = "the camera's prefix record names no code slot with the image's version " +
                          std::to_string(version);
        return;
    }
    const std::uint32_t at = Be32(flash, 12 + 44 * *slot + 4);
    const std::span<const std::uint8_t> code = firmware.subspan(std::min(base, firmware.size()));
    report->notes.push_back("slot layout: the record gives version " + std::to_string(version) + " to slot " +
                            std::to_string(*slot) + " at " + Hex(at));
    out->push_back({"code slot " + std::to_string(*slot), at, Slice(code, 0, code.size())});

    // The camera runs the slot only when its record makes it current (or,
    // with no current slot, names it as the previous one the boot code falls
    // back to) and the slot's digest is that of the code's hashed length. The
    // device records both only after it took the code's signature.
    const auto s = static_cast<std::uint8_t>(*slot);
    if (current == image::kNoSlot && previous != s) {
        report->problem = "the camera has not taken the new code: its record names no current slot and falls back to " +
                          (previous < slots ? "slot " + std::to_string(previous) : std::string("none")) +
                          ", not to slot " + std::to_string(s) + " that holds the image's version" +
                          " (the signature was refused or the download did not end)";
        return;
    }
    if (current == image::kNoSlot)
        out->push_back({"record: no current slot, previous slot", 7, {image::kNoSlot, s}});
    else
        out->push_back({"record: current slot", 7, {s}});
    const std::uint32_t hashed = Be32(code, 0x12C);
    if (hashed == 0 || hashed > code.size()) {
        report->problem = "the image's code gives a hashed length of " + Hex(hashed) + " for its " +
                          std::to_string(code.size()) + " bytes";
        return;
    }
    std::vector<std::uint8_t> digest(32);
    if (Sha256(digest.data(), code.data(), hashed) != 0) {
        report->problem = "the system's SHA-256 failed";
        return;
    }
    const std::uint32_t digestAt = 12 + 44 * *slot + 12;
    if (std::all_of(flash.begin() + std::min<std::size_t>(digestAt, flash.size()),
                    flash.begin() + std::min<std::size_t>(digestAt + 32, flash.size()),
                    [](std::uint8_t b) { return b == 0xFF; })) {
        report->problem = "the camera has not taken the new code: the digest of slot " + std::to_string(s) +
                          " in its record is erased (the signature was refused or the download did not end)";
        return;
    }
    out->push_back({"record: digest of slot " + std::to_string(s), digestAt, std::move(digest)});
}

std::uint32_t BootLoaderVersion(std::span<const std::uint8_t> b) {
    return (std::uint32_t{Be16(b, image::kBootLoaderVersion1Offset)} << 16) | Be16(b, image::kBootLoaderVersion2Offset);
}

// 'l': the firmware behind the boot loader, and a boot loader the download
// may have written.
void BootLoaderFamily(std::span<const std::uint8_t> firmware, std::span<const std::uint8_t> flash,
                      std::vector<Expected>* out, VerifyReport* report) {
    if (firmware.size() <= image::kBootLoaderSize) {
        report->problem = "the image ends inside its boot loader";
        return;
    }
    const std::uint32_t builtIn = (std::uint32_t{image::kBuiltInBootLoaderVersion1} << 16) | image::kBuiltInBootLoaderVersion2;
    const bool imageOlder = Be16(firmware, image::kBootLoaderVersion1Offset) < image::kBuiltInBootLoaderVersion1 ||
                            Be16(firmware, image::kBootLoaderVersion2Offset) < image::kBuiltInBootLoaderVersion2;
    std::vector<std::uint8_t> loader = imageOlder ? std::vector<std::uint8_t>(BootLoaderBlock.begin(), BootLoaderBlock.end())
                                                  : Slice(firmware, 0, image::kBootLoaderSize);
    const std::uint32_t expectedVersion = imageOlder ? builtIn : BootLoaderVersion(firmware);
    const std::vector<std::uint8_t> cameraLoader = Slice(flash, 0, image::kBootLoaderSize);
    const image::ByteView cameraView(cameraLoader.data(), cameraLoader.size());
    if (cameraLoader != loader && BootLoaderVersion(cameraLoader) > expectedVersion &&
        image::FindBootLoaderDescriptor(cameraView, 0, image::kBootLoaderSize)) {
        report->notes.push_back("the camera keeps its newer boot loader (" + Hex(BootLoaderVersion(cameraLoader)) +
                                "); the image's (" + Hex(expectedVersion) + ") is not written");
    } else {
        out->push_back({imageOlder ? "boot loader (built in)" : "boot loader", 0, std::move(loader)});
    }
    out->push_back({"firmware", static_cast<std::uint32_t>(image::kBootLoaderSize),
                    Slice(firmware, image::kBootLoaderSize, firmware.size())});
}

}  // namespace

VerifyReport VerifyWritten(std::span<const std::uint8_t> firmware, char chipType, std::uint8_t flashType,
                           std::span<const std::uint8_t> flash) {
    VerifyReport report;
    std::vector<Expected> expected;
    switch (chip::CoreFor(chipType)) {
        case chip::CoreId::C056: Family056(firmware, flashType, flash, &expected, &report); break;
        case chip::CoreId::C032F: BootLoaderFamily(firmware, flash, &expected, &report); break;
        case chip::CoreId::C062: {
            std::uint8_t imageType = 0, cameraType = 0;
            const auto size = static_cast<std::uint32_t>(firmware.size());
            if (image::GetFWType_062(firmware.data(), &imageType, size, size) != 0) {
                report.problem = "the image is not a firmware of the camera's chip family (062)";
                break;
            }
            const auto sector = static_cast<std::uint32_t>(std::min<std::size_t>(flash.size(), 4096));
            if (image::GetFWType_062(flash.data(), &cameraType, 0, sector) != 0) cameraType = 0;
            if (cameraType == 0 && imageType == 0)
                Normal062(firmware, &expected, &report);
            else
                Slots062(firmware, imageType, flash, &expected, &report);
            break;
        }
        default: WholeImage(firmware, chipType, flashType, &expected, &report); break;
    }
    std::sort(expected.begin(), expected.end(), [](const Expected& a, const Expected& b) { return a.flashAt < b.flashAt; });
    for (const Expected& e : expected) {
        report.areas.push_back({e.name, e.flashAt, static_cast<std::uint32_t>(e.bytes.size())});
        if (report.differsAt || !report.problem.empty()) continue;
        if (e.flashAt > flash.size() || flash.size() - e.flashAt < e.bytes.size()) {
            report.problem = "the flash (" + std::to_string(flash.size()) + " bytes) ends before the " + e.name +
                             " (" + Hex(e.flashAt) + ", " + std::to_string(e.bytes.size()) + " bytes)";
            continue;
        }
        const auto at = std::mismatch(e.bytes.begin(), e.bytes.end(), flash.begin() + e.flashAt);
        if (at.first == e.bytes.end()) continue;
        const auto offset = static_cast<std::uint32_t>(at.first - e.bytes.begin());
        report.differsAt = e.flashAt + offset;
        report.flashByte = *at.second;
        report.expectedByte = *at.first;
        report.differsIn = e.name;
    }
    return report;
}

}  // namespace app
