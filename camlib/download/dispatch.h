// Camera-level dispatch of chip-specific operations: the chip type letter of
// the camera's main channel picks a core (chip::CoreFor), and this table says
// which implementation of each operation that core runs.
#pragma once

#include <cstdint>

#include "camlib/cores/core_types.h"
#include "camlib/session/camera.h"
#include "camlib/session/recognize.h"

namespace download {

struct CoreOperations {
    chip::CoreId core;
    const char* name;
    HRESULT (*Download_FW)(CoreInterface& data, const cores::DownloadArgs& args);
    HRESULT (*Get_FlashType)(CoreInterface& data, std::uint8_t* flashType);
    HRESULT (*ResetToROMBeforeDL)(CoreInterface& data);
    // The core's own check where it has one, else the base check on the
    // core's data.
    HRESULT (*CheckWriteProtected)(CoreInterface& data);
    // The restart a camera-level step asks for by name ("soft reset").
    HRESULT (*SoftReset)(CoreInterface& data);
};

// The row of the core that serves a chip type letter.
[[nodiscard]] const CoreOperations& OperationsFor(char chipType);

// The row for the camera data's current chip type, or null (after logging
// nothing: the guard answers E_POINTER) when the data has no main channel.
[[nodiscard]] const CoreOperations* GuardedOperations(const CoreInterface& data);

}  // namespace download
