// Range download, upload and dump on the simulated camera: the requests on the
// wire and the flash content they leave.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "camlib/flash/command_table.h"
#include "camlib/flash/range.h"
#include "sim/flash.h"
#include "xu_fixture.h"

namespace {

using xutest::Calls;
using xutest::Hex;
using xutest::LoggedContaining;
using xutest::On;
using xutest::Record;
using xutest::Sent;
using xutest::SimCamera;

// Formats the transcript line for a 4-byte address Set, low byte first. For example, selector 14
// with 0x3020 gives "SET sel=14 len=4 20 30 00 00".
std::string Addr(std::uint8_t selector, std::uint32_t a) {
    char line[64];
    std::snprintf(line, sizeof line, "SET sel=%u len=4 %02X %02X %02X %02X", selector, a & 0xFF, (a >> 8) & 0xFF,
                  (a >> 16) & 0xFF, a >> 24);
    return line;
}

// What was sent after the flash command table load (the last "SIZE sel=15"
// that follows the slot/command pairs).
std::vector<std::string> AfterTableLoad(const sim::Camera& cam) {
    // Skips the leading run of selector 7 and 8 Sets (the slot/command pairs), then one optional
    // selector 16 Set and one optional size query of 15.
    const auto sent = Sent(cam);
    std::size_t at = 0;
    while (at < sent.size() && (sent[at].rfind("SET sel=7 ", 0) == 0 || sent[at].rfind("SET sel=8 ", 0) == 0)) ++at;
    // A table load makes at least 24 pair Sets.
    EXPECT_GE(at, 24u) << "no command table load";
    // The same as at < sent.size(): something must follow the pairs.
    EXPECT_LT(at + 1, sent.size() + 1);
    if (at < sent.size() && sent[at].rfind("SET sel=16 ", 0) == 0) ++at;
    if (at < sent.size() && sent[at] == "SIZE sel=15") ++at;
    return {sent.begin() + static_cast<std::ptrdiff_t>(at), sent.end()};
}

// Deterministic pseudo-random bytes: each step advances a linear congruential state and keeps bits
// 16 to 23. The same seed gives the same bytes, so flash content can be compared with the source
// image.
std::vector<std::uint8_t> Pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return bytes;
}

// Fixture for range transfers on the simulated camera. Open runs the full setup, and Flash and
// cam() expose what the device holds and was sent.
class RangeTest : public SimCamera {
protected:
    // A camera whose chunk is 1,024 bytes passes the device check only with
    // selector 10 of 1,024 bytes as well.
    static void SetChunk(sim::CameraConfig& config, std::uint32_t chunk) {
        config.selectorSizes[15] = chunk;
        if (chunk == 1024) config.selectorSizes[10] = 1024;
    }
    void OpenWithChunk(char letter, std::uint32_t chunk) {
        sim::CameraConfig config = xutest::Config(letter);
        SetChunk(config, chunk);
        Open(config);
    }
    // Turns on ISP through the extension unit, waits, then clears the transcript so later checks
    // see only the tested call's requests.
    void EnableIsp() {
        const std::uint8_t one = 1;
        ASSERT_EQ(ext().Set(xu::SEL_ISP_ENABLE, 1, &one), S_OK);
        (void)platform::Sleep(300);  // the device is not ready for the flash before
        cam().ClearTranscript();
    }
    // The flash type of the part configured on the simulated camera, looked up in the simulator's
    // part table.
    FlashType Type() const { return sim::FindFlashPart(cam_->Config().flashPart)->type; }
};

// Expected order: programming mode on (selector 9), two size queries of 15, an erase address on 13
// for each 4096-byte sector, then the chunks on 15. The callback gets each sector address and then
// each chunk address.
TEST_F(RangeTest, DownloadErasesThenProgramsByChunk) {
    struct Row {
        const char* name;
        std::uint32_t chunk, start, end;
    };
    const Row rows[] = {
        {"N 4096, two sectors", 4096, 0x2000, 0x4000},
        {"N 1024, two sectors", 1024, 0x2000, 0x4000},
        {"empty range", 4096, 0x3000, 0x3000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        OpenWithChunk('k', row.chunk);
        if (HasFatalFailure()) return;
        // The image reaches 4096 bytes past end, so no chunk read of it leaves the vector.
        auto image = Pattern(row.end + 4096, 1);
        std::uint8_t status = 0, progress = 0;
        Calls().clear();
        ASSERT_EQ(core().BasicDownloadSF(image.data(), Type(), row.start, row.end, &status, &progress, &Record),
                  S_OK);

        std::vector<std::string> expected = {"SET sel=9 len=1 01", "SIZE sel=15", "SIZE sel=15"};
        std::vector<int> calls;
        for (std::uint32_t a = row.start; a < row.end; a += 4096) {
            expected.push_back(Addr(13, a));
            calls.push_back(static_cast<int>(a));
        }
        // At 4,096 the address goes once, also for an empty range.
        if (row.chunk == 4096) expected.push_back(Addr(14, row.start));
        // At chunk 1024, every chunk gets its own address. For 0x2000 to 0x4000 that is two erases
        // followed by 8 address and data pairs.
        for (std::uint32_t p = row.start; p < row.end; p += row.chunk) {
            if (row.chunk != 4096) expected.push_back(Addr(14, p));
            expected.push_back("SET sel=15 len=" + std::to_string(row.chunk));
            calls.push_back(static_cast<int>(p));
        }
        EXPECT_EQ(AfterTableLoad(cam()), expected);
        EXPECT_EQ(Calls(), calls);
        const auto flash = Flash();
        EXPECT_TRUE(std::equal(image.begin() + row.start, image.begin() + row.end, flash.begin() + row.start));
        if (row.end > row.start) {
            // Progress is 5 + 90 × (bytes before the last chunk) / range. At 4096 that is 5 + 4096
            // × 90 / 8192 = 50. At 1024 it is 5 + 7168 × 90 / 8192 = 83, with integer division.
            EXPECT_EQ(status, 23);
            EXPECT_EQ(progress, 5 + (row.end - row.chunk - row.start) * 90 / (row.end - row.start));
        } else {
            // An empty range leaves status at 0; only mode, the two queries and, at 4096, the
            // single address are sent.
            EXPECT_EQ(status, 0);
        }
        core_.reset();
    }
}

// One erase address and a size query, then the 4096-byte sector goes out twice, at 0x3000 and
// 0x3020. In every 64-byte unit of each pass, the first 32 bytes are 0xFF. The second 32 bytes
// carry the source unit's first half in pass one and its second half in pass two.
TEST_F(RangeTest, WriteMX32SectorSendsEachHalfOfEveryUnitInItsOwnPass) {
    OpenWithChunk('g', 4096);
    EnableIsp();
    const auto src = Pattern(4096, 7);
    ASSERT_EQ(core::WriteMX32Sector(&ext(), src.data(), 0x3000), S_OK);
    EXPECT_EQ(Sent(cam()), (std::vector<std::string>{Addr(13, 0x3000), "SIZE sel=15", Addr(14, 0x3000),
                                                      "SET sel=15 len=4096", Addr(14, 0x3020),
                                                      "SET sel=15 len=4096"}));
    // Three entries on selector 15: the size query and then the two data passes.
    const auto data = On(cam(), 15);
    ASSERT_EQ(data.size(), 3u);
    const auto& a = data[1].data;
    const auto& b = data[2].data;
    ASSERT_EQ(a.size(), 4096u);
    ASSERT_EQ(b.size(), 4096u);
    for (std::size_t unit = 0; unit < 4096; unit += 64) {
        for (std::size_t i = 0; i < 32; ++i) {
            ASSERT_EQ(a[unit + i], 0xFF) << unit;
            ASSERT_EQ(b[unit + i], 0xFF) << unit;
            ASSERT_EQ(a[unit + 32 + i], src[unit + i]) << unit;
            ASSERT_EQ(b[unit + 32 + i], src[unit + 32 + i]) << unit;
        }
    }
}

// Only chip g with type 60, f with 6 and h with 62 take the MX32 path. Chip i with 60 and chip g
// with 5 take the ordinary path.
TEST_F(RangeTest, DownloadTakesTheMX32PathOnlyForItsFlashAndChipTypes) {
    struct Row {
        char letter;
        FlashType type;
        bool mx32;
    };
    const Row rows[] = {{'g', 60, true}, {'f', 6, true}, {'h', 62, true}, {'i', 60, false}, {'g', 5, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(1, row.letter) + " type " + std::to_string(row.type));
        OpenWithChunk(row.letter, 4096);
        if (HasFatalFailure()) return;
        const auto image = Pattern(0x5000, 3);
        std::uint8_t status = 0xEE, progress = 0xEE;
        (void)core().BasicDownloadSF(image.data(), row.type, 0x3000, 0x4000, &status, &progress, nullptr);
        const auto sent = AfterTableLoad(cam());
        ASSERT_GE(sent.size(), 2u);
        EXPECT_EQ(sent[0], "SET sel=9 len=1 01") << "programming mode on both paths";
        EXPECT_EQ(sent[1], row.mx32 ? Addr(13, 0x3000) : "SIZE sel=15");
        // The MX32 path leaves the 0xEE sentinels alone. The ordinary path reports status 23 and
        // progress 5 + 0 × 90 / 4096 = 5 for its one sector.
        EXPECT_EQ(status, row.mx32 ? 0xEE : 23);
        EXPECT_EQ(progress, row.mx32 ? 0xEE : 5);
        if (row.mx32) {
            EXPECT_TRUE(LoggedContaining("core::BasicDownloadMX32 download data 0x3000"));
        }
        core_.reset();
    }
}

// The two-pass layout lands every byte where it belongs: the device programs
// each 64-byte packet as one page program, and the part keeps its second
// half, wrapped into the 32-byte page at the packet's address.
TEST_F(RangeTest, MX32PathWritesTheRangeByteForByte) {
    sim::CameraConfig config = xutest::Config('g');
    SetChunk(config, 4096);
    config.flashPart = "MX25L1021E";
    config.flashImage.assign(0x20000, 0x00);  // programmed: only an erase brings 0xFF back
    Open(config);
    const auto image = Pattern(0x5000, 11);
    // Null status, progress and callback are all accepted.
    ASSERT_EQ(core().BasicDownloadSF(image.data(), 60, 0x2000, 0x4000, nullptr, nullptr, nullptr), S_OK);
    const auto flash = cam().FlashBytes();
    EXPECT_TRUE(std::equal(image.begin() + 0x2000, image.begin() + 0x4000, flash.begin() + 0x2000));
    // Every byte outside 0x2000 to 0x4000 keeps its 0x00.
    EXPECT_TRUE(std::all_of(flash.begin(), flash.begin() + 0x2000, [](std::uint8_t b) { return b == 0x00; }))
        << "nothing outside the range";
    EXPECT_TRUE(std::all_of(flash.begin() + 0x4000, flash.end(), [](std::uint8_t b) { return b == 0x00; }));
}

// When the second sector's erase fails, the error is E_IO_DEVICE, the log names that sector's
// address, and status and progress stay at 23 and 50 from the first sector.
TEST_F(RangeTest, BasicDownloadMX32NamesTheFailedSector) {
    OpenWithChunk('g', 4096);
    EnableIsp();
    const auto image = Pattern(0x4000, 5);
    sim::Fault fault;
    fault.request = cam().RequestCount() + 7;  // the erase of the second sector
    cam().AddFault(fault);
    std::uint8_t status = 0, progress = 0;
    EXPECT_EQ(core::BasicDownloadMX32(&ext(), image.data(), 0x2000, 0x4000, &status, &progress), E_IO_DEVICE);
    EXPECT_TRUE(LoggedContaining("[ERR] core::BasicDownloadMX32 download data 0x3000 fail."));
    EXPECT_EQ(status, 23);
    EXPECT_EQ(progress, 50);
}

// At chunk 4096, one address precedes all the reads. At 1024, a second size query comes first and
// each chunk gets its own address. Without selector 15, every 64 bytes take an address on 14 and a
// read on 22: for 0x1000 to 0x1080, that is two pairs and no callbacks.
TEST_F(RangeTest, UploadReadsByChunkOrThroughTheWindow) {
    struct Row {
        const char* name;
        std::uint32_t chunk;  // 0: the device has no selector 15
        std::uint32_t start, end;
    };
    const Row rows[] = {
        {"N 4096", 4096, 0x2000, 0x4000},
        {"N 1024", 1024, 0x1000, 0x2000},
        {"64-byte window", 0, 0x1000, 0x1080},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sim::CameraConfig config = xutest::Config('k');
        if (row.chunk) {
            SetChunk(config, row.chunk);
        } else {
            // A device without selector 15 passes the device check by its dump control.
            config.selectorSizes.erase(15);
            config.selectorSizes[23] = 4096;
        }
        config.flashImage = Pattern(0x8000, 9);
        Open(config);
        if (HasFatalFailure()) return;
        // The buffer is indexed by flash address, with room past end for a whole chunk.
        std::vector<std::uint8_t> buffer(row.end + 4096, 0);
        Calls().clear();
        const HRESULT hr = core().BasicUploadSF(buffer.data(), Type(), row.start, row.end, &Record);
        EXPECT_EQ(hr, S_OK);

        std::vector<std::string> expected;
        std::vector<int> calls;
        if (row.chunk == 0) {
            for (std::uint32_t p = row.start; p < row.end; p += 64) {
                expected.push_back(Addr(14, p));
                expected.push_back("GET sel=22 len=64");
            }
        } else {
            if (row.chunk == 4096) expected.push_back(Addr(14, row.start));
            else expected.push_back("SIZE sel=15");
            for (std::uint32_t p = row.start; p < row.end; p += row.chunk) {
                if (row.chunk != 4096) expected.push_back(Addr(14, p));
                expected.push_back("GET sel=15 len=" + std::to_string(row.chunk));
                calls.push_back(static_cast<int>(p));
            }
        }
        // The table load ends with a size query of 15; the upload's own query follows it.
        auto sent = AfterTableLoad(cam());
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0], "SIZE sel=15");
        sent.erase(sent.begin());
        EXPECT_EQ(sent, expected);
        EXPECT_EQ(Calls(), calls);
        const auto flash = Flash();
        EXPECT_TRUE(std::equal(flash.begin() + row.start, flash.begin() + row.end, buffer.begin() + row.start));
        core_.reset();
    }
}

// Only the low 24 bits of the index count: 2 + 2^24 reads sector 2, at address 0x2000, sent as "00
// 20 00 00".
TEST_F(RangeTest, UploadSectorUsesTheLow24BitsOfTheIndex) {
    sim::CameraConfig config = xutest::Config('k');
    config.flashImage = Pattern(0x8000, 11);
    Open(config);
    std::vector<std::uint8_t> sector(4096, 0);
    ASSERT_EQ(core().Upload_Sector(sector.data(), 2 + (1u << 24), Type()), S_OK);
    const auto flash = Flash();
    EXPECT_TRUE(std::equal(sector.begin(), sector.end(), flash.begin() + 0x2000));
    const auto addresses = On(cam(), 14);
    ASSERT_FALSE(addresses.empty());
    EXPECT_EQ(Hex(addresses[0].data), "00 20 00 00");
    EXPECT_TRUE(LoggedContaining("[TRACE] In Upload_Sector()"));
}

// An unknown type (75) returns 87, and a null buffer returns E_INVALIDARG, both before any
// request. An index whose sector would end at 2^32 is refused before any address is sent, and the
// buffer keeps its 0x5A.
TEST_F(RangeTest, UploadSectorRefusesBadTypesAndIndicesWithoutTouchingTheDevice) {
    Open('k');
    std::vector<std::uint8_t> sector(4096, 0x5A);
    EXPECT_EQ(core().Upload_Sector(sector.data(), 2, 75), 87u);
    EXPECT_TRUE(cam().Transcript().empty());
    EXPECT_EQ(core().Upload_Sector(nullptr, 2, Type()), E_INVALIDARG);
    EXPECT_TRUE(cam().Transcript().empty());
    // Sector 0xFFFFF would end at 2^32.
    EXPECT_EQ(core().Upload_Sector(sector.data(), 0xFFFFF, Type()), E_INVALIDARG);
    EXPECT_TRUE(On(cam(), 14).empty());
    EXPECT_EQ(sector[0], 0x5A);
}

// The chunk comes from the device's reported size for the dump selector (1024 here). After two
// size queries of 23, each chunk is an address on 22 and a read on 23: 0x3000 / 1024 = 12 pairs.
TEST_F(RangeTest, DumpReadsThroughTheDumpControls) {
    sim::CameraConfig config = xutest::Config('l');
    config.flashImage = Pattern(0x8000, 13);
    config.selectorSizes[23] = 1024;
    Open(config);
    std::uint32_t chunk = 0;
    ASSERT_EQ(ext().GetSize(xu::SEL_FLASH_ID_DUMP, &chunk), S_OK);
    cam().ClearTranscript();
    std::vector<std::uint8_t> buffer(0x3000 + 4096, 0);
    Calls().clear();
    ASSERT_EQ(core().BasicUploadMCM(buffer.data(), nullptr, 0, 0x3000, &Record), S_OK);
    std::vector<std::string> expected = {"SIZE sel=23", "SIZE sel=23"};
    std::vector<int> calls;
    for (std::uint32_t p = 0; p < 0x3000; p += chunk) {
        expected.push_back(Addr(22, p));
        expected.push_back("GET sel=23 len=" + std::to_string(chunk));
        calls.push_back(static_cast<int>(p));
    }
    EXPECT_EQ(Sent(cam()), expected);
    EXPECT_EQ(Calls(), calls);
    const auto flash = Flash();
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 0x3000, flash.begin()));
    EXPECT_TRUE(LoggedContaining("[DBG] FW DUMP ADDRESS 0x1000"));
    EXPECT_TRUE(LoggedContaining("[DBG] FW DUMP ACCESS 0x0"));
}

// Each listed size reported by the device is refused with E_BAD_TRANSFER_SIZE and a log line,
// before any address goes out on 13, 14 or 22.
TEST_F(RangeTest, ReportedTransferSizesOutOfRangeAreRefused) {
    struct Row {
        std::uint8_t selector;
        std::uint32_t size;
    };
    const Row rows[] = {{15, 0}, {15, 8192}, {15, 70000}, {23, 0}, {23, 65536}};
    for (const auto& row : rows) {
        SCOPED_TRACE("selector " + std::to_string(row.selector) + " size " + std::to_string(row.size));
        Open('k');
        if (HasFatalFailure()) return;
        sim::Fault fault;
        fault.kind = sim::Fault::Kind::ControlSize;
        fault.selector = row.selector;
        fault.size = row.size;
        cam().AddFault(fault);
        std::vector<std::uint8_t> buffer(0x3000, 0);
        if (row.selector == 15) {
            EXPECT_EQ(core().BasicDownloadSF(buffer.data(), Type(), 0, 0x2000, nullptr, nullptr, nullptr),
                      xu::E_BAD_TRANSFER_SIZE);
            EXPECT_TRUE(On(cam(), 13).empty());
            EXPECT_EQ(core().BasicUploadSF(buffer.data(), Type(), 0, 0x2000, nullptr), xu::E_BAD_TRANSFER_SIZE);
            EXPECT_TRUE(On(cam(), 14).empty());
        } else {
            EXPECT_EQ(core().BasicUploadMCM(buffer.data(), nullptr, 0, 0x2000, nullptr), xu::E_BAD_TRANSFER_SIZE);
            EXPECT_TRUE(On(cam(), 22).empty());
        }
        EXPECT_TRUE(LoggedContaining("transfer size " + std::to_string(row.size) + " out of range"));
        core_.reset();
    }
}

// A token cancelled before the call stops the download before anything is sent.
TEST_F(RangeTest, CancelledDownloadSendsNothing) {
    Open('k');
    auto token = std::make_shared<platform::CancellationToken>();
    platform::ScopedCancellation scope(token);
    token->Cancel();
    const auto image = Pattern(0x3000, 1);
    EXPECT_EQ(core().BasicDownloadSF(image.data(), Type(), 0, 0x2000, nullptr, nullptr, nullptr), E_CANCELLED);
    EXPECT_TRUE(cam().Transcript().empty());
}

// Null images are refused with E_INVALIDARG, and BootLoaderDownload with an image returns
// E_NOTIMPL; neither reaches the device. A bare MyCoreExtBase, and BasicDownloadMX32 with no unit,
// return E_POINTER.
TEST_F(RangeTest, GuardsAndTheBaseBootLoaderDownload) {
    Open('k');
    std::uint8_t byte = 0;
    EXPECT_EQ(core().BasicDownloadSF(nullptr, 1, 0, 1, nullptr, nullptr, nullptr), E_INVALIDARG);
    EXPECT_EQ(core().BasicUploadSF(nullptr, 1, 0, 1, nullptr), E_INVALIDARG);
    EXPECT_EQ(core().BasicUploadMCM(nullptr, nullptr, 0, 1, nullptr), E_INVALIDARG);
    EXPECT_EQ(core().BootLoaderDownload(nullptr, 0, 0, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, nullptr),
              E_INVALIDARG);
    EXPECT_EQ(core().BootLoaderDownload(&byte, 1, 0, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, nullptr),
              E_NOTIMPL);
    EXPECT_TRUE(cam().Transcript().empty());

    MyCoreExtBase bare;
    EXPECT_EQ(bare.BasicDownloadSF(&byte, 1, 0, 1, nullptr, nullptr, nullptr), E_POINTER);
    EXPECT_EQ(bare.BasicUploadSF(&byte, 1, 0, 1, nullptr), E_POINTER);
    EXPECT_EQ(bare.Upload_Sector(&byte, 0, 1), E_POINTER);
    EXPECT_EQ(bare.BasicUploadMCM(&byte, nullptr, 0, 1, nullptr), E_POINTER);
    EXPECT_EQ(bare.BootLoaderDownload(&byte, 1, 0, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, nullptr),
              E_POINTER);
    EXPECT_EQ(core::BasicDownloadMX32(nullptr, &byte, 0, 1, nullptr, nullptr), E_POINTER);
}


// After a boot the firmware knows no flash command: a chunk read without the
// table never sees the part ready, while the range upload, which loads the
// table first, reads the flash.
TEST_F(RangeTest, UploadLoadsTheCommandTableTheFirmwareLacksAfterABoot) {
    // Only Plug and VerifyDevice are used here, and ChipType is set by hand before the direct
    // reads.
    sim::CameraConfig config = xutest::Config('k');
    config.flashImage = Pattern(0x3000, 5);
    Plug(config);
    ASSERT_EQ(ext().VerifyDevice(topology_.get()), S_OK);
    ext().ChipType = 'k';
    std::vector<std::uint8_t> chunk(4096);
    ASSERT_EQ(xu::SetAddress(ext(), xu::SEL_FLASH_ADDR, 0x1000), S_OK);
    // With no command table loaded, a raw chunk read at 0x1000 fails.
    EXPECT_NE(ext().Get(xu::SEL_FLASH_DATA, 4096, chunk.data()), S_OK);

    std::vector<std::uint8_t> out(0x2000 + 4096, 0);
    // BasicUploadSF loads the table first, so the same range now reads back equal to the image.
    ASSERT_EQ(core().BasicUploadSF(out.data(), Type(), 0x1000, 0x2000, nullptr), S_OK);
    EXPECT_TRUE(std::equal(out.begin() + 0x1000, out.begin() + 0x2000, config.flashImage.begin() + 0x1000));
}

}  // namespace
