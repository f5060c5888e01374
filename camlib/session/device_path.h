// Parsing of capture device paths (internal to the session area).
#pragma once

#include <cstdint>
#include <string_view>

namespace session_detail {

// True when the vendor and product tokens of a capture device path
// ("\\?\usb#vid_2588&pid_f401&mi_00#...") are the given ones. A token longer
// than nine characters matches nothing, and neither does the product token of
// a device without interface number, which runs into the next part of the
// path.
[[nodiscard]] bool PathHasVendorProduct(std::string_view path, std::uint16_t vendor, std::uint16_t product);

}  // namespace session_detail
