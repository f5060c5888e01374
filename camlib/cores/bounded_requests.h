// The two bounded ways the cores wait out a device that is busy or refuses a
// request of its update service: the request sent once more, and a register
// polled until the device clears it. Both end after a fixed count, so that a
// device that never answers well cannot hold a download for ever.
#pragma once

#include <array>
#include <cstdint>

#include "camlib/xu/core_base.h"
#include "platform/hresult.h"

namespace cores {

// The log lines of one resend; a null line is left out.
struct ResendTexts {
    std::array<const char*, 3> failed;  // after the first send failed, before the resend
    const char* failedAgain;            // the resend failed too
    const char* recovered;              // the resend went through
    bool atError = false;               // the lines at [ERR] (else [DBG])
};

// Logs `line` of `texts` at their level; nothing for a null line.
void LogResendLine(const ResendTexts& texts, const char* line);

// A request the device may refuse once: on a failure the texts' lines are
// logged, the resend is counted in *resends (the device may have taken the
// first send, so the caller cannot count the run as clean) and the request is
// sent once more. The code of the last send.
template <typename Send>
[[nodiscard]] HRESULT SendWithResend(const ResendTexts& texts, int* resends, Send send) {
    HRESULT hr = send();
    if (hr == S_OK) return hr;
    for (const char* line : texts.failed) LogResendLine(texts, line);
    ++*resends;
    hr = send();
    LogResendLine(texts, hr == S_OK ? texts.recovered : texts.failedAgain);
    return hr;
}

// A register the device sets while it works and clears when it is done.
struct RegisterPoll {
    std::uint16_t reg;
    unsigned polls;        // reads before the device counts as hung
    std::uint32_t pauseMs;  // between two reads
    bool pauseAfterLast;   // the pause follows the last read too
};

// Reads `poll.reg` until it reads 0. S_OK once it does; the code of a failed
// read or pause; E_TIMEOUT with *hung set when the last read still found it
// set. Logs nothing: the caller names what it waited for.
[[nodiscard]] HRESULT PollUntilClear(MyCoreExtBase& core, const RegisterPoll& poll, bool* hung);

}  // namespace cores
