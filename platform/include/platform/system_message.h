// The system's own texts of result codes.
#pragma once

#include <string>

#include "platform/hresult.h"

namespace platform {

// The system's own message text of a result code, in UTF-8 and the user's
// language, without its line end; empty when the system has none (always on
// POSIX, where the codes are this program's own).
std::string SystemMessageText(HRESULT hr);

}  // namespace platform
