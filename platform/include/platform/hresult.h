// Result codes shared by the platform seam and the camera library.
#pragma once

#include <cstdint>

// 32-bit component-model result code. 0 is success; the library also passes
// small plain numbers (648, 1248, ...) through the same type.
using HRESULT = std::uint32_t;

inline constexpr HRESULT S_OK = 0x00000000;
inline constexpr HRESULT S_FALSE = 0x00000001;
inline constexpr HRESULT E_NOTIMPL = 0x80004001;
inline constexpr HRESULT E_NOINTERFACE = 0x80004002;
inline constexpr HRESULT E_POINTER = 0x80004003;
inline constexpr HRESULT E_ABORT = 0x80004004;
inline constexpr HRESULT E_FAIL = 0x80004005;
inline constexpr HRESULT E_UNEXPECTED = 0x8000FFFF;
inline constexpr HRESULT E_ACCESSDENIED = 0x80070005;
inline constexpr HRESULT E_OUTOFMEMORY = 0x8007000E;
inline constexpr HRESULT E_INVALIDARG = 0x80070057;
// HRESULT_FROM_WIN32(ERROR_NOT_READY): transient "device not ready".
inline constexpr HRESULT E_DEVICE_NOT_READY = 0x80070015;
// HRESULT_FROM_WIN32(ERROR_GEN_FAILURE): the device stopped working.
inline constexpr HRESULT E_DEVICE_NOT_FUNCTIONING = 0x8007001F;
// HRESULT_FROM_WIN32(ERROR_MORE_DATA): the answer to a size query.
inline constexpr HRESULT E_MORE_DATA = 0x800700EA;
// HRESULT_FROM_WIN32(ERROR_NOT_FOUND): a property or control the device does not have.
inline constexpr HRESULT E_NOT_FOUND = 0x80070490;
// HRESULT_FROM_WIN32(ERROR_TIMEOUT): a bounded wait ran out.
inline constexpr HRESULT E_TIMEOUT = 0x800705B4;
// Codes a camera driver gives (see platform/driver_answer.h).
inline constexpr HRESULT E_INVALID_DATA = 0x8007000D;         // ERROR_INVALID_DATA
inline constexpr HRESULT E_NOT_SUPPORTED = 0x80070032;        // ERROR_NOT_SUPPORTED
inline constexpr HRESULT E_INSUFFICIENT_BUFFER = 0x8007007A;  // ERROR_INSUFFICIENT_BUFFER
inline constexpr HRESULT E_IO_DEVICE = 0x8007045D;            // ERROR_IO_DEVICE
inline constexpr HRESULT E_INVALID_STATE = 0x8007139F;        // ERROR_INVALID_STATE
// The camera driver carries one length per control (the size the camera
// gave on first use) and refused a request of another length before it
// reached the camera (uvcvideo). Nothing was sent. Outside the system's codes
// (customer bit set), so that a front end can name it.
inline constexpr HRESULT E_LENGTH_FIXED_BY_DRIVER = 0xA0020001;
// The operation was cancelled through the thread's cancellation token
// (the progress watchdog stops a stalled download this way).
inline constexpr HRESULT E_CANCELLED = E_ABORT;

// Plain Win32 error numbers used by the device-installation queries.
inline constexpr std::uint32_t ERROR_SUCCESS_CODE = 0;
inline constexpr std::uint32_t ERROR_INVALID_DATA_CODE = 13;
inline constexpr std::uint32_t ERROR_INSUFFICIENT_BUFFER_CODE = 122;
inline constexpr std::uint32_t ERROR_NO_MORE_ITEMS_CODE = 259;

[[nodiscard]] constexpr bool Succeeded(HRESULT hr) { return (hr & 0x80000000u) == 0; }
[[nodiscard]] constexpr bool Failed(HRESULT hr) { return (hr & 0x80000000u) != 0; }
