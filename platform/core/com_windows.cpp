#include "platform/win32.h"

#include <vector>

#include "platform/platform.h"

namespace platform {

namespace {
// Per thread: for each open initialisation of the library, whether the
// system's succeeded (only those are balanced by the system's CoUninitialize).
thread_local std::vector<bool> initialisations;
// ThreadApartment scopes open on this thread.
thread_local int placed = 0;
}  // namespace

HRESULT CoInitialize() {
    if (placed > 0) {
        // The program chose this thread's apartment and holds it; the
        // library's objects live and die with no say in it.
        initialisations.push_back(false);
        return S_FALSE;
    }
    const WinHresult hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    initialisations.push_back(SUCCEEDED(hr));
    return FromWinHresult(hr);
}

void CoUninitialize() {
    // An object made on another thread and destroyed here finds nothing of
    // its own here: that thread counted it, and the system was told nothing.
    if (initialisations.empty()) return;
    const bool balance = initialisations.back();
    initialisations.pop_back();
    if (balance) ::CoUninitialize();
}

int ComInitCount() { return static_cast<int>(initialisations.size()); }

namespace win {

ThreadApartment::ThreadApartment(Apartment kind)
    : result_(::CoInitializeEx(nullptr, kind == Apartment::Multithreaded
                                            ? COINIT_MULTITHREADED
                                            : COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {
    ++placed;
}

ThreadApartment::~ThreadApartment() {
    --placed;
    if (SUCCEEDED(result_)) ::CoUninitialize();
}

Apartment CallingApartment() {
    APTTYPE type{};
    APTTYPEQUALIFIER qualifier{};
    if (FAILED(::CoGetApartmentType(&type, &qualifier))) return Apartment::None;
    switch (type) {
        case APTTYPE_STA:
        case APTTYPE_MAINSTA: return Apartment::SingleThreaded;
        case APTTYPE_MTA: return Apartment::Multithreaded;
        case APTTYPE_NA: return Apartment::None;  // neutral: not a thread's own
        default: return Apartment::None;
    }
}

}  // namespace win

}  // namespace platform
