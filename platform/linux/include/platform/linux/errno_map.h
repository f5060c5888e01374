// Result codes for what the kernel answers about a camera.
#pragma once

#include "platform/driver_answer.h"
#include "platform/hresult.h"
#include "platform/linux/uvc_io.h"

namespace platform::linux_uvc {

// The errno table. uvcvideo's control requests (UVCIOC_CTRL_QUERY), the USB
// core beneath them and open(2) of the node all answer through it. Each errno
// names a DriverAnswer; the result codes come from the table that the
// emulated backend shares (platform/driver_answer.h):
//
//   errno       where it comes from                                 result
//   ENOENT      no extension unit with that id, no such selector,   E_NOT_FOUND              0x80070490
//               or the camera refused the control's size on first
//               use (before the camera has answered anything, a       E_DEVICE_NOT_READY       0x80070015
//               selector the unit's descriptor names counts as not
//               ready for about a second; see capture.cpp)
//   ENOBUFS     length differs from the size the driver learnt      E_LENGTH_FIXED_BY_DRIVER 0xA0020001
//               for the control on its first use; nothing was sent
//   EBADRQC     the control does not offer get (or set)             E_NOT_SUPPORTED          0x80070032
//   EBUSY       camera stalled: "not ready"                         E_DEVICE_NOT_READY       0x80070015
//   EILSEQ      camera stalled: "wrong state" (older kernels)       E_INVALID_STATE          0x8007139F
//   EREMOTE     camera stalled: "power" (cannot act on its power)   E_DEVICE_NOT_FUNCTIONING 0x8007001F
//   ERANGE      camera stalled: value out of range                  E_INVALIDARG             0x80070057
//   EINVAL      camera stalled: invalid value; bad request          E_INVALIDARG             0x80070057
//   EIO         camera stalled: invalid unit, control or request    E_IO_DEVICE              0x8007045D
//   EPIPE       stall without a reason; transfer error              E_IO_DEVICE              0x8007045D
//   EPROTO      USB protocol error                                  E_IO_DEVICE              0x8007045D
//   ETIMEDOUT   no answer within the driver's 5 s                   E_TIMEOUT                0x800705B4
//   ETIME       no answer (USB host controller)                     E_TIMEOUT                0x800705B4
//   ENODEV      camera unplugged; the descriptor is dead            E_DEVICE_NOT_FUNCTIONING 0x8007001F
//   ENXIO       node without a device                               E_DEVICE_NOT_FUNCTIONING 0x8007001F
//   ESHUTDOWN   camera unplugged during the request; host           E_DEVICE_NOT_FUNCTIONING 0x8007001F
//               controller or port shut down
//   EACCES      open(2): node not readable and writable for this    E_ACCESSDENIED           0x80070005
//               user; a control request: camera stalled "wrong      E_INVALID_STATE          0x8007139F
//               state" (current kernels)
//   EPERM       open(2): the same as EACCES                         E_ACCESSDENIED           0x80070005
//   ENOMEM      kernel out of memory                                E_OUTOFMEMORY            0x8007000E
//   EFAULT      bad buffer                                          E_POINTER                0x80004003
//   other       -                                                   E_FAIL                   0x80004005
//
// open(2) answering ENOENT means the node vanished; callers pass ENODEV for it
// so that ENOENT keeps its one meaning of a missing control.
[[nodiscard]] DriverAnswer DriverAnswerFromErrno(int error);
[[nodiscard]] HRESULT HresultFromErrno(int error);

// One control request: 0 is S_OK; a negative value maps errno through the
// table (EACCES as the camera's "wrong state"); a positive value is the byte
// count of a short answer, E_INVALID_DATA.
//
// A short answer (the camera ends a get's data stage after k of n bytes)
// comes back by the kernel's age:
//   - 6.1 and before (Debian 12): k > 0 gives the count k, the buffer only
//     partly the camera's: E_INVALID_DATA. k = 0 gives 0, success, with a
//     buffer that is none of the camera's (measured in the test guest under
//     Debian's 6.1: a 1-byte get of a control whose value was 1 came back
//     as 0x00).
//   - from about 6.3 until partial reads were accepted: EPIPE for any k, as
//     a stall without a reason (E_IO_DEVICE); the failure is seen, its cause
//     not.
//   - kernels that accept partial reads (a change of late 2024, also taken
//     into stable series): k > 0 gives 0 with the n - k missing bytes set to
//     zero and one "UVC non compliance" warning in the kernel log per boot;
//     k = 0 is still EPIPE.
// So an answer with no bytes at all (6.1) and a partial one (kernels that
// accept partial reads) come back as 0 with no length, and nothing here
// tells them from a whole answer. On 6.1 that touches every get, a register
// byte (selector 3) or programming-mode byte as much as a flash data block;
// on kernels that accept partial reads only gets longer than one byte (flash
// data blocks, the 64-byte window, the 3-byte flash identification, 32-bit
// registers), since a short 1-byte get has no byte and stays EPIPE. A flash
// read or a dump may then hold bytes the flash does not (zeros, where the
// driver fills); a verify can pass wrongly only where the bytes it expects
// equal what the driver left in place of the missing ones.
[[nodiscard]] HRESULT HresultFromControlQuery(IoResult result);

}  // namespace platform::linux_uvc
