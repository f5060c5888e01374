// What a search makes of one camera's USB identity: the model with its old
// or its current firmware, the model's chip starting from its boot ROM (an
// update was cut or failed after sector 0 was erased), or something else.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "app/core/camera_library.h"

namespace app {

// Identities a camera of the model takes when its chip starts from its boot
// ROM because the flash holds no bootable firmware.
//
// 2588:0058: the ROM of the chip families written by the common sector
// download. This is what the simulator presents; that real chips of these
// families enumerate the same way is an assumption not yet checked on
// hardware (any revision is accepted, since nothing is known about it).
// 1BCF:0B01 revision 0x0100: the ROM of the chips with a separate boot-loader
// firmware, the identity the boot-loader decisions recognise as "Source is
// ROM".
// 1BCF:2089: not a ROM but the boot-loader firmware of those chips in its
// update mode, where a cut during the two-stage update leaves such a camera
// when its own firmware is incomplete; it is recovered the same way.
struct BootRomIdentity {
    std::uint16_t vendorId;
    std::uint16_t productId;
    std::optional<std::uint16_t> revision;  // any revision when empty
    const char* state;                      // what the camera is running, as the tools name it
};

inline constexpr BootRomIdentity kBootRomIdentities[] = {
    {0x2588, 0x0058, std::nullopt, "boot ROM"},
    {0x1BCF, 0x0B01, std::uint16_t{0x0100}, "boot ROM"},
    {0x1BCF, 0x2089, std::nullopt, "boot-loader update mode"},
};

enum class CameraKind {
    NotModel,       // another product, ignored
    Latest,         // the model with the current firmware
    Target,         // the model with the old firmware: to update
    OtherRevision,  // the model with a firmware this tool does not update
    BootRom,        // starting from its boot ROM: to recover (updated like a target)
};

[[nodiscard]] constexpr const char* RecoveryStateOf(std::uint16_t vid, std::uint16_t pid, std::uint16_t rev);

[[nodiscard]] constexpr bool IsBootRomIdentity(std::uint16_t vid, std::uint16_t pid, std::uint16_t rev) {
    return RecoveryStateOf(vid, pid, rev) != nullptr;
}

// "boot ROM" or "boot-loader update mode" for an identity of the table, else null.
[[nodiscard]] constexpr const char* RecoveryStateOf(std::uint16_t vid, std::uint16_t pid, std::uint16_t rev) {
    for (const BootRomIdentity& id : kBootRomIdentities) {
        if (id.vendorId == vid && id.productId == pid && (!id.revision || *id.revision == rev)) return id.state;
    }
    return nullptr;
}

[[nodiscard]] CameraKind Classify(const CameraRecord& record);

}  // namespace app
