// One listing of the present devices for a whole search (internal to the
// session area).
#pragma once

namespace session_detail {

// While a scope lives on this thread, every device-information read lists the
// present devices of a class once and reads each device's identifier and
// properties once, instead of walking the device tree again for every camera
// and every capture device. Only for work during which the set of devices
// does not change: a count of the cameras, the initialisation of all of them.
// Nested scopes share the outermost one's listing.
class DeviceInfoScope {
public:
    DeviceInfoScope();
    ~DeviceInfoScope();
    DeviceInfoScope(const DeviceInfoScope&) = delete;
    DeviceInfoScope& operator=(const DeviceInfoScope&) = delete;

private:
    bool outermost_;
};

}  // namespace session_detail
