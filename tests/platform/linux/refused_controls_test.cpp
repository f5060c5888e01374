// The library's finder on this backend when the kernel answers ENOENT for a
// control the extension unit's descriptor names: uvcvideo's answer both for a
// camera not ready to describe a control and for a control the camera refuses.
// And when the camera ends its answers to one control early, as the kernels
// report that.
#include <gtest/gtest.h>
#include <linux/usb/video.h>

#include <cstring>
#include <map>

#include "camlib/session/camera.h"
#include "platform/linux/linux_backend.h"
#include "tests/platform/linux/fake_uvc.h"
#include "tests/platform/linux/fixtures/sysfs_fixture.h"

namespace {

using namespace platform;
using klm_test::CameraLayout;

// A camera whose main unit lists selectors 1..24 in its descriptor while the
// firmware serves only some of them, as cameras of several chip families do.
CameraLayout ListsEverySelector() {
    CameraLayout layout;
    layout.descriptors = klm_test::DescriptorBuilder()
                             .Device(layout.vendor, layout.product, layout.release)
                             .Configuration(1)
                             .VideoControl(0)
                             .VcHeader()
                             .CameraTerminal(1)
                             .ProcessingUnit(2, 1)
                             .ExtensionUnit(3, klm_test::kMainXuGuid, {0xFF, 0xFF, 0xFF})
                             .OutputTerminal(4, 0x0101, 3)
                             .VideoStreaming(1)
                             .Bytes();
    return layout;
}

// Answers the sizes of a 4096-byte-chunk camera; every other selector is
// refused as uvcvideo reports it (ENOENT). `notReadyFirst` requests, and
// every request before `readyAtMicros` of the clock, answer ENOENT first, as
// after a restart.
struct ScriptedCamera {
    int notReadyFirst = 0;
    std::uint64_t readyAtMicros = 0;
    platform::Clock* clock = nullptr;
    bool refuseAll = false;
    // The kernel's report of every answer to this selector (0: none), ended
    // early by the camera.
    unsigned shortSelector = 0;
    platform::linux_uvc::IoResult shortAnswer;
    std::map<unsigned, int> requestsPerSelector;
    int requests = 0;

    platform::linux_uvc::IoResult Answer(uvc_xu_control_query& q) {
        static const std::map<unsigned, unsigned> sizes = {{2, 2}, {3, 1}, {14, 4}, {15, 4096}, {22, 64}, {23, 3}};
        ++requests;
        ++requestsPerSelector[q.selector];
        if (refuseAll || notReadyFirst-- > 0) return {-1, ENOENT};
        if (q.selector == shortSelector) {
            if (shortAnswer.value > 0) q.data[0] = 0x00;  // the first byte of the size 4096 came
            return shortAnswer;
        }
        if (clock != nullptr && clock->NowMicros() < readyAtMicros) return {-1, ENOENT};
        auto it = sizes.find(q.selector);
        if (it == sizes.end()) return {-1, ENOENT};
        if (q.query == UVC_GET_LEN) {
            q.data[0] = static_cast<std::uint8_t>(it->second & 0xFF);
            q.data[1] = static_cast<std::uint8_t>(it->second >> 8);
        } else if (q.query == UVC_GET_CUR) {
            std::memset(q.data, 0, q.size);
        }
        return {0, 0};
    }
};

class RefusedControlsTest : public ::testing::Test {
protected:
    void SetUp() override {
        LinuxBackendOptions options;
        options.sysfsRoot = fx.SysfsRoot();
        options.devRoot = fx.DevRoot();
        options.opener = opener;
        options.clock = clock;
        previous_ = InstallBackend(std::make_shared<LinuxBackend>(std::move(options)));
        fx.AddCamera(ListsEverySelector());
        opener->Add(fx.DevRoot() + "/video0")->answer = [this](uvc_xu_control_query& q) { return camera.Answer(q); };
    }
    void TearDown() override {
        m_cam_finder::ClearCandidates();
        InstallBackend(previous_);
    }

    std::uint32_t Count() {
        std::uint32_t count = 99;
        (void)m_cam_finder().Howmany_Quorran_Camera(&count);
        return count;
    }

    klm_test::SysfsFixture fx;
    std::shared_ptr<klm_test::FakeOpener> opener = std::make_shared<klm_test::FakeOpener>();
    std::shared_ptr<InstantClock> clock = std::make_shared<InstantClock>();
    ScriptedCamera camera;

private:
    std::shared_ptr<Backend> previous_;
};

TEST_F(RefusedControlsTest, ARefusedControlIsNotRetriedAsNotReady) {
    const std::uint64_t before = clock->NowMicros();
    EXPECT_EQ(Count(), 1u);
    // Selector 10 is listed but refused: asked once per check that names it,
    // never in a not-ready loop.
    EXPECT_LE(camera.requestsPerSelector[10], 4);
    EXPECT_LT(clock->NowMicros() - before, 100'000u);
}

TEST_F(RefusedControlsTest, ACameraNotReadyAtFirstIsStillFound) {
    camera.notReadyFirst = 3;
    EXPECT_EQ(Count(), 1u);
}

// Not ready is a matter of time, not of how often the library asks: a camera
// that needs most of a second after it enumerated is still this camera.
TEST_F(RefusedControlsTest, ACameraSlowAfterEnumerationIsStillFound) {
    for (const std::uint64_t slowMs : {100u, 400u, 800u}) {
        SCOPED_TRACE(slowMs);
        camera.clock = clock.get();
        camera.readyAtMicros = clock->NowMicros() + slowMs * 1000;
        EXPECT_EQ(Count(), 1u);
        m_cam_finder::ClearCandidates();
    }
}

// The flash data control (the chunk size the camera is known by) answers
// short: 6.1 reports the byte count, later 6.x kernels EPIPE. The camera is
// not taken on a size that did not come, and the control is asked a few
// times, never in the library's not-ready loop.
TEST_F(RefusedControlsTest, AShortAnswerToTheChunkSizeIsAFailureNotARetry) {
    for (const platform::linux_uvc::IoResult kernel : {platform::linux_uvc::IoResult{1, 0}, {-1, EPIPE}}) {
        SCOPED_TRACE(kernel.value);
        camera.shortSelector = 15;
        camera.shortAnswer = kernel;
        camera.requestsPerSelector.clear();
        const std::uint64_t before = clock->NowMicros();
        EXPECT_EQ(Count(), 0u);
        EXPECT_GE(camera.requestsPerSelector[15], 1);
        EXPECT_LE(camera.requestsPerSelector[15], 8);
        EXPECT_LT(clock->NowMicros() - before, 100'000u);
        m_cam_finder::ClearCandidates();
    }
}

TEST_F(RefusedControlsTest, ACameraRefusingEverythingCostsABoundedNumberOfRequests) {
    // It is given the one second a slow camera gets, once per search, and no
    // more: not the library's hundred retries per control.
    camera.refuseAll = true;
    const std::uint64_t before = clock->NowMicros();
    EXPECT_EQ(Count(), 0u);
    EXPECT_LE(camera.requests, 80);
    EXPECT_LT(clock->NowMicros() - before, 1'500'000u);
}

}  // namespace
