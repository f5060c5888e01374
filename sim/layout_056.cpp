/*
 * Builds and reads simulated flash for 056-family cameras: generated code areas, 256 bytes of
 * prefix data at 0x7000 naming an active entry, and the SHA-256 digest that entry records for its
 * code area. BuildFlash056 turns a Layout056 into bytes in a fixed order: first area, then prefix
 * data, then second area, then the digest. SealDigest056 finds the entry through ActiveEntry056
 * and hashes its area with CodeDigest056. The digest is written last because it covers the second
 * area's bytes; sealing before the copy would record the digest of erased flash.
 */
#include "sim/layout_056.h"

#include <algorithm>
#include <cstring>

#include "firmware_image/firmware_image.h"
#include "firmware_image/sha256.h"

namespace sim {

namespace {

constexpr std::uint32_t kPrefix = 0x7000;
constexpr std::uint32_t kDefaultCode = 0x8000;
constexpr std::uint32_t kMark = 0x100;
constexpr std::uint32_t kFirstAreaSize = 0x6800;

// Turns an entry's 16-bit code field into a flash address: 0 and 0xFFFF (unset or erased) both
// mean 0x8000, while any other value such as 0x9000 is used as it stands.
std::uint32_t CodeAddress(std::uint16_t field) { return field == 0 || field == 0xFFFF ? kDefaultCode : field; }

}  // namespace

std::array<std::uint8_t, 32> CodeDigest056(std::span<const std::uint8_t> flash, std::uint32_t codeAddress) {
    // Hashes a padded copy rather than the flash itself, so a code address near or past the end
    // still gives a full 0x18000-byte area, with erased 0xFF bytes in place of the missing ones.
    std::vector<std::uint8_t> area(kCodeArea056, 0xFF);
    if (codeAddress < flash.size()) {
        const std::size_t n = std::min<std::size_t>(kCodeArea056, flash.size() - codeAddress);
        std::copy_n(flash.begin() + codeAddress, n, area.begin());
    }
    // The mark is ignored, so the digest is the same whether the area carries "CY", "DZ" or an
    // erased mark.
    area[kMark] = area[kMark + 1] = 0xFF;
    klm::firmware::Sha256Digest digest{};
    (void)klm::firmware::Sha256(area.data(), area.size(), &digest);
    return digest;
}

std::optional<Entry056> ActiveEntry056(std::span<const std::uint8_t> flash) {
    // The length check keeps every read below inside the flash; the last byte read is entry 2's
    // digest field, which ends just before 0x70CC.
    if (flash.size() <= kPrefix + 0xCC || flash[kPrefix] != 'C' || flash[kPrefix + 1] != 'Y') return std::nullopt;
    std::uint8_t entry = flash[kPrefix + 0x41];
    // An erased or zero selector byte selects entry 1, as the boot code reads it; any value other
    // than 1 or 2 then gives nullopt.
    if (entry == 0 || entry == 0xFF) entry = 1;
    if (entry != 1 && entry != 2) return std::nullopt;
    const std::uint32_t at = kPrefix + (entry == 1 ? 0x60 : 0xA0);
    // The code field is big-endian: bytes 0x80 and 0x00 six and seven in give 0x8000.
    const auto field = static_cast<std::uint16_t>((flash[at + 6] << 8) | flash[at + 7]);
    return Entry056{entry, CodeAddress(field), at + 12};
}

void SealDigest056(std::vector<std::uint8_t>& flash) {
    const std::optional<Entry056> e = ActiveEntry056(flash);
    if (!e) return;
    const auto digest = CodeDigest056(flash, e->codeAddress);
    std::copy(digest.begin(), digest.end(), flash.begin() + e->digestAt);
}

std::vector<std::uint8_t> Code056(Area056 which, std::uint32_t size, bool secondArea) {
    klm::firmware::ImageSpec spec;
    spec.size = size;
    spec.release = which == Area056::New ? klm::firmware::kNewRelease : klm::firmware::kOldRelease;
    // Each combination gets its own seed, so the areas differ in content: first Old 0x560001,
    // second Old 0x560002, first New 0x560011, second New 0x560012.
    spec.seed = 0x0560000ull + (secondArea ? 2 : 1) + (which == Area056::New ? 16 : 0);
    std::vector<std::uint8_t> code = klm::firmware::Generate058Image(spec);
    // Writing "DZ" at 0x100 needs at least 0x102 bytes; the scenario parser only allows sizes of
    // 0x200 and more.
    if (secondArea) std::memcpy(&code[kMark], "DZ", 2);
    return code;
}

std::vector<std::uint8_t> Prefix056(std::uint8_t activeEntry, std::uint16_t codeAddress, std::uint8_t entryFlag) {
    std::vector<std::uint8_t> prefix(0x100, 0xFF);
    prefix[0] = 'C';
    prefix[1] = 'Y';
    // The ids of the old firmware, little-endian.
    const std::uint16_t ids[3] = {klm::firmware::kVendor, klm::firmware::kProduct, klm::firmware::kOldRelease};
    for (int i = 0; i < 3; ++i) {
        prefix[0x28 + 2 * i] = static_cast<std::uint8_t>(ids[i]);
        prefix[0x29 + 2 * i] = static_cast<std::uint8_t>(ids[i] >> 8);
    }
    prefix[0x41] = activeEntry;
    // The selector byte goes in as given, but only entry 2 or entry 1 can receive `codeAddress`;
    // with 0, 0xFF or an out-of-range byte such as 3, entry 1 gets it and ActiveEntry056 rejects
    // the 3.
    const std::uint8_t entry = activeEntry == 2 ? 2 : 1;
    for (std::uint8_t e = 1; e <= 2; ++e) {
        const std::size_t at = e == 1 ? 0x60 : 0xA0;
        // Only the 12 entry bytes are zeroed; the 32 digest bytes that follow stay 0xFF, which is
        // what Digest056::Erased leaves behind.
        std::fill_n(prefix.begin() + static_cast<std::ptrdiff_t>(at), 12, 0x00);
        prefix[at + 3] = e;
        // The inactive entry always names the default area at 0x8000 with flag 1.
        const std::uint16_t address = e == entry ? codeAddress : 0x8000;
        prefix[at + 6] = static_cast<std::uint8_t>(address >> 8);
        prefix[at + 7] = static_cast<std::uint8_t>(address);
        prefix[at + 11] = e == entry ? entryFlag : 1;
    }
    return prefix;
}

std::vector<std::uint8_t> BuildFlash056(const Layout056& layout) {
    // Without prefix data and without a second area the flash is just the first area, at the
    // generated image's full size unless firstSize says otherwise.
    const bool more = layout.activeEntry.has_value() || layout.second != Area056::Erased;
    std::vector<std::uint8_t> flash;
    if (layout.first != Area056::Erased) {
        const std::uint32_t size = layout.firstSize != 0 ? layout.firstSize
                                   : more             ? kFirstAreaSize
                                                      : klm::firmware::kImageSize;
        flash = Code056(layout.first, size, false);
        flash[kMark] = layout.firstMark[0];
        flash[kMark + 1] = layout.firstMark[1];
    }
    if (!more) return flash;
    const std::uint32_t code = CodeAddress(layout.codeAddress);
    // The flash reaches at least the end of the prefix sector at 0x7100, or the end of the second
    // area if that lies further on: an area at 0x8000 of 0x18000 bytes ends at 0x20000.
    const std::size_t end = std::max<std::size_t>(
        kPrefix + 0x100, layout.second == Area056::Erased ? 0 : std::size_t{code} + layout.secondSize);
    // With an erased first area this grows from empty, so every byte below the prefix data reads
    // 0xFF.
    flash.resize(std::max(flash.size(), end), 0xFF);
    if (layout.activeEntry) {
        const auto prefix = Prefix056(*layout.activeEntry, layout.codeAddress, layout.entryFlag);
        std::copy(prefix.begin(), prefix.end(), flash.begin() + kPrefix);
    }
    if (layout.second != Area056::Erased) {
        const auto area = Code056(layout.second, layout.secondSize, true);
        std::copy(area.begin(), area.end(), flash.begin() + code);
    }
    if (layout.activeEntry && layout.digest != Digest056::Erased) {
        SealDigest056(flash);
        // Wrong starts from the valid digest and flips its lowest bit, so exactly one bit differs
        // from what the device would record.
        if (const auto e = ActiveEntry056(flash); e && layout.digest == Digest056::Wrong) flash[e->digestAt] ^= 0x01;
    }
    return flash;
}

}  // namespace sim
