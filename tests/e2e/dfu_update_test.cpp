// Whole updates of the device-firmware-update families through
// camera::Download_FW on simulated cameras.
#include <algorithm>

#include "camlib/session/camera.h"
#include "tests/download/sim_fixture.h"

namespace {

using testsim::SimFixture;

class DfuUpdate : public SimFixture {
protected:
    void OneCamera(char letter) {
        sim::Scenario scenario = sim::DefaultScenario();
        scenario.cameras[0].chip.letter = letter;
        TearDown();
        SetUpBus(scenario);
    }


    Information_OS FoundAgain() {
        Information_OS info{};
        EXPECT_EQ(Search(), 1u);
        if (handles_) {
            EXPECT_EQ(Handle().Get_information_OS(&info), S_OK);
        }
        return info;
    }
};

TEST_F(DfuUpdate, Chip039CameraIsUpdatedAndStartsTheNewCode) {
    OneCamera('j');
    ASSERT_EQ(Cam().Identity().rev, 0x0428);
    const testsim::UpdateResult r = SearchAndUpdate(image_);
    ASSERT_EQ(ChipType(), 'j');
    EXPECT_EQ(r.result, S_OK);
    EXPECT_EQ(r.status, 25);
    EXPECT_EQ(r.progress, 100);
    EXPECT_TRUE(FlashHolds(Cam(), image_));
    Bus().Advance(5'000'000);
    const Information_OS info = FoundAgain();
    EXPECT_EQ(info.VID, 0x2588);
    EXPECT_EQ(info.PID, 0xF401);
    EXPECT_EQ(info.REV, 0x0708);
}

// --- the boot-loader family ('l') ------------------------------------------

using klm::firmware::BootLoaderFamilySpec;
using klm::firmware::BootLoaderSpec;

// The boot loaders of the rows below, by age.
constexpr BootLoaderSpec kOlderBootLoader{0x2017, 0x0800, 0xBEF0, 0x0B1};
constexpr BootLoaderSpec kImageBootLoader{0x2018, 0x0900, 0xBEFA, 0x0B2};
constexpr BootLoaderSpec kNewerBootLoader{0x2019, 0x0100, 0xBEFC, 0x0B3};

std::vector<std::uint8_t> FamilyImage(const BootLoaderSpec& bootLoader, std::uint16_t release, std::uint32_t size,
                                      std::uint64_t seed) {
    BootLoaderFamilySpec spec;
    spec.bootLoader = bootLoader;
    spec.release = release;
    spec.size = size;
    spec.seed = seed;
    return klm::firmware::GenerateBootLoaderFamilyImage(spec);
}
// What a camera carries: the old firmware behind `bootLoader`.
std::vector<std::uint8_t> CameraFlash(const BootLoaderSpec& bootLoader) {
    return FamilyImage(bootLoader, 0x0428, 0x6000, 0x0428);
}
// What the update writes: the new firmware behind the image's boot loader.
std::vector<std::uint8_t> NewFamilyImage(std::uint32_t size = 0x8000) {
    return FamilyImage(kImageBootLoader, 0x0708, size, 0x0708);
}

class BootLoaderUpdate : public DfuUpdate {
protected:
    void Camera(const std::vector<std::uint8_t>& flash) {
        sim::Scenario scenario = sim::DefaultScenario();
        scenario.cameras[0].chip.letter = 'l';
        scenario.cameras[0].flashImage = flash;
        TearDown();
        SetUpBus(scenario);
    }
    std::size_t Requests(sim::Request::Op op, std::uint32_t selector) {
        const auto& t = Cam().Transcript();
        return static_cast<std::size_t>(std::count_if(
            t.begin(), t.end(), [&](const sim::Request& q) { return q.op == op && q.selector == selector; }));
    }
    // The camera is found again as the new firmware, with this boot loader.
    void ExpectUpdated(const std::vector<std::uint8_t>& image, const std::vector<std::uint8_t>& bootLoader) {
        Bus().Advance(5'000'000);
        const std::vector<std::uint8_t> flash = Cam().FlashBytes();
        EXPECT_TRUE(std::equal(bootLoader.begin(), bootLoader.begin() + 0x2000, flash.begin())) << "boot loader";
        EXPECT_TRUE(std::equal(image.begin() + 0x2000, image.end(), flash.begin() + 0x2000)) << "firmware";
        const Information_OS info = FoundAgain();
        EXPECT_EQ(info.VID, 0x2588);
        EXPECT_EQ(info.PID, 0xF401);
        EXPECT_EQ(info.REV, 0x0708);
    }
};

// Every row of the boot-loader comparison, and the camera in its ROM, its
// update mode or its firmware: each ends with the new firmware running behind
// the newer of the two boot loaders.
TEST_F(BootLoaderUpdate, EverySourceStateEndsWithTheNewFirmware) {
    const std::vector<std::uint8_t> image = NewFamilyImage();
    auto withoutBootLoader = CameraFlash(kOlderBootLoader);
    std::fill(withoutBootLoader.begin(), withoutBootLoader.begin() + 0x2000, 0xFF);
    // A cut inside the boot loader's last block: its descriptor and
    // version words stand, the rest does not add up, the chip runs its ROM.
    auto damagedNewer = CameraFlash(kNewerBootLoader);
    damagedNewer[0x1000] ^= 0x01;
    auto updateModeOnly = CameraFlash(kImageBootLoader);
    updateModeOnly.resize(0x2000);
    struct Row {
        const char* name;
        std::vector<std::uint8_t> flash;
        std::uint16_t startVid;
        bool bootLoaderFirst;  // the boot loader goes in a download of its own
        bool keepsCameraBootLoader;
        const char* logLine;
    } rows[] = {
        {"camera boot loader older", CameraFlash(kOlderBootLoader), 0x2588, true, false, "Binary BLD > Device BLD"},
        {"camera boot loader the same", CameraFlash(kImageBootLoader), 0x2588, false, false, "Binary BLD <= Device BLD"},
        {"camera boot loader newer", CameraFlash(kNewerBootLoader), 0x2588, false, true, "Binary BLD < Device BLD"},
        {"camera in its ROM, flash without boot loader", withoutBootLoader, 0x1BCF, false, false, "Source is ROM"},
        {"camera in its ROM, damaged newer boot loader", damagedNewer, 0x1BCF, true, false, "Source is ROM"},
        {"camera in the boot loader's update mode", updateModeOnly, 0x1BCF, false, false, "Binary BLD <= Device BLD"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Camera(row.flash);
        ASSERT_EQ(Cam().Identity().vid, row.startVid);
        const std::uint64_t restarts = Cam().RestartCount();
        const testsim::UpdateResult r = SearchAndUpdate(image);
        ASSERT_EQ(ChipType(), 'l');
        EXPECT_EQ(r.result, S_OK);
        EXPECT_EQ(r.status, 25);
        EXPECT_EQ(r.progress, 100);
        EXPECT_TRUE(Logged(row.logLine));
        EXPECT_EQ(Logged("upgrade..."), row.bootLoaderFirst);
        // Each download of the service ends with a restart; the firmware
        // adds one for the switch into the update mode.
        const std::uint64_t expectedRestarts = (row.startVid == 0x2588 ? 1 : 0) + (row.bootLoaderFirst ? 2 : 1);
        EXPECT_EQ(Cam().RestartCount() - restarts, expectedRestarts);
        ExpectUpdated(image, row.keepsCameraBootLoader ? row.flash : image);
    }
}

// An image whose boot loader is older than the one the program carries gets
// the built-in one in its place.
TEST_F(BootLoaderUpdate, OldImageBootLoaderIsReplacedByTheBuiltInOne) {
    std::vector<std::uint8_t> image = FamilyImage({0x2017, 0x0815, 0xBEF1, 0x0B4}, 0x0708, 0x8000, 0x0708);
    Camera(CameraFlash(kOlderBootLoader));
    const testsim::UpdateResult r = SearchAndUpdate(image);
    EXPECT_EQ(r.result, S_OK);
    ExpectUpdated(image, klm::firmware::BuiltInBootLoader());
    EXPECT_EQ(Cam().Identity().rev, 0x0708);
}

// An image longer than 64 KB: its bytes from 0x1E000 (0xFF past its end) go
// to flash 0xE000 through the running firmware before the update mode, and
// the whole image through the service afterwards.
TEST_F(BootLoaderUpdate, LongImageHasItsTailWrittenFirst) {
    const std::vector<std::uint8_t> image = NewFamilyImage(0x18000);
    Camera(CameraFlash(kImageBootLoader));
    const testsim::UpdateResult r = SearchAndUpdate(image);
    EXPECT_EQ(r.result, S_OK);
    EXPECT_TRUE(Logged("update flash ok"));
    ExpectUpdated(image, image);
}

TEST_F(BootLoaderUpdate, ImageBeyond128KIsRefusedBeforeTheCameraIsTouched) {
    const std::vector<std::uint8_t> image = NewFamilyImage(0x20001);
    const std::vector<std::uint8_t> flash = CameraFlash(kOlderBootLoader);
    Camera(flash);
    ASSERT_EQ(Search(), 1u);
    Cam().ClearTranscript();
    const testsim::UpdateResult r = Update(Handle(), image, 0x11);
    EXPECT_EQ(r.result, static_cast<HRESULT>(0x800700DF));
    EXPECT_EQ(r.status, 27);
    EXPECT_EQ(r.progress, 100);
    EXPECT_EQ(Requests(sim::Request::Op::Set, 9), 0u);
    EXPECT_EQ(Requests(sim::Request::Op::Set, 13), 0u);
    const std::vector<std::uint8_t> after = Cam().FlashBytes();
    EXPECT_TRUE(std::equal(flash.begin(), flash.end(), after.begin()));
}

// A camera in its ROM takes the whole image, boot loader included, from 0.
// When the device's checksum differs in both attempts the download fails,
// the camera still starts (its ROM: the boot loader it got is damaged) and a
// second update succeeds. Differing only once, the second attempt recovers,
// marked by status 27.
TEST_F(BootLoaderUpdate, ChecksumMismatchFailsAndTheCameraCanBeUpdatedAgain) {
    const std::vector<std::uint8_t> image = NewFamilyImage();
    std::vector<std::uint8_t> flash = CameraFlash(kOlderBootLoader);
    std::fill(flash.begin(), flash.begin() + 0x2000, 0xFF);
    for (const int damaged : {1, 2}) {
        SCOPED_TRACE(damaged);
        Camera(flash);
        sim::Fault f;
        f.kind = sim::Fault::Kind::CorruptBlock;
        // On the ROM the switch into the update mode is already a start of
        // the service, without blocks; the attempts are the runs after it.
        f.count = 1 + damaged;
        f.mask = 0x04;
        Cam().AddFault(f);
        const testsim::UpdateResult r = SearchAndUpdate(image);
        EXPECT_EQ(r.status, 27);
        EXPECT_EQ(CountLogged("FW get checksum"), damaged);
        if (damaged == 1) {
            EXPECT_EQ(r.result, S_OK);
            ExpectUpdated(image, image);
            continue;
        }
        EXPECT_EQ(r.result, 1);
        Bus().Advance(5'000'000);
        EXPECT_TRUE(Cam().RunningFromRom());
        EXPECT_EQ(Cam().Identity().pid, 0x0B01);
        EXPECT_EQ(SearchAndUpdate(image).result, S_OK);
        ExpectUpdated(image, image);
    }
}

TEST_F(BootLoaderUpdate, CameraThatNeverReturnsFromTheUpdateModeEndsTheDownload) {
    sim::Scenario scenario = sim::DefaultScenario();
    scenario.cameras[0].chip.letter = 'l';
    scenario.cameras[0].flashImage = CameraFlash(kImageBootLoader);
    scenario.cameras[0].reenumerateDelayUs = 3'600'000'000ull;
    TearDown();
    SetUpBus(scenario);
    const testsim::UpdateResult r = SearchAndUpdate(NewFamilyImage());
    EXPECT_NE(r.result, S_OK);
    EXPECT_EQ(r.status, 27);
    EXPECT_EQ(r.progress, 100);
    EXPECT_FALSE(Cam().Present());
}

}  // namespace
