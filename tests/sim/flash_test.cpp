// The SPI NOR model on its own bus: what a real part accepts and refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "sim/flash.h"

namespace sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Spi {
    Flash& f;
    std::uint64_t now = 0;
    Bytes Tx(Bytes out) {
        Bytes in;
        f.Select(now);
        for (std::uint8_t b : out) in.push_back(f.Transfer(b, now));
        f.Deselect(now);
        return in;
    }
    void Wren() { Tx({0x06}); }
    std::uint8_t Status() { return Tx({0x05, 0xFF})[1]; }
    void Settle() { now = std::max(now, f.BusyUntil()); }
    Bytes Read(std::uint32_t a, std::size_t n) {
        Bytes cmd = {0x03, static_cast<std::uint8_t>(a >> 16), static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)};
        cmd.resize(4 + n, 0xFF);
        Bytes in = Tx(cmd);
        return Bytes(in.begin() + 4, in.end());
    }
    void Program(std::uint8_t op, std::uint32_t a, const Bytes& data) {
        Wren();
        Bytes cmd = {op, static_cast<std::uint8_t>(a >> 16), static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)};
        cmd.insert(cmd.end(), data.begin(), data.end());
        Tx(cmd);
        Settle();
    }
    void Erase(std::uint8_t op, std::uint32_t a) {
        Wren();
        Tx({op, static_cast<std::uint8_t>(a >> 16), static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)});
        Settle();
    }
};

TEST(FlashCatalogue, EachPartAnswersOnlyItsListedIdentifications) {
    const auto parts = FlashCatalogue();
    EXPECT_EQ(parts.size(), 72u);
    std::map<std::pair<std::uint8_t, std::array<std::uint8_t, 3>>, int> owners;
    for (const FlashPart& p : parts) {
        EXPECT_EQ(p.size & (p.size - 1), 0u) << p.name;
        if (p.id9F) ++owners[{0x9F, *p.id9F}];
        if (p.id90) ++owners[{0x90, *p.id90}];
        if (p.idAB) ++owners[{0xAB, *p.idAB}];
    }
    for (const auto& [answer, count] : owners) EXPECT_EQ(count, 1) << "answer shared by parts";

    for (const FlashPart& p : parts) {
        Flash f(p);
        Spi spi{f};
        for (std::uint8_t cmd : {0x9F, 0x90, 0xAB}) {
            Bytes out = {cmd};
            if (cmd != 0x9F) out.insert(out.end(), {0, 0, 0});
            out.insert(out.end(), {0xFF, 0xFF, 0xFF});
            const Bytes in = spi.Tx(out);
            const std::array<std::uint8_t, 3> id = {in[in.size() - 3], in[in.size() - 2], in[in.size() - 1]};
            const auto& listed = cmd == 0x9F ? p.id9F : cmd == 0x90 ? p.id90 : p.idAB;
            // A command the part does not implement leaves the line high.
            const std::array<std::uint8_t, 3> floating{0xFF, 0xFF, 0xFF};
            EXPECT_EQ(id, listed ? *listed : floating) << p.name;
        }
    }
    ASSERT_NE(FindFlashPart("w25x10cl"), nullptr);
    EXPECT_EQ(FindFlashPart("w25x10cl")->type, 17);
    EXPECT_EQ(FindFlashPart(33), nullptr);
}

TEST(Flash, ProgramNeedsWriteEnableAndOnlyClearsBits) {
    Flash f(*FindFlashPart("W25X10CL"));
    Spi spi{f};
    spi.Tx({0x02, 0x00, 0x10, 0x00, 0x12});  // no write enable
    EXPECT_EQ(spi.Read(0x1000, 1), Bytes{0xFF});
    EXPECT_EQ(f.Stats().refused, 1u);
    spi.Program(0x02, 0x1000, {0xF0, 0x0F});
    spi.Program(0x02, 0x1000, {0x3C, 0xFF});
    EXPECT_EQ(spi.Read(0x1000, 2), (Bytes{0x30, 0x0F}));
    EXPECT_EQ(spi.Status() & kStatusWel, 0) << "the latch clears after a program";
}

// Loading an image never writes past the part; an address past the end
// reaches the start again, as a part ignores the address bits above its size.
TEST(Flash, LoadIsClippedAndAddressesWrapAtTheSize) {
    Flash f(*FindFlashPart("W25X05CL"));  // 64 KiB
    f.Load({});
    f.Load(Bytes(4, 0x11), 0x10000 - 2);
    f.Load(Bytes(4, 0x22), 0x10000);
    f.Load(Bytes{0x33}, 0);
    EXPECT_EQ(f.Data().size(), 0x10000u);
    EXPECT_EQ(std::count(f.Data().begin(), f.Data().end(), 0x11), 2);
    EXPECT_EQ(std::count(f.Data().begin(), f.Data().end(), 0x22), 0);
    Spi spi{f};
    EXPECT_EQ(spi.Read(0x10000 - 1, 2), (Bytes{0x11, 0x33}));
    EXPECT_EQ(spi.Read(0x10000, 1), Bytes{0x33});
}

TEST(Flash, PageProgramWrapsInsideItsPage) {
    Flash f(*FindFlashPart("W25X10CL"));
    Spi spi{f};
    Bytes data(8);
    for (int i = 0; i < 8; ++i) data[i] = static_cast<std::uint8_t>(0x10 + i);
    spi.Program(0x02, 0x00FC, data);
    EXPECT_EQ(spi.Read(0x00FC, 4), (Bytes{0x10, 0x11, 0x12, 0x13}));
    EXPECT_EQ(spi.Read(0x0000, 4), (Bytes{0x14, 0x15, 0x16, 0x17})) << "wrapped to the start of the page";
    EXPECT_EQ(spi.Read(0x0100, 1), Bytes{0xFF}) << "the next page is untouched";
    // More than a page: the last 256 bytes stay.
    Bytes big(300);
    for (int i = 0; i < 300; ++i) big[i] = static_cast<std::uint8_t>(i);
    spi.Program(0x02, 0x1000, big);
    EXPECT_EQ(spi.Read(0x1000, 1), Bytes{0x00});  // byte 256
    EXPECT_EQ(spi.Read(0x1000 + 44, 1), Bytes{44});
    EXPECT_EQ(spi.Read(0x1000 + 43, 1), Bytes{static_cast<std::uint8_t>(299)});
}

TEST(Flash, BusyPartIgnoresCommandsUntilDone) {
    Flash f(*FindFlashPart("W25X10CL"));
    Spi spi{f};
    spi.Wren();
    spi.Tx({0x20, 0x00, 0x00, 0x00});
    EXPECT_EQ(spi.Status() & kStatusBusy, kStatusBusy);
    EXPECT_EQ(spi.Tx({0x9F, 0, 0, 0}), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    spi.now = f.BusyUntil() - 1;
    EXPECT_EQ(spi.Status() & kStatusBusy, kStatusBusy);
    spi.now = f.BusyUntil();
    EXPECT_EQ(spi.Status() & kStatusBusy, 0);
    EXPECT_EQ(f.BusyUntil(), FlashTiming{}.sectorErase);
}

// Power cut while an erase runs: the erase pulses its whole range at once,
// so each byte is left old, erased or only partly erased (bits only go
// 0 -> 1), as the seed draws it, more of them erased the later the cut; the
// write-enable latch and the busy state go with the power.
TEST(Flash, PowerCutLeavesARunningErasePartlyDoneAndClearsTheLatch) {
    Bytes old(4096);
    for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<std::uint8_t>(0x10 + (i * 7) % 0x60);
    auto cut = [&](std::uint64_t seed, std::uint64_t percent, Flash* keep = nullptr) {
        Flash own(*FindFlashPart("W25X10CL"));
        Flash& f = keep ? *keep : own;
        f.SetCutSeed(seed);
        f.Load(old, 0x1000);
        Spi spi{f};
        spi.Wren();
        const std::uint64_t start = spi.now;
        spi.Tx({0x20, 0x00, 0x10, 0x00});
        EXPECT_EQ(spi.Status() & (kStatusBusy | kStatusWel), kStatusBusy | kStatusWel);
        f.CutPower(start + (f.BusyUntil() - start) * percent / 100);
        EXPECT_FALSE(f.Powered(f.BusyUntil()));
        const auto d = f.Data().subspan(0x1000, 4096);
        return Bytes(d.begin(), d.end());
    };
    struct Count {
        int old = 0, erased = 0, partial = 0;
        std::size_t firstOld = 4096, lastErased = 0;
    };
    auto count = [&](const Bytes& sector) {
        Count c;
        for (std::size_t i = 0; i < sector.size(); ++i) {
            EXPECT_EQ(sector[i] & old[i], old[i]) << "a bit went 1 -> 0 at " << i;
            if (sector[i] == old[i]) {
                ++c.old;
                c.firstOld = std::min(c.firstOld, i);
            } else if (sector[i] == 0xFF) {
                ++c.erased;
                c.lastErased = i;
            } else {
                ++c.partial;
            }
        }
        return c;
    };
    const Bytes half = cut(11, 50);
    EXPECT_EQ(half, cut(11, 50)) << "the same seed, the same cut";
    EXPECT_NE(half, cut(12, 50));
    const Count mid = count(half);
    EXPECT_GT(mid.old, 0);
    EXPECT_GT(mid.erased, 0);
    EXPECT_GT(mid.partial, 0);
    EXPECT_LT(mid.firstOld, mid.lastErased) << "not in address order";
    EXPECT_GT(count(cut(11, 10)).old, 3000);
    EXPECT_GT(count(cut(11, 90)).erased, 3000);
    EXPECT_EQ(count(cut(11, 0)).old, 4096) << "cut as it starts";

    // Power back: neither busy nor write-enabled, and an erase needs a new
    // write enable.
    Flash f(*FindFlashPart("W25X10CL"));
    const Bytes left = cut(11, 50, &f);
    Spi spi{f};
    spi.now = 1'000'000;  // long after the cut
    f.PowerOn(spi.now);
    EXPECT_EQ(spi.Status(), 0);
    spi.Tx({0x20, 0x00, 0x10, 0x00});
    EXPECT_EQ(f.Data()[0x1000 + 4095], left[4095]) << "an erase without a new write enable";
}

// A page program cut part-way leaves each byte it changes old, new or only
// partly programmed (bits only go 1 -> 0), as the seed draws it: the same
// seed leaves the same bytes, another seed others. Early in the program most
// bytes are old, late most are new.
TEST(Flash, CutPageProgramLeavesEachByteOldNewOrPartlyProgrammed) {
    const Bytes old(256, 0xF7);     // 7 bits to clear in every byte
    const std::uint8_t target = 0x00;
    auto cut = [&](std::uint64_t seed, std::uint64_t percent) {
        Flash f(*FindFlashPart("W25X10CL"));
        f.SetCutSeed(seed);
        f.Load(old, 0x100);
        Spi spi{f};
        spi.Wren();
        const std::uint64_t start = spi.now;
        Bytes cmd = {0x02, 0x00, 0x01, 0x00};
        cmd.resize(4 + 256, target);
        spi.Tx(cmd);
        f.CutPower(start + (f.BusyUntil() - start) * percent / 100);
        EXPECT_FALSE(f.Powered(f.BusyUntil()));
        const auto d = f.Data().subspan(0x100, 256);
        return Bytes(d.begin(), d.end());
    };
    struct Count {
        int old = 0, made = 0, partial = 0;
    };
    auto count = [&](const Bytes& page) {
        Count c;
        for (std::uint8_t b : page) {
            EXPECT_EQ(b & ~old[0], 0) << "a bit went 0 -> 1";
            if (b == old[0]) ++c.old;
            else if (b == target) ++c.made;
            else ++c.partial;
        }
        return c;
    };
    const Bytes half = cut(7, 50);
    EXPECT_EQ(half, cut(7, 50)) << "the same seed, the same cut";
    EXPECT_NE(half, cut(8, 50));
    const Count mid = count(half);
    EXPECT_GT(mid.old, 0);
    EXPECT_GT(mid.made, 0);
    EXPECT_GT(mid.partial, 0);
    const Count early = count(cut(7, 10)), late = count(cut(7, 90));
    EXPECT_GT(early.old, 200);
    EXPECT_GT(late.made, 200);
    EXPECT_EQ(count(cut(7, 0)).old, 256) << "cut as it starts";
}

// A status write cut part-way leaves each protection bit old or new; the
// write-enable latch stays set while a program, erase or status write runs
// and clears when it completes.
TEST(Flash, StatusWriteCanBeCutAndTheLatchClearsOnCompletion) {
    std::set<std::uint8_t> seen;
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        Flash f(*FindFlashPart("W25X10CL"));
        f.SetStatusBits(0x9C);
        f.SetCutSeed(seed);
        Spi spi{f};
        spi.Wren();
        spi.Tx({0x01, 0x00});
        ASSERT_EQ(spi.Status() & (kStatusBusy | kStatusWel), kStatusBusy | kStatusWel);
        f.CutPower(f.BusyUntil() / 2);
        EXPECT_FALSE(f.Powered(f.BusyUntil()));
        const std::uint8_t left = f.ProtectionBits();
        EXPECT_EQ(left & ~0x9C, 0) << "only bits that were set can be left set";
        seen.insert(left);
    }
    EXPECT_TRUE(seen.count(0x9C)) << "some cuts keep the old bits";
    EXPECT_TRUE(seen.count(0x00)) << "some make the new ones";
    EXPECT_GT(seen.size(), 2u) << "and some are caught between";

    Flash f(*FindFlashPart("W25X10CL"));
    Spi spi{f};
    struct Op {
        const char* name;
        Bytes command;
    } ops[] = {{"page program", {0x02, 0x00, 0x00, 0x00, 0x12}}, {"sector erase", {0x20, 0x00, 0x00, 0x00}},
               {"status write", {0x01, 0x00}}};
    for (const Op& op : ops) {
        SCOPED_TRACE(op.name);
        spi.Wren();
        spi.Tx(op.command);
        EXPECT_EQ(spi.Status() & (kStatusBusy | kStatusWel), kStatusBusy | kStatusWel);
        spi.now = f.BusyUntil() - 1;
        EXPECT_EQ(spi.Status() & kStatusWel, kStatusWel);
        spi.Settle();
        EXPECT_EQ(spi.Status() & (kStatusBusy | kStatusWel), 0);
    }
}

// The SST25VF parts set BP0 and BP1 at every power-up; the others keep the
// protection last written.
TEST(Flash, ByteProgrammedPartsPowerUpProtected) {
    for (const char* name : {"SST25VF512", "W25X10CL"}) {
        SCOPED_TRACE(name);
        const bool sst = std::string(name) == "SST25VF512";
        Flash f(*FindFlashPart(name));
        f.SetStatusBits(0);
        f.PowerUp();
        EXPECT_EQ(f.ProtectionBits(), sst ? 0x0C : 0x00);
        Spi spi{f};
        spi.Tx({sst ? std::uint8_t{0x50} : std::uint8_t{0x06}});
        spi.Tx({0x01, 0x00});
        spi.Settle();
        ASSERT_EQ(f.ProtectionBits(), 0x00);
        f.CutPower(spi.now + 10);
        spi.now += 1000;
        f.PowerOn(spi.now);
        EXPECT_EQ(f.ProtectionBits(), sst ? 0x0C : 0x00);
        spi.Wren();
        spi.Tx({0x02, 0x00, 0x00, 0x00, 0x00});
        spi.Settle();
        EXPECT_EQ(f.Data()[0], sst ? 0xFF : 0x00) << "programming refused while protected";
    }
}

TEST(Flash, PowerCutLaterThanPowerOnStaysPending) {
    Flash f(*FindFlashPart("W25X10CL"));
    f.CutPower(1000);
    f.PowerOn(10);  // not due yet: nothing changes
    EXPECT_TRUE(f.Powered(999));
    EXPECT_FALSE(f.Powered(1000));
}

TEST(Flash, BlockProtectRefusesEraseAndProgram) {
    Flash f(*FindFlashPart("W25X10CL"));
    f.Load(Bytes(16, 0xA5));
    Spi spi{f};
    spi.Wren();
    spi.Tx({0x01, 0x0C});  // BP0 and BP1
    spi.Settle();
    EXPECT_EQ(spi.Status() & kStatusBpMask, 0x0C);
    spi.Erase(0x20, 0);
    spi.Program(0x02, 0x20, {0x00});
    EXPECT_EQ(spi.Read(0, 1), Bytes{0xA5});
    EXPECT_EQ(spi.Read(0x20, 1), Bytes{0xFF});
    EXPECT_EQ(f.Stats().refused, 2u);
    spi.Wren();
    spi.Tx({0x01, 0x00});
    spi.Settle();
    spi.Erase(0x20, 0);
    EXPECT_EQ(spi.Read(0, 1), Bytes{0xFF});
}

TEST(Flash, CommandSetsFollowThePartFamily) {
    struct Case {
        const char* part;
        std::uint8_t sectorErase;
        std::uint8_t otherErase;  // a sector-erase opcode this part does not know
    };
    for (const Case& c : {Case{"W25X10CL", 0x20, 0xD7}, Case{"PM25LD512", 0xD7, 0x20}}) {
        SCOPED_TRACE(c.part);
        Flash f(*FindFlashPart(c.part));
        f.Load(Bytes(0x2000, 0x00));
        Spi spi{f};
        spi.Erase(c.otherErase, 0x0000);
        EXPECT_EQ(spi.Read(0x0000, 1), Bytes{0x00});
        spi.Erase(c.sectorErase, 0x1000);
        EXPECT_EQ(spi.Read(0x1FFF, 1), Bytes{0xFF});
        EXPECT_EQ(spi.Read(0x0FFF, 1), Bytes{0x00});
    }
    // The byte-programmed part: 0x02 programs one byte, AAI continues without an address.
    Flash sst(*FindFlashPart("SST25VF512"));
    Spi spi{sst};
    spi.Program(0x02, 0x10, {0x11, 0x22});
    EXPECT_EQ(spi.Read(0x10, 2), (Bytes{0x11, 0xFF}));
    spi.Wren();
    spi.Tx({0xAF, 0x00, 0x00, 0x20, 0x01});
    spi.Settle();
    spi.Tx({0xAF, 0x02});
    spi.Settle();
    spi.Tx({0x04});
    EXPECT_EQ(spi.Read(0x20, 3), (Bytes{0x01, 0x02, 0xFF}));
    // No chip erase on the part whose table has none.
    Flash at(*FindFlashPart("AT25F512B"));
    at.Load(Bytes(4, 0));
    Spi a{at};
    a.Wren();
    a.Tx({0xC7});
    EXPECT_EQ(a.Read(0, 1), Bytes{0x00});
}

// Chip select must rise right after the last byte of a command without
// data, of an erase and of a status write; with bytes clocked after them a
// real part ignores the command.
TEST(Flash, CommandsWithExtraClockedBytesAreIgnored) {
    struct Case {
        const char* name;
        Bytes command;
    };
    const Case cases[] = {
        {"chip erase", {0xC7, 0x00}},
        {"sector erase", {0x20, 0x00, 0x10, 0x00, 0x00}},
        {"block erase", {0xD8, 0x00, 0x00, 0x00, 0xFF}},
        {"status write", {0x01, 0x1C, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Flash f(*FindFlashPart("W25X10CL"));
        f.Load(Bytes(0x2000, 0x00));
        Spi spi{f};
        spi.Wren();
        spi.Tx(c.command);
        spi.Settle();
        EXPECT_EQ(spi.Read(0x1000, 1), Bytes{0x00});
        EXPECT_EQ(f.ProtectionBits(), 0);
        EXPECT_EQ(f.BusyUntil(), 0u) << "nothing started";
    }
    Flash f(*FindFlashPart("W25X10CL"));
    Spi spi{f};
    spi.Tx({0x06, 0x00});
    EXPECT_EQ(spi.Status() & kStatusWel, 0) << "write enable with a byte after it";
    spi.Tx({0x06});
    EXPECT_EQ(spi.Status() & kStatusWel, kStatusWel);
}

TEST(Flash, Page32PartsWrapAt32Bytes) {
    Flash f(*FindFlashPart("MX25L1021E"));
    Spi spi{f};
    Bytes data(40, 0x00);
    spi.Program(0x02, 0x1000, data);
    EXPECT_EQ(spi.Read(0x1000, 33), [] {
        Bytes b(32, 0x00);
        b.push_back(0xFF);
        return b;
    }());
}

}  // namespace
}  // namespace sim
