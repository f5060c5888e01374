// Cameras of chip type 'q' in their four flash layouts, updated through
// camera::Download_FW with the application's arguments on a simulated camera
// that checks the signature value and hashes the code it receives.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "camlib/cores/core_062.h"
#include "camlib/download/camera_download.h"
#include "tests/download/sim_fixture.h"
#include "tests/e2e/q_signing.h"
#include "firmware_image/firmware_image_062.h"
#include "firmware_image/sha256.h"
#include "tools/envelope/envelope_writer.h"

namespace {

using klm::firmware::Code062;
using klm::firmware::Code062Spec;
using klm::firmware::Layout062;
using testsim::UpdateResult;

constexpr std::uint16_t kOldRelease = 0x0428;
constexpr std::uint16_t kNewRelease = 0x0708;

enum class ImageKind { Normal, Secure, Ext, ExtSecure };

const char* Name(Layout062 l) {
    switch (l) {
        case Layout062::Normal: return "normal";
        case Layout062::Secure: return "secure";
        case Layout062::Ext: return "ext";
        case Layout062::ExtSecure: return "ext secure";
    }
    return "?";
}

class QUpdate : public testsim::SimFixture {
protected:
    QUpdate() { expectedChip_ = 'q'; }
    // The old code a camera runs: version 2, release 0x0428.
    static std::vector<std::uint8_t> OldCode(Layout062 layout) {
        return Code062(Code062Spec{2, kOldRelease, layout == Layout062::Secure, klm::firmware::k062CodeSize, 0x01D});
    }
    static sim::Scenario Camera(Layout062 layout, std::uint32_t chunk = 4096, std::uint32_t extVersion = 1) {
        sim::Scenario scenario = sim::DefaultScenario();
        sim::CameraConfig& cam = scenario.cameras[0];
        cam.chip.letter = 'q';
        cam.flashPart = "GD25LQ80";
        cam.flashImage = klm::firmware::Flash062(layout, OldCode(layout), extVersion);
        cam.selectorSizes = sim::DefaultSelectorSizes('q');
        cam.selectorSizes[15] = chunk;
        // The unit is recognised with 1,024-byte chunks only beside a
        // 1,024-byte block control.
        if (chunk == 1024) cam.selectorSizes[10] = 1024;
        return scenario;
    }
    // A signed image of the new code (version 3, release 0x0708).
    static std::vector<std::uint8_t> NewImage(ImageKind kind, std::uint32_t version = 3, std::uint32_t extVersion = 2) {
        const Code062Spec code{version, kNewRelease, kind == ImageKind::Secure, klm::firmware::k062CodeSize, 0x0E3};
        std::vector<std::uint8_t> image;
        switch (kind) {
            case ImageKind::Normal:
            case ImageKind::Secure: image = Code062(code); break;
            case ImageKind::ExtSecure: image = klm::firmware::ExtSecureImage062(extVersion, code); break;
            case ImageKind::Ext: image = klm::firmware::ExtArea062(extVersion, 0xFF, {0, 0}); return image;
        }
        EXPECT_TRUE(qtest::Sign(&image));
        return image;
    }
    void Settings(const std::string& debugSection) {
        std::ofstream(root_ / "prog" / "setting.ini") << "[DBG]\nDbg_Print_d=127\n[DEBUG]\n" << debugSection;
    }
    // The release the camera enumerates with once it has restarted, and the
    // one the library reads from it.
    std::uint16_t ReleaseAfterRestart() {
        Bus().Advance(5'000'000);
        if (Search() != 1) return 0;
        Information_OS info{};
        if (Handle().Get_information_OS(&info) != S_OK) return 0;
        EXPECT_EQ(info.REV, Cam().Identity().rev);
        return info.REV;
    }
    // A fresh camera in `layout`, found, with its flash type read.
    void SetUpBusAndFindType(Layout062 layout = Layout062::Normal, std::uint32_t chunk = 4096) {
        TearDown();
        SetUpBus(Camera(layout, chunk));
        ASSERT_EQ(Search(), 1u);
        ASSERT_EQ(download::Get_FlashType(Handle(), &flashType_), S_OK);
    }
    std::uint8_t flashType_ = 0;
    static bool Holds(const std::vector<std::uint8_t>& flash, std::uint32_t at, const std::uint8_t* bytes,
                      std::size_t size) {
        return flash.size() >= at + size && std::memcmp(flash.data() + at, bytes, size) == 0;
    }
};

struct LayoutCase {
    Layout062 layout;
    ImageKind image;
    std::uint32_t codeAt;  // where the new code lands
};

TEST_F(QUpdate, EachLayoutTakesAMatchingImageAndStartsTheNewCode) {
    using namespace klm::firmware;
    const LayoutCase cases[] = {
        {Layout062::Normal, ImageKind::Normal, 0},
        {Layout062::Secure, ImageKind::Secure, k062SecureSlot0 + k062SlotSpan},
        // No current slot: the camera runs slot 0 (recorded as previous), so
        // the new code goes to slot 1.
        {Layout062::Ext, ImageKind::ExtSecure, k062ExtSlot0 + k062SlotSpan},
        {Layout062::ExtSecure, ImageKind::ExtSecure, k062ExtSlot0 + k062SlotSpan},
        // A normal camera turned into the ext secure layout.
        {Layout062::Normal, ImageKind::ExtSecure, k062ExtSlot0},
    };
    for (const std::uint32_t chunk : {1024u, 4096u}) {
        for (const LayoutCase& c : cases) {
            SCOPED_TRACE(std::string(Name(c.layout)) + " camera, image kind " + std::to_string(int(c.image)) +
                         ", chunk " + std::to_string(chunk));
            TearDown();
            SetUpBus(Camera(c.layout, chunk));
            ASSERT_EQ(Cam().Identity().rev, kOldRelease);
            const std::vector<std::uint8_t> image = NewImage(c.image);
            const UpdateResult r = SearchAndUpdate(image);
            EXPECT_EQ(r.result, S_OK);
            EXPECT_EQ(r.status, 25);
            EXPECT_EQ(r.progress, 100);
            const std::vector<std::uint8_t> flash = Cam().FlashBytes();
            const std::size_t base = c.image == ImageKind::ExtSecure ? k062ExtAreaSize : 0;
            const std::size_t hashed = qtest::Word(image, base + 0x12C);
            if (c.image == ImageKind::Normal) {
                // The normal download completes the prefix attribute: header
                // words, then "PREFIX" and the digest behind the image.
                EXPECT_TRUE(Holds(flash, 0x200, image.data() + 0x200, image.size() - 0x200));
                EXPECT_EQ(qtest::Word(flash, 0x124), (static_cast<std::uint32_t>(image.size()) + 6) | 0x800000u);
                EXPECT_TRUE(Holds(flash, static_cast<std::uint32_t>(image.size()),
                                  reinterpret_cast<const std::uint8_t*>("PREFIX"), 6));
            } else {
                EXPECT_TRUE(Holds(flash, c.codeAt, image.data() + base, hashed));
            }
            if (c.image == ImageKind::ExtSecure) {
                // The ext area is the image's, behind the camera's record.
                EXPECT_TRUE(Holds(flash, 100, image.data() + 100, k062ExtAreaSize - 100));
                EXPECT_EQ(qtest::Word(flash, 2), 2u);
            }
            EXPECT_EQ(ReleaseAfterRestart(), kNewRelease);
        }
    }
}

TEST_F(QUpdate, ExtImageRewritesOnlyTheExtAreaWhenNewerOrFree) {
    struct Row {
        const char* settings;
        std::uint32_t imageExt;
        bool written;
    } rows[] = {{"", 2, true}, {"", 1, false}, {"FreeExt=1\n", 1, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.settings) + " ext version " + std::to_string(row.imageExt));
        TearDown();
        SetUpBus(Camera(Layout062::ExtSecure, 4096, 1));
        Settings(row.settings);
        std::vector<std::uint8_t> image = klm::firmware::ExtArea062(row.imageExt, 0xFF, {0, 0});
        image[200] ^= 0x5A;  // ext code that differs from the camera's even at the same version
        const std::vector<std::uint8_t> before = Cam().FlashBytes();
        const UpdateResult r = SearchAndUpdate(image);
        EXPECT_EQ(r.result, S_OK);
        const std::vector<std::uint8_t> flash = Cam().FlashBytes();
        // The record's slots and current code stay the camera's.
        EXPECT_TRUE(Holds(flash, 6, before.data() + 6, 94));
        EXPECT_EQ(Holds(flash, 100, image.data() + 100, image.size() - 100), row.written);
        EXPECT_EQ(qtest::Word(flash, 2), row.written ? row.imageExt : 1u);
        EXPECT_TRUE(Holds(flash, 0x3000, before.data() + 0x3000, before.size() - 0x3000));
        EXPECT_EQ(ReleaseAfterRestart(), kOldRelease);
    }
}

struct RefusalCase {
    const char* name;
    Layout062 layout;
    std::vector<std::uint8_t> image;
    HRESULT result;
    const char* logText;
    std::string settings = "";
    bool productChecked = false;
    std::vector<std::pair<std::size_t, std::uint8_t>> cameraBytes = {};  // set in the camera's flash
};

TEST_F(QUpdate, RefusalsLeaveTheFlashAsItWas) {
    std::vector<std::uint8_t> outsideHash = NewImage(ImageKind::Secure);
    outsideHash[0x12C] = 0x7F;  // hashed length far past the image
    std::vector<std::uint8_t> extEndOutside = NewImage(ImageKind::ExtSecure);
    extEndOutside[12 + 4 + 2] = 0x50;  // slot 0 (the ext area end) at 0x5000
    std::vector<std::uint8_t> unsignedSecure = NewImage(ImageKind::Secure);
    unsignedSecure[unsignedSecure.size() - 10] ^= 1;
    std::vector<std::uint8_t> slotPastFlash = NewImage(ImageKind::ExtSecure);
    slotPastFlash[12 + 44 + 4] = 0x7F;  // slot 1 at 0x7F...., far past the flash
    std::vector<std::uint8_t> noCode = NewImage(ImageKind::Secure);
    noCode[0x129] = 0, noCode[0x12A] = 0x10, noCode[0x12B] = 0;  // code length 0x1000, below the secure base

    // A trailer naming 17 blocks (0x220 bytes): more than the 512-byte
    // secure work area takes.
    std::vector<std::uint8_t> longBlob = NewImage(ImageKind::Secure);
    longBlob.insert(longBlob.end(), 0x220, 0x01);
    for (const char b : {'\x02', ' ', 'K', 'S', 'I', 'G'}) longBlob.push_back(static_cast<std::uint8_t>(b));

    // Signed over another digest: the host finds the mismatch, and the camera
    // would refuse the new code after its sector 0 or ext area was rewritten.
    auto signedOverOther = [](std::vector<std::uint8_t> image) {
        std::array<std::uint8_t, 32> other = qtest::CodeDigest(image);
        other[0] ^= 0x40;
        EXPECT_TRUE(qtest::Sign(&image, &other));
        return image;
    };
    const std::vector<std::uint8_t> badExtSecure = signedOverOther(NewImage(ImageKind::ExtSecure));

    const RefusalCase cases[] = {
        {"normal camera, ext secure image signed over other code", Layout062::Normal, badExtSecure,
         Core_062::kSignatureMismatch, "the camera is not converted"},
        {"ext camera, newer ext, signed over other code", Layout062::Ext, badExtSecure, Core_062::kSignatureMismatch,
         "ext area not rewritten"},
        {"ext secure camera, newer ext, signed over other code", Layout062::ExtSecure, badExtSecure,
         Core_062::kSignatureMismatch, "ext area not rewritten"},
        {"ext secure camera, newer ext, product checked, signed over other code", Layout062::ExtSecure, badExtSecure,
         Core_062::kSignatureMismatch, "*** Invalid Firmware ***", "", true},
        {"ext image, secure camera", Layout062::Secure, NewImage(ImageKind::Ext), E_NOINTERFACE,
         "Cannot write an ext image to a secure-layout camera"},
        {"ext secure image, secure camera", Layout062::Secure, NewImage(ImageKind::ExtSecure), E_NOINTERFACE,
         "Cannot write an ext image to a secure-layout camera"},
        {"signature blob longer than the secure work area", Layout062::Secure, longBlob, E_INVALIDARG,
         "the secure work area holds 512"},
        {"normal image, secure camera", Layout062::Secure, NewImage(ImageKind::Normal), E_NOINTERFACE,
         "you cannot pass"},
        {"normal image, ext secure camera", Layout062::ExtSecure, NewImage(ImageKind::Normal), E_NOINTERFACE,
         "Cannot write nonsecure FW to secure project."},
        {"secure image, normal camera", Layout062::Normal, NewImage(ImageKind::Secure), E_NOINTERFACE,
         "Cannot write secure FW to non-secure project."},
        {"downgrade", Layout062::ExtSecure, NewImage(ImageKind::ExtSecure, 1, 1), Core_062::kCannotDowngrade,
         "Cannot downgrade FW"},
        {"hashed length outside the image", Layout062::Secure, outsideHash, E_INVALIDARG, "Header words"},
        {"code length below the secure base", Layout062::Secure, noCode, E_INVALIDARG, "Code length"},
        {"ext area end outside the sector buffer", Layout062::ExtSecure, extEndOutside, E_INVALIDARG,
         "Ext area end 0x5000"},
        {"unclassifiable image", Layout062::Normal, std::vector<std::uint8_t>(0x20000, 0x11), E_UNEXPECTED,
         "Unknown FW type"},
        {"signature refused by the host", Layout062::Secure, unsignedSecure, Core_062::kSignatureMismatch,
         "Invalid Firmware !!", "", true},
        // One code slot: the slot to replace is the one the camera starts.
        {"one-slot secure camera, signature found bad, camera not checking", Layout062::Secure,
         signedOverOther(NewImage(ImageKind::Secure)), Core_062::kSignatureMismatch,
         "holds the code the camera starts", "", false, {{6, 1}}},
        {"one-slot ext secure camera, same ext, signature found bad", Layout062::ExtSecure,
         signedOverOther(NewImage(ImageKind::ExtSecure, 3, 1)), Core_062::kSignatureMismatch,
         "holds the code the camera starts", "", false, {{6, 1}}},
        {"target slot not updatable", Layout062::ExtSecure, NewImage(ImageKind::ExtSecure, 3, 1),
         Core_062::kSlotNotUpdatable, "Current code 1 update disabled.", "", false, {{12 + 44 + 8 + 3, 0}}},
        // Slot 1 listed at slot 0's address: its erase takes the running code.
        {"camera lists both slots at one address", Layout062::ExtSecure, NewImage(ImageKind::ExtSecure, 3, 1),
         E_INVALIDARG, "would overwrite slot 0", "", false, {{12 + 44 + 4 + 1, 0x00}}},
        // Slot 1 listed at 0x2000, inside the code slot 0 holds from 0x1000.
        {"normal camera, ext secure image with a slot past the flash", Layout062::Normal, slotPastFlash, E_INVALIDARG,
         "does not fit this camera's flash"},
        {"secure camera, slot 1 inside slot 0's code", Layout062::Secure, NewImage(ImageKind::Secure),
         E_INVALIDARG, "which runs into slot 1", "", false, {{12 + 44 + 4 + 1, 0x00}, {12 + 44 + 4 + 2, 0x20}}},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        sim::Scenario scenario = Camera(c.layout);
        // 0x209F not 0: the camera asks the host to check signatures.
        if (c.productChecked) scenario.cameras[0].chip.registers[0x209F] = 0x01;
        for (auto [at, value] : c.cameraBytes) scenario.cameras[0].flashImage[at] = value;
        SetUpBus(scenario);
        Settings(c.settings);
        const std::vector<std::uint8_t> before = Cam().FlashBytes();
        const UpdateResult r = SearchAndUpdate(c.image);
        EXPECT_EQ(r.result, c.result);
        EXPECT_TRUE(Logged(c.logText));
        EXPECT_EQ(r.progress, 100);
        EXPECT_TRUE(Cam().FlashBytes() == before);
        EXPECT_EQ(ReleaseAfterRestart(), kOldRelease);
    }
}

// A camera that the search by its device path no longer finds leaves the
// record it fills as it was: no identity to find the camera again by after a
// mode restart, and nothing is written.
TEST_F(QUpdate, ACameraTheSearchNoLongerFindsIsNotWritten) {
    for (const Layout062 layout : {Layout062::Normal, Layout062::Secure}) {
        SCOPED_TRACE(Name(layout));
        SetUpBusAndFindType(layout);
        const char gone[] = "\\\\?\\usb#vid_2588&pid_f401#gone#{00000000-0000-0000-0000-000000000000}";
        std::memcpy(Handle().hand->session.devicePath, gone, sizeof gone);
        const std::vector<std::uint8_t> before = Cam().FlashBytes();
        const UpdateResult r =
            Update(Handle(), NewImage(layout == Layout062::Secure ? ImageKind::Secure : ImageKind::Normal), flashType_);
        EXPECT_NE(r.result, S_OK);
        EXPECT_TRUE(Logged("not found, nothing written"));
        EXPECT_TRUE(Cam().FlashBytes() == before);
    }
}

// A custom part whose description gives no size: the slot download cannot
// tell which sectors lie in the flash, and erases none of them rather than
// writing the code over the slot's old bytes.
TEST_F(QUpdate, CustomPartOfNoStatedSizeIsNotWritten) {
    sim::Scenario scenario = Camera(Layout062::ExtSecure);
    sim::CustomFlashPart part;
    part.name = "Q-CUSTOM";
    part.size = 0x100000;
    part.id9F = std::array<std::uint8_t, 3>{0x5E, 0x77, 0x14};
    scenario.cameras[0].flashPart.clear();
    scenario.cameras[0].customFlash = part;
    // The slot the code goes to holds bytes of an earlier code.
    std::vector<std::uint8_t>& flash = scenario.cameras[0].flashImage;
    const std::size_t old = klm::firmware::k062ExtSlot0 + klm::firmware::k062SlotSpan + 0x200;
    if (flash.size() < old + 0x100) flash.resize(old + 0x100, 0xFF);
    std::fill_n(flash.begin() + static_cast<std::ptrdiff_t>(old), 0x100, 0x00);
    TearDown();
    SetUpBus(scenario);
    Settings("");
    const std::string text =
        "[EXTENSION_TYPE]\nNAME=Q-CUSTOM\nCUSTOM_FLASH=1\n[FLASH_ID]\nMANU_ID=5E\nINSTRUCTION=77\nDEVICE_ID=14\n"
        "[FLASH_COMMAND]\nREAD=03\nFAST_READ=0B\nRDSR=05\nWREN=06\nWRDI=04\nSECTOR_ERASE=20\nBLOCK_ERASE=D8\n"
        "CHIP_ERASE=C7\nPAGE_PROGRAM=02\nAAI_PROGRAM=00\nEWSR=06\nWRSR=01\nPP32=0\n[OTHERS]\nFLASH_SIZE=0\n";
    std::filesystem::create_directories(root_ / "prog" / "extension");
    const std::vector<std::uint8_t> file =
        klm::envelope::EncipherWithProductKey(std::vector<std::uint8_t>(text.begin(), text.end()));
    std::ofstream(root_ / "prog" / "extension" / "part.dat", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));

    const std::vector<std::uint8_t> before = Cam().FlashBytes();
    const UpdateResult r = SearchAndUpdate(NewImage(ImageKind::ExtSecure, 3, 1));
    EXPECT_EQ(r.result, E_INVALIDARG);
    EXPECT_TRUE(Logged("The flash size (0x0 bytes) leaves no room"));
    EXPECT_TRUE(Cam().FlashBytes() == before);
    EXPECT_EQ(ReleaseAfterRestart(), kOldRelease);
}

// A slot table that cannot be followed (as an erase of sector 0 cut part-way
// leaves it, here with a slot count, a slot address or a running version
// torn) is not trusted: the camera is taken as one without a table and
// converted afresh from the image's own record, as a normal camera is.
TEST_F(QUpdate, ACameraWhoseSlotTableCannotBeFollowedIsConvertedAfresh) {
    const struct {
        const char* name;
        Layout062 layout;
        std::vector<std::pair<std::size_t, std::uint8_t>> cameraBytes;
    } rows[] = {
        {"three slots", Layout062::ExtSecure, {{6, 3}}},
        {"slot 1 beyond the flash", Layout062::ExtSecure, {{12 + 44 + 4 + 1, 0xF0}}},
        {"ext camera, one slot inside the ext area", Layout062::Ext, {{6, 1}, {12 + 4 + 2, 0x10}}},
        {"ext secure camera, one slot inside the ext area", Layout062::ExtSecure, {{6, 1}, {12 + 4 + 2, 0x10}}},
        {"running slot's version not its code's", Layout062::ExtSecure, {{12 + 1, 0x40}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sim::Scenario scenario = Camera(row.layout);
        for (auto [at, value] : row.cameraBytes) scenario.cameras[0].flashImage[at] = value;
        TearDown();
        SetUpBus(scenario);
        Settings("");
        const UpdateResult r = SearchAndUpdate(NewImage(ImageKind::ExtSecure, 3, 1));
        EXPECT_EQ(r.result, S_OK);
        EXPECT_TRUE(Logged("The slot table in sector 0 is damaged"));
        EXPECT_EQ(ReleaseAfterRestart(), kNewRelease);
    }
}

// The slot download judges the camera again from its own read of sector 0.
// It reaches the judgement the preparation made, or refuses: a secure image
// written from address 0 would erase the boot header and the code the camera
// starts. A sector 0 read that answers wrong bytes is refused with the flash
// as it was; a header whose erase was cut over an erased mark and commit word
// 0x0000 (the running slot's version torn) is restored from its copy by both.
TEST_F(QUpdate, TheSlotDownloadJudgesTheCameraAsThePreparationDid) {
    const std::vector<std::uint8_t> image = NewImage(ImageKind::Secure);
    // The request of the slot download's sector-0 read: the last read at
    // address 0 before the first erase of an uncut update.
    SetUpBusAndFindType(Layout062::Secure);
    std::uint64_t before = Cam().RequestCount();
    Cam().ClearTranscript();
    ASSERT_EQ(Update(Handle(), image, flashType_).result, S_OK);
    std::uint64_t sector0Read = 0;
    bool atZero = false;
    for (const sim::Request& q : Cam().Transcript()) {
        if (q.op == sim::Request::Op::Set && q.selector == 13) break;
        if (q.op == sim::Request::Op::Set && q.selector == 14) {
            atZero = std::all_of(q.data.begin(), q.data.end(), [](std::uint8_t b) { return b == 0; });
        } else if (q.op == sim::Request::Op::Get && q.selector == 15) {
            if (atZero) sector0Read = q.number - before;
            atZero = false;
        }
    }
    ASSERT_NE(sector0Read, 0u);
    {
        SCOPED_TRACE("sector 0 read garbled after the hand-over");
        SetUpBusAndFindType(Layout062::Secure);
        const std::vector<std::uint8_t> flash = Cam().FlashBytes();
        sim::Fault garbled;
        garbled.kind = sim::Fault::Kind::GarbledAnswer;
        garbled.request = Cam().RequestCount() + sector0Read;
        garbled.target = "garbage";
        garbled.mask = 1;
        Cam().AddFault(garbled);
        const UpdateResult r = Update(Handle(), image, flashType_);
        EXPECT_EQ(r.result, E_NOINTERFACE);
        EXPECT_TRUE(Cam().FlashBytes() == flash);
        EXPECT_EQ(ReleaseAfterRestart(), kOldRelease);
    }
    // Sector 0 after an erase cut over the old header: its mark erased, its
    // commit word still 0, and one torn byte; the copy of the new header
    // whole. The copy goes ahead of any unmarked sector 0, and is looked
    // for once in the update (the slot download confirms it where the
    // preparation found it).
    enum class Torn { RunningVersion, HeaderBehindTheTable };
    for (const Torn torn : {Torn::RunningVersion, Torn::HeaderBehindTheTable}) {
        SCOPED_TRACE(torn == Torn::RunningVersion ? "running slot's version torn" : "header byte torn");
        sim::Scenario scenario = Camera(Layout062::Secure);
        std::vector<std::uint8_t>& flash = scenario.cameras[0].flashImage;
        PrefixRecord table;
        std::memcpy(&table, flash.data(), sizeof table);
        SwapPrefixRecord(&table);
        ASSERT_LT(table.codeCurr, table.slotCount);
        // The header the rewrite programs: no current slot, the replaced
        // slot with the new version and no digest, mark and commit word erased.
        std::vector<std::uint8_t> header(flash.begin(), flash.begin() + 0x1000);
        PrefixRecord next = table;
        const std::uint8_t replaced = static_cast<std::uint8_t>((table.codeCurr + 1) % table.slotCount);
        next.previousSlot = table.codeCurr;
        next.codeCurr = image::kNoSlot;
        next.slots[replaced].version = 3;
        std::memset(next.slots[replaced].digest, 0xFF, sizeof next.slots[replaced].digest);
        SwapPrefixRecord(&next);
        std::memcpy(header.data(), &next, sizeof next);
        std::fill(header.begin() + 0x100, header.begin() + 0x102, 0xFF);
        std::fill(header.begin() + 0x124, header.begin() + 0x128, 0xFF);
        const std::uint32_t at = table.slots[replaced].startAddress;
        ASSERT_GT(at, 0x2000u);
        std::uint8_t record[Core_062::kHeaderCopyRecordSize];
        ASSERT_EQ(Core_062::MakeHeaderCopyRecord(header.data(), at, record), S_OK);
        if (flash.size() < at + 0x2000u) flash.resize(at + 0x2000u, 0xFF);
        std::fill(flash.begin() + at, flash.begin() + at + 0x2000, 0xFF);
        std::copy(header.begin(), header.end(), flash.begin() + at);
        std::copy(record, record + sizeof record, flash.begin() + at + 0x1000);
        flash[0x100] = flash[0x101] = 0xFF;
        std::fill(flash.begin() + 0x124, flash.begin() + 0x128, 0x00);
        if (torn == Torn::RunningVersion) {
            flash[12 + 44 * table.codeCurr + 3] = 0xFF;
        } else {
            const auto written = std::find_if(header.begin() + 0x200, header.end(), [](std::uint8_t b) { return b != 0xFF; });
            ASSERT_NE(written, header.end());
            flash[static_cast<std::size_t>(written - header.begin())] = 0xFF;
        }
        TearDown();
        SetUpBus(scenario);
        Settings("");
        Cam().ClearTranscript();
        const UpdateResult r = SearchAndUpdate(image);
        EXPECT_EQ(r.result, S_OK);
        // The code in the slot the copy names; sector 0 the copy's header,
        // committed and marked, never the image nor the torn bytes.
        const std::vector<std::uint8_t> after = Cam().FlashBytes();
        EXPECT_TRUE(Holds(after, at, image.data(), qtest::Word(image, 0x12C)));
        EXPECT_TRUE(Holds(after, 0x128, header.data() + 0x128, 0x1000 - 0x128));
        EXPECT_EQ(after[0x100], 0x95);
        EXPECT_EQ(after[0x101], 0x27);
        // The search's first probe (the record behind sector 1) is read once.
        const auto probes = std::count_if(Cam().Transcript().begin(), Cam().Transcript().end(), [](const sim::Request& q) {
            return q.op == sim::Request::Op::Set && q.selector == 14 && q.data == std::vector<std::uint8_t>{0, 0x20, 0, 0};
        });
        EXPECT_EQ(probes, 1);
        EXPECT_EQ(ReleaseAfterRestart(), kNewRelease);
    }
}

TEST_F(QUpdate, DowngradeIsTakenWithFreeSf) {
    TearDown();
    SetUpBus(Camera(Layout062::ExtSecure));
    Settings("FreeSF=1\n");
    std::vector<std::uint8_t> image = NewImage(ImageKind::ExtSecure, 1, 1);
    const UpdateResult r = SearchAndUpdate(image);
    EXPECT_EQ(r.result, S_OK);
    EXPECT_TRUE(Logged("Free SF version"));
    EXPECT_EQ(ReleaseAfterRestart(), kNewRelease);
}

// What the camera checks itself: a value that does not decode to the digest
// of the code it received, a write that skips bytes, and a handshake that
// never ends. The camera keeps starting its old code.
TEST_F(QUpdate, CameraRefusesWhatItCannotVerifyAndKeepsItsOldCode) {
    struct Row {
        const char* name;
        Layout062 layout;
        ImageKind kind;
        std::optional<sim::Fault> fault;
        bool signWrongDigest;
        HRESULT result;
        bool flashUnchanged;
    };
    sim::Fault stuck;
    stuck.kind = sim::Fault::Kind::StuckBusy;
    stuck.target = "handshake";
    const Row rows[] = {
        {"signature of other code", Layout062::ExtSecure, ImageKind::ExtSecure, std::nullopt, true,
         Core_062::kSlotRejected, false},
        {"secure layout, signature of other code", Layout062::Secure, ImageKind::Secure, std::nullopt, true,
         Core_062::kSlotRejected, false},
        {"0x6000 never clears", Layout062::Secure, ImageKind::Secure, stuck, false, E_TIMEOUT, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUpBus(Camera(row.layout));
        // The camera's own ext area: only the code goes to the camera, which
        // checks it (the host refuses a mismatch before rewriting more).
        std::vector<std::uint8_t> image = NewImage(row.kind, 3, 1);
        if (row.signWrongDigest) {
            std::array<std::uint8_t, 32> other = qtest::CodeDigest(image);
            other[0] ^= 0x40;
            ASSERT_TRUE(qtest::Sign(&image, &other));
        }
        const std::vector<std::uint8_t> before = Cam().FlashBytes();
        if (row.fault) Cam().AddFault(*row.fault);
        const UpdateResult r = SearchAndUpdate(image);
        EXPECT_EQ(r.result, row.result);
        EXPECT_EQ(r.status, 25);
        EXPECT_EQ(Cam().FlashBytes() == before, row.flashUnchanged);
        Cam().ClearFaults();
        EXPECT_EQ(ReleaseAfterRestart(), kOldRelease);
        // Signed correctly, the same image is then taken.
        image = NewImage(row.kind, 3, 1);
        EXPECT_EQ(SearchAndUpdate(image).result, S_OK);
        EXPECT_EQ(ReleaseAfterRestart(), kNewRelease);
    }
}

// A slot sector that will not erase ends the download: code programmed over
// it would hold old bits, yet the camera hashes what it receives and would
// mark the slot good.
TEST_F(QUpdate, ASlotSectorThatWillNotEraseEndsTheDownload) {
    const std::vector<std::uint8_t> image = NewImage(ImageKind::ExtSecure, 3, 1);
    ASSERT_EQ(Search(), 1u);
    std::uint8_t flashType = 0;
    ASSERT_EQ(download::Get_FlashType(Handle(), &flashType), S_OK);
    // The second erase of the slot, found in a clean run.
    TearDown();
    SetUpBus(Camera(Layout062::ExtSecure));
    ASSERT_EQ(Search(), 1u);
    ASSERT_EQ(download::Get_FlashType(Handle(), &flashType), S_OK);
    const std::uint64_t start = Cam().RequestCount();
    Cam().ClearTranscript();
    ASSERT_EQ(Update(Handle(), image, flashType).result, S_OK);
    std::vector<std::uint64_t> erases;
    for (const sim::Request& r : Cam().Transcript())
        if (r.op == sim::Request::Op::Set && r.selector == 13) erases.push_back(r.number - start);
    // Sector 0 is erased on its own; the slot's sectors follow one another.
    std::size_t slotFirst = 0;
    for (std::size_t k = 1; k < erases.size(); ++k)
        if (erases[k] == erases[k - 1] + 1 && slotFirst == 0) slotFirst = k - 1;
    ASSERT_GT(erases.size(), slotFirst + 2);

    TearDown();
    SetUpBus(Camera(Layout062::ExtSecure));
    ASSERT_EQ(Search(), 1u);
    ASSERT_EQ(download::Get_FlashType(Handle(), &flashType), S_OK);
    // The first try and every retry of that sector are refused.
    Cam().AddFault(testsim::FailAt(Cam().RequestCount() + erases[slotFirst + 1], sim::Answer::Stall, 4));
    const UpdateResult r = Update(Handle(), image, flashType);
    EXPECT_NE(r.result, S_OK);
    EXPECT_EQ(r.status, 25);
    EXPECT_EQ(ReleaseAfterRestart(), kOldRelease);
    EXPECT_EQ(SearchAndUpdate(image).result, S_OK);
    EXPECT_EQ(ReleaseAfterRestart(), kNewRelease);
}

// The secure download cut at every one of its requests (the camera leaves
// the bus and comes back): the camera starts its old or its new code, and an
// update afterwards completes. The one exception is a cut while sector 0 is
// rewritten (erased, not yet programmed): the slot table is gone or torn (an
// erase cut part-way may leave the record's signature in front of it), the
// camera starts its ROM, and the update, which must not follow that table,
// completes from there as well.
TEST_F(QUpdate, EveryCutOfTheSecureDownloadLeavesACameraThatStartsAndUpdates) {
    const std::vector<std::uint8_t> image = NewImage(ImageKind::ExtSecure, 3, 1);  // same ext: code only
    TearDown();
    SetUpBus(Camera(Layout062::ExtSecure), diag::LEVEL_ERR);
    ASSERT_EQ(Search(), 1u);
    std::uint8_t flashType = 0;
    ASSERT_EQ(download::Get_FlashType(Handle(), &flashType), S_OK);
    const std::uint64_t before = Cam().RequestCount();
    Cam().ClearTranscript();
    ASSERT_EQ(Update(Handle(), image, flashType).result, S_OK);
    const std::uint64_t requests = Cam().RequestCount() - before;
    ASSERT_GT(requests, 50u);
    // Where the uncut update rewrites sector 0: its erase, and the first
    // chunk written after it (request numbers counted from the update's start).
    std::uint64_t sector0Erase = 0, sector0Write = 0;
    for (const sim::Request& q : Cam().Transcript()) {
        if (q.op != sim::Request::Op::Set) continue;
        if (q.selector == 13 && q.data.size() == 4 && q.data[0] == 0 && q.data[1] == 0 && q.data[2] == 0 &&
            q.data[3] == 0) {
            sector0Erase = q.number - before;
            sector0Write = 0;
        } else if (q.selector == 15 && sector0Erase != 0 && sector0Write == 0) {
            sector0Write = q.number - before;
        }
    }
    ASSERT_NE(sector0Erase, 0u);
    ASSERT_GT(sector0Write, sector0Erase);

    std::uint64_t oldCode = 0, newCode = 0, rom = 0;
    std::vector<std::uint64_t> romCuts;
    for (std::uint64_t k = 1; k <= requests; ++k) {
        SCOPED_TRACE("cut at request " + std::to_string(k));
        TearDown();
        SetUpBus(Camera(Layout062::ExtSecure), diag::LEVEL_ERR);
        ASSERT_EQ(Search(), 1u);
        ASSERT_EQ(download::Get_FlashType(Handle(), &flashType), S_OK);
        Cam().AddFault(testsim::UnplugAt(Cam().RequestCount() + k, 300'000));
        (void)Update(Handle(), image, flashType);
        Bus().Advance(3'000'000);
        ASSERT_TRUE(Cam().Present());
        const std::uint16_t release = Cam().Identity().rev;
        if (release == kOldRelease) {
            ++oldCode;
        } else if (release == kNewRelease) {
            ++newCode;
        } else {
            ++rom;
            romCuts.push_back(k);
        }
        ASSERT_EQ(SearchAndUpdate(image).result, S_OK);
        ASSERT_EQ(ReleaseAfterRestart(), kNewRelease);
    }
    std::printf("[ SWEEP    ] %llu cuts: %llu old code, %llu new code, %llu ROM (sector 0 being rewritten)\n",
                static_cast<unsigned long long>(requests), static_cast<unsigned long long>(oldCode),
                static_cast<unsigned long long>(newCode), static_cast<unsigned long long>(rom));
    // The ROM starts only for cuts that land after sector 0's erase began and
    // before its new content is programmed (an erase cut at its very start
    // may leave the old table whole, and the old code starts), and for the
    // last of them, with the sector erased and nothing written, always.
    ASSERT_FALSE(romCuts.empty());
    for (const std::uint64_t k : romCuts)
        EXPECT_TRUE(k > sector0Erase && k <= sector0Write)
            << "ROM after the cut at request " << k << "; sector 0 erased at request " << sector0Erase
            << ", written at " << sector0Write;
    EXPECT_EQ(romCuts.back(), sector0Write);
}

// The start-mode register 0x20D8 by camera layout and image, and the
// sub-type 't' unlock (0x6001 = 1) before every 0x5A and 0x78 and before the
// final flash unlock, never before 0xA5; a sub-type 'u' chip (0x20A1 bit 7)
// gets no unlock at all. Every update ends with the chip reset, itself a
// write of 0xA5.
TEST_F(QUpdate, StartModeSwitchesFollowTheLayouts) {
    struct Row {
        const char* name;
        Layout062 layout;
        ImageKind image;
        std::string settings;
        std::vector<std::uint8_t> modes;
        char subType = 't';
    } rows[] = {
        {"sub-type u, normal camera, normal image", Layout062::Normal, ImageKind::Normal, "", {0x5A}, 'u'},
        {"sub-type u, ext camera, newer ext", Layout062::Ext, ImageKind::ExtSecure, "ext", {0x5A, 0x78}, 'u'},
        {"normal camera, normal image", Layout062::Normal, ImageKind::Normal, "", {0x5A}},
        {"secure camera, secure image", Layout062::Secure, ImageKind::Secure, "", {0x78}},
        {"ext secure camera, same ext", Layout062::ExtSecure, ImageKind::ExtSecure, "", {0x78}},
        {"ext camera, newer ext", Layout062::Ext, ImageKind::ExtSecure, "ext", {0x5A, 0x78}},
        {"ext camera, newer ext, A5 restart", Layout062::Ext, ImageKind::ExtSecure, "ext BurnExtSkipA5=1\nSleepMSEnum=100\n",
         {0x5A, 0xA5, 0x78}},
        {"normal camera, ext secure image", Layout062::Normal, ImageKind::ExtSecure, "", {0x5A, 0x78}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        sim::Scenario scenario = Camera(row.layout);
        if (row.subType == 'u') scenario.cameras[0].chip.registers[0x20A1] = 0x80;
        SetUpBus(scenario);
        const bool newerExt = row.settings.rfind("ext", 0) == 0;
        Settings(newerExt ? row.settings.substr(row.settings.find(' ') == std::string::npos ? 3 : 4) : row.settings);
        const std::vector<std::uint8_t> image = NewImage(row.image, 3, newerExt || row.layout == Layout062::Normal ? 2 : 1);
        ASSERT_EQ(Search(), 1u);
        const char subType = Handle().hand->session.pExt->ChipSubType;
        ASSERT_EQ(subType, row.subType);
        std::uint8_t flashType = 0;
        (void)download::Get_FlashType(Handle(), &flashType);
        // Every camera the update talks to, across reopens.
        const UpdateResult r = Update(Handle(), image, flashType);
        EXPECT_EQ(r.result, S_OK);
        std::vector<std::uint8_t> modes;
        std::vector<std::uint16_t> order;
        for (auto [address, value] : testsim::RegisterWrites(Cam().Transcript())) {
            if (address == 0x20D8) modes.push_back(value), order.push_back(value);
            if (address == 0x6001) order.push_back(0x6001);
        }
        std::vector<std::uint8_t> expectedModes = row.modes;
        expectedModes.push_back(0xA5);
        EXPECT_EQ(modes, expectedModes);
        if (subType == 't') {
            std::vector<std::uint16_t> expected;
            for (std::uint8_t mode : row.modes) {
                if (mode != 0xA5) expected.push_back(0x6001);
                expected.push_back(mode);
            }
            expected.push_back(0x6001);
            expected.push_back(0xA5);
            EXPECT_EQ(order, expected);
        } else {
            EXPECT_EQ(std::count(order.begin(), order.end(), 0x6001), 0);
        }
        EXPECT_EQ(ReleaseAfterRestart(), kNewRelease);
    }
}

// The normal download's read-back of its first chunk finds the camera gone:
// the download ends with that answer, sends nothing more (no compare, no
// erase of sector 0, no reset), and a later update completes.
TEST_F(QUpdate, NormalDownloadEndsWithTheCodeOfAFailedFirstChunkReadBack) {
    const std::vector<std::uint8_t> image = NewImage(ImageKind::Normal);
    SetUpBusAndFindType();
    const std::uint64_t start = Cam().RequestCount();
    ASSERT_EQ(Update(Handle(), image, flashType_).result, S_OK);
    // The first chunk is the last one programmed; its read-back follows.
    std::uint64_t lastWrite = 0, lastRead = 0;
    for (const sim::Request& r : Cam().Transcript()) {
        if (r.op == sim::Request::Op::Set && r.selector == 15) lastWrite = r.number, lastRead = 0;
        if (r.op == sim::Request::Op::Get && r.selector == 15 && lastWrite != 0 && lastRead == 0)
            lastRead = r.number - start;
    }
    ASSERT_NE(lastRead, 0u);

    // The camera gone: nothing more is sent. A read that stalls: not
    // compared (the buffer holds nothing read), no erase, its own code.
    for (const sim::Answer answer : {sim::Answer::Gone, sim::Answer::Stall}) {
        const bool gone = answer == sim::Answer::Gone;
        SCOPED_TRACE(gone ? "gone" : "stall");
        SetUpBusAndFindType();
        const std::uint64_t cutAt = Cam().RequestCount() + lastRead;
        Cam().AddFault(testsim::FailAt(cutAt, answer));
        Cam().ClearTranscript();
        const UpdateResult r = Update(Handle(), image, flashType_);
        EXPECT_NE(r.result, S_OK);
        EXPECT_NE(r.result, 1);
        if (gone) {
            EXPECT_EQ(r.result, E_DEVICE_NOT_FUNCTIONING);
        }
        EXPECT_EQ(r.status, 25);
        EXPECT_EQ(r.progress, 100);
        ASSERT_FALSE(Cam().Transcript().empty());
        if (gone) {
            EXPECT_EQ(Cam().Transcript().back().number, cutAt) << Cam().Transcript().back().Text();
        }
        for (const sim::Request& q : Cam().Transcript())
            EXPECT_FALSE(q.number > cutAt && q.op == sim::Request::Op::Set && (q.selector == 13 || q.selector == 15))
                << q.Text();
        EXPECT_FALSE(Logged("Write 1K fail"));
        Cam().ClearFaults();
        Bus().Advance(3'000'000);
        EXPECT_EQ(SearchAndUpdate(image).result, S_OK);
        EXPECT_EQ(ReleaseAfterRestart(), kNewRelease);
    }
}

// A camera whose flash-data control reports a chunk of another size than
// 1,024 or 4,096 bytes: the buffers and chunk loops are not built for it, so
// the update is refused before anything is written, in every layout.
TEST_F(QUpdate, OddChunkSizesAreRefusedBeforeAnythingIsWritten) {
    const struct {
        Layout062 layout;
        ImageKind image;
    } rows[] = {{Layout062::Normal, ImageKind::Normal},
                {Layout062::Secure, ImageKind::Secure},
                {Layout062::Ext, ImageKind::ExtSecure},
                {Layout062::ExtSecure, ImageKind::ExtSecure},
                {Layout062::Normal, ImageKind::ExtSecure}};
    for (const std::uint32_t chunk : {3000u, 4000u}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(Name(row.layout)) + " camera, image kind " + std::to_string(int(row.image)) +
                         ", chunk " + std::to_string(chunk));
            const std::vector<std::uint8_t> image = NewImage(row.image);
            SetUpBusAndFindType(row.layout);
            const std::vector<std::uint8_t> before = Cam().FlashBytes();
            Cam().AddFault(testsim::ControlSize(15, chunk));
            const UpdateResult r = Update(Handle(), image, flashType_);
            EXPECT_EQ(r.result, cores::E_BAD_CHUNK_SIZE);
            EXPECT_TRUE(Logged("bytes refused"));
            EXPECT_TRUE(Cam().FlashBytes() == before);
            Cam().ClearFaults();
            EXPECT_EQ(ReleaseAfterRestart(), kOldRelease);
        }
    }
}

// An ext secure image (ext area as the camera's) that carries a privacy area
// behind its code: `word` at 0x3134 names it (0x800000 | P); the area runs
// from image offset P to the image end and begins with `areaVersion`.
std::vector<std::uint8_t> PrivacyImage(std::uint32_t word, std::uint32_t areaAt = 0x80000,
                                       std::uint32_t areaVersion = 2, std::uint32_t areaSize = 0x1800,
                                       std::uint32_t extVersion = 1) {
    const Code062Spec code{3, kNewRelease, false, klm::firmware::k062CodeSize, 0x0E3};
    std::vector<std::uint8_t> image = klm::firmware::ExtSecureImage062(extVersion, code);
    image.resize(areaAt, 0xFF);
    for (std::uint32_t i = 0; i < areaSize; ++i) image.push_back(static_cast<std::uint8_t>(i * 7 + 3));
    for (int k = 0; k < 4; ++k) image[areaAt + k] = static_cast<std::uint8_t>(areaVersion >> (24 - 8 * k));
    image.insert(image.end(), klm::firmware::k062SignatureBlobSize, 0);
    for (const char b : {'\x00', '\x80', 'K', 'S', 'I', 'G'}) image.push_back(static_cast<std::uint8_t>(b));
    for (int k = 0; k < 4; ++k) image[0x3134 + k] = static_cast<std::uint8_t>(word >> (24 - 8 * k));
    EXPECT_TRUE(qtest::Sign(&image));
    return image;
}

// A normal-layout camera (old release) whose flash holds, at the image's slot
// 1 (0x23000), a code header whose code length word (0x128) reaches past the
// privacy area at 0x80000; with or without the header's mark at +0x100.
std::vector<std::uint8_t> NormalWithCodeWordAtSlot1(bool marked) {
    using namespace klm::firmware;
    std::vector<std::uint8_t> flash = Flash062(
        Layout062::Normal, Code062(Code062Spec{2, kOldRelease, false, k062CodeSize, 0x01D}));
    const std::uint32_t slot1 = k062ExtSlot0 + k062SlotSpan;
    if (flash.size() < slot1 + 0x1000) flash.resize(slot1 + 0x1000, 0xFF);
    if (marked) flash[slot1 + 0x100] = 0x95, flash[slot1 + 0x101] = 0x27;
    for (int k = 0; k < 4; ++k) flash[slot1 + 0x128 + k] = static_cast<std::uint8_t>(0x70000u >> (24 - 8 * k));
    return flash;
}

// Bytes of a normal camera's old code where the image puts a slot are no code
// the conversion keeps: without the code mark they do not hold the privacy
// area back, and the plan made before the conversion is the one after it.
TEST_F(QUpdate, ANormalCameraIsConvertedWhateverUnmarkedBytesLieAtTheSlots) {
    constexpr std::uint32_t kAt = 0x80000;
    TearDown();
    sim::Scenario scenario = Camera(Layout062::Normal);
    scenario.cameras[0].flashImage = NormalWithCodeWordAtSlot1(false);
    SetUpBus(scenario);
    const std::vector<std::uint8_t> image = PrivacyImage(0x800000u | kAt, kAt);
    EXPECT_EQ(SearchAndUpdate(image).result, S_OK);
    const std::vector<std::uint8_t> flash = Cam().FlashBytes();
    EXPECT_TRUE(Holds(flash, kAt, image.data() + kAt, image.size() - kAt));
    EXPECT_EQ(ReleaseAfterRestart(), kNewRelease);
}

// The privacy area is written at its own address when the camera's is erased
// or older, and left when it is as new or newer; the code goes to the slot.
TEST_F(QUpdate, PrivacyAreaIsWrittenAtItsAddressWhenTheCamerasIsOlder) {
    constexpr std::uint32_t kAt = 0x80000;
    const struct {
        std::optional<std::uint32_t> cameraArea;  // the first word the camera holds at P
        bool written;
    } rows[] = {{std::nullopt, true}, {1u, true}, {2u, false}, {3u, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.cameraArea ? std::to_string(*row.cameraArea) : "erased");
        TearDown();
        sim::Scenario scenario = Camera(Layout062::ExtSecure);
        if (row.cameraArea) {
            std::vector<std::uint8_t>& flash = scenario.cameras[0].flashImage;
            if (flash.size() < kAt + 4) flash.resize(kAt + 4, 0xFF);
            for (int k = 0; k < 4; ++k) flash[kAt + k] = static_cast<std::uint8_t>(*row.cameraArea >> (24 - 8 * k));
        }
        SetUpBus(scenario);
        const std::vector<std::uint8_t> image = PrivacyImage(0x800000u | kAt, kAt);
        const std::vector<std::uint8_t> before = Cam().FlashBytes();
        const UpdateResult r = SearchAndUpdate(image);
        EXPECT_EQ(r.result, S_OK);
        const std::vector<std::uint8_t> flash = Cam().FlashBytes();
        EXPECT_TRUE(Holds(flash, klm::firmware::k062ExtSlot0 + klm::firmware::k062SlotSpan,
                          image.data() + klm::firmware::k062ExtAreaSize, klm::firmware::k062CodeSize));
        if (row.written) {
            EXPECT_TRUE(Holds(flash, kAt, image.data() + kAt, image.size() - kAt));
        } else {
            EXPECT_TRUE(Holds(flash, kAt, before.data() + kAt, image.size() - kAt));
        }
        EXPECT_EQ(ReleaseAfterRestart(), kNewRelease);
    }
}

// A privacy area the download cannot place is refused before anything is
// written: off a sector, over a slot or the ext area, past the image end, over
// the code the camera's other slot holds; also where the download entry would
// first convert a normal camera or rewrite an ext camera's ext area.
TEST_F(QUpdate, MisplacedPrivacyAreaIsRefusedBeforeAnythingIsWritten) {
    // The camera runs slot 1, which holds code of 0x1C000 bytes: the new code
    // goes to slot 0, and as long as this image's code it would end at
    // 0x36000, inside the code slot 1 holds.
    const auto runningLongCodeInSlot1 = +[] {
        using namespace klm::firmware;
        const std::vector<std::uint8_t> longCode = Code062(Code062Spec{2, kOldRelease, false, 0x1C000, 0x01D});
        std::vector<std::uint8_t> flash = Flash062(Layout062::ExtSecure, longCode);
        const std::uint32_t slot1 = k062ExtSlot0 + k062SlotSpan;
        if (flash.size() < slot1 + longCode.size()) flash.resize(slot1 + longCode.size(), 0xFF);
        std::copy(longCode.begin(), longCode.end(), flash.begin() + slot1);
        std::fill_n(flash.begin() + k062ExtSlot0, longCode.size(), 0xFF);
        flash[7] = 1;  // codeCurr
        std::copy_n(flash.begin() + 12, 4, flash.begin() + 12 + 44);             // its version
        std::copy_n(flash.begin() + 12 + 12, 32, flash.begin() + 12 + 44 + 12);  // its digest
        return flash;
    };
    // A normal camera whose flash holds, where the image puts slot 1, a
    // marked code header whose code would reach past P.
    const auto normalWithMarkedCodeAtSlot1 = +[] { return NormalWithCodeWordAtSlot1(true); };
    const struct {
        const char* name;
        std::uint32_t word;
        std::uint32_t areaSize = 0x1800;  // the image ends 0x86 bytes (the trailer) after it
        Layout062 layout = Layout062::ExtSecure;
        std::uint32_t extVersion = 1;
        std::vector<std::uint8_t> (*flash)() = nullptr;
        std::uint32_t areaAt = 0x80000;
    } rows[] = {{"off a sector", 0x880100},
                {"over slot 1", 0x830000},
                {"over the ext area", 0x802000},
                {"past the image end", 0x8A0000},
                // The image ends two bytes into the sector P names.
                {"no whole word at P", 0x882000, 0x2002 - klm::firmware::k062TrailerSize},
                {"normal camera to convert, off a sector", 0x880100, 0x1800, Layout062::Normal, 1},
                {"ext camera, newer ext, off a sector", 0x880100, 0x1800, Layout062::Ext, 2},
                {"inside the code the running slot holds", 0x836000, 0x1800, Layout062::ExtSecure, 1,
                 runningLongCodeInSlot1, 0x36000},
                {"normal camera to convert, inside marked code where slot 1 lies", 0x880000, 0x1800,
                 Layout062::Normal, 1, normalWithMarkedCodeAtSlot1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        sim::Scenario scenario = Camera(row.layout);
        if (row.flash != nullptr) scenario.cameras[0].flashImage = row.flash();
        SetUpBus(scenario);
        const std::vector<std::uint8_t> image = PrivacyImage(row.word, row.areaAt, 2, row.areaSize, row.extVersion);
        const std::vector<std::uint8_t> before = Cam().FlashBytes();
        const UpdateResult r = SearchAndUpdate(image);
        EXPECT_EQ(r.result, E_INVALIDARG);
        EXPECT_TRUE(Logged("Privacy area at"));
        EXPECT_TRUE(Cam().FlashBytes() == before);
        EXPECT_EQ(ReleaseAfterRestart(), kOldRelease);
    }
}

// The privacy sector that will not erase ends the download with its code;
// the new code, taken by the camera before, runs.
TEST_F(QUpdate, PrivacyAreaEraseFailureIsAFailure) {
    constexpr std::uint32_t kAt = 0x80000;
    const std::vector<std::uint8_t> image = PrivacyImage(0x800000u | kAt, kAt);
    SetUpBusAndFindType(Layout062::ExtSecure);
    const std::uint64_t start = Cam().RequestCount();
    ASSERT_EQ(Update(Handle(), image, flashType_).result, S_OK);
    std::uint64_t erase = 0;
    for (const sim::Request& q : Cam().Transcript())
        if (q.op == sim::Request::Op::Set && q.selector == 13 && q.data == std::vector<std::uint8_t>{0, 0, 8, 0})
            erase = q.number - start;
    ASSERT_NE(erase, 0u);

    SetUpBusAndFindType(Layout062::ExtSecure);
    Cam().AddFault(testsim::FailAt(Cam().RequestCount() + erase, sim::Answer::Stall));
    const UpdateResult r = Update(Handle(), image, flashType_);
    EXPECT_NE(r.result, S_OK);
    EXPECT_TRUE(Logged("Privacy sector 0x80 erase fail."));
    EXPECT_EQ(r.status, 25);
    EXPECT_EQ(ReleaseAfterRestart(), kNewRelease);
}

// The camera's boot code starts normal-layout code only when its prefix
// attribute holds the SHA-256 of the code's hashed length. The download adds
// one to an image without, keeps one that holds, and refuses an image whose
// attribute does not hold before anything is written.
TEST_F(QUpdate, NormalDownloadLeavesAnAttributeTheCameraAccepts) {
    const auto put32 = [](std::vector<std::uint8_t>& image, std::size_t at, std::uint32_t v) {
        for (int k = 0; k < 4; ++k) image[at + k] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
    };
    const auto withAttribute = [&](std::vector<std::uint8_t> image, bool rightDigest) {
        const auto size = static_cast<std::uint32_t>(image.size());
        put32(image, 0x124, (size + 6) | 0x800000u);
        klm::firmware::Sha256Digest digest{};
        EXPECT_TRUE(klm::firmware::Sha256(image.data(), klm::firmware::k062CodeSize, &digest));
        if (!rightDigest) digest[5] ^= 0x10;
        for (const char c : std::string("PREFIX")) image.push_back(static_cast<std::uint8_t>(c));
        for (const std::uint8_t b : {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}) image.push_back(b);
        image.insert(image.end(), digest.begin(), digest.end());
        return image;
    };
    const std::vector<std::uint8_t> plain = NewImage(ImageKind::Normal);
    const struct {
        const char* name;
        std::vector<std::uint8_t> image;
        HRESULT result;
    } rows[] = {
        {"no attribute", plain, S_OK},
        {"attribute that holds", withAttribute(plain, true), S_OK},
        {"attribute with a wrong digest", withAttribute(plain, false), E_INVALIDARG},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TearDown();
        SetUpBus(Camera(Layout062::Normal));
        const std::vector<std::uint8_t> before = Cam().FlashBytes();
        const UpdateResult r = SearchAndUpdate(row.image);
        EXPECT_EQ(r.result, row.result);
        if (row.result != S_OK) {
            EXPECT_TRUE(Logged("the camera would not start it"));
            EXPECT_TRUE(Cam().FlashBytes() == before);
        }
        EXPECT_EQ(ReleaseAfterRestart(), row.result == S_OK ? kNewRelease : kOldRelease);
    }
}

// A camera that hashes slowly keeps register 0x6000 busy for most of a
// second and answers nothing else meanwhile: the download polls until it
// clears before it reads sector 0 back, and the camera takes the code.
TEST_F(QUpdate, SlotDownloadWaitsForTheCamerasHash) {
    TearDown();
    sim::Scenario scenario = Camera(Layout062::Secure);
    scenario.cameras[0].chip.secureHashBytesPerMs = 100;  // 0x12000 bytes: about 0.75 s
    SetUpBus(scenario);
    const UpdateResult r = SearchAndUpdate(NewImage(ImageKind::Secure));
    EXPECT_EQ(r.result, S_OK);
    // From the write of 0x6000 = 0 to the next flash read: only 0x6000 reads.
    std::uint16_t address = 0;
    bool finished = false;
    unsigned polls = 0;
    for (const sim::Request& q : Cam().Transcript()) {
        if (q.op == sim::Request::Op::Set && q.selector == 2 && q.data.size() >= 2)
            address = static_cast<std::uint16_t>(q.data[0] | (q.data[1] << 8));
        if (q.op == sim::Request::Op::Set && q.selector == 3 && address == 0x6000 && q.data == std::vector<std::uint8_t>{0})
            finished = true, polls = 0;
        else if (finished && q.op == sim::Request::Op::Get && q.selector == 3 && address == 0x6000)
            ++polls;
        else if (finished && q.op == sim::Request::Op::Get && q.selector == 15)
            break;
    }
    EXPECT_TRUE(finished);
    EXPECT_GE(polls, 60u) << "0x6000 polled every 10 ms for about 0.75 s";
    EXPECT_EQ(ReleaseAfterRestart(), kNewRelease);
}

// Holding Shift and Ctrl skips the secure attempt: the image goes the
// normal way from offset 0.
TEST_F(QUpdate, ShiftCtrlSkipsTheSecureAttempt) {
    for (const bool keys : {false, true}) {
        SCOPED_TRACE(keys);
        TearDown();
        SetUpBus(Camera(Layout062::Normal));
        backend_->SetKeyDown(platform::Key::Shift, keys);
        backend_->SetKeyDown(platform::Key::Control, keys);
        const UpdateResult r = SearchAndUpdate(NewImage(ImageKind::Normal));
        EXPECT_EQ(r.result, S_OK);
        EXPECT_EQ(Logged("Try secure mode download first"), !keys);
        EXPECT_EQ(Logged("Back to normal mode download"), !keys);
        EXPECT_EQ(ReleaseAfterRestart(), kNewRelease);
    }
    // An image with slot code is never written from address 0, keys or not.
    for (const auto& [layout, kind] : {std::pair{Layout062::Secure, ImageKind::Secure},
                                       std::pair{Layout062::ExtSecure, ImageKind::ExtSecure}}) {
        SCOPED_TRACE(Name(layout));
        TearDown();
        SetUpBus(Camera(layout));
        backend_->SetKeyDown(platform::Key::Shift, true);
        backend_->SetKeyDown(platform::Key::Control, true);
        const std::vector<std::uint8_t> before = Cam().FlashBytes();
        const UpdateResult r = SearchAndUpdate(NewImage(kind));
        EXPECT_EQ(r.result, E_NOINTERFACE);
        EXPECT_TRUE(Cam().FlashBytes() == before);
        EXPECT_EQ(ReleaseAfterRestart(), kOldRelease);
    }
}

}  // namespace
