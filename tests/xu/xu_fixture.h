// A simulated camera behind the emulated backend, opened the way the session
// opens one, with a MyCoreExtBase whose main channel points at it; plus the
// log lines the library wrote and transcript helpers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "camlib/diag/log.h"
#include "camlib/xu/core_base.h"
#include "camlib/xu/ext_unit.h"
#include "camlib/xu/registers.h"
#include "platform/emu/emu_backend.h"
#include "platform/platform.h"
#include "sim/bus.h"
#include "sim/camera.h"
#include "sim/scenario.h"

namespace xutest {

// Log lines handed to the sink ("[INF] Erasing:1/3\n").
inline std::vector<std::string>& LogLines() {
    static std::vector<std::string> lines;
    return lines;
}
inline void Sink(const char* line) { LogLines().push_back(line); }
inline bool Logged(const std::string& line) {
    auto& lines = LogLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}
inline bool LoggedContaining(const std::string& part) {
    for (const auto& line : LogLines())
        if (line.find(part) != std::string::npos) return true;
    return false;
}

inline std::string Hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    char buf[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%s%02X", out.empty() ? "" : " ", b);
        out += buf;
    }
    return out;
}

// The transcript lines of `cam` without the answer (" -> ..."): what the
// library sent, in order.
inline std::vector<std::string> Sent(const sim::Camera& cam) {
    std::vector<std::string> out;
    for (const auto& line : cam.TranscriptLines()) out.push_back(line.substr(0, line.find(" -> ")));
    return out;
}

// What a progress callback was called with, for the operations that take a
// plain function pointer; tests clear it before use.
inline std::vector<int>& Calls() {
    static std::vector<int> calls;
    return calls;
}
inline void Record(int value) { Calls().push_back(value); }

// Values written to one ASIC register (a selector 2 set of the address followed
// by a selector 3 set), in order.
inline std::vector<std::uint8_t> RegisterWrites(const sim::Camera& cam, std::uint16_t reg) {
    std::vector<std::uint8_t> values;
    const auto& t = cam.Transcript();
    for (std::size_t i = 0; i + 1 < t.size(); ++i) {
        if (t[i].op == sim::Request::Op::Set && t[i].selector == 2 && t[i].data.size() == 2 &&
            t[i].data[0] == (reg & 0xFF) && t[i].data[1] == (reg >> 8) && t[i + 1].op == sim::Request::Op::Set &&
            t[i + 1].selector == 3 && t[i + 1].data.size() == 1)
            values.push_back(t[i + 1].data[0]);
    }
    return values;
}

// Requests on one selector, in order.
inline std::vector<sim::Request> On(const sim::Camera& cam, std::uint32_t selector) {
    std::vector<sim::Request> out;
    for (const auto& r : cam.Transcript())
        if (r.selector == selector) out.push_back(r);
    return out;
}

// Control sizes of the main unit as the selector table gives them (selector
// 15 of 4,096 bytes, no selector 10). A camera config with an empty size map
// gets the simulator's defaults; a test that changes one size starts here.
inline std::map<std::uint8_t, std::uint32_t> TableSizes() {
    return {{2, 2},  {3, 1},  {7, 1},  {8, 1},  {9, 1},  {13, 4}, {14, 4},
            {15, 4096}, {16, 1}, {22, 64}, {23, 3}, {26, 4}, {27, 4}};
}

inline sim::CameraConfig Config(char letter) {
    sim::CameraConfig config = sim::DefaultCamera();
    config.chip.letter = letter;
    config.selectorSizes = TableSizes();
    return config;
}

class SimCamera : public ::testing::Test {
protected:
    void SetUp() override {
        diag::DestroyDebugMessage();
        LogLines().clear();
        diag::GetDebugMessage()->SetSink(&Sink);
        diag::GetDebugMessage()->SetSinkMask(0x7F);
    }

    void TearDown() override {
        core_.reset();
        ks_.reset();
        topology_.reset();
        filter_.reset();
        platform::InstallBackend(nullptr);
        diag::DestroyDebugMessage();
    }

    // Plugs a camera with `config`, binds its capture filter and opens the
    // main channel (without a node search).
    void Plug(const sim::CameraConfig& config) {
        auto bus = std::make_shared<sim::Bus>();
        cam_ = &bus->Add(config);
        emu_ = emu::EmuBackend::Make(bus);
        platform::InstallBackend(emu_);

        std::shared_ptr<platform::DeviceEnumerator> devices;
        ASSERT_EQ(platform::Current().CreateSystemDeviceEnumerator(&devices), S_OK);
        std::shared_ptr<platform::MonikerEnum> monikers;
        ASSERT_EQ(devices->CreateClassEnumerator(platform::CLSID_VideoInputDeviceCategory, &monikers), S_OK);
        std::shared_ptr<platform::Moniker> moniker;
        ASSERT_EQ(monikers->Next(&moniker), S_OK);
        ASSERT_EQ(moniker->BindToFilter(&filter_), S_OK);
        ASSERT_EQ(filter_->QueryKsControl(&ks_), S_OK);
        ASSERT_EQ(filter_->QueryKsTopologyInfo(&topology_), S_OK);

        core_ = std::make_unique<MyCoreExtBase>();
        core_->session.pExt = new ExtUnitDevice();
        ext().control = ks_;
    }

    // Plugs the camera and finds its main unit as initialisation does.
    void Open(const sim::CameraConfig& config) {
        Plug(config);
        if (HasFatalFailure()) return;
        ASSERT_EQ(ext().VerifyDevice(topology_.get()), S_OK);
        ext().ChipType = config.chip.letter;
        ext().spiCsActive = (config.chip.letter == 'f' || config.chip.letter == 'g') ? 2 : 0;
        // The class-0 command table: the firmware knows no flash command before.
        static constexpr std::uint8_t kTable[13] = {0x03, 0x0B, 0x05, 0x06, 0x04, 0x20, 0xD8,
                                                    0xC7, 0x02, 0xFF, 0xFF, 0x01, 0x00};
        for (std::uint8_t slot = 1; slot <= 12; ++slot) {
            ASSERT_EQ(ext().Set(7, 1, &slot), S_OK);
            ASSERT_EQ(ext().Set(8, 1, &kTable[slot - 1]), S_OK);
        }
        ASSERT_EQ(ext().Set(16, 1, &kTable[12]), S_OK);
        cam_->ClearTranscript();
        LogLines().clear();
    }
    void Open(char letter) { Open(Config(letter)); }

    ExtUnitDevice& ext() { return *core_->session.pExt; }
    MyCoreExtBase& core() { return *core_; }
    sim::Camera& cam() { return *cam_; }
    std::vector<std::uint8_t> Flash() const { return cam_->FlashBytes(); }

    std::shared_ptr<emu::EmuBackend> emu_;
    sim::Camera* cam_ = nullptr;
    std::shared_ptr<platform::CaptureFilter> filter_;
    std::shared_ptr<platform::KsControl> ks_;
    std::shared_ptr<platform::KsTopologyInfo> topology_;
    std::unique_ptr<MyCoreExtBase> core_;
};

}  // namespace xutest
