// Family preparations of the download entry ('n', 'm') and the routes whose
// procedures are not built yet.
#include <algorithm>
#include <cstring>

#include "camlib/download/camera_download.h"
#include "camlib/download/dispatch.h"
#include "firmware_image/boot_check.h"
#include "tests/download/sim_fixture.h"

namespace {

using testsim::RegisterWrites;
using testsim::SimFixture;
using testsim::UpdateResult;

class FamilyTest : public SimFixture {
protected:
    void Restart(const sim::Scenario& scenario) {
        TearDown();
        SetUpBus(scenario);
    }
    static sim::Scenario OneCamera(char letter) {
        sim::Scenario scenario = sim::DefaultScenario();
        scenario.cameras[0].chip.letter = letter;
        return scenario;
    }
    std::vector<std::uint8_t> ProImage(std::uint8_t version) {
        std::vector<std::uint8_t> image = image_;
        std::memcpy(&image[0x8100], "DZ", 2);
        std::memcpy(&image[0x6000], "PRO", 3);
        image[0x6003] = version;
        return image;
    }
};

enum class Keys { None, Alt, ShiftCtrl };
enum class ImageKind { Plain, SecondArea, Pro };

struct Case056 {
    const char* name;
    Keys keys;
    std::uint8_t stateA, stateB;  // registers 0x20DA, 0x20D9
    ImageKind image;
    std::uint8_t proVersion;
    std::array<std::uint8_t, 4> tag;  // camera's bytes at 0x6000
    HRESULT result;
    std::optional<std::pair<std::uint16_t, std::uint8_t>> modeWrite;  // before the core download
    bool refused;                                                      // status 27, progress 100
};

constexpr std::array<std::uint8_t, 4> kTag{'P', 'R', 'O', 3};
constexpr std::array<std::uint8_t, 4> kTagReversed{0, 'O', 'R', 'P'};
constexpr std::array<std::uint8_t, 4> kNoTag{0, 0, 0, 0};
const std::pair<std::uint16_t, std::uint8_t> kFromRom{0x20D8, 0x5A};
const std::pair<std::uint16_t, std::uint8_t> kSecondArea{0x20DA, 0x78};

TEST_F(FamilyTest, Chip056PreparationFollowsTheOperatorKeysAndTheProVersion) {
    const Case056 cases[] = {
        {"alt keeps the mode", Keys::Alt, 0, 0, ImageKind::SecondArea, 0, kNoTag, S_OK, std::nullopt, false},
        {"shift+ctrl switches unchecked", Keys::ShiftCtrl, 0, 0, ImageKind::SecondArea, 0, kNoTag, S_OK,
         kFromRom, false},
        {"plain image on a first-area camera", Keys::None, 0, 0, ImageKind::Plain, 0, kNoTag, S_OK, kFromRom,
         false},
        {"second-area image on a first-area camera", Keys::None, 0, 0, ImageKind::SecondArea, 0, kNoTag,
         E_NOINTERFACE, std::nullopt, true},
        {"same pro version", Keys::None, 1, 3, ImageKind::Pro, 3, kTag, S_OK, kSecondArea, false},
        {"same pro version, reversed tag", Keys::None, 1, 3, ImageKind::Pro, 3, kTagReversed, S_OK,
         kSecondArea, false},
        {"newer pro version", Keys::None, 1, 3, ImageKind::Pro, 4, kTag, S_OK, kFromRom, false},
        {"older pro version", Keys::None, 1, 3, ImageKind::Pro, 2, kTag, E_UNEXPECTED, std::nullopt, true},
        {"pro image, camera without tag", Keys::None, 1, 3, ImageKind::Pro, 3, kNoTag, S_OK, kFromRom, false},
        {"no pro marks on a second-area camera", Keys::None, 1, 0, ImageKind::Plain, 0, kNoTag, S_OK,
         kSecondArea, false},
    };
    for (const Case056& c : cases) {
        SCOPED_TRACE(c.name);
        sim::Scenario scenario = OneCamera('n');
        scenario.cameras[0].chip.registers[0x20DA] = c.stateA;
        scenario.cameras[0].chip.registers[0x20D9] = c.stateB;
        // The tag is part of the code the camera runs, at device address 0x6000.
        std::copy(c.tag.begin(), c.tag.end(), scenario.cameras[0].flashImage.begin() + 0x6000);
        klm::firmware::SealImage(klm::firmware::CheckFormat::Image058, scenario.cameras[0].flashImage);
        Restart(scenario);
        backend_->SetKeyDown(platform::Key::Alt, c.keys == Keys::Alt);
        backend_->SetKeyDown(platform::Key::Shift, c.keys == Keys::ShiftCtrl);
        backend_->SetKeyDown(platform::Key::Control, c.keys == Keys::ShiftCtrl);

        std::vector<std::uint8_t> image = image_;
        if (c.image == ImageKind::SecondArea) std::memcpy(&image[0x100], "DZ", 2);
        if (c.image == ImageKind::Pro) image = ProImage(c.proVersion);
        ASSERT_EQ(Search(), 1u);
        ASSERT_EQ(ChipType(), 'n');
        std::uint8_t flashType = 0;
        ASSERT_EQ(download::Get_FlashType(Handle(), &flashType), S_OK);
        const std::vector<std::uint8_t> before = Cam().FlashBytes();
        const std::uint64_t restarts = Cam().RestartCount();
        Cam().ClearTranscript();
        backend_->ClearLines();
        // No restart after the download: the restarts counted are the preparation's.
        UpdateResult r;
        r.result = download::Download_FW(Handle(), image.data(), static_cast<std::int32_t>(image.size()), flashType,
                                         nullptr, nullptr, &r.status, &r.progress, 0, 0, nullptr, nullptr);

        EXPECT_EQ(r.result, c.result);
        const auto writes = RegisterWrites(Cam().Transcript());
        const auto isModeWrite = [](const std::pair<std::uint16_t, std::uint8_t>& w) {
            return w.first == 0x20D8 || w.first == 0x20DA;
        };
        if (c.modeWrite) {
            ASSERT_EQ(std::count_if(writes.begin(), writes.end(), isModeWrite), 1);
            EXPECT_EQ(*std::find_if(writes.begin(), writes.end(), isModeWrite), *c.modeWrite);
            EXPECT_EQ(Cam().RestartCount(), restarts + 1);  // reopened in its new mode
        } else {
            EXPECT_EQ(std::count_if(writes.begin(), writes.end(), isModeWrite), 0);
        }
        EXPECT_EQ(Logged("NO RE-ENUM"), c.keys == Keys::Alt);
        EXPECT_EQ(r.status, c.refused ? 27 : 25);
        EXPECT_EQ(r.progress, 100);
        if (c.result == E_NOINTERFACE) {
            EXPECT_TRUE(Logged("Cannot download binary to current device"));
        }
        if (c.result == E_UNEXPECTED) {
            EXPECT_TRUE(Logged("Cannot downgrades to this version"));
        }
        // A refusal leaves the flash as it was; a hand-over writes the image.
        if (c.refused) EXPECT_EQ(Cam().FlashBytes(), before);
        else EXPECT_TRUE(FlashHolds(Cam(), image));
    }
    backend_->SetKeyDown(platform::Key::Shift, false);
    backend_->SetKeyDown(platform::Key::Control, false);
}

TEST_F(FamilyTest, Chip033RestartsIntoRomOnlyInStartMode4) {
    for (const std::uint8_t mode : {std::uint8_t{3}, std::uint8_t{4}}) {
        SCOPED_TRACE(static_cast<int>(mode));
        sim::Scenario scenario = OneCamera('m');
        scenario.cameras[0].chip.registers[0x2517] = mode;
        scenario.cameras[0].chip.registers[0x20EB] = 0x05;
        Restart(scenario);
        ASSERT_EQ(Search(), 1u);
        ASSERT_EQ(ChipType(), 'm');
        std::uint8_t flashType = 0;
        ASSERT_EQ(download::Get_FlashType(Handle(), &flashType), S_OK);
        const std::uint64_t restarts = Cam().RestartCount();
        Cam().ClearTranscript();
        const UpdateResult r = Update(Handle(), image_, flashType);
        EXPECT_EQ(r.result, S_OK);
        EXPECT_TRUE(FlashHolds(Cam(), image_));
        const auto writes = RegisterWrites(Cam().Transcript());
        const bool modeBit = std::find(writes.begin(), writes.end(), std::make_pair(std::uint16_t{0x20EB},
                                                                                   std::uint8_t{0x85})) != writes.end();
        EXPECT_EQ(modeBit, mode == 4);
        Bus().Advance(5'000'000);
        EXPECT_EQ(Cam().RestartCount() - restarts, mode == 4 ? 2u : 1u);
    }
}

TEST_F(FamilyTest, CameraResetToRomActsOnlyWhereTheChipNeedsIt) {
    struct Row {
        char letter;
        bool restarts;
    } rows[] = {{'o', false}, {'k', true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.letter);
        sim::Scenario scenario = OneCamera(row.letter);
        if (row.letter == 'o') scenario.cameras[0].chip.registers[0x2051] = 0x04;
        Restart(scenario);
        ASSERT_EQ(Search(), 1u);
        const std::uint64_t restarts = Cam().RestartCount();
        Cam().ClearTranscript();
        EXPECT_EQ(download::ResetToROMBeforeDL(Handle()), S_OK);
        EXPECT_EQ(Cam().RestartCount() - restarts, row.restarts ? 1u : 0u);
        EXPECT_EQ(Cam().Transcript().empty(), !row.restarts);
        // Reopened: the handle speaks to the camera again, now from its ROM.
        ASSERT_TRUE(Handle().hand);
        EXPECT_EQ(Cam().RunningFromRom(), row.restarts);
        std::uint8_t value = 0;
        EXPECT_EQ(Handle().ReadASICRegister(0x20FF, &value), S_OK);
    }
}

TEST(DispatchTable, EveryLetterReachesItsCore) {
    const std::pair<char, const char*> rows[] = {{'i', "Core_032"}, {'j', "Core_039"}, {'k', "Core_058"},
                                                 {'l', "Core_032F"}, {'m', "Core_033"}, {'n', "Core_056"},
                                                 {'o', "Core_057"}, {'p', "Core_061"}, {'q', "Core_062"},
                                                 {'z', "Core_058"}, {'e', "Core_058"}, {'h', "Core_058"}};
    for (const auto& [letter, name] : rows) EXPECT_STREQ(download::OperationsFor(letter).name, name) << letter;
}

TEST_F(FamilyTest, DispatchWithoutAChannelAnswersEPointer) {
    camera cam;  // data made, never initialised: no main channel
    std::uint8_t flashType = 9;
    EXPECT_EQ(download::Get_FlashType(cam, &flashType), E_POINTER);
    EXPECT_EQ(download::ResetToROMBeforeDL(cam), E_POINTER);
    std::uint8_t status = 0, progress = 0;
    EXPECT_EQ(download::Download_FW(cam, image_.data(), static_cast<std::int32_t>(image_.size()), 0x11, nullptr,
                                    nullptr, &status, &progress, 1, 0, nullptr, nullptr),
              E_POINTER);
    EXPECT_EQ(status, 0);
}

}  // namespace

namespace {

// A boot-loader camera that starts its boot ROM (its boot loader is damaged)
// and a tagged image: the boot loader goes first, the camera comes back
// running it, and the full download is told about that camera, not the ROM
// it left. The image's tag at 0x2000 is held back and programmed last.
TEST_F(FamilyTest, BootLoaderCameraLeavingTheRomIsNoLongerTreatedAsTheRom) {
    klm::firmware::BootLoaderFamilySpec camera;
    // Its boot loader's version words equal the image's: the image's is not
    // newer, and from the ROM it is written first.
    camera.bootLoader = {0x2017, 0x0900, 0xBEF0, 0xBEF0};
    camera.release = 0x0428;
    camera.size = 0x3000;
    camera.seed = 1;
    sim::Scenario scenario = OneCamera('l');
    scenario.cameras[0].flashImage = klm::firmware::GenerateBootLoaderFamilyImage(camera);
    scenario.cameras[0].flashImage[0x100] ^= 0x5A;  // the boot loader's check fails: the chip starts its ROM
    Restart(scenario);
    ASSERT_EQ(Cam().Identity().pid, 0x0B01);

    klm::firmware::BootLoaderFamilySpec spec = camera;
    spec.bootLoader = {0x2017, 0x0900, 0xBEFA, 0xBEFA};
    spec.release = 0x0708;
    spec.size = 0x2400;
    spec.seed = 2;
    const std::vector<std::uint8_t> image = klm::firmware::GenerateBootLoaderFamilyImage(spec);
    ASSERT_EQ(std::memcmp(image.data() + 0x2000, "KUN", 3), 0);

    const UpdateResult r = SearchAndUpdate(image);
    EXPECT_EQ(r.result, S_OK);
    EXPECT_TRUE(Logged("Source is ROM"));
    EXPECT_TRUE(Logged("Reopened: s = 0x51, ROM flag 0x60")) << "the camera came back running its boot loader";
    EXPECT_TRUE(Logged("Write tag @ 0x2000"));
    Bus().Advance(5'000'000);
    EXPECT_EQ(Cam().Identity().rev, 0x0708);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), Cam().FlashBytes().begin()));
}

// The ROM flag and the source type of the full download are decided from the
// identity the camera has after its restart, read as a listing right after
// the reopen. A camera that enumerates twice can be gone from that listing
// although the reopen found it; the search then answers S_OK with the record
// untouched. Nothing is decided from the identity before the restart or from
// an empty record: the download ends without its full part. Rows: the camera
// in its ROM, whose restart comes after the boot-loader stage, and the camera
// running its firmware, whose restart is the switch into the update mode.
TEST_F(FamilyTest, BootLoaderCameraMissingFromTheListingAfterItsRestartGetsNoFullDownload) {
    klm::firmware::BootLoaderFamilySpec camera;
    camera.bootLoader = {0x2017, 0x0900, 0xBEF0, 0xBEF0};
    camera.release = 0x0428;
    camera.size = 0x3000;
    camera.seed = 1;
    klm::firmware::BootLoaderFamilySpec spec = camera;
    spec.bootLoader = {0x2017, 0x0900, 0xBEFA, 0xBEFA};
    spec.release = 0x0708;
    spec.size = 0x2400;
    spec.seed = 2;
    const std::vector<std::uint8_t> image = klm::firmware::GenerateBootLoaderFamilyImage(spec);
    for (const bool inRom : {true, false}) {
        SCOPED_TRACE(inRom ? "camera in its ROM" : "camera running its firmware");
        sim::Scenario scenario = OneCamera('l');
        scenario.cameras[0].flashImage = klm::firmware::GenerateBootLoaderFamilyImage(camera);
        if (inRom) scenario.cameras[0].flashImage[0x100] ^= 0x5A;
        Restart(scenario);
        const std::vector<std::uint8_t> before = Cam().FlashBytes();
        ASSERT_EQ(SearchAndUpdate(image).result, S_OK);
        // The reopen the full download follows: the requests after the last
        // pause of two seconds (the settling after the restart), up to the
        // next pause.
        const std::vector<sim::Request> clean = Cam().Transcript();
        std::size_t first = 0;
        for (std::size_t i = 1; i < clean.size(); ++i)
            if (clean[i].timeUs - clean[i - 1].timeUs >= 2'000'000) first = i;
        ASSERT_NE(first, 0u);
        std::size_t last = first;
        while (last + 1 < clean.size() && clean[last + 1].timeUs - clean[last].timeUs < 100'000) ++last;

        // The camera drops off the bus just after one of those requests
        // arrived, the latest first, until the drop falls between the reopen
        // and the listing. The next re-enumeration is that restart's.
        bool missed = false;
        for (std::size_t i = last; i >= first && !missed; --i) {
            Restart(scenario);
            sim::Fault doubled;
            doubled.kind = sim::Fault::Kind::DoubleEnumeration;
            doubled.timeUs = clean[i].timeUs - clean[first].timeUs + 1;
            doubled.count = 1;
            const UpdateResult r = SearchAndUpdate(image, doubled);
            const std::vector<std::uint8_t> after = Cam().FlashBytes();
            if (r.result == S_OK) {
                EXPECT_TRUE(std::equal(image.begin(), image.end(), after.begin()));
            }
            missed = Logged("reopened camera's identity could not be read");
            if (!missed) continue;
            SCOPED_TRACE(i);
            // The code of a camera not found again after a restart, which the
            // front ends report as a camera that went away.
            EXPECT_EQ(r.result, 1627);
            EXPECT_FALSE(Logged("upgrade EXT.")) << "no full download";
            // The faulted run asks what the clean one asked, up to the reopen.
            EXPECT_EQ(Cam().Transcript().size(), i + 1) << "the camera is asked nothing after the listing";
            if (!inRom) {
                EXPECT_TRUE(after == before) << "nothing written";
            }
        }
        EXPECT_TRUE(missed) << "no run ended at the listing after the reopen: the download went on without the camera's identity";
    }
}

// The camera's boot loader is read back through the dump control before the
// download decides whether to rewrite it. A camera (or a driver) that refuses
// that read gives nothing to decide from: the download ends with the read's
// code and the flash, boot loader included, stays as it was.
TEST_F(FamilyTest, BootLoaderThatCannotBeReadBackEndsTheDownloadBeforeAnyWrite) {
    klm::firmware::BootLoaderFamilySpec camera;
    camera.bootLoader = {0x2017, 0x0900, 0xBEFA, 0xBEFA};
    camera.release = 0x0428;
    camera.size = 0x3000;
    camera.seed = 1;
    sim::Scenario scenario = OneCamera('l');
    scenario.cameras[0].flashImage = klm::firmware::GenerateBootLoaderFamilyImage(camera);
    Restart(scenario);
    const std::vector<std::uint8_t> before = Cam().FlashBytes();

    klm::firmware::BootLoaderFamilySpec spec = camera;
    spec.bootLoader = {0x2017, 0x0900, 0xBEF0, 0xBEF0};  // older words: zeros would make it look newer
    spec.release = 0x0708;
    spec.seed = 2;
    const std::vector<std::uint8_t> image = klm::firmware::GenerateBootLoaderFamilyImage(spec);

    // Selector 23 reports a block size no transfer can take: no dump block
    // can be read.
    ASSERT_EQ(Search(), 1u);
    std::uint8_t flashType = 0;
    ASSERT_EQ(download::Get_FlashType(Handle(), &flashType), S_OK);
    Cam().AddFault(testsim::ControlSize(23, 0x100000));
    const UpdateResult r = Update(Handle(), image, flashType);
    EXPECT_NE(r.result, S_OK);
    EXPECT_TRUE(Logged("boot loader could not be read back"));
    // A refusal: the watchdog sees the end at once.
    EXPECT_EQ(r.status, 27);
    EXPECT_EQ(r.progress, 100);
    EXPECT_FALSE(Logged("upgrade..."));
    EXPECT_TRUE(Cam().FlashBytes() == before) << "nothing may be written";
    Bus().Advance(5'000'000);
    EXPECT_EQ(Cam().Identity().rev, 0x0428);
}

}  // namespace
