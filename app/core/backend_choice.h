// Which platform backend a front end runs on: the simulator it has made, or
// the system's cameras through this build's own backend (Linux or Windows).
#pragma once

#include <functional>
#include <memory>

#include "platform/platform.h"

namespace app {

struct BackendChoice {
    // Set: the simulated cameras, already made on the front end's bus and clock.
    std::shared_ptr<platform::HostBackend> emulated;
    // The system's cameras through the front end's own backend (one with its
    // own log filter); empty: this build's plain system backend.
    std::function<std::shared_ptr<platform::HostBackend>()> system;
};

// The backend of one run: the emulated one when there is one, else the
// system's. Null where this build has no way to the system's cameras.
std::shared_ptr<platform::HostBackend> MakeBackend(const BackendChoice& choice);

}  // namespace app
