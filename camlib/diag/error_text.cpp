/*
 * Turns a result code into text for the log. ComErrorText first asks the platform for its system
 * message, then searches a fixed table of codes, and finally builds an IDispatch-style or
 * hexadecimal fallback. The constructor leaves the result in text_, which c_str() and str() expose
 * for the object's lifetime.
 */
#include "camlib/diag/error_text.h"

#include <cstdio>

#include "platform/system_message.h"

namespace diag {

namespace {

// One table entry; its text is a string literal, so the whole table can be constexpr.
struct Message {
    HRESULT code;
    const char* text;
};

// System message texts of the codes this system meets.
constexpr Message kMessages[] = {
    {S_OK, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {87, "The parameter is incorrect."},
    {160, "One or more arguments are not correct."},
    {1627, "Function failed during execution."},
    {E_NOTIMPL, "Not implemented"},
    {E_NOINTERFACE, "No such interface supported"},
    {E_POINTER, "Invalid pointer"},
    {E_ABORT, "Operation aborted"},
    {E_FAIL, "Unspecified error"},
    {E_UNEXPECTED, "Catastrophic failure"},
    {0x80070002, "The system cannot find the file specified."},
    {E_ACCESSDENIED, "Access is denied."},
    {0x80070006, "The handle is invalid."},
    {E_OUTOFMEMORY, "Not enough memory resources are available to complete this operation."},
    {E_DEVICE_NOT_READY, "The device is not ready."},
    {E_DEVICE_NOT_FUNCTIONING, "A device attached to the system is not functioning."},
    {E_INVALIDARG, "The parameter is incorrect."},
    {0x8007007A, "The data area passed to a system call is too small."},
    {E_MORE_DATA, "More data is available."},
    {0x80070103, "No more data is available."},
    {E_NOT_FOUND, "Element not found."},
    {E_TIMEOUT, "This operation returned because the timeout period expired."},
    {E_LENGTH_FIXED_BY_DRIVER,
     "The camera driver allows only one request length for this control, and this request has another; it was "
     "not sent."},
};

}  // namespace

ComErrorText::ComErrorText(HRESULT hr) {
    // The system's text first (on Windows, in the user's language); the
    // table and the two fallback forms where it has none.
    text_ = platform::SystemMessageText(hr);
    // A non-empty system text wins; the table is consulted only when the platform gives nothing.
    if (!text_.empty()) return;
    // Linear search in which the first entry with an equal code wins.
    for (const auto& m : kMessages) {
        if (m.code == hr) {
            text_ = m.text;
            return;
        }
    }
    char buffer[64];
    // Codes from 0x80040201 to 0x8004FFFF print their offset, so 0x80040205 gives "IDispatch error
    // #5". 0x80040200 itself has offset 0 and falls to the hexadecimal form, "Unknown error
    // 0x80040200". The 64-byte buffer holds either form.
    if (hr >= 0x80040200u && hr <= 0x8004FFFFu && hr - 0x80040200u != 0)
        std::snprintf(buffer, sizeof buffer, "IDispatch error #%d", static_cast<int>(hr - 0x80040200u));
    else
        std::snprintf(buffer, sizeof buffer, "Unknown error 0x%0lX", static_cast<unsigned long>(hr));
    text_ = buffer;
}

}  // namespace diag
