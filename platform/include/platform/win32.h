// Windows system headers next to the seam's own result codes. The seam's
// HRESULT is an unsigned 32-bit number and its codes are constants, while the
// system headers make HRESULT a signed LONG and the codes macros. A Windows
// translation unit includes this header first: it keeps the system's type as
// WinHresult (for COM method signatures) and gives the seam's names back to
// the seam. Same values, same bits; only the C++ types differ. Every system
// header a Windows file of this project needs is included here, before the
// seam's names take over, so that the system's declarations keep the
// system's HRESULT.
#pragma once

#ifndef _WIN32
#error "platform/win32.h is for Windows builds only"
#endif

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// clang-format off
#include <objbase.h>
#include <oleauto.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <setupapi.h>
#include <cfgmgr32.h>
#include <commctrl.h>
#include <richedit.h>
// DirectShow before kernel streaming, or ks.h redefines DirectShow's types.
#include <dshow.h>
#include <ks.h>
#include <ksmedia.h>
#include <ksproxy.h>
// clang-format on

using WinHresult = ::HRESULT;

#undef S_OK
#undef S_FALSE
#undef E_NOTIMPL
#undef E_NOINTERFACE
#undef E_POINTER
#undef E_ABORT
#undef E_FAIL
#undef E_UNEXPECTED
#undef E_ACCESSDENIED
#undef E_OUTOFMEMORY
#undef E_INVALIDARG
#undef E_MORE_DATA
#undef E_NOT_FOUND
#undef E_TIMEOUT

// The seam declares these flags as constants, with the same values.
#undef KSPROPERTY_TYPE_GET
#undef KSPROPERTY_TYPE_SET
#undef KSPROPERTY_TYPE_TOPOLOGY

#define HRESULT KlmHresult
#include "platform/hresult.h"

// The system's tests cast to HRESULT, which now names the seam's unsigned type.
#undef SUCCEEDED
#undef FAILED
#define SUCCEEDED(hr) (static_cast<WinHresult>(hr) >= 0)
#define FAILED(hr) (static_cast<WinHresult>(hr) < 0)
// HRESULT_FROM_WIN32 for the system's own type.
inline constexpr WinHresult WinHresultFromWin32(unsigned long error) {
    return error == 0 ? 0 : static_cast<WinHresult>((error & 0x0000FFFFu) | (7u << 16) | 0x80000000u);
}

// A system result as the seam's code (same bits).
inline KlmHresult FromWinHresult(WinHresult hr) { return static_cast<KlmHresult>(hr); }

#include <cstring>
#include <string>

#include "platform/guid.h"

namespace platform::win {

inline GUID ToGuid(const Guid& g) {
    GUID out{};
    out.Data1 = g.data1;
    out.Data2 = g.data2;
    out.Data3 = g.data3;
    std::memcpy(out.Data4, g.data4.data(), 8);
    return out;
}

inline Guid FromGuid(const GUID& g) {
    Guid out;
    out.data1 = g.Data1;
    out.data2 = g.Data2;
    out.data3 = g.Data3;
    std::memcpy(out.data4.data(), g.Data4, 8);
    return out;
}

// UTF-8 to UTF-16 and back (invalid sequences become U+FFFD).
inline std::wstring Widen(const std::string& text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

inline std::string Narrow(const wchar_t* text, std::size_t length) {
    if (length == 0) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr, nullptr);
    return out;
}
inline std::string Narrow(const std::wstring& text) { return Narrow(text.data(), text.size()); }

// True when the object behind handle is owned by the calling user (or by the
// default owner the user's token gives new objects, Administrators for an
// elevated administrator).
bool OwnedByCurrentUser(HANDLE handle);

// Component-model apartments. A capture object may be called only from the
// apartment it was made in: on the thread that made it when that thread is
// single-threaded (a window's thread), or on any thread of the multithreaded
// apartment. A program places each thread that touches cameras with a
// ThreadApartment for the whole of the thread's work: the dialog's thread in
// a single-threaded apartment, a download thread in the multithreaded one.
// The library's own initialisations (platform::CoInitialize) on a placed
// thread are then only counted, so that a camera object made on one thread
// and destroyed on another never takes the other thread out of its
// apartment; on a thread nobody placed they join the multithreaded
// apartment, as a worker without a message loop must.
enum class Apartment { None, SingleThreaded, Multithreaded };

class ThreadApartment {
public:
    explicit ThreadApartment(Apartment kind);
    ~ThreadApartment();
    ThreadApartment(const ThreadApartment&) = delete;
    ThreadApartment& operator=(const ThreadApartment&) = delete;
    // The system's answer: S_OK, S_FALSE (already there), or
    // RPC_E_CHANGED_MODE when the thread is in the other kind of apartment.
    WinHresult Result() const { return result_; }

private:
    WinHresult result_;
};

// The apartment the calling thread is in (a thread in no apartment of its
// own while the process has a multithreaded one counts as in it).
Apartment CallingApartment();

}  // namespace platform::win
