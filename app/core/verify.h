// What a download of `firmware` into a camera of a chip family leaves in the
// flash, where it leaves it, and whether the camera's flash holds exactly
// that. The bytes a download changes on purpose are expected by the same
// rule the download follows, never skipped:
//  - the flash class the host stamps into the image (at 2 on 'j', 'k', 'm',
//    at 0x6010 on 'i', ...);
//  - 'n' in the pro layout: the image (or a whole-flash image's own code
//    area) at the code address of the active prefix entry, its code mark
//    replaced by the pro mark "DZ" at 0x8100; the prefix data's mark, and
//    for a code image the active entry and the firmware's USB ids;
//  - 'q' normal layout: the image at 0, with the prefix attribute the normal
//    download completes (header words, "PREFIX", the digest behind the code);
//  - 'q' slot layouts: the code in the slot the camera's record gives the
//    image's version, the ext area behind the record (prefix-form images),
//    and the record making the camera run that slot: current (or previous
//    with no current one) and the SHA-256 of the code's hashed length as
//    its digest;
//  - 'l': the firmware from 0x2000, and a boot loader that is the image's,
//    the built-in one, or the camera's own when that one is newer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace app {

struct VerifyArea {
    std::string name;
    std::uint32_t flashAt = 0;
    std::uint32_t length = 0;
};

struct VerifyReport {
    std::vector<VerifyArea> areas;   // compared, in order
    std::vector<std::string> notes;  // how the layout was recognised, what was expected by rule
    // The first difference: its flash address and the area it lies in.
    std::optional<std::uint32_t> differsAt;
    std::uint8_t flashByte = 0, expectedByte = 0;
    std::string differsIn;
    // A difference that has no single address (the flash ends before the
    // area, the camera's record names no slot for the image, ...).
    std::string problem;

    [[nodiscard]] bool Intact() const { return !differsAt && problem.empty(); }
    [[nodiscard]] std::uint64_t ComparedBytes() const {
        std::uint64_t n = 0;
        for (const auto& a : areas) n += a.length;
        return n;
    }
};

// `flash`: the camera's flash from address 0 (the whole part). `flashType`:
// the camera's flash type code, for the class stamp.
[[nodiscard]] VerifyReport VerifyWritten(std::span<const std::uint8_t> firmware, char chipType, std::uint8_t flashType,
                                         std::span<const std::uint8_t> flash);

}  // namespace app
