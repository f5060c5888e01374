// camera::Download_FW on simulated cameras: the failures of the common
// download, the family preparations, and the routes that are not built yet.
#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>

#include "camlib/cores/core_056.h"
#include "camlib/cores/core_types.h"
#include "camlib/crypto/sha256.h"
#include "camlib/download/camera_download.h"
#include "camlib/download/family.h"
#include "camlib/download/reopen.h"
#include "firmware_image/boot_check.h"
#include "tests/download/sim_fixture.h"

namespace {

using testsim::RegisterWrites;
using testsim::SimFixture;
using testsim::UpdateResult;

bool IsSet(const sim::Request& q, std::uint32_t selector) {
    return q.op == sim::Request::Op::Set && q.selector == selector && q.result == sim::Answer::Ok;
}

bool Wrote(const std::vector<sim::Request>& transcript, std::uint16_t address, std::uint8_t value) {
    const auto writes = RegisterWrites(transcript);
    return std::find(writes.begin(), writes.end(), std::make_pair(address, value)) != writes.end();
}

std::size_t CountSets(const std::vector<sim::Request>& transcript, std::uint32_t selector) {
    return static_cast<std::size_t>(
        std::count_if(transcript.begin(), transcript.end(), [&](const sim::Request& q) { return IsSet(q, selector); }));
}

// The default camera with a variant that takes the download without a
// restart into its ROM, so that the core's own requests come first.
sim::Scenario Direct() {
    sim::Scenario scenario = sim::DefaultScenario();
    scenario.cameras[0].chip.registers[0x2051] = 2;
    return scenario;
}

class DownloadTest : public SimFixture {
protected:
    void SetUp() override { SetUpBus(Direct()); }

    // Starts over on a fresh bus.
    void Restart(const sim::Scenario& scenario) {
        TearDown();
        SetUpBus(scenario);
    }


    // How many requests into a default update the n-th request matching
    // `match` comes, found by a dry run on a fresh bus.
    std::uint64_t RequestOffset(const std::function<bool(const sim::Request&)>& match, int n) {
        Restart(Direct());
        EXPECT_EQ(Search(), 1u);
        std::uint8_t flashType = 0;
        EXPECT_EQ(download::Get_FlashType(Handle(), &flashType), S_OK);
        const std::uint64_t base = Cam().RequestCount();
        (void)Update(Handle(), image_, flashType);
        int seen = 0;
        for (const sim::Request& q : Cam().Transcript()) {
            if (q.number > base && match(q) && ++seen == n) return q.number - base;
        }
        ADD_FAILURE() << "no such request";
        return 0;
    }
};

// The write-protected W25X10CL cases run through klm-tool (tests/cli).

// Two cameras in one process: the core of each call works on its own
// camera's state, so one camera is identified and updated after the other's
// data is gone, and nothing of it reaches the other camera.
TEST_F(DownloadTest, EachCameraIsUpdatedThroughItsOwnStateAfterTheOtherIsReleased) {
    sim::Scenario scenario = sim::DefaultScenario();
    scenario.cameras.push_back(sim::DefaultCamera());
    scenario.cameras[1].port = 2;
    scenario.cameras[1].serial = "second";
    scenario.cameras[1].flashPart = "MX25L4006E";
    TearDown();
    SetUpBus(scenario);
    ASSERT_EQ(Search(), 2u);
    std::uint8_t types[2] = {};
    for (std::size_t i = 0; i < 2; ++i) ASSERT_EQ(download::Get_FlashType(Handle(i), &types[i]), S_OK);
    EXPECT_EQ(types[0], 17);  // W25X10CL
    EXPECT_EQ(types[1], 25);  // MX25L4006E

    ASSERT_EQ(Handle(0).Release(), S_OK);
    Cam(1, 1).ClearTranscript();
    const testsim::UpdateResult r = Update(Handle(1), image_, types[1]);
    EXPECT_EQ(r.result, S_OK);
    EXPECT_TRUE(FlashHolds(Cam(1, 2), image_));
    EXPECT_TRUE(Cam(1, 1).Transcript().empty());
}

// The library pauses 50 ms per sector erase; a part that erases slower is
// waited for by the device before its next flash command. One slower than
// the firmware's own patience (3 s) costs stalls and retries: the update may
// then fail, but it never reports a success the flash does not hold.
TEST_F(DownloadTest, SlowErasesAreWaitedForOrFailTheUpdate) {
    for (const std::uint32_t eraseUs : {200'000u, 4'000'000u}) {
        SCOPED_TRACE(eraseUs);
        sim::Scenario scenario = Direct();
        scenario.cameras[0].flashTiming.sectorErase = eraseUs;
        Restart(scenario);
        const UpdateResult r = SearchAndUpdate(image_);
        if (eraseUs < 1'000'000) {
            EXPECT_EQ(r.result, S_OK);
        }
        if (r.result == S_OK) {
            EXPECT_TRUE(FlashHolds(Cam(), image_));
        }
    }
}

// The 32-bit reads at bit-23 addresses see the running code, so a tag in the
// code (the pro tag at device address 0x6000) changes with an update.
TEST_F(DownloadTest, TagInTheCodeChangesWithTheUpdate) {
    std::vector<std::uint8_t> image = image_;
    std::memcpy(&image[0x6000], "PRO\x07", 4);
    klm::firmware::SealImage(klm::firmware::CheckFormat::Image058, image);
    ASSERT_EQ(Search(), 1u);
    std::array<std::uint8_t, 4> tag{};
    ASSERT_EQ(Handle().hand->ReadASICLong(0x806000, tag.data()), S_OK);
    const std::vector<std::uint8_t> old = Cam().FlashBytes();
    EXPECT_TRUE(std::equal(tag.begin(), tag.end(), old.begin() + 0x6000)) << "the old code's bytes";
    ASSERT_EQ(SearchAndUpdate(image).result, S_OK);
    Bus().Advance(3'000'000);  // the restart after the download
    ASSERT_EQ(Search(), 1u);
    ASSERT_EQ(Handle().hand->ReadASICLong(0x806000, tag.data()), S_OK);
    EXPECT_EQ(tag, (std::array<std::uint8_t, 4>{'P', 'R', 'O', 7}));
}

TEST_F(DownloadTest, DeadDeviceOnAChunkWriteEndsAtOnceWithoutRetryOrReset) {
    const std::uint64_t third = RequestOffset([](const sim::Request& q) { return IsSet(q, 15); }, 3);
    Restart(Direct());
    const UpdateResult r = SearchAndUpdate(image_, testsim::FailAt(third, sim::Answer::Gone));
    const std::uint64_t restarts = Cam().RestartCount();
    EXPECT_EQ(r.result, E_DEVICE_NOT_FUNCTIONING);
    EXPECT_EQ(r.status, 25);
    EXPECT_EQ(r.progress, 100);
    EXPECT_EQ(CountLogged("fail, retry"), 0);
    EXPECT_FALSE(Wrote(Cam().Transcript(), 0x2034, 1));  // no chip reset
    EXPECT_EQ(Cam().Transcript().back().selector, 15u);   // nothing after the dead answer
    EXPECT_EQ(Cam().Transcript().back().result, sim::Answer::Gone);
    Bus().Advance(5'000'000);
    EXPECT_EQ(Cam().RestartCount(), restarts);
}

TEST_F(DownloadTest, ChunkWriteFailingThreeTimesIsRetriedAndTheUpdateSucceeds) {
    const std::uint64_t second = RequestOffset([](const sim::Request& q) { return IsSet(q, 15); }, 2);
    Restart(Direct());
    // The failed data request, then the address requests of two retries.
    const UpdateResult r = SearchAndUpdate(image_, testsim::FailAt(second, sim::Answer::Stall, 3));
    EXPECT_EQ(r.result, S_OK);
    EXPECT_EQ(CountLogged("fail, retry.."), 3);
    EXPECT_EQ(CountLogged("retry write"), 1);
    EXPECT_TRUE(FlashHolds(Cam(), image_));
}

// A device that answers late, short or "not ready" once costs a retry, not
// the update: the chunk retry (and, for "not ready", the channel's own)
// rides over it and the flash ends up holding the image.
TEST_F(DownloadTest, TransientDeviceAnswersOnChunksAreRiddenOver) {
    struct Case {
        const char* name;
        sim::Answer answer;
        sim::Request::Op op;  // the chunk request that meets it
        std::uint64_t atLeastUs;  // protocol time the answer alone costs
    };
    const Case cases[] = {
        {"write times out", sim::Answer::Timeout, sim::Request::Op::Set, sim::kRequestTimeoutUs},
        {"read-back comes short", sim::Answer::Short, sim::Request::Op::Get, 0},
        {"write not ready", sim::Answer::StallNotReady, sim::Request::Op::Set, 0},
        {"read-back not ready", sim::Answer::StallNotReady, sim::Request::Op::Get, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t at = RequestOffset(
            [&](const sim::Request& q) { return q.op == c.op && q.selector == 15 && q.result == sim::Answer::Ok; }, 2);
        Restart(Direct());
        const UpdateResult r = SearchAndUpdate(image_, testsim::FailAt(at, c.answer));
        EXPECT_EQ(r.result, S_OK);
        EXPECT_TRUE(FlashHolds(Cam(), image_));
        const auto& t = Cam().Transcript();
        const auto hit = std::find_if(t.begin(), t.end(), [&](const sim::Request& q) { return q.result == c.answer; });
        ASSERT_NE(hit, t.end());
        EXPECT_EQ(std::count_if(hit + 1, t.end(), [&](const sim::Request& q) { return q.result == c.answer; }), 0);
        ASSERT_NE(hit + 1, t.end());
        EXPECT_GE((hit + 1)->timeUs - hit->timeUs, c.atLeastUs);
    }
}

TEST_F(DownloadTest, FlippedBitFailsTheCompareAtItsOffsetAndLeavesSectorZeroErased) {
    sim::Scenario scenario = Direct();
    scenario.cameras[0].faults.push_back(testsim::BitFlip(5000, 0x10, false, -1));
    Restart(scenario);
    const UpdateResult r = SearchAndUpdate(image_);
    EXPECT_EQ(r.result, cores::kCompareFailed);
    EXPECT_TRUE(Logged("Compare diff addr @ 5000 (0x1388)"));
    EXPECT_TRUE(Logged("Compare fail."));
    const std::vector<std::uint8_t> flash = Cam().FlashBytes();
    EXPECT_TRUE(std::all_of(flash.begin(), flash.begin() + 4096, [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(r.status, 25);
    EXPECT_EQ(r.progress, 100);
}

TEST_F(DownloadTest, FirstChunkReadingBackWrongErasesSectorZeroAgain) {
    sim::Scenario scenario = Direct();
    scenario.cameras[0].faults.push_back(testsim::BitFlip(0x40, 0x01, true, 1));
    Restart(scenario);
    // The search reads nothing at 0x40; the first read there is the check of the first chunk.
    const UpdateResult r = SearchAndUpdate(image_);
    EXPECT_EQ(r.result, cores::kCompareFailed);
    EXPECT_TRUE(Logged("Write 1K fail"));
    const std::vector<std::uint8_t> flash = Cam().FlashBytes();
    EXPECT_TRUE(std::all_of(flash.begin(), flash.begin() + 4096, [](std::uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(std::equal(image_.begin() + 4096, image_.end(), flash.begin() + 4096));
}

TEST_F(DownloadTest, WholeFlashEraseOfAnUnknownFlashIsRefusedBeforeAnyErase) {
    ASSERT_EQ(Search(), 1u);
    Cam().ClearTranscript();
    std::uint8_t status = 0, progress = 0;
    std::vector<int> seen;
    testsim::g_progress = &seen;
    const HRESULT hr = download::Download_FW(Handle(), image_.data(), static_cast<std::int32_t>(image_.size()), 0,
                                             nullptr, nullptr, &status, &progress, 1, 1, &testsim::RecordProgress,
                                             nullptr);
    testsim::g_progress = nullptr;
    EXPECT_EQ(hr, 1u);
    EXPECT_EQ(status, 27);
    EXPECT_EQ(progress, 100);
    EXPECT_EQ(seen, std::vector<int>{5});  // the start only; no callback with 100
    EXPECT_EQ(CountSets(Cam().Transcript(), 13), 0u);
    EXPECT_FALSE(Wrote(Cam().Transcript(), 0x2034, 1));
}

TEST_F(DownloadTest, ChunkSizeOutsideTheBuffersMarginIsRefusedWithNothingWritten) {
    for (const std::uint32_t size : {0u, 512u, 8192u}) {
        SCOPED_TRACE(size);
        Restart(Direct());
        const std::vector<std::uint8_t> before = Cam().FlashBytes();
        ASSERT_EQ(Search(), 1u);
        std::uint8_t flashType = 0;
        ASSERT_EQ(download::Get_FlashType(Handle(), &flashType), S_OK);
        Cam().AddFault(testsim::ControlSize(15, size));
        Cam().ClearTranscript();
        const UpdateResult r = Update(Handle(), image_, flashType);
        EXPECT_EQ(r.result, cores::E_BAD_CHUNK_SIZE);
        EXPECT_TRUE(Logged("refused"));
        EXPECT_EQ(CountSets(Cam().Transcript(), 13) + CountSets(Cam().Transcript(), 15) +
                      CountSets(Cam().Transcript(), 22),
                  0u);
        EXPECT_EQ(Cam().FlashBytes(), before);
        EXPECT_EQ(r.status, 25);
        EXPECT_EQ(r.progress, 100);
    }
}

// Only the two chunk sizes of the flash-data control are taken: a 056 camera
// reporting another, asked to patch its prefix digests after the download,
// gets nothing written, and the patch reads no sector in such chunks.
TEST_F(DownloadTest, Chip056OddChunkSizesAreRefusedAlsoForTheDigestPatch) {
    for (const std::uint32_t size : {3000u, 4000u}) {
        SCOPED_TRACE(size);
        // The device check takes the camera for its 4,096-byte dump control.
        sim::Scenario scenario = Direct();
        sim::CameraConfig& cam = scenario.cameras[0];
        cam.chip.letter = 'n';
        cam.selectorSizes = sim::DefaultSelectorSizes('n');
        cam.selectorSizes[15] = size;
        cam.selectorSizes[23] = 4096;
        Restart(scenario);
        const std::vector<std::uint8_t> before = Cam().FlashBytes();
        ASSERT_EQ(Search(), 1u);
        ASSERT_EQ(ChipType(), 'n');
        std::uint8_t flashType = 0;
        (void)download::Get_FlashType(Handle(), &flashType);
        Cam().ClearTranscript();
        std::uint8_t status = 0, progress = 0;
        std::uint8_t option = Core_056::kDigestPatch;
        const HRESULT hr = download::Download_FW(Handle(), image_.data(), static_cast<std::int32_t>(image_.size()),
                                                 flashType, nullptr, nullptr, &status, &progress, 1, 0, nullptr,
                                                 &option);
        EXPECT_EQ(hr, cores::E_BAD_CHUNK_SIZE);
        EXPECT_EQ(CountSets(Cam().Transcript(), 13) + CountSets(Cam().Transcript(), 15), 0u);
        for (const sim::Request& q : Cam().Transcript()) EXPECT_FALSE(q.op == sim::Request::Op::Get && q.selector == 15);
        EXPECT_EQ(Cam().FlashBytes(), before);
    }
}

// The digest patch erases the prefix sector, writes it again after the
// download and reads it back: a write the camera refuses there, or a sector
// that reads back other than written, is the download's failure, not a
// success over a sector that lost its prefix data. The fault is put on the
// clean run's last write of the sector, or on its first read back (the chunk
// that holds the digest fields).
TEST_F(DownloadTest, Chip056DigestPatchThatDoesNotTakeIsAFailure) {
    sim::Scenario scenario = Direct();
    scenario.cameras[0].chip.letter = 'n';
    scenario.cameras[0].selectorSizes = sim::DefaultSelectorSizes('n');
    const auto patchedDownload = [&](std::optional<sim::Fault> fault, std::vector<sim::Request>* transcript) {
        Restart(scenario);
        EXPECT_EQ(Search(), 1u);
        std::uint8_t flashType = 0;
        (void)download::Get_FlashType(Handle(), &flashType);
        Cam().ClearTranscript();
        backend_->ClearLines();
        const std::uint64_t start = Cam().RequestCount();
        if (fault) {
            fault->request += start;
            Cam().AddFault(*fault);
        }
        std::uint8_t status = 0, progress = 0;
        std::uint8_t option = Core_056::kDigestPatch;
        const HRESULT hr = download::Download_FW(Handle(), image_.data(), static_cast<std::int32_t>(image_.size()),
                                                 flashType, nullptr, nullptr, &status, &progress, 0, 0, nullptr,
                                                 &option);
        if (transcript) *transcript = Cam().Transcript();
        return hr;
    };
    std::vector<sim::Request> clean;
    ASSERT_EQ(patchedDownload(std::nullopt, &clean), S_OK);
    ASSERT_TRUE(Logged("Tricky ok"));
    const std::uint64_t start = clean.front().number - 1;
    std::uint64_t lastWrite = 0, firstReadBack = 0;
    for (const sim::Request& q : clean) {
        if (q.selector != 15) continue;
        if (q.op == sim::Request::Op::Set) {
            lastWrite = q.number - start;
            firstReadBack = 0;
        } else if (q.op == sim::Request::Op::Get && lastWrite != 0 && firstReadBack == 0) {
            firstReadBack = q.number - start;
        }
    }
    ASSERT_NE(lastWrite, 0u);
    ASSERT_NE(firstReadBack, 0u);

    sim::Fault garbled;
    garbled.kind = sim::Fault::Kind::GarbledAnswer;
    garbled.target = "garbage";
    garbled.mask = 0x5A;
    garbled.request = firstReadBack;
    const struct {
        const char* name;
        sim::Fault fault;
        HRESULT result;  // 0: any failure
        const char* says;
    } cases[] = {
        {"write refused", testsim::FailAt(lastWrite, sim::Answer::Stall), 0, "Write prefix data fail"},
        {"read back differs", garbled, cores::kCompareFailed, "Prefix data compare fail"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HRESULT hr = patchedDownload(c.fault, nullptr);
        EXPECT_NE(hr, S_OK);
        if (c.result != 0) {
            EXPECT_EQ(hr, c.result);
        }
        EXPECT_TRUE(Logged(c.says));
    }
}

// Images that cannot be written whole are refused before the camera is put
// into programming mode: the flash keeps what it held.
TEST_F(DownloadTest, ImageThatCannotBeWrittenWholeIsRefusedWithTheFlashUntouched) {
    struct Case {
        const char* part;
        std::size_t size;
        HRESULT result;
        const char* says;
    } cases[] = {
        {"SST25VF512", 0, E_INVALIDARG, "no firmware bytes"},
        {"SST25VF512", 102851, download::kImageLargerThanFlash, "larger than the flash (65536 bytes)"},
        {"PM25LD256", 102851, download::kImageLargerThanFlash, "larger than the flash (32768 bytes)"},
        {"W25X10CL", 131073, download::kImageLargerThanFlash, "larger than the flash (131072 bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.part) + " " + std::to_string(c.size));
        sim::Scenario scenario = Direct();
        scenario.cameras[0].flashPart = c.part;
        // The camera runs a firmware that fits its part.
        if (sim::FindFlashPart(c.part)->size < scenario.cameras[0].flashImage.size())
            scenario.cameras[0].flashImage = klm::firmware::OldImageOfSize(sim::FindFlashPart(c.part)->size / 2);
        Restart(scenario);
        std::vector<std::uint8_t> image = image_;
        image.resize(c.size, 0x5A);
        const std::vector<std::uint8_t> before = Cam().FlashBytes();
        const UpdateResult r = SearchAndUpdate(image);
        EXPECT_EQ(r.result, c.result);
        EXPECT_TRUE(Logged(c.says));
        EXPECT_EQ(r.status, 27);
        EXPECT_EQ(r.progress, 100);
        // Reads only: a register read sets its address (selector 2) and nothing else is set.
        for (const sim::Request& q : Cam().Transcript())
            EXPECT_TRUE(q.op != sim::Request::Op::Set || q.selector == 2) << int(q.selector);
        EXPECT_EQ(Cam().FlashBytes(), before);
    }
}

TEST_F(DownloadTest, ReopenOfACameraThatNeverReturnsMakesTenAttemptsHalfASecondApart) {
    ASSERT_EQ(Search(), 1u);
    Information_OS info{};
    ASSERT_EQ(Handle().Get_information_OS(&info), S_OK);
    Cam().Unplug();
    backend_->ClearLines();
    const std::uint64_t start = NowMs();
    const HRESULT hr = download::ReopenCamera(Handle(), info, 2000);
    const std::uint64_t elapsed = NowMs() - start;
    EXPECT_EQ(hr, 1627u);
    EXPECT_EQ(CountLogged("IN camera::QuorranCam_Init_Hub_Port"), 10);
    EXPECT_GE(elapsed, 2000u + 9u * 500u);
    EXPECT_LT(elapsed, 2000u + 10u * 500u);
    EXPECT_FALSE(Handle().hand);
    // The log says how long after the restart the search gave up.
    EXPECT_TRUE(Logged("camera not found again " + std::to_string(elapsed) + " ms after the restart (10 attempts)"));
}

struct VariantCase {
    const char* name;
    std::uint8_t variant;  // register 0x2051
    bool restartsIntoRom;
};

TEST_F(DownloadTest, Chip058WithALowVariantRestartsIntoRomBeforeTheDownload) {
    for (const VariantCase& c : {VariantCase{"variant 0", 0, true}, VariantCase{"variant 1", 1, true},
                                 VariantCase{"variant 2", 2, false}}) {
        SCOPED_TRACE(c.name);
        sim::Scenario scenario = Direct();
        scenario.cameras[0].chip.registers[0x2051] = c.variant;
        Restart(scenario);
        backend_->ClearLines();
        ASSERT_EQ(Search(), 1u);
        std::uint8_t flashType = 0;
        ASSERT_EQ(download::Get_FlashType(Handle(), &flashType), S_OK);
        const std::uint64_t restarts = Cam().RestartCount();
        const UpdateResult r = Update(Handle(), image_, flashType);
        EXPECT_EQ(r.result, S_OK);
        EXPECT_EQ(Logged("IN Core_058::ResetToROMBeforeDL"), c.restartsIntoRom);
        // The reopen after the restart into the ROM logs when the camera was
        // back: the 2 s pause, then the first attempt's own few milliseconds.
        EXPECT_EQ(Logged("camera found again 20"), c.restartsIntoRom);
        EXPECT_EQ(Logged(" ms after the restart (attempt 1)"), c.restartsIntoRom);
        EXPECT_FALSE(Logged("camera not found again"));
        Bus().Advance(5'000'000);
        // One restart at the end; one more into the ROM before the download.
        EXPECT_EQ(Cam().RestartCount() - restarts, c.restartsIntoRom ? 2u : 1u);
        EXPECT_TRUE(FlashHolds(Cam(), image_));
    }
}

struct LowPowerCase {
    const char* name;
    std::uint8_t lowPower;  // register 0x2501 when the update starts
    bool written;
};

TEST_F(DownloadTest, Lpml1IsClearedOnTheBootLoaderProductOnly) {
    klm::firmware::ImageSpec spec;
    spec.vendor = 0x1BCF;
    spec.product = 0x0B05;
    spec.release = 0x0428;
    for (const LowPowerCase& c : {LowPowerCase{"set", 1, true}, LowPowerCase{"clear", 0, false}}) {
        SCOPED_TRACE(c.name);
        sim::Scenario scenario = Direct();
        scenario.cameras[0].flashImage = klm::firmware::Generate058Image(spec);
        scenario.cameras[0].chip.registers[0x2051] = 2;
        Restart(scenario);
        ASSERT_EQ(Search(), 1u);
        std::uint8_t flashType = 0;
        ASSERT_EQ(download::Get_FlashType(Handle(), &flashType), S_OK);
        Cam().SetRegister(0x2501, c.lowPower);
        Cam().ClearTranscript();
        backend_->ClearLines();
        const UpdateResult r = Update(Handle(), image_, flashType);
        EXPECT_EQ(r.result, S_OK);
        EXPECT_TRUE(Logged("Disable LPML1\r\n"));
        EXPECT_EQ(Wrote(Cam().Transcript(), 0x2501, 0), c.written);
    }
}

TEST_F(DownloadTest, OtherProductsKeepLpml1) {
    ASSERT_EQ(Search(), 1u);
    Cam().SetRegister(0x2501, 1);
    Cam().ClearTranscript();
    backend_->ClearLines();
    const UpdateResult r = Update(Handle(), image_, 0x11);
    EXPECT_EQ(r.result, S_OK);
    EXPECT_FALSE(Logged("Disable LPML1\r\n"));
}

TEST_F(DownloadTest, CancellationEndsTheDownloadLikeAFailureAndSendsNothingMore) {
    ASSERT_EQ(Search(), 1u);
    std::uint8_t flashType = 0;
    ASSERT_EQ(download::Get_FlashType(Handle(), &flashType), S_OK);
    auto token = std::make_shared<platform::CancellationToken>();
    static platform::CancellationToken* cancelAt50 = nullptr;
    cancelAt50 = token.get();
    std::uint8_t status = 0, progress = 0;
    HRESULT hr = S_OK;
    std::size_t requestsAtCancel = 0;
    static std::size_t* requestsOut = nullptr;
    static sim::Camera* camOut = nullptr;
    requestsOut = &requestsAtCancel;
    camOut = &Cam();
    Cam().ClearTranscript();
    {
        platform::ScopedCancellation scope(token);
        hr = download::Download_FW(Handle(), image_.data(), static_cast<std::int32_t>(image_.size()), flashType,
                                   nullptr, nullptr, &status, &progress, 1, 0,
                                   [](int p) {
                                       if (p >= 50 && p < 100 && !cancelAt50->IsCancelled()) {
                                           *requestsOut = camOut->Transcript().size();
                                           cancelAt50->Cancel();
                                       }
                                   },
                                   nullptr);
    }
    EXPECT_EQ(hr, E_CANCELLED);
    EXPECT_EQ(status, 25);
    EXPECT_EQ(progress, 100);
    EXPECT_EQ(Cam().Transcript().size(), requestsAtCancel);
    // The first chunk was never written: the chip will start from its ROM.
    const std::vector<std::uint8_t> flash = Cam().FlashBytes();
    EXPECT_EQ(flash[0], 0xFF);
    EXPECT_EQ(flash[1], 0xFF);
}

// An image in a clear envelope: 80-byte header with the marker, body offset
// 80 and the SHA-256 of the body.
std::vector<std::uint8_t> Enveloped(const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> image(80 + body.size(), 0);
    std::memcpy(image.data(), "encrypt", 7);
    image[11] = 80;
    std::copy(body.begin(), body.end(), image.begin() + 80);
    EXPECT_EQ(Sha256(image.data() + 16, image.data() + 80, body.size()), S_OK);
    return image;
}

TEST_F(DownloadTest, EnvelopedImageIsWrittenWithoutItsHeaderAndAWrongDigestWritesNothing) {
    const UpdateResult ok = SearchAndUpdate(Enveloped(image_));
    EXPECT_EQ(ok.result, S_OK);
    EXPECT_TRUE(FlashHolds(Cam(), image_));
    EXPECT_TRUE(Logged("Start write 102851 bytes to flash."));

    Restart(Direct());
    const std::vector<std::uint8_t> before = Cam().FlashBytes();
    std::vector<std::uint8_t> spoiled = Enveloped(image_);
    spoiled[5000] ^= 0x01;
    const UpdateResult refused = SearchAndUpdate(spoiled);
    EXPECT_EQ(refused.result, E_UNEXPECTED);
    EXPECT_EQ(Cam().FlashBytes(), before);
    EXPECT_EQ(CountSets(Cam().Transcript(), 13) + CountSets(Cam().Transcript(), 15), 0u);
}

TEST_F(DownloadTest, ArgumentChecksComeFirst) {
    ASSERT_EQ(Search(), 1u);
    std::uint8_t status = 7, progress = 7;
    Cam().ClearTranscript();
    EXPECT_EQ(download::Download_FW(Handle(), nullptr, 10, 0x11, nullptr, nullptr, &status, &progress, 1, 0, nullptr,
                                    nullptr),
              E_INVALIDARG);
    EXPECT_EQ(download::Download_FW(Handle(), image_.data(), -1, 0x11, nullptr, nullptr, &status, &progress, 1, 0,
                                    nullptr, nullptr),
              E_INVALIDARG);
    EXPECT_TRUE(Cam().Transcript().empty());
    camera empty;
    (void)empty.Release();
    EXPECT_EQ(download::Download_FW(empty, image_.data(), 100, 0x11, nullptr, nullptr, &status, &progress, 1, 0,
                                    nullptr, nullptr),
              E_POINTER);
    EXPECT_EQ(status, 7);
    EXPECT_EQ(progress, 7);
}

}  // namespace
