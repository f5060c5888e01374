#include "camlib/diag/error_text.h"

#include <gtest/gtest.h>

#include <string>

#ifndef _WIN32
// Where the system has no message texts, the table's and the fallback forms.
TEST(ComErrorText, KnownCodesAndTheTwoFallbackForms) {
    struct Case {
        HRESULT hr;
        const char* text;
    } cases[] = {
        {E_POINTER, "Invalid pointer"},
        {E_INVALIDARG, "The parameter is incorrect."},
        {E_DEVICE_NOT_FUNCTIONING, "A device attached to the system is not functioning."},
        {0x80040201, "IDispatch error #1"},
        {0x8004FFFF, "IDispatch error #65023"},
        {0x80040200, "Unknown error 0x80040200"},
        {0x12345678, "Unknown error 0x12345678"},
    };
    for (const auto& c : cases) EXPECT_STREQ(diag::ComErrorText(c.hr).c_str(), c.text) << std::hex << c.hr;
}
#else
// On Windows the system's texts: codes a camera and its driver really answer
// (element not found, device not connected, device removed) that no fixed
// table of ours lists are named, on one line. A code the system does not
// know still gets the fallback form.
TEST(ComErrorText, TheSystemsTextWithTheTableAsFallback) {
    for (HRESULT hr : {HRESULT{0x80070492}, HRESULT{0x8007048F}, HRESULT{0x80070651}, E_ACCESSDENIED}) {
        const std::string text = diag::ComErrorText(hr).str();
        EXPECT_FALSE(text.empty()) << std::hex << hr;
        EXPECT_EQ(text.rfind("Unknown error", 0), std::string::npos) << std::hex << hr;
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
        EXPECT_NE(text.back(), ' ') << text;
    }
    EXPECT_STREQ(diag::ComErrorText(0x1234DEAD).c_str(), "Unknown error 0x1234DEAD");
}
#endif
