// The download service of the device-firmware-update families, driven as a
// host drives it: enable, blocks on selector 10, checksum, finish, end.
#include "tests/platform/emu/xu_probe.h"
#include "firmware_image/firmware_image.h"

namespace emu_test {
namespace {

// The fixture opens nothing in a SetUp of its own: each test calls Use first, which installs a
// fresh backend and fills xu.
class Dfu : public EmuTest {
protected:
    // Use builds a one-camera scenario from the default camera, with the given chip letter and
    // register presets. It installs that scenario as the backend and reopens xu on its first
    // device.
    void Use(char letter, std::map<std::uint16_t, std::uint8_t> registers = {}) {
        sim::CameraConfig cfg = sim::DefaultCamera();
        cfg.chip.letter = letter;
        cfg.chip.registers = std::move(registers);
        sim::Scenario s;
        s.cameras = {cfg};
        Install(emu::EmuBackend::Make(sim::MakeBus(s)));
        xu = OpenFirst();
    }
    // Sends `image` from `start` in blocks of L, padded with 0xFF, waiting
    // 10 ms after each as a host does; returns the host's checksum.
    std::uint8_t Send(const std::vector<std::uint8_t>& image, std::uint32_t start, std::uint32_t L) {
        // k is the XOR of every byte sent, padding included. The tests expect selector 11 to
        // report the same value back.
        std::uint8_t k = 0;
        // p steps by L from start, so only the last block can be short. For example, 0x3000 bytes
        // sent from 0x2000 in 64-byte blocks make 64 full blocks, with no padding.
        for (std::uint32_t p = start; p < image.size(); p += L) {
            Bytes block(L, 0xFF);
            // Only min(L, remaining) bytes are copied. With 100 bytes left and L = 1024, bytes
            // 100..1023 stay 0xFF, and they still enter the checksum.
            std::copy_n(image.begin() + p, std::min<std::size_t>(L, image.size() - p), block.begin());
            for (std::uint8_t b : block) k ^= b;
            // Streaming p names the offset of the block that failed.
            EXPECT_EQ(xu.Set(10, block), S_OK) << p;
            Wait(10);
        }
        return k;
    }
    Xu xu;
};

TEST_F(Dfu, WholeImageThroughTheServiceThenRestart) {
    Use('j');
    const auto image = klm::firmware::NewImage();
    ASSERT_EQ(xu.LoadTable(kClass0Table), S_OK);
    Bytes b;
    EXPECT_EQ(xu.Set(10, Bytes(1024, 0)), E_IO_DEVICE) << "service not started: a stall";
    ASSERT_EQ(xu.Isp(true), S_OK);
    // The block size is taken from the size the control reports. Chip 'j' reports 1024.
    const std::uint32_t L = xu.SizeOf(10);
    ASSERT_EQ(L, 1024u);
    const std::uint8_t k = Send(image, 0, L);
    // Straight after the transfer, selector 11 answers the device's checksum, which matches the
    // host's XOR.
    EXPECT_EQ(xu.Get(11, 1), Bytes{k});
    Wait(1000);  // the device checks the flash against the checksum
    // A DeviceChecksum fault XORs the reported checksum with its mask, so k = 0x3C would read back
    // as 0x3D. ClearFaults restores the true value.
    sim::Fault skew;
    skew.kind = sim::Fault::Kind::DeviceChecksum;
    skew.mask = 0x01;
    Cam().AddFault(skew);
    EXPECT_EQ(xu.Get(11, 1), Bytes{static_cast<std::uint8_t>(k ^ 0x01)}) << "a device checksum that differs";
    Cam().ClearFaults();
    EXPECT_EQ(xu.Set(12, {1}), E_DEVICE_NOT_READY) << "still checking: the finish waits";
    // A second 1000 ms lets the check finish, so the same finish request on selector 12 is now
    // accepted.
    Wait(1000);
    ASSERT_EQ(xu.Set(12, {1}), S_OK);
    ASSERT_EQ(xu.Isp(false), S_OK);
    EXPECT_EQ(xu.Get(11, 1, &b), E_DEVICE_NOT_FUNCTIONING) << "ending the service restarts the chip";
    Wait(1000);
    // After the restart the camera enumerates again as a single device with revision 0x0708. Only
    // the image's own length of flash is compared; bytes past it are not checked.
    ASSERT_EQ(Enumerate().size(), 1u);
    EXPECT_EQ(Cam().Identity().rev, 0x0708);
    const auto flash = Cam().FlashBytes();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
}

TEST_F(Dfu, BootLoaderStateKeepsTheFirst8KiB) {
    // The chip 'l' camera starts with register 0x004F preset to 0x20. With that preset, the test
    // expects the first 0x2000 bytes of flash to survive the update.
    Use('l', {{0x004F, 0x20}});
    const auto before = Cam().FlashBytes();
    ASSERT_EQ(xu.LoadTable(kClass0Table), S_OK);
    ASSERT_EQ(xu.Isp(true), S_OK);
    const Bytes erase = {0x05, 0x55, 0xAA, 0x02, 0xAA, 0x55, 0x05, 0x55, 0x80, 0x05, 0x55, 0xAA, 0x02, 0xAA,
                         0x55, 0x05, 0x55, 0x10, 0x05, 0x55, 0xAA, 0x02, 0xAA, 0x55, 0x05, 0x55, 0xA0};
    // The altered copy has the same length and differs only in its last byte, yet the device
    // refuses it. The exact sequence is what gets accepted.
    Bytes wrong = erase;
    wrong[26] = 0x00;
    EXPECT_EQ(xu.Set(24, wrong), E_IO_DEVICE);
    ASSERT_EQ(xu.Set(24, erase), S_OK);
    Wait(200);  // the service's chip erase runs on
    const std::uint32_t L = xu.SizeOf(10);
    // This chip reports 64-byte blocks, against 1024 on chip 'j'.
    ASSERT_EQ(L, 64u);
    // A zero block first, then the start address 0x2000 through 0x000C/0x000D.
    ASSERT_EQ(xu.Set(10, Bytes(L, 0x00)), S_OK);
    ASSERT_EQ(xu.WriteReg(0x000C, 0x20), S_OK);
    ASSERT_EQ(xu.WriteReg(0x000D, 0x00), S_OK);
    std::vector<std::uint8_t> image(0x3000);
    // Byte i holds i*13 modulo 256, so index 0x2000 holds 0x00 and index 0x2001 holds 0x0D. Only
    // the part from 0x2000 onward is sent.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13);
    const std::uint8_t k = Send(image, 0x2000, L);
    EXPECT_EQ(xu.Get(11, 1), Bytes{k});
    const auto flash = Cam().FlashBytes();
    // The flash is checked in three regions: the first 0x2000 bytes as before the update, then the
    // sent data, then 0xFF after 0x3000, which is left by the erase on selector 24.
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 0x2000, flash.begin())) << "boot loader kept";
    EXPECT_TRUE(std::equal(image.begin() + 0x2000, image.end(), flash.begin() + 0x2000));
    EXPECT_TRUE(std::all_of(flash.begin() + 0x3000, flash.end(), [](std::uint8_t v) { return v == 0xFF; }));
}

TEST_F(Dfu, CustomFlashPartAnswersItsIdentification) {
    sim::CameraConfig cfg = sim::DefaultCamera();
    // The custom part carries a name, a size of 0x400000 bytes and three identification bytes. The
    // 0x9F identification returns those bytes, and the flash object reports that size.
    cfg.customFlash = sim::CustomFlashPart{"X25Q32", 0x400000, std::array<std::uint8_t, 3>{0xEF, 0x40, 0x16}, {}, {}, {}};
    sim::Scenario s;
    s.cameras = {cfg};
    Install(emu::EmuBackend::Make(sim::MakeBus(s)));
    xu = OpenFirst();
    EXPECT_EQ(xu.FlashId(0x9F), (Bytes{0xEF, 0x40, 0x16}));
    EXPECT_EQ(Cam().GetFlash()->Size(), 0x400000u);
}

}  // namespace
}  // namespace emu_test
