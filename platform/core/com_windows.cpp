#include "platform/win32.h"

#include <vector>

#include "platform/platform.h"

namespace platform {

namespace {
// Per thread: for each open initialisation, whether the system's succeeded
// (only those are balanced by the system's CoUninitialize).
thread_local std::vector<bool> initialisations;
}

HRESULT CoInitialize() {
    // Apartment-threaded, as the dialog's thread and the capture services expect.
    const WinHresult hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    initialisations.push_back(SUCCEEDED(hr));
    return FromWinHresult(hr);
}

void CoUninitialize() {
    if (initialisations.empty()) return;
    const bool balance = initialisations.back();
    initialisations.pop_back();
    if (balance) ::CoUninitialize();
}

int ComInitCount() { return static_cast<int>(initialisations.size()); }

}  // namespace platform
