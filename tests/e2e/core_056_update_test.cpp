// Cameras of chip type 'n' updated through camera::Download_FW: the common
// download on a camera without a second code area, "Normal mode" and "Pro
// mode" on cameras that have one, and the refusals.
#include <algorithm>
#include <cstring>
#include <span>

#include "camlib/download/camera_download.h"
#include "camlib/session/recognize.h"
#include "firmware_image/boot_check.h"
#include "sim/layout_056.h"
#include "tests/download/sim_fixture.h"

namespace {

using sim::Area056;
using sim::Layout056;
using testsim::SimFixture;

constexpr std::uint16_t kRegStateA = 0x20DA;
constexpr std::uint16_t kRegStateB = 0x20D9;
constexpr std::uint32_t kCodeSize = 0x18000;

enum class Way { Common, Normal, ProCode, ProWhole };

struct Camera056 {
    std::uint8_t stateA = 0;
    std::uint8_t stateB = 0;
    Layout056 layout;
};

// A camera without a second area, one that may take one ("Normal mode"), and
// one that runs its code from the second area ("Pro mode").
Camera056 CameraFor(Way way, std::uint32_t codeSize = kCodeSize) {
    Camera056 c;
    switch (way) {
        case Way::Common: break;
        case Way::Normal: c.stateA = 1; break;
        case Way::ProCode:
        case Way::ProWhole:
            c.stateA = 1;
            c.stateB = 0x80;
            c.layout.activeEntry = 1;
            c.layout.second = Area056::Old;
            c.layout.secondSize = codeSize;
            break;
    }
    return c;
}

// The new firmware as each way takes it: a whole image from address 0, the
// code area alone ('DZ' at 0x100), or a whole image whose prefix data names
// its code area at 0x8000.
std::vector<std::uint8_t> ImageFor(Way way, std::uint32_t codeSize = kCodeSize) {
    switch (way) {
        case Way::Common:
        case Way::Normal: return klm::firmware::NewImage();
        case Way::ProCode: return sim::Code056(Area056::New, codeSize, true);
        case Way::ProWhole: {
            Layout056 whole;
            whole.first = Area056::New;
            whole.activeEntry = 1;
            whole.second = Area056::New;
            whole.secondSize = codeSize;
            std::vector<std::uint8_t> image = sim::BuildFlash056(whole);
            image.resize(0x8000 + codeSize);
            return image;
        }
    }
    return {};
}

sim::Scenario ScenarioFor(const Camera056& c, std::uint32_t chunk) {
    sim::Scenario scenario = sim::DefaultScenario();
    sim::CameraConfig& cam = scenario.cameras[0];
    cam.chip.letter = 'n';
    cam.chip.registers[kRegStateA] = c.stateA;
    cam.chip.registers[kRegStateB] = c.stateB;
    cam.flashPart = "MX25L4006E";
    cam.flashImage = sim::BuildFlash056(c.layout);
    cam.selectorSizes = sim::DefaultSelectorSizes('n');
    cam.selectorSizes[15] = chunk;
    // A unit with 1,024-byte chunks is recognised by its 1,024-byte control 10 too.
    if (chunk == 1024) cam.selectorSizes[10] = 1024;
    return scenario;
}

std::vector<std::uint8_t> Slice(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t length) {
    return {bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(from + length)};
}

class Update056 : public SimFixture {
protected:
    void Start(const sim::Scenario& scenario) {
        TearDown();
        SetUpBus(scenario, diag::LEVEL_ERR);
        expectedChip_ = 'n';
    }
};

TEST_F(Update056, EachWayWritesTheNewFirmwareAndTheCameraStartsIt) {
    for (const std::uint32_t chunk : {1024u, 4096u}) {
        for (const Way way : {Way::Common, Way::Normal, Way::ProCode, Way::ProWhole}) {
            SCOPED_TRACE("chunk " + std::to_string(chunk) + ", way " + std::to_string(static_cast<int>(way)));
            const Camera056 camera = CameraFor(way);
            Start(ScenarioFor(camera, chunk));
            ASSERT_EQ(Cam().Identity().rev, klm::firmware::kOldRelease);
            const std::vector<std::uint8_t> before = Cam().FlashBytes();
            const std::vector<std::uint8_t> image = ImageFor(way);

            const testsim::UpdateResult r = SearchAndUpdate(image);
            EXPECT_EQ(r.result, S_OK);
            EXPECT_EQ(r.status, 25);
            EXPECT_EQ(r.progress, 100);
            EXPECT_EQ(r.progressSeen.back(), 100);

            const std::vector<std::uint8_t> flash = Cam().FlashBytes();
            if (way == Way::Common || way == Way::Normal) {
                EXPECT_TRUE(FlashHolds(Cam(), image));
            } else {
                // The code area holds the new code with its mark; the first
                // area is untouched; the prefix data names the new firmware.
                const std::size_t codeFrom = way == Way::ProWhole ? 0x8000 : 0;
                EXPECT_EQ(Slice(flash, 0x8000, kCodeSize), Slice(image, codeFrom, kCodeSize));
                EXPECT_EQ(Slice(flash, 0, 0x7000), Slice(before, 0, 0x7000));
                EXPECT_EQ(flash[0x7000], 'C');
                EXPECT_EQ(flash[0x7041], 1);
                if (way == Way::ProCode) {
                    EXPECT_EQ(flash[0x702C] | (flash[0x702D] << 8), klm::firmware::kNewRelease);
                }
            }
            Bus().Advance(5'000'000);
            EXPECT_FALSE(Cam().RunningFromRom());
            EXPECT_EQ(Cam().Identity().rev, klm::firmware::kNewRelease);
        }
    }
}

// The mark goes to the code's own signature bytes, wherever the entry puts
// the code: at 0x9000 the camera starts the new code, and the bytes at 0x8100
// (not part of the code) stay as they were. The code here spans two sectors,
// fewer than the five the erase progress is counted over.
TEST_F(Update056, CodeAreaAwayFromTheDefaultIsMarkedWhereItLies) {
    constexpr std::uint32_t kSmallCode = 0x2000;
    Camera056 camera = CameraFor(Way::ProCode, kSmallCode);
    camera.layout.codeAddress = 0x9000;
    Start(ScenarioFor(camera, 4096));
    const std::vector<std::uint8_t> before = Cam().FlashBytes();
    const std::vector<std::uint8_t> image = ImageFor(Way::ProCode, kSmallCode);
    const testsim::UpdateResult r = SearchAndUpdate(image);
    ASSERT_EQ(r.result, S_OK);
    for (const int percent : r.progressSeen) EXPECT_LE(percent, 100);
    EXPECT_EQ(r.progressSeen.back(), 100);
    const std::vector<std::uint8_t> flash = Cam().FlashBytes();
    EXPECT_EQ(Slice(flash, 0x9000, kSmallCode), image);
    EXPECT_EQ(Slice(flash, 0x8000, 0x1000), Slice(before, 0x8000, 0x1000));
    Bus().Advance(5'000'000);
    EXPECT_EQ(Cam().Identity().rev, klm::firmware::kNewRelease);
}

// A pro camera whose sector 7 was lost (a cut while the prefix data was
// being rewritten) starts its first area and shows no prefix data. A
// code-area image still goes to the code area, under default prefix data,
// and the first area that serves the updates stays as it was.
TEST_F(Update056, CodeAreaImageOnAProCameraWithoutPrefixDataGoesToTheCodeArea) {
    Camera056 camera = CameraFor(Way::Normal);
    Start(ScenarioFor(camera, 4096));
    const std::vector<std::uint8_t> before = Cam().FlashBytes();
    const std::vector<std::uint8_t> image = ImageFor(Way::ProCode);
    const testsim::UpdateResult r = SearchAndUpdate(image);
    ASSERT_EQ(r.result, S_OK);
    const std::vector<std::uint8_t> flash = Cam().FlashBytes();
    EXPECT_EQ(Slice(flash, 0, 0x7000), Slice(before, 0, 0x7000));
    EXPECT_EQ(Slice(flash, 0x8000, kCodeSize), image);
    EXPECT_EQ(flash[0x7000], 'C');
    Bus().Advance(5'000'000);
    EXPECT_EQ(Cam().Identity().rev, klm::firmware::kNewRelease);
}

// "Normal mode" restarts the camera and binds it again before it writes. A
// camera whose identification then stalls every attempt reads as a generic
// chip, whose core would write another family's layout over this flash:
// nothing is written, and the update fails with the code that asks for a new
// search. A stall that passes within the attempts changes nothing.
TEST_F(Update056, ACameraThatComesBackUnidentifiedIsNotWritten) {
    const Camera056 camera = CameraFor(Way::Normal);
    const std::vector<std::uint8_t> image = ImageFor(Way::Normal);
    // Where the binding after the restart asks for register 0x209E, counted
    // from the update's start (the last time the update asks for it).
    Start(ScenarioFor(camera, 4096));
    ASSERT_EQ(SearchAndUpdate(image).result, S_OK);
    std::vector<std::uint64_t> asked;
    const std::vector<sim::Request>& transcript = Cam().Transcript();
    ASSERT_FALSE(transcript.empty());
    for (const sim::Request& r : transcript)
        if (r.op == sim::Request::Op::Set && r.selector == 2 && r.data == std::vector<std::uint8_t>{0x9E, 0x20})
            asked.push_back(r.number - transcript.front().number + 1);
    ASSERT_FALSE(asked.empty());

    const int attempts = static_cast<int>(chip::kIdentificationReadAttempts);
    for (const int stalls : {attempts - 1, attempts}) {
        SCOPED_TRACE(stalls);
        Start(ScenarioFor(camera, 4096));
        const std::vector<std::uint8_t> before = Cam().FlashBytes();
        sim::Fault stall;
        stall.kind = sim::Fault::Kind::FailRequest;
        stall.request = asked.back();
        stall.answer = sim::Answer::Stall;
        stall.count = stalls;
        const testsim::UpdateResult r = SearchAndUpdate(image, stall);
        if (stalls < attempts) {
            EXPECT_EQ(r.result, S_OK);
            EXPECT_TRUE(FlashHolds(Cam(), image));
        } else {
            EXPECT_EQ(r.result, chip::kIdentityUncertain);
            EXPECT_EQ(Cam().FlashBytes(), before);
            EXPECT_TRUE(Logged("search again"));
        }
    }
}

// What an update did to the flash, in order, from the camera's transcript:
// sector erases, chunk writes and 64-byte window writes, each with the flash
// address it went to.
struct FlashChange {
    enum class Kind { Erase, Chunk, Window } kind;
    std::uint32_t address;
    std::vector<std::uint8_t> data;
};

std::uint32_t Le32(const std::vector<std::uint8_t>& b) {
    return b.size() < 4 ? 0 : static_cast<std::uint32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (b[3] << 24));
}

std::vector<FlashChange> FlashChanges(const std::vector<sim::Request>& transcript) {
    std::vector<FlashChange> changes;
    std::uint32_t address = 0;
    for (const sim::Request& q : transcript) {
        if (q.op != sim::Request::Op::Set || q.result != sim::Answer::Ok) continue;
        if (q.selector == 14) address = Le32(q.data);
        if (q.selector == 13) changes.push_back({FlashChange::Kind::Erase, Le32(q.data), {}});
        if (q.selector == 15) changes.push_back({FlashChange::Kind::Chunk, address, q.data});
        if (q.selector == 22) changes.push_back({FlashChange::Kind::Window, address, q.data});
    }
    return changes;
}

// Every way an 'n' camera is updated zeroes the mark the boot code would
// follow into the old code before it erases anything, and writes the new
// marks last, each on its own, after every erase and chunk write. Rows: the
// mark spoiled, the marks written (address and bytes).
TEST_F(Update056, MarksAreSpoiledBeforeTheFirstEraseAndWrittenLast) {
    Camera056 commonWithArea = CameraFor(Way::Common);
    commonWithArea.layout.activeEntry = 1;
    commonWithArea.layout.second = Area056::Old;
    commonWithArea.layout.secondSize = 0x3000;
    // The boot code refuses that area (its digest is wrong): the camera runs
    // its first area and takes the common download.
    commonWithArea.layout.digest = sim::Digest056::Wrong;
    struct Mark {
        std::uint32_t at;
        char bytes[3];
    };
    struct Row {
        const char* name;
        Camera056 camera;
        std::vector<std::uint8_t> image;
        std::vector<std::uint32_t> spoiled;
        std::vector<Mark> written;
    };
    const Row rows[] = {
        {"common", CameraFor(Way::Common), ImageFor(Way::Common), {0x100}, {{0x100, "CY"}}},
        {"common over a second area", commonWithArea, ImageFor(Way::Common), {0x8100, 0x100}, {{0x100, "CY"}}},
        {"normal mode", CameraFor(Way::Normal), ImageFor(Way::Normal), {0x100}, {{0x100, "CY"}}},
        {"normal mode, image with a second area", CameraFor(Way::Normal), ImageFor(Way::ProWhole), {0x100},
         {{0x8100, "DZ"}, {0x100, "CY"}}},
        {"pro mode, code area", CameraFor(Way::ProCode), ImageFor(Way::ProCode), {0x8100}, {{0x8100, "DZ"}}},
        {"pro mode, whole image", CameraFor(Way::ProWhole), ImageFor(Way::ProWhole), {0x8100}, {{0x8100, "DZ"}}},
    };
    // A failed assertion ends its row only.
    const auto check = [&](const Row& row) {
        Start(ScenarioFor(row.camera, 4096));
        EXPECT_EQ(Cam().Identity().rev, klm::firmware::kOldRelease);
        Cam().ClearTranscript();
        ASSERT_EQ(SearchAndUpdate(row.image).result, S_OK);
        const std::vector<FlashChange> changes = FlashChanges(Cam().Transcript());

        const auto firstErase = std::find_if(changes.begin(), changes.end(),
                                             [](const FlashChange& c) { return c.kind == FlashChange::Kind::Erase; });
        ASSERT_NE(firstErase, changes.end());
        for (const std::uint32_t at : row.spoiled) {
            const auto spoil = std::find_if(changes.begin(), firstErase, [&](const FlashChange& c) {
                return c.kind == FlashChange::Kind::Window && c.address == at && c.data.size() >= 2 &&
                       c.data[0] == 0x00 && c.data[1] == 0x00;
            });
            EXPECT_NE(spoil, firstErase) << "mark @ 0x" << std::hex << at << " not spoiled before the first erase";
        }
        // Nothing but the marks follows the last erase or chunk write, and
        // the chunks carry no mark bytes of their own.
        const auto lastBulk = std::find_if(changes.rbegin(), changes.rend(), [](const FlashChange& c) {
                                  return c.kind != FlashChange::Kind::Window;
                              }).base();
        std::vector<FlashChange> tail(lastBulk, changes.end());
        ASSERT_EQ(tail.size(), row.written.size());
        for (std::size_t i = 0; i < tail.size(); ++i) {
            EXPECT_EQ(tail[i].address, row.written[i].at);
            ASSERT_GE(tail[i].data.size(), 2u);
            EXPECT_EQ(tail[i].data[0], row.written[i].bytes[0]);
            EXPECT_EQ(tail[i].data[1], row.written[i].bytes[1]);
        }
        for (const FlashChange& c : changes) {
            if (c.kind != FlashChange::Kind::Chunk) continue;
            for (const Mark& m : row.written) {
                if (m.at >= c.address && m.at - c.address + 1 < c.data.size()) {
                    EXPECT_EQ(c.data[m.at - c.address], 0xFF) << "chunk @ 0x" << std::hex << c.address;
                    EXPECT_EQ(c.data[m.at - c.address + 1], 0xFF) << "chunk @ 0x" << std::hex << c.address;
                }
            }
        }
        Bus().Advance(5'000'000);
        EXPECT_EQ(Cam().Identity().rev, klm::firmware::kNewRelease);
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        check(row);
    }
}

// A mark that cannot be spoiled stops the download before anything is
// erased: the camera keeps its flash and goes on running its old code.
TEST_F(Update056, AMarkThatCannotBeSpoiledStopsTheDownloadBeforeAnyErase) {
    for (const Way way : {Way::Common, Way::Normal, Way::ProCode}) {
        SCOPED_TRACE("way " + std::to_string(static_cast<int>(way)));
        const std::vector<std::uint8_t> image = ImageFor(way);
        // Where the first spoiling write comes, counted from the search.
        Start(ScenarioFor(CameraFor(way), 4096));
        const std::uint64_t base = Cam().RequestCount();
        Cam().ClearTranscript();
        ASSERT_EQ(SearchAndUpdate(image).result, S_OK);
        std::uint64_t spoil = 0;
        for (const sim::Request& q : Cam().Transcript()) {
            if (q.op == sim::Request::Op::Set && q.selector == 22 && q.data.size() >= 2 && q.data[0] == 0 &&
                q.data[1] == 0) {
                spoil = q.number - base;
                break;
            }
        }
        ASSERT_NE(spoil, 0u);

        Start(ScenarioFor(CameraFor(way), 4096));
        const std::vector<std::uint8_t> before = Cam().FlashBytes();
        Cam().AddFault(testsim::FailAt(Cam().RequestCount() + spoil, sim::Answer::Stall));
        EXPECT_NE(SearchAndUpdate(image).result, S_OK);
        EXPECT_EQ(Cam().FlashBytes(), before);
        Bus().Advance(5'000'000);
        EXPECT_EQ(Cam().Identity().rev, klm::firmware::kOldRelease);
    }
}

// The option byte of the trailing argument: 'x' keeps the device's two
// stored digests, 0x87 puts the image's digest fields into sector 7 after
// the download; without it the prefix data takes what the device recorded.
TEST_F(Update056, OptionByteKeepsOrPatchesThePrefixDigests) {
    struct Row {
        const char* name;
        std::optional<std::uint8_t> option;
    } rows[] = {{"none", std::nullopt}, {"keep", std::uint8_t{'x'}}, {"patch", std::uint8_t{0x87}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        sim::Scenario scenario = ScenarioFor(CameraFor(Way::ProCode), 4096);
        std::vector<std::uint8_t>& flash = scenario.cameras[0].flashImage;
        for (std::uint32_t i = 0; i < 0x60; ++i) flash[0x706C + i] = static_cast<std::uint8_t>(0x10 + i);
        std::vector<std::uint8_t> image = ImageFor(Way::ProWhole);
        for (std::uint32_t i = 0; i < 0x60; ++i) image[0x706C + i] = static_cast<std::uint8_t>(0x80 + i);
        Start(scenario);
        const std::vector<std::uint8_t> before = Cam().FlashBytes();
        ASSERT_EQ(Search(), 1u);
        std::uint8_t flashType = 0;
        ASSERT_EQ(download::Get_FlashType(Handle(), &flashType), S_OK);
        std::uint8_t option = row.option.value_or(0);
        std::uint8_t status = 0, progress = 0;
        ASSERT_EQ(download::Download_FW(Handle(), image.data(), static_cast<std::int32_t>(image.size()), flashType,
                                        nullptr, nullptr, &status, &progress, 1, 0, nullptr,
                                        row.option ? &option : nullptr),
                  S_OK);
        const std::vector<std::uint8_t> after = Cam().FlashBytes();
        for (const std::uint32_t field : {0x706Cu, 0x707Cu, 0x70ACu, 0x70BCu}) {
            SCOPED_TRACE(field);
            const auto stored = Slice(after, field, 16);
            if (!row.option) EXPECT_NE(stored, Slice(before, field, 16));
            else if (*row.option == 'x') EXPECT_EQ(stored, Slice(before, field, 16));
            else EXPECT_EQ(stored, Slice(image, field, 16));
        }
    }
}

struct Refusal {
    const char* name;
    Camera056 camera;
    std::vector<std::uint8_t> image;
    std::optional<sim::Fault> fault;
    HRESULT result;
    const char* logText;
};

std::vector<std::uint8_t> ProImage(std::uint8_t version) {
    std::vector<std::uint8_t> image = klm::firmware::NewImage();
    std::memcpy(&image[0x8100], "DZ", 2);
    std::memcpy(&image[0x6000], "PRO", 3);
    image[0x6003] = version;
    return image;
}

sim::Fault StuckHandshake() {
    sim::Fault f;
    f.kind = sim::Fault::Kind::StuckBusy;
    f.target = "handshake";
    return f;
}

TEST_F(Update056, RefusalsLeaveTheFlashAsItWas) {
    Camera056 typeT = CameraFor(Way::ProCode);
    typeT.layout.activeEntry = 0;  // prefix data without an active entry: kind 'T'
    Camera056 noPrefix = CameraFor(Way::ProCode);
    noPrefix.layout.activeEntry.reset();  // kind 'T' from register 0x20D9
    std::vector<std::uint8_t> kindT = ImageFor(Way::ProWhole);
    kindT[0x7041] = 0;
    Camera056 older = CameraFor(Way::ProCode);
    older.stateB = 0x85;
    Camera056 entry3 = CameraFor(Way::ProCode);
    entry3.layout.activeEntry = 3;
    Camera056 lowCode = CameraFor(Way::ProCode);
    lowCode.layout.codeAddress = 0x4800;  // would overwrite the first area and the prefix data
    lowCode.layout.second = Area056::Erased;
    Camera056 locked = CameraFor(Way::ProCode);
    locked.layout.entryFlag = 0;
    const std::vector<std::uint8_t> code = ImageFor(Way::ProCode);
    std::vector<std::uint8_t> tooLong = code;
    tooLong.resize(0x80000 - 0x8000 + 0x1000, 0xA5);

    const Refusal refusals[] = {
        {"S image on a T camera", typeT, klm::firmware::NewImage(), {}, E_NOINTERFACE, "you cannot pass"},
        {"S image on a camera marked by 0x20D9", noPrefix, klm::firmware::NewImage(), {}, E_NOINTERFACE,
         "you cannot pass"},
        {"T image on a T camera", typeT, kindT, {}, E_NOINTERFACE, "you cannot pass"},
        {"older pro version", older, ProImage(0x84), {}, E_UNEXPECTED, "Cannot downgrades to this version"},
        {"active entry 3", entry3, code, {}, 0x8007000D, "Active entry 3"},
        {"code below the second area", lowCode, code, {}, 0x8007000D, "does not fit"},
        {"entry that may not be written", locked, code, {}, 0x8007000D, "cannot be written"},
        {"code beyond the flash", CameraFor(Way::ProCode), tooLong, {}, 0x8007000D, "does not fit"},
        {"0x6000 never clears", CameraFor(Way::ProCode), code, StuckHandshake(), E_TIMEOUT,
         "Register 0x6000 did not clear"},
    };
    for (const Refusal& c : refusals) {
        SCOPED_TRACE(c.name);
        sim::Scenario scenario = ScenarioFor(c.camera, 4096);
        if (c.fault) scenario.cameras[0].faults.push_back(*c.fault);
        if (c.result == E_UNEXPECTED) {
            // The camera's pro tag in its running code (device address
            // 0x6000 of the second area), with the version of register 0x20D9.
            std::vector<std::uint8_t>& flash = scenario.cameras[0].flashImage;
            const std::size_t at = std::size_t{c.camera.layout.codeAddress} + 0x6000;
            ASSERT_LE(at + 3, flash.size());
            std::memcpy(&flash[at], "PRO", 3);
            // The tag is part of the code: the camera runs it only sealed
            // again, and with the digest of the code area as it now is.
            klm::firmware::SealImage(
                klm::firmware::CheckFormat::Image058,
                std::span<std::uint8_t>(flash).subspan(c.camera.layout.codeAddress, c.camera.layout.secondSize));
            sim::SealDigest056(flash);
        }
        Start(scenario);
        const std::vector<std::uint8_t> before = Cam().FlashBytes();
        backend_->ClearLines();
        const testsim::UpdateResult r = SearchAndUpdate(c.image);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(r.progress, 100);
        EXPECT_TRUE(Logged(c.logText));
        EXPECT_EQ(Cam().FlashBytes(), before);
    }
}

// The 056 firmware leaves the flash's block protection to the host: the
// download clears it through the chip's SPI engine before it erases. With
// the lock bit held by the write-protect pin it cannot, and the camera keeps
// the flash it had.
TEST_F(Update056, HostClearsTheFlashProtectionUnlessThePinLocksIt) {
    struct Row {
        Way way;
        std::uint8_t status;
        bool pin;
    } rows[] = {{Way::Common, 0x1C, false}, {Way::ProCode, 0x1C, false}, {Way::Common, 0x9C, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(static_cast<int>(row.way)) + (row.pin ? " locked" : " protected"));
        sim::Scenario scenario = ScenarioFor(CameraFor(row.way), 4096);
        scenario.cameras[0].flashStatus = row.status;
        Start(scenario);
        if (row.pin) Cam().AddFault(testsim::WriteProtectPin());
        const std::vector<std::uint8_t> before = Cam().FlashBytes();
        const std::vector<std::uint8_t> image = ImageFor(row.way);

        const testsim::UpdateResult r = SearchAndUpdate(image);
        if (row.pin) {
            EXPECT_NE(r.result, S_OK);
            EXPECT_EQ(Cam().FlashBytes(), before);
            EXPECT_EQ(Cam().FlashProtection(), row.status);
            continue;
        }
        EXPECT_EQ(r.result, S_OK);
        EXPECT_EQ(Cam().FlashProtection(), 0);
        if (row.way == Way::Common) {
            EXPECT_TRUE(FlashHolds(Cam(), image));
        }
        if (row.way == Way::ProCode) {
            EXPECT_EQ(Slice(Cam().FlashBytes(), 0x8000, kCodeSize), Slice(image, 0, kCodeSize));
        }
        Bus().Advance(5'000'000);
        EXPECT_EQ(Cam().Identity().rev, klm::firmware::kNewRelease);
    }
}

// A read-back that differs fails the download (it used to end with the code
// of the last good read, 0). The camera starts its ROM ("Normal mode") or its
// first area ("Pro mode") and takes the update again.
TEST_F(Update056, CompareFailureFailsAndLeavesACameraThatStarts) {
    for (const Way way : {Way::Normal, Way::ProCode}) {
        SCOPED_TRACE(static_cast<int>(way));
        sim::Scenario scenario = ScenarioFor(CameraFor(way), 4096);
        scenario.cameras[0].faults.push_back(testsim::BitFlip(way == Way::Normal ? 0x5000 : 0xA000, 0x01, true, 1));
        Start(scenario);
        const std::vector<std::uint8_t> before = Cam().FlashBytes();
        backend_->ClearLines();
        const testsim::UpdateResult r = SearchAndUpdate(ImageFor(way));
        EXPECT_EQ(r.result, 1);
        EXPECT_TRUE(Logged("Compare fail."));
        const std::vector<std::uint8_t> flash = Cam().FlashBytes();
        if (way == Way::ProCode) {
            // First area and prefix data as they were (sector 7, erased for the
            // device's digests, is put back); the code without its mark.
            EXPECT_EQ(Slice(flash, 0, 0x8000), Slice(before, 0, 0x8000));
            EXPECT_EQ(flash[0x8100], 0xFF);
        }
        Bus().Advance(5'000'000);
        // "Normal mode" never wrote its first chunk: the ROM starts, not half
        // a firmware that claims the new revision.
        if (way == Way::Normal) {
            EXPECT_TRUE(Cam().RunningFromRom());
        } else {
            EXPECT_EQ(Cam().Identity().rev, klm::firmware::kOldRelease);
        }
        EXPECT_EQ(SearchAndUpdate(ImageFor(way)).result, S_OK);
        Bus().Advance(5'000'000);
        EXPECT_EQ(Cam().Identity().rev, klm::firmware::kNewRelease);
    }
}

// Cuts of the pro-mode download run in the family sweep (family_cut_sweep_test).

}  // namespace
