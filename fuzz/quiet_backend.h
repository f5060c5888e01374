// Fuzz targets log through the library's logger; its debugger output would
// flood the terminal, so the targets install a backend that drops it.
#pragma once

#include <memory>

#include "platform/platform.h"

namespace klmfuzz {

class QuietBackend final : public platform::NullBackend {
public:
    using NullBackend::NullBackend;
    void DebugOutput(const std::string&) override {}
};

inline void InstallQuietBackend() {
    static bool done = false;
    if (!done) {
        (void)platform::InstallBackend(std::make_shared<QuietBackend>());
        done = true;
    }
}

}  // namespace klmfuzz
