// The application's main job on the simulator: the default KLM-TR4410C with
// the old firmware is found, identified and updated with the embedded image.

#include "camlib/session/camera.h"
#include "tests/download/sim_fixture.h"

namespace {

using testsim::SimFixture;

TEST_F(SimFixture, DefaultCameraTakesTheEmbeddedImageAndComesBackNew) {
    ASSERT_EQ(Cam().Identity().rev, 0x0428);
    ASSERT_EQ(Search(), 1u);
    ASSERT_EQ(ChipType(), 'k');
    std::uint8_t flashType = 0;
    ASSERT_EQ(Handle().Get_FlashType(&flashType), S_OK);
    EXPECT_NE(flashType, 0);

    Cam().ClearTranscript();
    const testsim::UpdateResult r = Update(Handle(), image_, flashType);
    EXPECT_EQ(r.result, S_OK);
    EXPECT_EQ(r.status, 25);
    EXPECT_EQ(r.progress, 100);
    EXPECT_TRUE(FlashHolds(Cam(), image_));

    // Progress: 5; the erase's own count towards 5 (k / (sectors / 5 + 1));
    // 5 + 90 * position / size before every chunk but the first; 100.
    std::uint32_t chunk = 0;
    for (const sim::Request& q : Cam().Transcript()) {
        if (q.op == sim::Request::Op::Size && q.selector == 15) chunk = q.returned;
    }
    ASSERT_TRUE(chunk == 1024 || chunk == 4096) << chunk;
    const std::uint32_t size = static_cast<std::uint32_t>(image_.size());
    const std::uint32_t sectors = (size + 4095) / 4096;
    std::vector<int> expected{5};
    for (std::uint32_t k = 5; k < 5 + sectors; ++k) expected.push_back(static_cast<int>(k / (sectors / 5 + 1)));
    for (std::uint32_t position = chunk; position < size; position += chunk) {
        expected.push_back(static_cast<int>(5 + position * 90 / size));
    }
    expected.push_back(100);
    EXPECT_EQ(r.progressSeen, expected);

    // The first chunk goes out after every other chunk has been read back.
    const std::vector<sim::Request>& transcript = Cam().Transcript();
    std::size_t lastRead = 0, firstChunkWrite = 0;
    std::uint32_t address = 0xFFFFFFFF;
    for (std::size_t i = 0; i < transcript.size(); ++i) {
        const sim::Request& q = transcript[i];
        if (q.op == sim::Request::Op::Set && q.selector == 14 && q.data.size() == 4) {
            address = q.data[0] | (q.data[1] << 8) | (q.data[2] << 16) | (q.data[3] << 24);
        }
        if (q.selector == 15 && q.op == sim::Request::Op::Get && address != 0) lastRead = i;
        if (q.selector == 15 && q.op == sim::Request::Op::Set && address == 0 && firstChunkWrite == 0) {
            firstChunkWrite = i;
        }
    }
    EXPECT_GT(lastRead, 0u);
    EXPECT_GT(firstChunkWrite, lastRead);

    // The camera restarts into the new firmware and is found again as 0x0708.
    Bus().Advance(5'000'000);
    EXPECT_EQ(Cam().Identity().rev, 0x0708);
    ASSERT_EQ(Search(), 1u);
    Information_OS info{};
    ASSERT_EQ(Handle().Get_information_OS(&info), S_OK);
    EXPECT_EQ(info.REV, 0x0708);
    EXPECT_EQ(info.VID, 0x2588);
    EXPECT_EQ(info.PID, 0xF401);
}

}  // namespace
