#include "camlib/diag/error_text.h"

#include <gtest/gtest.h>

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
