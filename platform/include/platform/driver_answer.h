// What a camera driver answers about one request to the camera, and the one
// table that turns it into a result code. The Linux backend reaches a
// DriverAnswer from the errno that uvcvideo and the USB core give; the
// emulated backend from what the simulated device did. Both then answer the
// library with the same code for the same event.
#pragma once

#include "platform/hresult.h"

namespace platform {

// Named after the event; the errno the Linux driver gives for it in brackets.
enum class DriverAnswer {
    NoSuchControl,      // no unit with that id, no such selector (ENOENT)
    WrongLength,        // the camera refused the length: it differs from the control's size
    LengthFixedByDriver,  // the driver takes only the size the camera gave first; not sent (ENOBUFS)
    RequestNotOffered,  // the control does not offer get (or set) (EBADRQC)
    NotReady,           // camera stalled: "not ready" (EBUSY)
    WrongState,         // camera stalled: "wrong state" (EACCES, older kernels EILSEQ)
    Power,              // camera stalled: cannot act on its power (EREMOTE)
    OutOfRange,         // camera stalled: value out of range (ERANGE)
    InvalidValue,       // camera stalled: invalid value; a bad request (EINVAL)
    InvalidRequest,     // camera stalled: invalid unit, control or request (EIO)
    Stalled,            // stall without a reason; transfer error (EPIPE)
    ProtocolError,      // USB protocol error (EPROTO)
    TimedOut,           // no answer in the driver's time (ETIMEDOUT, ETIME)
    Gone,               // camera unplugged, node without a device, port shut down (ENODEV, ENXIO, ESHUTDOWN)
    ShortAnswer,        // fewer bytes than asked; the buffer is partly unwritten (a positive count)
    AccessDenied,       // the node cannot be opened by this user (EACCES, EPERM on open)
    OutOfMemory,        // (ENOMEM)
    BadBuffer,          // (EFAULT)
    Other,
};

//   answer              result
//   NoSuchControl       E_NOT_FOUND              0x80070490
//   WrongLength         E_INSUFFICIENT_BUFFER    0x8007007A
//   LengthFixedByDriver E_LENGTH_FIXED_BY_DRIVER 0xA0020001
//   RequestNotOffered   E_NOT_SUPPORTED          0x80070032
//   NotReady            E_DEVICE_NOT_READY       0x80070015
//   WrongState          E_INVALID_STATE          0x8007139F
//   Power               E_DEVICE_NOT_FUNCTIONING 0x8007001F
//   OutOfRange          E_INVALIDARG             0x80070057
//   InvalidValue        E_INVALIDARG             0x80070057
//   InvalidRequest      E_IO_DEVICE              0x8007045D
//   Stalled             E_IO_DEVICE              0x8007045D
//   ProtocolError       E_IO_DEVICE              0x8007045D
//   TimedOut            E_TIMEOUT                0x800705B4
//   Gone                E_DEVICE_NOT_FUNCTIONING 0x8007001F
//   ShortAnswer         E_INVALID_DATA           0x8007000D
//   AccessDenied        E_ACCESSDENIED           0x80070005
//   OutOfMemory         E_OUTOFMEMORY            0x8007000E
//   BadBuffer           E_POINTER                0x80004003
//   Other               E_FAIL                   0x80004005
// E_DEVICE_NOT_FUNCTIONING, which the downloads take as "stop at once", is
// what an unplugged camera gives.
[[nodiscard]] HRESULT HresultFromDriverAnswer(DriverAnswer answer);

}  // namespace platform
