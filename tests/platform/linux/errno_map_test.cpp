#include <gtest/gtest.h>

#include <cerrno>

#include "platform/linux/errno_map.h"

namespace {

using namespace platform::linux_uvc;

TEST(UvcErrnoMap, ControlQueryOutcomes) {
    struct Case {
        long value;
        int error;
        HRESULT expected;
    } cases[] = {
        {0, 0, S_OK},
        // A short answer: the ioctl succeeds with the count of bytes the camera sent.
        {1, 0, E_INVALID_DATA},
        {1023, 0, E_INVALID_DATA},
        {-1, ENOENT, E_NOT_FOUND},
        {-1, ENOBUFS, E_LENGTH_FIXED_BY_DRIVER},
        {-1, EBADRQC, E_NOT_SUPPORTED},
        {-1, EBUSY, E_DEVICE_NOT_READY},
        {-1, EILSEQ, E_INVALID_STATE},
        {-1, EREMOTE, E_DEVICE_NOT_FUNCTIONING},
        {-1, ERANGE, E_INVALIDARG},
        {-1, EINVAL, E_INVALIDARG},
        {-1, EIO, E_IO_DEVICE},
        {-1, EPIPE, E_IO_DEVICE},
        {-1, EPROTO, E_IO_DEVICE},
        {-1, ETIMEDOUT, E_TIMEOUT},
        {-1, ETIME, E_TIMEOUT},
        {-1, ENODEV, E_DEVICE_NOT_FUNCTIONING},
        {-1, ENXIO, E_DEVICE_NOT_FUNCTIONING},
        {-1, ESHUTDOWN, E_DEVICE_NOT_FUNCTIONING},
        // "Wrong state" stall of current kernels; access itself was settled at open(2).
        {-1, EACCES, E_INVALID_STATE},
        {-1, EPERM, E_ACCESSDENIED},
        {-1, ENOMEM, E_OUTOFMEMORY},
        {-1, EFAULT, E_POINTER},
        {-1, EXDEV, E_FAIL},
        {-1, 0, E_FAIL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HresultFromControlQuery({c.value, c.error}), c.expected)
            << "value " << c.value << " errno " << c.error;
    EXPECT_EQ(E_DEVICE_NOT_FUNCTIONING, 0x8007001Fu);
    EXPECT_EQ(HresultFromErrno(EACCES), E_ACCESSDENIED) << "a node that cannot be opened";
    // Every failure must read as a failure to the library.
    for (const auto& c : cases) {
        if (c.expected != S_OK) {
            EXPECT_TRUE(Failed(c.expected)) << c.error;
        }
    }
}

}  // namespace
