// A scripted camera behind the backend's ioctl seam.
#pragma once

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/uvc_io.h"

namespace klm_test {

// One control request as the fake node saw it, stored before the camera answers, so its fields
// show what the backend asked for and not what the answer wrote.
struct SeenQuery {
    unsigned unit, selector, query, size;
    std::vector<std::uint8_t> data;  // bytes sent with a set
};

class FakeCamera {
public:
    // Answers every request; the default answers a size of 4 and fills gets with 0xA5.
    std::function<platform::linux_uvc::IoResult(uvc_xu_control_query&)> answer =
        [](uvc_xu_control_query& q) -> platform::linux_uvc::IoResult {
        // GET_LEN gets the two-byte little-endian size 4, bytes 0x04 then 0x00; queries other than
        // GET_LEN and GET_CUR leave the buffer as passed.
        if (q.query == 0x85) {  // UVC_GET_LEN
            q.data[0] = 4;
            q.data[1] = 0;
        } else if (q.query == 0x81) {  // UVC_GET_CUR
            std::memset(q.data, 0xA5, q.size);
        }
        // Value 0 with errno 0 is the success result the backend expects from the ioctl seam.
        return {0, 0};
    };
    std::vector<SeenQuery> seen;
};

class FakeOpener final : public platform::linux_uvc::UvcOpener {
public:
    std::map<std::string, std::shared_ptr<FakeCamera>> cameras;  // by node path
    std::map<std::string, int> openErrors;                      // by node path
    std::vector<std::string> opened;

    // Replaces any camera already registered at path and returns it, so the caller can script its
    // answer or read its seen log.
    std::shared_ptr<FakeCamera> Add(const std::string& path) { return cameras[path] = std::make_shared<FakeCamera>(); }

    int Open(const std::string& path, dev_t, std::unique_ptr<platform::linux_uvc::UvcNode>* out) override {
        // A scripted open error wins over a registered camera; an unknown path gives ENOENT, and
        // opened lists only opens that succeeded.
        if (auto e = openErrors.find(path); e != openErrors.end()) return e->second;
        auto it = cameras.find(path);
        if (it == cameras.end()) return ENOENT;
        opened.push_back(path);
        *out = std::make_unique<Node>(it->second);
        return 0;
    }

private:
    class Node final : public platform::linux_uvc::UvcNode {
    public:
        explicit Node(std::shared_ptr<FakeCamera> camera) : camera_(std::move(camera)) {}
        platform::linux_uvc::IoResult ControlQuery(uvc_xu_control_query& q) override {
            SeenQuery s{q.unit, q.selector, q.query, q.size, {}};
            // Only sets, query 0x01, carry outgoing bytes; they are copied before answer runs,
            // since a scripted answer may write the buffer.
            if (q.query == 0x01 && q.data != nullptr) s.data.assign(q.data, q.data + q.size);
            camera_->seen.push_back(std::move(s));
            return camera_->answer(q);
        }

    private:
        // Shared with the opener's map, so the handle the test holds and the node's log are one
        // object across every open of that path.
        std::shared_ptr<FakeCamera> camera_;
    };
};

}  // namespace klm_test
