// The camera handle and its data: records, construction, the channels lent to the cores,
// release and destruction, COM balance and the register guards.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "camlib/diag/log.h"
#include "camlib/session/camera.h"
#include "camlib/xu/ext_unit.h"
#include "tests/session/support.h"

namespace {

using session_test::Capturing;
using session_test::RegisterFileControl;
using session_test::ScopedBackend;

// The records cross into the application as fixed byte layouts.
static_assert(offsetof(Information_OS, Port) == 6);
static_assert(offsetof(Information_OS, MI) == 7);
static_assert(offsetof(Information_OS, LocationInfo) == 8);
static_assert(offsetof(Information_OS, HubName) == 268);
static_assert(offsetof(Information_OS, DeviceID) == 788);
static_assert(offsetof(Information_OS, FriendlyName) == 1048);
static_assert(offsetof(Information_OS, DevicePath) == 1308);
static_assert(offsetof(CamCandidate, information) == 520);
static_assert(offsetof(CamCandidate, probeMark) == 2088);
static_assert(offsetof(CamCandidate, chipType) == 2089);

class Lifecycle : public ::testing::Test {
protected:
    ScopedBackend<Capturing<platform::NullBackend>> backend{std::make_shared<Capturing<platform::NullBackend>>()};
};

TEST_F(Lifecycle, FreshHandleHasNoIdentityAndNoChannel) {
    camera cam;
    ASSERT_TRUE(cam.hand);
    EXPECT_EQ(cam.hand->session.vendorId, 0xFEFE);
    EXPECT_EQ(cam.hand->session.productId, 0xFEFE);
    EXPECT_EQ(cam.hand->session.revision, 0xFEFE);
    EXPECT_EQ(cam.hand->session.pExt, nullptr);

    std::uint8_t value = 0x5A;
    EXPECT_EQ(cam.ReadASICRegister(0x20FF, &value), E_POINTER);
    EXPECT_EQ(value, 0x5A);
    EXPECT_EQ(cam.WriteASICRegister(0x2501, 0), E_POINTER);
    // A missing channel is not logged, only a missing handle or data.
    EXPECT_EQ(backend->Count("[ERR]", "NULL"), 0);
}

TEST_F(Lifecycle, RegisterGuardsNameWhatIsMissing) {
    std::uint8_t value = 0;
    EXPECT_EQ(camera::ReadASICRegister(nullptr, 0x20FF, &value), E_POINTER);
    EXPECT_EQ(camera::WriteASICRegister(nullptr, 0x20FF, 1), E_POINTER);
    EXPECT_EQ(backend->Count("[ERR]", "this is NULL"), 2);

    camera cam;
    ASSERT_EQ(cam.Release(), S_OK);
    EXPECT_EQ(cam.ReadASICRegister(0x20FF, &value), E_POINTER);
    EXPECT_EQ(cam.WriteASICRegister(0x20FF, 1), E_POINTER);
    EXPECT_EQ(backend->Count("[ERR]", "hand is NULL\r\n"), 2);
}

TEST_F(Lifecycle, RegistersGoThroughTheChannelWhateverTheChip) {
    camera cam;
    auto control = std::make_shared<RegisterFileControl>();
    control->registers[0x20FF] = 0xC3;
    cam.hand->session.pExt = new ExtUnitDevice();
    cam.hand->session.pExt->control = control;
    cam.hand->state.channelsLent = true;
    for (char letter : {'d', 'i', 'j', 'l', 'm', 'n', 'o', 'p', 'q', 'z'}) {
        cam.hand->session.pExt->ChipType = letter;
        std::uint8_t value = 0;
        ASSERT_EQ(cam.ReadASICRegister(0x20FF, &value), S_OK) << letter;
        EXPECT_EQ(value, 0xC3) << letter;
    }
    ASSERT_EQ(cam.WriteASICRegister(0x2501, 7), S_OK);
    EXPECT_EQ(control->registers[0x2501], 7);
}

TEST_F(Lifecycle, ReleaseTwiceIsHarmlessAndDestroyEmptiesTheCandidates) {
    m_cam_finder::Candidates().push_back(CamCandidate{});
    {
        camera cam;
        EXPECT_EQ(cam.Release(), S_OK);
        EXPECT_EQ(cam.hand, nullptr);
        EXPECT_EQ(cam.Release(), S_OK);
        EXPECT_EQ(cam.hand, nullptr);
    }
    EXPECT_TRUE(m_cam_finder::Candidates().empty());
    EXPECT_EQ(m_cam_finder::Candidates().capacity(), 0u);
}

TEST_F(Lifecycle, ComInitialisationIsBalanced) {
    const int before = platform::ComInitCount();
    {
        camera cam;
        // The handle and its data each hold one initialisation.
        EXPECT_EQ(platform::ComInitCount(), before + 2);
        ASSERT_EQ(cam.Release(), S_OK);
        EXPECT_EQ(platform::ComInitCount(), before + 1);
    }
    EXPECT_EQ(platform::ComInitCount(), before);
    {
        camera cam;
        cam.hand->session.pExt = new ExtUnitDevice();
        cam.hand->session.pUart = new ExtUnitChannel();
    }
    EXPECT_EQ(platform::ComInitCount(), before);
}

TEST_F(Lifecycle, CoresBorrowTheChannelsOnceLentAndOwnNone) {
    auto data = std::make_unique<camera::kData>();
    CamSession& s = data->session;
    s.pExt = new ExtUnitDevice();
    s.pUart = new ExtUnitChannel();
    s.pI2c = new ExtUnitChannel();
    for (std::size_t i = 0; i < chip::kCoreCount; ++i) {
        const auto id = static_cast<chip::CoreId>(i);
        SCOPED_TRACE(i);
        // Until a binding succeeds, a core has no channel.
        data->state.channelsLent = false;
        EXPECT_EQ(cores::MakeCore(id, *data)->session.pExt, nullptr);
        data->state.channelsLent = true;
        const std::unique_ptr<MyCoreExtBase> core = cores::MakeCore(id, *data);
        EXPECT_EQ(&core->session, &s);
        EXPECT_EQ(&core->state, &data->state);
    }
    // Destroying frees every channel once (the sanitizer build checks it).
    data.reset();
}

}  // namespace

namespace {

// The download thread logs while another thread destroys camera data (a
// search's finder probes, the reopen loop): no line may lose its logger under
// it. The sanitizer pass turns a lost one into a failure.
TEST_F(Lifecycle, LoggingGoesOnWhileAnotherThreadDestroysCameraData) {
    std::atomic<bool> done{false};
    std::atomic<int> destroyed{0};
    std::thread logger([&] {
        while (destroyed.load() == 0) std::this_thread::yield();
        for (int i = 0; i < 2000; ++i) KLOG_ERR("line %d of the download\r\n", i);
        done = true;
    });
    while (!done) {
        { camera::kData data; }
        ++destroyed;
    }
    logger.join();
    EXPECT_GT(destroyed.load(), 1);
    EXPECT_EQ(backend->Count("[ERR]", "of the download"), 2000);
}

std::vector<std::string>& SinkLines() {
    static std::vector<std::string> lines;
    return lines;
}
void KeepSinkLine(const char* line) { SinkLines().emplace_back(line); }

// The logger belongs to the process, not to a camera: destroying one
// camera's data (as every probe of a search does) leaves the sink a program
// set, and the other camera's lines still reach it.
TEST_F(Lifecycle, DestroyingOneCameraLeavesTheLoggerOfTheOthers) {
    SinkLines().clear();
    diag::GetDebugMessage()->SetSink(&KeepSinkLine);
    diag::GetDebugMessage()->SetSinkMask(diag::LEVEL_ERR);
    camera first, second;
    first.hand->session.pExt = new ExtUnitDevice();
    first.hand->session.pExt->control = std::make_shared<RegisterFileControl>();
    ASSERT_EQ(first.Release(), S_OK);
    EXPECT_EQ(second.hand->RecognizeChip(0xC3, 0x2588, 0xF401, 0x0428), E_POINTER);
    ASSERT_EQ(SinkLines().size(), 1u);
    EXPECT_NE(SinkLines()[0].find("pExt is NULL"), std::string::npos);
    diag::GetDebugMessage()->SetSink(nullptr);
}

}  // namespace
