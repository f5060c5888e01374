/*
 * Logs resend lines at the level their texts choose, and polls a device register until it reads
 * zero or the read count runs out.
 */
#include "camlib/cores/bounded_requests.h"

#include "camlib/diag/log.h"
#include "platform/platform.h"

namespace cores {

void LogResendLine(const ResendTexts& texts, const char* line) {
    if (line == nullptr) return;
    if (texts.atError) KLOG_ERR("%s", line);
    else KLOG_DBG("%s", line);
}

HRESULT PollUntilClear(MyCoreExtBase& core, const RegisterPoll& poll, bool* hung) {
    *hung = false;
    for (unsigned count = 1;; ++count) {
        std::uint8_t value = 0;
        HRESULT hr = core.ReadASICRegister(poll.reg, &value);
        if (hr != S_OK || value == 0) return hr;
        // With polls = 3, reads 1 and 2 that still find it set are followed by a pause; read 3
        // returns E_TIMEOUT, pausing first only if pauseAfterLast is set.
        const bool last = count >= poll.polls;
        if (!last || poll.pauseAfterLast) {
            hr = platform::Sleep(poll.pauseMs);
            if (hr != S_OK) return hr;
        }
        if (last) {
            *hung = true;
            return E_TIMEOUT;
        }
    }
}

}  // namespace cores
