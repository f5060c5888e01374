// Text of a result code for the log.
#pragma once

#include <string>

#include "platform/hresult.h"

namespace diag {

// The message text of a result code: the system's (Windows' FormatMessage),
// else our own table for the codes this system uses, then "IDispatch error #%d" for 0x80040201..0x8004FFFF, otherwise
// "Unknown error 0x%0lX".
class ComErrorText {
public:
    explicit ComErrorText(HRESULT hr);
    const char* c_str() const { return text_.c_str(); }
    const std::string& str() const { return text_; }

private:
    std::string text_;
};

}  // namespace diag
