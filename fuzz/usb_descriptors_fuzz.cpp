// libFuzzer target: the USB descriptor walk of the Linux backend. Seeds: the
// descriptors files the fixture writes (klm-sysfs-fixture DIR, then
// DIR/sys/devices/.../descriptors).
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/linux/uvc_descriptors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<platform::linux_uvc::VideoControlInterface> out;
    if (platform::linux_uvc::ParseUsbDescriptors(std::span<const std::uint8_t>(data, size), &out) == S_OK) {
        for (const auto& vc : out)
            for (const auto& e : vc.entities) (void)platform::linux_uvc::NodeNameOf(e);
    }
    return 0;
}
