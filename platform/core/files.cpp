// The parts of File that are the same on every system.
#include "platform/files.h"

#include <cstdint>

namespace platform {

bool File::ReadAll(void* data, std::size_t size) {
    auto* bytes = static_cast<std::uint8_t*>(data);
    std::size_t done = 0;
    while (done < size) {
        const std::size_t n = ReadSome(bytes + done, size - done);
        if (n == 0) return false;
        done += n;
    }
    return true;
}

}  // namespace platform
