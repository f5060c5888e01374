// Windows system headers next to the seam's own result codes. The seam's
// HRESULT is an unsigned 32-bit number and its codes are constants, while the
// system headers make HRESULT a signed LONG and the codes macros. A Windows
// translation unit includes this header first: it keeps the system's type as
// WinHresult (for COM method signatures) and gives the seam's names back to
// the seam. Same values, same bits; only the C++ types differ.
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

#define HRESULT KlmHresult
#include "platform/hresult.h"

// A system result as the seam's code (same bits).
inline KlmHresult FromWinHresult(WinHresult hr) { return static_cast<KlmHresult>(hr); }
