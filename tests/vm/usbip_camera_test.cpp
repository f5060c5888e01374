// The USB/IP camera without a kernel: its descriptors as the Linux backend
// reads them, and its answers on the wire.
#include "sim/usbip/usbip_camera.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <future>
#include <vector>

#include "platform/linux/uvc_descriptors.h"
#include "sim/scenario.h"

namespace {

using sim::usbip::ControlAnswer;

// Request codes of the UVC class: SET_CUR writes a control, GET_CUR reads it, GET_LEN reads its
// length and GET_INFO its capability flags. GET_* codes have the top bit set, which VcSetup uses
// to pick the transfer direction.
constexpr std::uint8_t kSetCur = 0x01, kGetCur = 0x81, kGetLen = 0x85, kGetInfo = 0x86;

// The simulated node that carries our main extension unit.
std::uint32_t MainNode(const sim::Camera& camera) {
    // Node sets are indexed like the nodes themselves, and an entry can be empty, so each is
    // tested before it is compared with the main unit's set.
    const auto sets = camera.NodeSets();
    for (std::uint32_t i = 0; i < sets.size(); ++i)
        if (sets[i] && *sets[i] == sim::MainUnitSet()) return i;
    // The failure is recorded, but 0 is still returned so the caller can go on and report its own
    // mismatches.
    ADD_FAILURE() << "no main unit";
    return 0;
}

// A class request to the VideoControl interface.
std::array<std::uint8_t, 8> VcSetup(std::uint8_t request, std::uint8_t unit, std::uint8_t selector,
                                    std::uint16_t length) {
    // The bmRequestType for a class request to an interface: 0xA1 reads from the device and 0x21
    // writes to it.
    const std::uint8_t type = (request & 0x80) ? 0xA1 : 0x21;
    // wValue carries the selector in its high byte and wIndex carries the unit in its high byte
    // over interface 0; wLength is little-endian. For example, GET_LEN to unit 5, selector 15,
    // length 2 gives A1 85 00 0F 00 05 02 00.
    return {type, request, 0, selector, 0, unit, static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8)};
}

// An empty `out` is the data stage of a read request; a write request passes its payload here.
ControlAnswer Ask(sim::usbip::UsbDevice& d, std::array<std::uint8_t, 8> setup, std::vector<std::uint8_t> out = {}) {
    return d.Control(std::span<const std::uint8_t, 8>(setup), out);
}

TEST(UsbipCamera, DescriptorsAreWhatTheBackendFindsTheUnitBy) {
    auto bus = sim::MakeBus(sim::DefaultScenario());
    sim::Camera& camera = *bus->All().front();

    const auto device = sim::usbip::DeviceDescriptor(camera);
    ASSERT_EQ(device.size(), 18u);
    // Offsets 8, 10 and 12 of a device descriptor hold idVendor, idProduct and bcdDevice, each
    // little-endian.
    EXPECT_EQ(device[8] | (device[9] << 8), 0x2588);
    EXPECT_EQ(device[10] | (device[11] << 8), 0xF401);
    EXPECT_EQ(device[12] | (device[13] << 8), 0x0428);

    auto bytes = device;
    const auto config = sim::usbip::ConfigurationDescriptor(camera);
    // wTotalLength at offsets 2 and 3 must cover the whole configuration, interfaces and class
    // descriptors included, or the parser would stop short.
    ASSERT_EQ(config[2] | (config[3] << 8), static_cast<int>(config.size()));
    // The parser expects the device descriptor and the configuration as one stream, as the backend
    // reads them from the kernel.
    bytes.insert(bytes.end(), config.begin(), config.end());
    std::vector<platform::linux_uvc::VideoControlInterface> vcs;
    ASSERT_EQ(platform::linux_uvc::ParseUsbDescriptors(bytes, &vcs), S_OK);
    ASSERT_EQ(vcs.size(), 1u);
    const auto& entities = vcs[0].entities;
    // One entity per simulated node in its order (so node indices agree), then the output terminal.
    ASSERT_EQ(entities.size(), camera.NodeTypes().size() + 1);
    const std::uint32_t main = MainNode(camera);
    // This indexing relies on the one-entity-per-node rule checked just above.
    const auto& unit = entities[main];
    EXPECT_EQ(unit.kind, platform::linux_uvc::EntityKind::ExtensionUnit);
    EXPECT_EQ(unit.id, sim::usbip::UnitIdOfNode(main));
    const sim::Guid g = sim::MainUnitSet();
    EXPECT_EQ(unit.guid.data1, g.data1);
    EXPECT_EQ(unit.guid.data3, g.data3);
    EXPECT_EQ(unit.guid.data4[7], g.data4[7]);
    // The driver forwards a selector only when its bit is set. The bits run
    // without a gap from selector 1 to the chip's highest (Windows' class
    // driver hides the controls after a gap), and no further.
    const auto sizes = sim::DefaultSelectorSizes('k');
    // The selector map is ordered, so its last key is the highest selector the chip has.
    const unsigned top = sizes.rbegin()->first;
    ASSERT_LE(top, 32u);
    unsigned listed = 0;
    for (unsigned s = 1; s <= 32; ++s) {
        // Selector s is bit (s-1)%8 of byte (s-1)/8. Selector 15, for example, is bit 6 of byte 1.
        const bool bit = (unit.controls.at((s - 1) / 8) >> ((s - 1) % 8)) & 1;
        EXPECT_EQ(bit, s <= top) << "selector " << s;
        listed += bit;
    }
    // Four bytes of bitmap cover selectors 1 to 32, which is why `top` must not exceed 32.
    EXPECT_EQ(unit.controls.size(), 4u);
    EXPECT_EQ(listed, top);
    EXPECT_EQ(unit.numControls, top);
    EXPECT_EQ(entities.back().kind, platform::linux_uvc::EntityKind::StreamingTerminal);
}

TEST(UsbipCamera, ExtensionUnitRequestsReachTheCameraAndRefusalsLeaveTheirReason) {
    auto scenario = sim::DefaultScenario();
    sim::Fault notReady;
    // The fault makes the camera's third firmware request answer "not ready". Only requests that
    // reach the firmware count, so the GET_INFO below does not shift the numbering.
    notReady.kind = sim::Fault::Kind::FailRequest;
    notReady.request = 3;
    notReady.answer = sim::Answer::StallNotReady;
    scenario.cameras[0].faults.push_back(notReady);
    auto bus = sim::MakeBus(scenario);
    sim::Camera& camera = *bus->All().front();
    sim::usbip::UsbDevice d(*bus, camera);
    const auto unit = sim::usbip::UnitIdOfNode(MainNode(camera));

    auto len = Ask(d, VcSetup(kGetLen, unit, 15, 2));  // request 1
    ASSERT_EQ(len.kind, ControlAnswer::Kind::Data);
    // The length comes back little-endian: bytes 00 10 are 0x1000.
    EXPECT_EQ(len.data, (std::vector<std::uint8_t>{0x00, 0x10}));  // 4096
    auto info = Ask(d, VcSetup(kGetInfo, unit, 15, 1));  // answered by the device, not the firmware
    EXPECT_EQ(info.data, (std::vector<std::uint8_t>{0x03}));
    auto id = Ask(d, VcSetup(kGetCur, unit, 23, 3));  // request 2: flash identification
    ASSERT_EQ(id.kind, ControlAnswer::Kind::Data);
    EXPECT_EQ(id.data.size(), 3u);

    auto refused = Ask(d, VcSetup(kGetCur, unit, 23, 3));  // request 3: not ready
    EXPECT_EQ(refused.kind, ControlAnswer::Kind::Stall);
    // The UVC request-error-code control, selector 2 on unit 0 (the interface itself), reports why
    // the last request stalled.
    auto code = Ask(d, VcSetup(kGetCur, 0, 0x02, 1));
    EXPECT_EQ(code.data, (std::vector<std::uint8_t>{sim::usbip::kErrNotReady}));

    // wLength is 2 for a selector that takes 4, so the device refuses the request by its length.
    auto wrongLength = Ask(d, VcSetup(kSetCur, unit, 13, 2), {0, 0});  // erase takes 4 bytes
    EXPECT_EQ(wrongLength.kind, ControlAnswer::Kind::Stall);
    EXPECT_EQ(Ask(d, VcSetup(kGetCur, 0, 0x02, 1)).data, (std::vector<std::uint8_t>{sim::usbip::kErrOutOfRange}));
    // Unit 99 belongs to no entity. The next read of the error code tells this refusal apart from
    // the length error above.
    EXPECT_EQ(Ask(d, VcSetup(kGetCur, 99, 1, 1)).kind, ControlAnswer::Kind::Stall);
    EXPECT_EQ(Ask(d, VcSetup(kGetCur, 0, 0x02, 1)).data, (std::vector<std::uint8_t>{sim::usbip::kErrInvalidUnit}));
}

// ---- the wire ----

void PutBe32(std::uint8_t* p, std::uint32_t v) {
    // USB/IP headers are big-endian, unlike the little-endian USB descriptors.
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}
std::uint32_t Be32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// A connected pair of local stream sockets stands in for the USB/IP TCP connection. `host` plays
// the kernel's client side and `device` is given to Serve.
struct Wire {
    int host = -1, device = -1;
    Wire() {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        host = sv[0];
        device = sv[1];
    }
    ~Wire() {
        // A descriptor set to -1 is skipped, so the test can close `device` early without a second
        // close here.
        if (host >= 0) ::close(host);
        if (device >= 0) ::close(device);
    }
    void Submit(std::uint32_t seq, std::uint32_t endpoint, bool in, std::array<std::uint8_t, 8> setup,
                std::uint32_t length, const std::vector<std::uint8_t>& out = {}) {
        std::uint8_t h[48] = {};
        // Submit header: command 1 (CMD_SUBMIT), then sequence number, direction (1 for IN) at 12,
        // endpoint at 16, buffer length at 24 and the 8-byte setup packet at 40. The device id at
        // 8 and the other fields stay zero.
        PutBe32(h, 1);
        PutBe32(h + 4, seq);
        PutBe32(h + 12, in ? 1 : 0);
        PutBe32(h + 16, endpoint);
        PutBe32(h + 24, length);
        std::copy(setup.begin(), setup.end(), h + 40);
        ASSERT_EQ(::write(host, h, sizeof h), 48);
        if (!out.empty()) {
            // For an OUT transfer the payload follows its header directly on the stream.
            ASSERT_EQ(::write(host, out.data(), out.size()), static_cast<ssize_t>(out.size()));
        }
    }
    void Unlink(std::uint32_t seq, std::uint32_t victim) {
        std::uint8_t h[48] = {};
        // Command 2 (CMD_UNLINK) names the sequence number to cancel at offset 20.
        PutBe32(h, 2);
        PutBe32(h + 4, seq);
        PutBe32(h + 20, victim);
        ASSERT_EQ(::write(host, h, sizeof h), 48);
    }
    // One reply header (and the data that follows it).
    std::array<std::uint8_t, 48> Reply(std::vector<std::uint8_t>* data = nullptr) {
        std::array<std::uint8_t, 48> h{};
        // MSG_WAITALL makes recv return a whole header even if it arrives in pieces.
        EXPECT_EQ(::recv(host, h.data(), h.size(), MSG_WAITALL), 48);
        if (data != nullptr) {
            // Offset 24 of a RET_SUBMIT is the actual length, which is the number of data bytes
            // that follow. Unlink replies are read with no `data`, so nothing beyond their header
            // is consumed.
            data->resize(Be32(h.data() + 24));
            if (!data->empty()) {
                EXPECT_EQ(::recv(host, data->data(), data->size(), MSG_WAITALL),
                          static_cast<ssize_t>(data->size()));
            }
        }
        return h;
    }
};

TEST(UsbipCamera, ServesTheWireHoldsBulkTransfersAndLeavesWhenTheCameraDoes) {
    auto scenario = sim::DefaultScenario();
    sim::Fault unplug;
    unplug.kind = sim::Fault::Kind::UnplugAtRequest;
    // The camera vanishes at its second firmware request, which is the SET_CUR sent with sequence
    // 7 below.
    unplug.request = 2;
    scenario.cameras[0].faults.push_back(unplug);
    auto bus = sim::MakeBus(scenario);
    sim::Camera& camera = *bus->All().front();
    sim::usbip::UsbDevice d(*bus, camera);
    const auto unit = sim::usbip::UnitIdOfNode(MainNode(camera));
    Wire w;
    // Serve blocks on the socket until the device detaches, so it runs on its own thread while
    // this one plays the host.
    auto served = std::async(std::launch::async, [&] { return sim::usbip::Serve(*bus, d, w.device); });

    // A standard GET_DESCRIPTOR request for the device descriptor. It asks for 64 bytes, but only
    // the 18 that exist come back.
    w.Submit(1, 0, true, {0x80, 0x06, 0, 0x01, 0, 0, 64, 0}, 64);  // device descriptor, asked for 64
    std::vector<std::uint8_t> data;
    auto h = w.Reply(&data);
    EXPECT_EQ(Be32(h.data()), 3u);      // RET_SUBMIT
    EXPECT_EQ(Be32(h.data() + 4), 1u);  // its sequence number
    // Offset 20 of a RET_SUBMIT is the status; 0 is success.
    EXPECT_EQ(Be32(h.data() + 20), 0u);
    EXPECT_EQ(data.size(), 18u);

    // This read gets no reply yet. That the next reply is for sequence 3 shows a held bulk
    // transfer does not block control transfers.
    w.Submit(2, 1, true, {}, 512);  // a bulk read: held, as by a camera that is not streaming
    w.Submit(3, 0, true, {0x80, 0x06, 0, 0x0F, 0, 0, 5, 0}, 5);  // BOS descriptor: stalled
    h = w.Reply(&data);
    EXPECT_EQ(Be32(h.data() + 4), 3u);
    // The status is signed: a stall comes back as a negative value.
    EXPECT_EQ(static_cast<std::int32_t>(Be32(h.data() + 20)), -32);
    w.Unlink(4, 2);
    h = w.Reply();
    EXPECT_EQ(Be32(h.data()), 4u);  // RET_UNLINK
    // Cancelling the held read answers the unlink with a negative status. Sequence 2 itself is
    // never answered, since the next reply read belongs to sequence 5.
    EXPECT_EQ(static_cast<std::int32_t>(Be32(h.data() + 20)), -104);
    w.Unlink(5, 1);  // answered long ago: nothing to unlink
    EXPECT_EQ(Be32(w.Reply().data() + 20), 0u);

    w.Submit(6, 0, true, VcSetup(kGetLen, unit, 15, 2), 2);  // request 1
    h = w.Reply(&data);
    EXPECT_EQ(Be32(h.data() + 20), 0u);
    EXPECT_EQ(data, (std::vector<std::uint8_t>{0x00, 0x10}));
    w.Submit(7, 0, false, VcSetup(kSetCur, unit, 13, 4), 4, {0, 0, 0, 0});  // request 2: the camera leaves
    // The wait is bounded so a Serve that never returns fails the test instead of hanging it.
    ASSERT_EQ(served.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(served.get(), sim::usbip::ServeEnd::Detached);
    EXPECT_TRUE(d.Detached());
    // The request it left in is never answered.
    ::close(w.device);
    w.device = -1;
    std::uint8_t byte;
    EXPECT_EQ(::read(w.host, &byte, 1), 0);
}

}  // namespace
