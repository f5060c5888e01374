// The pauses the device protocol mandates. The device is not ready again
// before the operation behind each has finished, and answers "not ready" to a
// request that comes earlier; so every such pause goes through here, named,
// and not through a bare sleep.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace xu {

enum class ProtocolPause : std::uint8_t {
    ProgrammingEnable,  // after selector 9 turned programming mode on
    SectorErase,        // after each sector erase (selector 13)
    ServiceEnable,      // after selector 9 started the download service
    ServiceChipErase,   // after the service's chip erase (selector 24)
    ServiceBlock,       // after each block of the update service (selector 10)
    ServiceChecksum,    // after reading the update service's checksum (selector 11)
    ServiceEnding,      // before the download service is left (selector 9 = 0)
    ServiceEnded,       // after the download service was left
    RewriteMode,        // after start mode 0x5A was written (register 0x20D8)
    ModeBeforeUnlock,   // before the unlock that precedes the code download, after the last start mode write
};

// Sleeps `ms` on the platform clock; not S_OK when the sleep was cancelled.
// Defined alone in pause.cpp: a test program that shows what each pause is
// for links its own definition in place of that file.
[[nodiscard]] HRESULT Pause(ProtocolPause which, std::uint32_t ms);

}  // namespace xu
