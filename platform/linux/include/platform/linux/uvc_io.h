// The one place where the Linux backend talks to the kernel about a camera:
// opening its video4linux node and UVCIOC_CTRL_QUERY on it. Behind an
// interface so that tests drive the backend with a scripted device.
#pragma once

#include <linux/uvcvideo.h>
#include <sys/types.h>

#include <memory>
#include <string>

namespace platform::linux_uvc {

// Outcome of one system call: its return value and, when that is negative, errno.
struct IoResult {
    long value = 0;
    int error = 0;
};

// An open video4linux node of a UVC function.
class UvcNode {
public:
    virtual ~UvcNode() = default;
    // UVCIOC_CTRL_QUERY. uvcvideo answers 0 on success and -1 with errno on
    // failure. When the camera ends a get's data stage early, k of n bytes,
    // the answer depends on the kernel (see errno_map.h): the count k (6.1
    // and before, k > 0; 0 for k = 0), EPIPE (from about 6.3, any k), or 0
    // with the missing bytes zero-filled (kernels that accept partial reads,
    // k > 0). A positive value is never a whole answer; 0 alone does not
    // prove one.
    virtual IoResult ControlQuery(uvc_xu_control_query& query) = 0;
};

class UvcOpener {
public:
    virtual ~UvcOpener() = default;
    // Opens the node at path for control requests: 0 with *out set, or an
    // errno value. expectedDevice is the device number sysfs gave the node at
    // enumeration (0 when unknown); a node with another number is not the
    // camera that was enumerated and is refused with ENODEV.
    virtual int Open(const std::string& path, dev_t expectedDevice, std::unique_ptr<UvcNode>* out) = 0;
};

// The opener of the running system: open(2) read-write, a character device
// only, ioctl(2) retried on EINTR.
std::shared_ptr<UvcOpener> MakeSystemOpener();

}  // namespace platform::linux_uvc
