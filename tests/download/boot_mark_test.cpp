// The boot mark is the last thing a download writes: every family whose
// download writes its first chunk last programs the first chunk with the
// mark's two bytes erased, reads it back, and only then programs the two
// bytes on their own and reads them back. A mark that cannot be programmed
// is a failure and leaves no mark.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>

#include "firmware_image/firmware_image_062.h"
#include "sim/layout_056.h"
#include "tests/download/sim_fixture.h"
#include "tests/e2e/q_signing.h"
#include "camlib/download/camera_download.h"

namespace {

using Op = sim::Request::Op;
using sim::Area056;
using sim::Layout056;

// One flash program or erase seen in a transcript: a chunk (selector 15), a
// 64-byte window (selector 22), a page program driven through the SPI master
// registers, or a sector erase (selector 13).
struct Program {
    std::size_t first = 0;  // index of its first request (the address, or the SPI master's setup)
    std::size_t index = 0;  // index of the request that carries the data
    bool erase = false;
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes;
};

// A chunk or window read: what the flash held at `address`.
struct Read {
    std::size_t index = 0;
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes;
};

std::uint32_t Le32(const std::vector<std::uint8_t>& d) {
    return static_cast<std::uint32_t>(d[0] | (d[1] << 8) | (d[2] << 16) | (d[3] << 24));
}

struct Flow {
    std::vector<Program> programs;
    std::vector<Read> reads;
};

// The flash traffic of a transcript, as the device sees it.
Flow FlashFlow(const std::vector<sim::Request>& t) {
    Flow flow;
    std::uint32_t address = 0;
    std::size_t addressAt = 0;
    std::uint16_t reg = 0;
    bool expectCommand = false;
    std::optional<Program> spi;  // a page program being sent through 0x2022
    std::size_t spiSetup = 0;    // the SPI master's last 0x2020 = 0x80
    for (std::size_t i = 0; i < t.size(); ++i) {
        const sim::Request& q = t[i];
        if (q.result != sim::Answer::Ok) continue;
        const bool set = q.op == Op::Set;
        if (set && q.selector == 14 && q.length == 4) {
            address = Le32(q.data);
            addressAt = i;
        } else if (set && q.selector == 13) {
            flow.programs.push_back({i, i, true, Le32(q.data), {}});
        } else if (q.selector == 15 && q.op != Op::Size) {
            if (set) flow.programs.push_back({addressAt, i, false, address, q.data});
            else flow.reads.push_back({i, address, q.data});
            if (q.length == 4096) address += 4096;  // the device moves on by itself
        } else if (q.selector == 22 && q.length == 64) {
            if (set) flow.programs.push_back({addressAt, i, false, address, q.data});
            else flow.reads.push_back({i, address, q.data});
        } else if (set && q.selector == 2) {
            reg = static_cast<std::uint16_t>(q.data[0] | (q.data[1] << 8));
        } else if (set && q.selector == 3) {
            const std::uint8_t v = q.data[0];
            if (reg == 0x2020 && v == 0x80 && !spi) spiSetup = i - 1;
            if (reg == 0x2025) {
                // Chip select moves: a page program ends, a command may start.
                if (spi && spi->bytes.size() >= 3) {
                    spi->address = static_cast<std::uint32_t>((spi->bytes[0] << 16) | (spi->bytes[1] << 8) |
                                                              spi->bytes[2]);
                    spi->bytes.erase(spi->bytes.begin(), spi->bytes.begin() + 3);
                    flow.programs.push_back(*spi);
                }
                spi.reset();
                expectCommand = true;
            } else if (reg == 0x2022) {
                if (expectCommand && v == 0x02) spi = Program{spiSetup, i, false, 0, {}};
                else if (spi) spi->bytes.push_back(v);
                expectCommand = false;
            }
        }
    }
    return flow;
}

struct Family {
    const char* name;
    std::function<sim::Scenario(std::uint32_t chunk)> camera;
    std::function<std::vector<std::uint8_t>()> image;
    std::uint32_t markAt;
    std::array<std::uint8_t, 2> mark;  // empty (0xFF 0xFF): the image's own bytes at markAt
};

sim::Scenario CommonCamera(char letter, std::uint32_t chunk) {
    sim::Scenario scenario = sim::DefaultScenario();
    sim::CameraConfig& config = scenario.cameras[0];
    config.chip.letter = letter;
    if (letter != 'n' && letter != 'q') config.chip.registers[0x2051] = letter == 'o' ? 0x04 : letter == 'p' ? 0x05 : 2;
    config.selectorSizes = sim::DefaultSelectorSizes(letter);
    config.selectorSizes[15] = chunk;
    if (chunk == 1024) config.selectorSizes[10] = 1024;
    return scenario;
}

// A 056 camera: without a second code area (stateA 0), one that may take one
// ("Normal mode", stateA bit 0), or one that runs its code from 0x8000.
sim::Scenario Camera056(std::uint32_t chunk, std::uint8_t stateA, std::uint8_t stateB, bool secondArea) {
    sim::Scenario scenario = CommonCamera('n', chunk);
    sim::CameraConfig& cam = scenario.cameras[0];
    cam.chip.registers[0x20DA] = stateA;
    cam.chip.registers[0x20D9] = stateB;
    cam.flashPart = "MX25L4006E";
    Layout056 layout;
    if (secondArea) {
        layout.activeEntry = 1;
        layout.second = Area056::Old;
        layout.secondSize = 0x18000;
    }
    cam.flashImage = sim::BuildFlash056(layout);
    return scenario;
}

sim::Scenario Camera062(std::uint32_t chunk) {
    sim::Scenario scenario = CommonCamera('q', chunk);
    sim::CameraConfig& cam = scenario.cameras[0];
    cam.flashPart = "GD25LQ80";
    cam.flashImage = klm::firmware::Flash062(
        klm::firmware::Layout062::Normal,
        klm::firmware::Code062({2, 0x0428, false, klm::firmware::k062CodeSize, 0x01D}), 1);
    return scenario;
}

std::vector<std::uint8_t> Image062() {
    std::vector<std::uint8_t> image =
        klm::firmware::Code062({3, 0x0708, false, klm::firmware::k062CodeSize, 0x0E3});
    EXPECT_TRUE(qtest::Sign(&image));
    return image;
}

std::vector<Family> Families() {
    std::vector<Family> rows;
    // The common download of every member; 'h', 'i' and 'l' have no window
    // write and take the mark through the SPI master registers.
    for (const char letter : std::string("khilmop")) {
        rows.push_back({nullptr, [letter](std::uint32_t chunk) { return CommonCamera(letter, chunk); },
                        [] { return klm::firmware::NewImage(); }, 0, {0xFF, 0xFF}});
    }
    static const char* const kCommonNames[] = {"k common", "h common", "i common", "l common",
                                               "m common", "o common", "p common"};
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i].name = kCommonNames[i];
    rows.push_back({"n common", [](std::uint32_t chunk) { return Camera056(chunk, 0, 0, false); },
                    [] { return klm::firmware::NewImage(); }, 0x100, {0xFF, 0xFF}});
    rows.push_back({"n normal mode", [](std::uint32_t chunk) { return Camera056(chunk, 1, 0, false); },
                    [] { return klm::firmware::NewImage(); }, 0x100, {0xFF, 0xFF}});
    rows.push_back({"n pro mode", [](std::uint32_t chunk) { return Camera056(chunk, 1, 0x80, true); },
                    [] { return sim::Code056(Area056::New, 0x18000, true); }, 0x8100, {'D', 'Z'}});
    rows.push_back({"q normal", Camera062, Image062, 0x100, {0xFF, 0xFF}});
    return rows;
}

class BootMarkTest : public testsim::SimFixture {
protected:
    // A fresh camera found and its flash type read; transcript and log cleared.
    void Start(const sim::Scenario& scenario) {
        TearDown();
        SetUpBus(scenario);
        ASSERT_EQ(Search(), 1u);
        ASSERT_EQ(download::Get_FlashType(Handle(), &flashType_), S_OK);
        Cam().ClearTranscript();
        backend_->ClearLines();
    }
    std::uint8_t flashType_ = 0;
};

std::array<std::uint8_t, 2> MarkOf(const Family& f, const std::vector<std::uint8_t>& image) {
    if (f.mark[0] != 0xFF || f.mark[1] != 0xFF) return f.mark;
    return {image[f.markAt], image[f.markAt + 1]};
}

bool Covers(std::uint32_t address, std::size_t size, std::uint32_t at) {
    return at >= address && std::uint64_t{at} + 2 <= std::uint64_t{address} + size;
}

TEST_F(BootMarkTest, TheMarkIsTheLastProgramAloneAfterEverythingElseWasReadBack) {
    for (const Family& f : Families()) {
        for (const std::uint32_t chunk : {1024u, 4096u}) {
            SCOPED_TRACE(std::string(f.name) + ", chunk " + std::to_string(chunk));
            Start(f.camera(chunk));
            const std::vector<std::uint8_t> image = f.image();
            const std::array<std::uint8_t, 2> mark = MarkOf(f, image);
            const testsim::UpdateResult r = Update(Handle(), image, flashType_);
            ASSERT_EQ(r.result, S_OK);
            const std::vector<sim::Request>& t = Cam().Transcript();
            std::printf("[ COUNT    ] %s, chunk %u: %zu requests\n", f.name, chunk, t.size());
            const Flow flow = FlashFlow(t);
            ASSERT_FALSE(flow.programs.empty());

            // The last program: the two mark bytes, and 0xFF around them.
            const Program& last = flow.programs.back();
            ASSERT_FALSE(last.erase);
            EXPECT_EQ(last.address, f.markAt);
            ASSERT_GE(last.bytes.size(), 2u);
            EXPECT_EQ(last.bytes[0], mark[0]);
            EXPECT_EQ(last.bytes[1], mark[1]);
            EXPECT_TRUE(std::all_of(last.bytes.begin() + 2, last.bytes.end(), [](std::uint8_t b) { return b == 0xFF; }));

            // Every chunk written before it was read back before it.
            for (const Program& p : flow.programs) {
                if (p.erase || &p == &last || p.bytes.size() < chunk) continue;
                const bool readBack = std::any_of(flow.reads.begin(), flow.reads.end(), [&](const Read& rd) {
                    return rd.address == p.address && rd.index > p.index && rd.index < last.first;
                });
                EXPECT_TRUE(readBack) << "chunk at 0x" << std::hex << p.address << " not read back before the mark";
            }

            // Just before the mark, the flash's mark bytes read erased; after
            // it they read the mark.
            const Read* before = nullptr;
            const Read* after = nullptr;
            for (const Read& rd : flow.reads) {
                if (!Covers(rd.address, rd.bytes.size(), f.markAt)) continue;
                if (rd.index < last.first) before = &rd;
                else if (after == nullptr) after = &rd;
            }
            ASSERT_NE(before, nullptr);
            ASSERT_NE(after, nullptr);
            const std::size_t at = f.markAt - before->address;
            EXPECT_EQ(before->bytes[at], 0xFF);
            EXPECT_EQ(before->bytes[at + 1], 0xFF);
            const std::size_t atAfter = f.markAt - after->address;
            EXPECT_EQ(after->bytes[atAfter], mark[0]);
            EXPECT_EQ(after->bytes[atAfter + 1], mark[1]);

            const std::vector<std::uint8_t> flash = Cam().FlashBytes();
            EXPECT_EQ(flash[f.markAt], mark[0]);
            EXPECT_EQ(flash[f.markAt + 1], mark[1]);
        }
    }
}

// The first request of the mark's program fails: the download fails, says
// so, and leaves the mark's bytes erased.
TEST_F(BootMarkTest, AFailedMarkProgramIsAFailureAndLeavesNoMark) {
    for (const Family& f : Families()) {
        SCOPED_TRACE(f.name);
        const std::vector<std::uint8_t> image = f.image();
        Start(f.camera(4096));
        ASSERT_EQ(Update(Handle(), image, flashType_).result, S_OK);
        const std::size_t markFirst = FlashFlow(Cam().Transcript()).programs.back().first;

        Start(f.camera(4096));
        Cam().AddFault(testsim::FailAt(Cam().RequestCount() + markFirst + 1, sim::Answer::Stall));
        const testsim::UpdateResult r = Update(Handle(), image, flashType_);
        EXPECT_NE(r.result, S_OK);
        EXPECT_EQ(r.progress, 100);
        EXPECT_TRUE(Logged("Write boot mark fail."));
        const std::vector<std::uint8_t> flash = Cam().FlashBytes();
        EXPECT_EQ(flash[f.markAt], 0xFF);
        EXPECT_EQ(flash[f.markAt + 1], 0xFF);
    }
}

}  // namespace
