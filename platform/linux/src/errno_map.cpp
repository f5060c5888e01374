#include "platform/linux/errno_map.h"

#include <cerrno>
#include <iterator>

namespace platform::linux_uvc {

namespace {

struct ErrnoRow {
    int error;
    HRESULT result;
};

// Keep in step with the table in errno_map.h.
constexpr ErrnoRow kErrnoTable[] = {
    {ENOENT, E_NOT_FOUND},
    {ENOBUFS, E_INSUFFICIENT_BUFFER},
    {EBADRQC, E_NOT_SUPPORTED},
    {EBUSY, E_DEVICE_NOT_READY},
    {EILSEQ, E_INVALID_STATE},
    {EREMOTE, E_DEVICE_NOT_FUNCTIONING},
    {ERANGE, E_INVALIDARG},
    {EINVAL, E_INVALIDARG},
    {EIO, E_IO_DEVICE},
    {EPIPE, E_IO_DEVICE},
    {EPROTO, E_IO_DEVICE},
    {ETIMEDOUT, E_TIMEOUT},
    {ETIME, E_TIMEOUT},
    {ENODEV, E_DEVICE_NOT_FUNCTIONING},
    {ENXIO, E_DEVICE_NOT_FUNCTIONING},
    {ESHUTDOWN, E_DEVICE_NOT_FUNCTIONING},
    {EACCES, E_ACCESSDENIED},
    {EPERM, E_ACCESSDENIED},
    {ENOMEM, E_OUTOFMEMORY},
    {EFAULT, E_POINTER},
};

}  // namespace

HRESULT HresultFromErrno(int error) {
    for (const auto& row : kErrnoTable)
        if (row.error == error) return row.result;
    return E_FAIL;
}

HRESULT HresultFromControlQuery(IoResult result) {
    if (result.value == 0) return S_OK;
    if (result.value > 0) return E_INVALID_DATA;
    // The node is open already, so no permission question arises here:
    // current uvcvideo answers a "wrong state" stall with EACCES (older
    // kernels with EILSEQ).
    if (result.error == EACCES) return E_INVALID_STATE;
    return HresultFromErrno(result.error);
}

}  // namespace platform::linux_uvc
