// The property channel: request block, size-query contract, cancellation,
// node searches and the device check.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "camlib/xu/ext_unit.h"
#include "platform/platform.h"
#include "xu_fixture.h"

namespace {

using xutest::LoggedContaining;
using xutest::SimCamera;

// A control that records the requests and answers from a script.
class ScriptedControl final : public platform::KsControl {
public:
    // Records each request and its buffer length, then answers from the script. The buffer is
    // filled with 0xAB only when both a buffer and a nonzero length are given, so a zero-length
    // size query never writes through data. The count goes out only when returned is non-null.
    HRESULT KsProperty(const platform::KsNodeRequest& request, void* data, std::uint32_t length,
                       std::uint32_t* returned) override {
        requests.push_back(request);
        lengths.push_back(length);
        if (data && length) std::memset(data, 0xAB, length);
        if (returned) *returned = returnedCount;
        return answer;
    }
    // The HRESULT that every call returns; rows set it to E_MORE_DATA, S_OK or a failure code.
    HRESULT answer = S_OK;
    // Reported through returned on every call. Rows leave it at 4096 so that a size taken from it
    // differs from the 77 the caller starts with.
    std::uint32_t returnedCount = 0;
    std::vector<platform::KsNodeRequest> requests;
    std::vector<std::uint32_t> lengths;
};

// Get and Set build the request block from the channel's fields: the selector becomes id, and
// nodeId and set are copied unchanged into each request.
TEST(ExtUnitChannelTest, RequestBlockCarriesSelectorFlagsNodeAndSet) {
    auto control = std::make_shared<ScriptedControl>();
    ExtUnitChannel channel;
    channel.control = control;
    channel.request.set = xu::kUartXuGuid;
    channel.nodeId = 5;
    std::uint8_t buffer[4] = {};
    ASSERT_EQ(channel.Get(0x0F, 4, buffer), S_OK);
    ASSERT_EQ(channel.Set(0x0D, 4, buffer), S_OK);
    ASSERT_EQ(control->requests.size(), 2u);
    EXPECT_EQ(control->requests[0].id, 0x0Fu);
    // A Get carries 0x10000001 and a Set 0x10000002; only the low bits differ.
    EXPECT_EQ(control->requests[0].flags, 0x10000001u);
    EXPECT_EQ(control->requests[1].id, 0x0Du);
    EXPECT_EQ(control->requests[1].flags, 0x10000002u);
    for (const auto& r : control->requests) {
        EXPECT_EQ(r.nodeId, 5u);
        EXPECT_EQ(r.set, xu::kUartXuGuid);
    }
    // The Get's buffer length reaches the control exactly as passed (4).
    EXPECT_EQ(control->lengths[0], 4u);
}

// GetSize sends one zero-length Get with kFlagsGet. Only an E_MORE_DATA answer makes the returned
// count the size, and that answer becomes S_OK. A plain S_OK leaves *size at its 77, and a failure
// code passes through with *size untouched.
TEST(ExtUnitChannelTest, SizeQueryTakesOnlyTheMoreDataAnswerAsASize) {
    struct Row {
        const char* name;
        HRESULT answer;
        HRESULT expected;
        std::uint32_t expectedSize;
    };
    const Row rows[] = {
        {"more data gives the size", E_MORE_DATA, S_OK, 4096},
        {"plain success leaves the size", S_OK, S_OK, 77},
        {"failure passes through", 0x80070490, 0x80070490, 77},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto control = std::make_shared<ScriptedControl>();
        control->answer = row.answer;
        control->returnedCount = 4096;
        ExtUnitChannel channel;
        channel.control = control;
        std::uint32_t size = 77;
        EXPECT_EQ(channel.GetSize(15, &size), row.expected);
        EXPECT_EQ(size, row.expectedSize);
        ASSERT_EQ(control->requests.size(), 1u);
        EXPECT_EQ(control->requests[0].flags, xu::kFlagsGet);
        EXPECT_EQ(control->lengths[0], 0u);
    }
    // A null size pointer is refused with E_POINTER.
    ExtUnitChannel channel;
    EXPECT_EQ(channel.GetSize(15, nullptr), E_POINTER);
}

// Without a control, Get returns E_POINTER and leaves the caller's buffer as it was (0x11, 0x22).
// With a cancelled token in scope, Get, Set and GetSize each return E_CANCELLED, and no request
// reaches the control.
TEST(ExtUnitChannelTest, NoControlOrCancelledTokenNeverReachesTheDevice) {
    ExtUnitDevice noControl;
    std::uint8_t buffer[2] = {0x11, 0x22};
    EXPECT_EQ(noControl.Get(3, 2, buffer), E_POINTER);
    EXPECT_EQ(buffer[0], 0x11);
    EXPECT_EQ(buffer[1], 0x22);

    auto control = std::make_shared<ScriptedControl>();
    ExtUnitDevice channel;
    channel.control = control;
    auto token = std::make_shared<platform::CancellationToken>();
    // While this scope lives, the token governs the channel's calls. Cancelling it before the
    // first call means none of them starts.
    platform::ScopedCancellation scope(token);
    token->Cancel();
    std::uint32_t size = 0;
    EXPECT_EQ(channel.Get(3, 2, buffer), E_CANCELLED);
    EXPECT_EQ(channel.Set(3, 2, buffer), E_CANCELLED);
    EXPECT_EQ(channel.GetSize(15, &size), E_CANCELLED);
    EXPECT_TRUE(control->requests.empty());
}

// One device and one channel together raise the COM initialisation count by three, and destroying
// both brings it back to where it was.
TEST(ExtUnitChannelTest, ConstructionAndDestructionBalanceComInitialisation) {
    const int before = platform::ComInitCount();
    {
        ExtUnitDevice device;
        ExtUnitChannel channel;
        EXPECT_EQ(platform::ComInitCount(), before + 3);
    }
    EXPECT_EQ(platform::ComInitCount(), before);
}

// ---------------------------------------------------------------------------
// Node searches and the device check on simulated extension units.

class NodeSearchTest : public SimCamera {};

// Each row builds a topology and a table of selector sizes, then checks whether VerifyDevice
// accepts them and which property set the channel ends on. Two node lists are accepted: the main
// unit, which ends on kMainXuGuid, and the second-choice unit, which ends on kMainXuGuidAlt.
TEST_F(NodeSearchTest, VerifyDeviceAcceptsTheSelectorSizeCombinations) {
    struct Row {
        const char* name;
        std::vector<sim::NodeKind> nodes;
        std::map<std::uint8_t, std::uint32_t> sizes;
        bool accepted;
        platform::Guid finalSet;
    };
    using K = sim::NodeKind;
    const std::vector<K> main = {K::CameraTerminal, K::ProcessingUnit, K::MainUnit};
    // Starts from the fixture's default size table, overrides the changed selectors and then
    // erases the absent ones. For example, {} with {10} gives the default table without selector
    // 10.
    auto sizes = [](std::map<std::uint8_t, std::uint32_t> changes, std::vector<std::uint8_t> absent) {
        auto table = xutest::TableSizes();
        for (const auto& [sel, size] : changes) table[sel] = size;
        for (auto sel : absent) table.erase(sel);
        return table;
    };
    const Row rows[] = {
        {"10 and 15 of 1024", main, sizes({{10, 1024}, {15, 1024}}, {}), true, xu::kMainXuGuid},
        {"second-choice set", {K::CameraTerminal, K::MainUnitSecond}, sizes({{10, 1024}, {15, 1024}}, {}), true,
         xu::kMainXuGuidAlt},
        {"15 of 4096 without 10", main, sizes({}, {10}), true, xu::kMainXuGuid},
        {"23 of 4096 only", main, sizes({{23, 4096}}, {10, 15}), true, xu::kMainXuGuid},
        {"no flash data control", main, sizes({{10, 1024}, {15, 512}}, {}), false, {}},
        {"register address of 4 bytes", main, sizes({{2, 4}, {10, 1024}, {15, 1024}}, {}), false, {}},
        {"no extension unit", {K::CameraTerminal, K::ProcessingUnit, K::OtherVendor}, sizes({}, {}), false, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sim::CameraConfig config = xutest::Config('k');
        config.nodes.clear();
        for (auto kind : row.nodes) config.nodes.push_back({kind});
        config.selectorSizes = row.sizes;
        Plug(config);
        // Plug may fail an assertion; stop the whole loop then rather than run later rows on no
        // camera.
        if (HasFatalFailure()) return;
        const HRESULT hr = ext().VerifyDevice(topology_.get());
        EXPECT_EQ(hr == S_OK, row.accepted) << std::hex << hr;
        // This test expects dt to be 2 after every row, accepted or refused.
        EXPECT_EQ(ext().dt, 2u);
        if (row.accepted) {
            EXPECT_EQ(ext().request.set, row.finalSet);
            // The channel is left on the matching node: a register read works.
            std::uint8_t value = 0;
            // The read succeeds only if the channel points at the node that matched.
            EXPECT_EQ(core().ReadASICRegister(0x20FF, &value), S_OK);
        }
        // Drops this row's core before the next row plugs a new camera.
        core_.reset();
    }
}

// With dt cleared to 0, a successful check sets it to 1. A null topology is refused with
// E_INVALIDARG.
TEST_F(NodeSearchTest, VerifyDeviceMarksTheDriverKind) {
    Plug(xutest::Config('k'));
    ext().dt = 0;
    EXPECT_EQ(ext().VerifyDevice(topology_.get()), S_OK);
    EXPECT_EQ(ext().dt, 1u);
    EXPECT_EQ(ext().VerifyDevice(nullptr), E_INVALIDARG);
}

// FindNode probes again while the device answers not ready. With 3 not-ready answers, the fourth
// probe succeeds, so 4 probes are made. A device that never settles gets 1 + kNotReadyRetryLimit
// probes and then E_DEVICE_NOT_READY.
TEST_F(NodeSearchTest, FindNodeRetriesNotReadyAndStopsAtItsBound) {
    struct Row {
        const char* name;
        int notReadyProbes;
        HRESULT expected;
        std::size_t probes;
    };
    const Row rows[] = {
        {"settles after three", 3, S_OK, 4},
        {"never settles", 100000, E_DEVICE_NOT_READY, 1 + xu::kNotReadyRetryLimit},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        sim::CameraConfig config = xutest::Config('k');
        config.nodes = {{sim::NodeKind::CameraTerminal}, {sim::NodeKind::Uart}, {sim::NodeKind::MainUnit}};
        Plug(config);
        if (HasFatalFailure()) return;
        sim::Fault fault;
        fault.kind = sim::Fault::Kind::NotReadyProbes;
        fault.count = row.notReadyProbes;
        cam().AddFault(fault);
        ExtUnitChannel uart;
        // The property set chooses which unit the search looks for; here it is the UART unit at
        // index 1 of the node list.
        uart.control = ks_;
        uart.propertySet = xu::kUartXuGuid;
        const std::uint64_t t0 = platform::NowMillis();
        EXPECT_EQ(uart.FindNode(topology_.get()), row.expected);
        EXPECT_EQ(cam().Transcript().size(), row.probes);
        // 20 ms before and after each retry.
        EXPECT_GE(platform::NowMillis() - t0, 40 * (row.probes - 1));
        if (row.expected == S_OK) {
            EXPECT_EQ(uart.nodeId, 1u);
            EXPECT_EQ(uart.request.set, xu::kUartXuGuid);
        } else {
            EXPECT_TRUE(LoggedContaining("still not ready"));
            // Running out of retries keeps the control, unlike a search that finds no matching
            // unit (next test).
            EXPECT_NE(uart.control, nullptr);
        }
        core_.reset();
    }
}

// When no node carries the set, FindNode returns kNoMatchingNode and releases the control. Later
// calls then fail with E_POINTER and never reach a device.
TEST_F(NodeSearchTest, FindNodeWithoutTheUnitReleasesTheControl) {
    sim::CameraConfig config = xutest::Config('k');
    config.nodes = {{sim::NodeKind::CameraTerminal}, {sim::NodeKind::MainUnit}};
    Plug(config);
    ExtUnitChannel i2c;
    i2c.control = ks_;
    i2c.propertySet = xu::kI2cXuGuid;
    EXPECT_EQ(i2c.FindNode(topology_.get()), xu::kNoMatchingNode);
    EXPECT_EQ(i2c.control, nullptr);
    std::uint8_t byte = 0;
    EXPECT_EQ(i2c.Get(3, 1, &byte), E_POINTER);
}

// The size-checking search stops at the same not-ready bound: 1 + kNotReadyRetryLimit probes.
TEST_F(NodeSearchTest, FindNodeWithSizeStopsAtTheNotReadyBound) {
    sim::CameraConfig config = xutest::Config('k');
    config.nodes = {{sim::NodeKind::CameraTerminal}, {sim::NodeKind::MainUnit}};
    Plug(config);
    sim::Fault fault;
    fault.kind = sim::Fault::Kind::NotReadyProbes;
    fault.count = 100000;
    cam().AddFault(fault);
    ext().propertySet = xu::kMainXuGuid;
    EXPECT_EQ(ext().FindNodeWithSize(topology_.get(), 2, 2), E_DEVICE_NOT_READY);
    EXPECT_EQ(cam().Transcript().size(), 1 + xu::kNotReadyRetryLimit);
}

}  // namespace
