// Test helper: talks to simulated cameras only through the platform
// interfaces (device enumeration, capture filter, KsControl), the way any
// host program would.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/emu/emu_backend.h"
#include "platform/platform.h"

namespace emu_test {

inline constexpr platform::Guid kMainSet = platform::Guid::Parse("{63610682-5070-49AB-B8CC-B3855E8D221D}");
inline constexpr platform::Guid kMainSetSecond = platform::Guid::Parse("{7D5A1D99-5B32-428B-8CAD-671B8A65F37A}");

using Bytes = std::vector<std::uint8_t>;

struct Device {
    std::shared_ptr<platform::Moniker> moniker;
    std::string path;
    std::string friendlyName;
};

// Capture devices in enumeration order (empty when the category is empty).
inline std::vector<Device> Enumerate() {
    std::vector<Device> out;
    std::shared_ptr<platform::DeviceEnumerator> en;
    if (platform::Current().CreateSystemDeviceEnumerator(&en) != S_OK) return out;
    std::shared_ptr<platform::MonikerEnum> monikers;
    if (en->CreateClassEnumerator(platform::CLSID_VideoInputDeviceCategory, &monikers) != S_OK) return out;
    std::shared_ptr<platform::Moniker> m;
    while (monikers->Next(&m) == S_OK) {
        Device d;
        d.moniker = m;
        std::shared_ptr<platform::PropertyBag> bag;
        if (m->BindToPropertyBag(&bag) == S_OK) {
            (void)bag->Read("DevicePath", &d.path);
            (void)bag->Read("FriendlyName", &d.friendlyName);
        }
        out.push_back(d);
    }
    return out;
}

// One extension-unit channel: a property set on one node.
struct Xu {
    std::shared_ptr<platform::KsControl> ks;
    platform::Guid set;
    std::uint32_t node = 0;

    HRESULT Raw(std::uint32_t sel, std::uint32_t flags, void* data, std::uint32_t len, std::uint32_t* returned = nullptr) {
        platform::KsNodeRequest r;
        r.set = set;
        r.id = sel;
        r.flags = flags | platform::KSPROPERTY_TYPE_TOPOLOGY;
        r.nodeId = node;
        std::uint32_t ret = 0;
        const HRESULT hr = ks->KsProperty(r, data, len, &ret);
        if (returned) *returned = ret;
        return hr;
    }
    HRESULT Set(std::uint32_t sel, Bytes bytes) {
        return Raw(sel, platform::KSPROPERTY_TYPE_SET, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    }
    HRESULT Get(std::uint32_t sel, std::uint32_t len, Bytes* out) {
        out->assign(len, 0xEE);
        return Raw(sel, platform::KSPROPERTY_TYPE_GET, out->data(), len);
    }
    Bytes Get(std::uint32_t sel, std::uint32_t len) {
        Bytes b;
        EXPECT_EQ(Get(sel, len, &b), S_OK) << "GET sel=" << sel;
        return b;
    }
    // The control's size, or the failure code in the high bits of the answer.
    HRESULT Size(std::uint32_t sel, std::uint32_t* size) {
        std::uint32_t ret = 0;
        const HRESULT hr = Raw(sel, platform::KSPROPERTY_TYPE_GET, nullptr, 0, &ret);
        if (hr == E_MORE_DATA) *size = ret;
        return hr;
    }
    std::uint32_t SizeOf(std::uint32_t sel) {
        std::uint32_t s = 0;
        return Size(sel, &s) == E_MORE_DATA ? s : 0;
    }

    // Registers through selectors 2 and 3.
    std::uint8_t Reg(std::uint16_t a) {
        EXPECT_EQ(Set(2, {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(a >> 8)}), S_OK);
        return Get(3, 1)[0];
    }
    HRESULT WriteReg(std::uint16_t a, std::uint8_t v) {
        const HRESULT hr = Set(2, {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(a >> 8)});
        return hr != S_OK ? hr : Set(3, {v});
    }

    static Bytes Le32(std::uint32_t v) {
        return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
                static_cast<std::uint8_t>(v >> 24)};
    }
    // With the pauses the protocol asks for after each (the device is not
    // ready for the flash before they have passed).
    HRESULT Isp(bool on) {
        const HRESULT hr = Set(9, {static_cast<std::uint8_t>(on ? 1 : 0)});
        if (hr == S_OK && on) (void)platform::Sleep(300);
        return hr;
    }
    HRESULT Erase(std::uint32_t address) {
        const HRESULT hr = Set(13, Le32(address));
        if (hr == S_OK) (void)platform::Sleep(50);
        return hr;
    }
    HRESULT Address(std::uint32_t address) { return Set(14, Le32(address)); }
    HRESULT WriteChunk(std::uint32_t address, const Bytes& data) {
        const HRESULT hr = Address(address);
        return hr != S_OK ? hr : Set(15, data);
    }
    Bytes ReadChunk(std::uint32_t address, std::uint32_t len) {
        EXPECT_EQ(Address(address), S_OK);
        return Get(15, len);
    }
    // Slots 1..12 and the attribute, as the host loads a flash command table.
    HRESULT LoadTable(const std::array<std::uint8_t, 13>& table) {
        for (std::uint8_t slot = 1; slot <= 12; ++slot) {
            HRESULT hr = Set(7, {slot});
            if (hr == S_OK) hr = Set(8, {table[slot - 1]});
            if (hr != S_OK) return hr;
        }
        return Set(16, {table[12]});
    }
    Bytes FlashId(std::uint8_t command) {
        EXPECT_EQ(Set(7, {13}), S_OK);
        EXPECT_EQ(Set(8, {command}), S_OK);
        return Get(23, 3);
    }
    // The restart sequence of the host's chip reset.
    HRESULT ChipReset() {
        const std::pair<std::uint16_t, std::uint8_t> seq[] = {{0x2034, 0}, {0x2030, 0xFF}, {0x2031, 0},
                                                              {0x2032, 0}, {0x2033, 2},    {0x2034, 1}};
        for (auto [a, v] : seq)
            if (HRESULT hr = WriteReg(a, v); hr != S_OK) return hr;
        return S_OK;
    }
};

inline constexpr std::array<std::uint8_t, 13> kClass0Table = {0x03, 0x0B, 0x05, 0x06, 0x04, 0x20, 0xD8,
                                                               0xC7, 0x02, 0xFF, 0xFF, 0x01, 0x00};

// Finds our unit on a device: a vendor-specific node that answers a size
// query for selector 2 with 2 bytes under the first- or second-choice set.
inline std::optional<Xu> OpenMainUnit(const Device& d) {
    std::shared_ptr<platform::CaptureFilter> filter;
    if (d.moniker->BindToFilter(&filter) != S_OK) return std::nullopt;
    std::shared_ptr<platform::KsControl> ks;
    std::shared_ptr<platform::KsTopologyInfo> topo;
    if (filter->QueryKsControl(&ks) != S_OK || filter->QueryKsTopologyInfo(&topo) != S_OK) return std::nullopt;
    std::uint32_t count = 0;
    if (topo->get_NumNodes(&count) != S_OK) return std::nullopt;
    for (const platform::Guid& set : {kMainSet, kMainSetSecond}) {
        for (std::uint32_t n = 0; n < count; ++n) {
            platform::Guid type;
            if (topo->get_NodeType(n, &type) != S_OK || !(type == platform::KSNODETYPE_DEV_SPECIFIC)) continue;
            Xu xu{ks, set, n};
            if (xu.SizeOf(2) == 2) return xu;
        }
    }
    return std::nullopt;
}

// The camera at hub 1 port 1 of a backend, opened, with the class-0 command
// table loaded (the firmware knows no flash command before).
inline Xu OpenFirst() {
    auto devices = Enumerate();
    if (devices.empty()) {
        ADD_FAILURE() << "no capture device";
        return {};
    }
    auto xu = OpenMainUnit(devices[0]);
    if (!xu) {
        ADD_FAILURE() << "no extension unit on " << devices[0].path;
        return {};
    }
    EXPECT_EQ(xu->LoadTable(kClass0Table), S_OK);
    return *xu;
}

// Installs a backend for the test and removes it afterwards.
class EmuTest : public ::testing::Test {
protected:
    void Install(std::shared_ptr<emu::EmuBackend> backend) {
        backend_ = backend;
        platform::InstallBackend(backend);
    }
    void SetUp() override { Install(emu::EmuBackend::Make()); }
    void TearDown() override { platform::InstallBackend(nullptr); }
    sim::Bus& Bus() { return backend_->GetBus(); }
    sim::Camera& Cam() { return *Bus().All()[0]; }
    std::uint64_t NowUs() { return platform::Current().GetClock().NowMicros(); }
    void Wait(std::uint64_t ms) { (void)platform::Sleep(static_cast<std::uint32_t>(ms)); }

    std::shared_ptr<emu::EmuBackend> backend_;
};

}  // namespace emu_test
