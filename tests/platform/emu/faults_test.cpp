// Scripted faults, each seen through the platform interfaces with the code
// the device gives.
#include "tests/platform/emu/xu_probe.h"

namespace emu_test {
namespace {

// Before each test SetUp opens the first device of the default bus into xu. Faults are then
// scripted on that camera through Cam().
class Faults : public EmuTest {
protected:
    void SetUp() override {
        EmuTest::SetUp();
        xu = OpenFirst();
    }
    // At names the kind and the request number that triggers the fault; every other field keeps
    // its default.
    sim::Fault At(sim::Fault::Kind kind, std::uint64_t request) {
        sim::Fault f;
        f.kind = kind;
        f.request = request;
        return f;
    }
    Xu xu;
};

TEST_F(Faults, FailRequestAnswersTheScriptedCodeThenRecovers) {
    // RequestCount() is the number of requests so far, so the Set below is request next. The fault
    // is aimed at next + 1, and count = 2 fails the first two Gets. The third Get then reads the
    // register selected by the Set, 0xC3.
    const std::uint64_t next = Cam().RequestCount() + 1;
    sim::Fault f = At(sim::Fault::Kind::FailRequest, next + 1);
    f.answer = sim::Answer::StallNotReady;
    f.count = 2;
    Cam().AddFault(f);
    Bytes b;
    EXPECT_EQ(xu.Set(2, {0xFF, 0x20}), S_OK);
    EXPECT_EQ(xu.Get(3, 1, &b), 0x80070015u);
    EXPECT_EQ(xu.Get(3, 1, &b), 0x80070015u);
    EXPECT_EQ(xu.Get(3, 1, &b), S_OK);
    EXPECT_EQ(b[0], 0xC3);
}

// The device's answers reach the library as the Linux driver turns them into
// result codes: one table for both backends.
TEST_F(Faults, DeviceAnswersReachTheLibraryThroughTheDriverTable) {
    // Stall and StallInvalid map to the same code. Each row aims its fault at the Get that follows
    // the Set, which is RequestCount() + 2.
    const std::pair<sim::Answer, HRESULT> rows[] = {
        {sim::Answer::Stall, 0x8007045D},          {sim::Answer::StallNotReady, 0x80070015},
        {sim::Answer::StallWrongState, 0x8007139F}, {sim::Answer::StallOutOfRange, 0x80070057},
        {sim::Answer::StallInvalid, 0x8007045D},   {sim::Answer::Timeout, 0x800705B4},
        {sim::Answer::Short, 0x8007000D},          {sim::Answer::Gone, 0x8007001F},
        {sim::Answer::NoControl, 0x80070490},      {sim::Answer::WrongLength, 0x8007007A},
        {sim::Answer::NotOffered, 0x80070032},
    };
    for (const auto& [answer, code] : rows) {
        SCOPED_TRACE(sim::AnswerName(answer));
        sim::Fault f = At(sim::Fault::Kind::FailRequest, Cam().RequestCount() + 2);
        f.answer = answer;
        Cam().AddFault(f);
        Bytes b;
        EXPECT_EQ(xu.Set(2, {0xFF, 0x20}), S_OK);
        EXPECT_EQ(xu.Get(3, 1, &b), code);
    }
    // What the device itself refuses: a get on a set-only control, a wrong
    // length, a program outside programming mode.
    Bytes b;
    // These refusals come with no fault scripted, and their codes match the NotOffered,
    // WrongLength and Stall rows.
    EXPECT_EQ(xu.Get(13, 4, &b), 0x80070032u);
    EXPECT_EQ(xu.Set(3, {1, 2}), 0x8007007Au);
    EXPECT_EQ(xu.Set(13, {0, 0x10, 0, 0}), 0x8007045Du);
}

TEST_F(Faults, UnplugAtRequestLeavesTheBus) {
    // The first Isp(true) is request +1 and succeeds; the second hits the unplug. replugAfterUs of
    // 500'000 matches the Wait(500) below, which is in milliseconds.
    sim::Fault f = At(sim::Fault::Kind::UnplugAtRequest, Cam().RequestCount() + 2);
    f.replugAfterUs = 500'000;
    Cam().AddFault(f);
    EXPECT_EQ(xu.Isp(true), S_OK);
    EXPECT_EQ(xu.Isp(true), E_DEVICE_NOT_FUNCTIONING);
    EXPECT_EQ(xu.Isp(true), E_DEVICE_NOT_FUNCTIONING) << "the old filter stays dead";
    EXPECT_TRUE(Enumerate().empty());
    Wait(500);
    auto devices = Enumerate();
    ASSERT_EQ(devices.size(), 1u);
    // The replugged camera does not revive the old xu; only a unit opened from the new enumeration
    // works.
    EXPECT_EQ(xu.Isp(true), E_DEVICE_NOT_FUNCTIONING);
    auto fresh = OpenMainUnit(devices[0]);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->Get(9, 1), Bytes{0}) << "a new enumeration starts outside programming mode";
}

TEST_F(Faults, UnplugAtTime) {
    sim::Fault f;
    f.kind = sim::Fault::Kind::UnplugAtTime;
    f.timeUs = NowUs() + 2'000'000;
    Cam().AddFault(f);
    const Bytes on = {1};
    EXPECT_EQ(xu.Set(9, on), S_OK);
    // 1999 ms later the unplug time is still 1 ms ahead, so the Set works. Two more milliseconds
    // pass that time.
    Wait(1999);
    EXPECT_EQ(xu.Set(9, on), S_OK);
    Wait(2);
    EXPECT_EQ(xu.Set(9, on), E_DEVICE_NOT_FUNCTIONING);
    EXPECT_TRUE(Enumerate().empty());
}

TEST_F(Faults, NotReadyForTheFirstProbes) {
    sim::Fault f;
    f.kind = sim::Fault::Kind::NotReadyProbes;
    f.count = 3;
    Cam().AddFault(f);
    std::uint32_t size = 0;
    // With count = 3 the first three size probes answer not ready. The fourth succeeds as
    // E_MORE_DATA and reports 2.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(xu.Size(2, &size), E_DEVICE_NOT_READY);
    EXPECT_EQ(xu.Size(2, &size), E_MORE_DATA);
    EXPECT_EQ(size, 2u);
}

TEST_F(Faults, StuckBusyBits) {
    {
        SCOPED_TRACE("flash");
        sim::Fault f;
        f.kind = sim::Fault::Kind::StuckBusy;
        f.target = "flash";
        Cam().AddFault(f);
        ASSERT_EQ(xu.Isp(true), S_OK);
        // With the flash stuck busy, both an erase and a chunk read fail with E_IO_DEVICE.
        // ClearFaults runs before the backend is replaced.
        EXPECT_EQ(xu.Erase(0x1000), E_IO_DEVICE);
        Bytes b;
        ASSERT_EQ(xu.Address(0), S_OK);
        EXPECT_EQ(xu.Get(15, 4096, &b), E_IO_DEVICE);
        Cam().ClearFaults();
    }
    // A chip with both SPI engines of its own.
    sim::CameraConfig cfg = sim::DefaultCamera();
    cfg.chip.letter = 'n';
    sim::Scenario s;
    s.cameras = {cfg};
    Install(emu::EmuBackend::Make(sim::MakeBus(s)));
    xu = OpenFirst();
    for (const char* target : {"spi", "spi2"}) {
        SCOPED_TRACE(target);
        sim::Fault f;
        f.kind = sim::Fault::Kind::StuckBusy;
        f.target = target;
        Cam().AddFault(f);
        // Each target sticks only its own register: "spi" keeps 0x2021 at 1, and "spi2" keeps bit
        // 0x80 of 0x2C25.
        EXPECT_EQ(xu.Reg(0x2021), std::string(target) == "spi" ? 1 : 0);
        EXPECT_EQ(xu.Reg(0x2C25) & 0x80, std::string(target) == "spi2" ? 0x80 : 0);
        Cam().ClearFaults();
    }
}

TEST_F(Faults, BitFlips) {
    ASSERT_EQ(xu.Isp(true), S_OK);
    // The sector is erased first, so programming stores 0xF0 exactly apart from the scripted flip.
    ASSERT_EQ(xu.Erase(0x6000), S_OK);
    sim::Fault program;
    program.kind = sim::Fault::Kind::BitFlip;
    program.address = 0x6010;
    program.mask = 0x04;
    program.count = 1;
    Cam().AddFault(program);
    // read copies program's kind and mask 0x04. It moves to 0x6020, acts on reads and uses count
    // -1. Programming flips 0xF0 to 0xF4 at 0x6010, while the cell at 0x6020 keeps 0xF0 and only
    // reads answer 0xF4.
    sim::Fault read = program;
    read.address = 0x6020;
    read.onRead = true;
    read.count = -1;
    Cam().AddFault(read);
    ASSERT_EQ(xu.WriteChunk(0x6000, Bytes(4096, 0xF0)), S_OK);
    const Bytes got = xu.ReadChunk(0x6000, 4096);
    EXPECT_EQ(got[0x0F], 0xF0);
    EXPECT_EQ(got[0x10], 0xF4) << "programmed with a flipped bit";
    EXPECT_EQ(got[0x20], 0xF4) << "the cell holds F0, the read answers F4";
    EXPECT_EQ(Cam().FlashBytes()[0x6020], 0xF0);
}

TEST_F(Faults, WriteProtectPinClearsTheInputBit) {
    // Bit 0x04 of 0x2045 reads set by default, and the fault clears it.
    EXPECT_EQ(xu.Reg(0x2045) & 0x04, 0x04);
    sim::Fault f;
    f.kind = sim::Fault::Kind::WriteProtectPin;
    Cam().AddFault(f);
    EXPECT_EQ(xu.Reg(0x2045) & 0x04, 0);
}

TEST_F(Faults, HostileControlSizes) {
    // Each size gets a fresh backend, so faults from the previous round do not carry over. The
    // sizes tried are 0, 3 and 65536.
    for (std::uint32_t size : {0u, 3u, 65536u}) {
        Install(emu::EmuBackend::Make());
        xu = OpenFirst();
        sim::Fault f;
        f.kind = sim::Fault::Kind::ControlSize;
        f.selector = 15;
        f.size = size;
        Cam().AddFault(f);
        // got starts at 12345 to show that the size query overwrites it, with 0 included. A
        // 4096-byte Get then no longer matches the control's size and is refused.
        std::uint32_t got = 12345;
        EXPECT_EQ(xu.Size(15, &got), E_MORE_DATA);
        EXPECT_EQ(got, size);
        Bytes b;
        EXPECT_EQ(xu.Get(15, 4096, &b), E_INSUFFICIENT_BUFFER) << size;
    }
}

}  // namespace
}  // namespace emu_test
