#include "platform/linux/errno_map.h"

#include <cerrno>
#include <iterator>

namespace platform::linux_uvc {

namespace {

struct ErrnoRow {
    int error;
    DriverAnswer answer;
};

// Keep in step with the table in errno_map.h.
constexpr ErrnoRow kErrnoTable[] = {
    {ENOENT, DriverAnswer::NoSuchControl},
    {ENOBUFS, DriverAnswer::LengthFixedByDriver},
    {EBADRQC, DriverAnswer::RequestNotOffered},
    {EBUSY, DriverAnswer::NotReady},
    {EILSEQ, DriverAnswer::WrongState},
    {EREMOTE, DriverAnswer::Power},
    {ERANGE, DriverAnswer::OutOfRange},
    {EINVAL, DriverAnswer::InvalidValue},
    {EIO, DriverAnswer::InvalidRequest},
    {EPIPE, DriverAnswer::Stalled},
    {EPROTO, DriverAnswer::ProtocolError},
    {ETIMEDOUT, DriverAnswer::TimedOut},
    {ETIME, DriverAnswer::TimedOut},
    {ENODEV, DriverAnswer::Gone},
    {ENXIO, DriverAnswer::Gone},
    {ESHUTDOWN, DriverAnswer::Gone},
    {EACCES, DriverAnswer::AccessDenied},
    {EPERM, DriverAnswer::AccessDenied},
    {ENOMEM, DriverAnswer::OutOfMemory},
    {EFAULT, DriverAnswer::BadBuffer},
};

}  // namespace

DriverAnswer DriverAnswerFromErrno(int error) {
    for (const auto& row : kErrnoTable)
        if (row.error == error) return row.answer;
    return DriverAnswer::Other;
}

HRESULT HresultFromErrno(int error) { return HresultFromDriverAnswer(DriverAnswerFromErrno(error)); }

HRESULT HresultFromControlQuery(IoResult result) {
    if (result.value == 0) return S_OK;
    if (result.value > 0) return HresultFromDriverAnswer(DriverAnswer::ShortAnswer);
    // The node is open already, so no permission question arises here:
    // current uvcvideo answers a "wrong state" stall with EACCES (older
    // kernels with EILSEQ).
    if (result.error == EACCES) return HresultFromDriverAnswer(DriverAnswer::WrongState);
    return HresultFromErrno(result.error);
}

}  // namespace platform::linux_uvc
