#include "platform/linux/uvc_io.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform::linux_uvc {

namespace {

// A signal can interrupt the driver while it waits for its lock; the request
// has not been sent then and may be sent again. Bounded so that a storm of
// signals cannot hold a request forever.
constexpr int kInterruptRetries = 16;

class SystemNode final : public UvcNode {
public:
    explicit SystemNode(int fd) : fd_(fd) {}
    ~SystemNode() override { ::close(fd_); }
    SystemNode(const SystemNode&) = delete;
    SystemNode& operator=(const SystemNode&) = delete;

    IoResult ControlQuery(uvc_xu_control_query& query) override {
        for (int attempt = 0;; ++attempt) {
            int r = ::ioctl(fd_, UVCIOC_CTRL_QUERY, &query);
            if (r >= 0) return {r, 0};
            int error = errno;
            if (error != EINTR || attempt >= kInterruptRetries) return {r, error};
        }
    }

private:
    int fd_;
};

class SystemOpener final : public UvcOpener {
public:
    int Open(const std::string& path, dev_t expectedDevice, std::unique_ptr<UvcNode>* out) override {
        int fd = -1;
        for (int attempt = 0; attempt <= kInterruptRetries; ++attempt) {
            fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd >= 0 || errno != EINTR) break;
        }
        if (fd < 0) return errno;
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            int error = errno;
            ::close(fd);
            return error;
        }
        // Between the scan and this open the camera may have gone and another
        // device taken its node name; requests must not reach that device.
        if (!S_ISCHR(st.st_mode) || (expectedDevice != 0 && st.st_rdev != expectedDevice)) {
            ::close(fd);
            return ENODEV;
        }
        *out = std::make_unique<SystemNode>(fd);
        return 0;
    }
};

}  // namespace

std::shared_ptr<UvcOpener> MakeSystemOpener() { return std::make_shared<SystemOpener>(); }

}  // namespace platform::linux_uvc
