// A simulated bus behind the platform, the logger's debugger output captured
// (every level), virtual time, and helpers to find, initialise and update a
// camera the way the application does.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "camlib/diag/log.h"
#include "camlib/download/camera_download.h"
#include "camlib/session/camera.h"
#include "camlib/xu/ext_unit.h"
#include "platform/emu/emu_backend.h"
#include "sim/scenario.h"
#include "firmware_image/firmware_image.h"

namespace testsim {

// The emulated backend with a private program directory (so a settings file
// can open every log level to the debugger output) and the output kept.
class CapturingBackend : public emu::EmuBackend {
public:
    CapturingBackend(std::shared_ptr<sim::Bus> bus, std::string programDirectory, std::string tempDirectory)
        : emu::EmuBackend(std::move(bus), nullptr), program_(std::move(programDirectory)),
          temp_(std::move(tempDirectory)) {}

    std::string ProgramDirectory() override { return program_; }
    std::string TempDirectory() override { return temp_; }
    void DebugOutput(const std::string& line) override {
        std::lock_guard lock(lock_);
        lines_.push_back(line);
    }
    std::vector<std::string> Lines() {
        std::lock_guard lock(lock_);
        return lines_;
    }
    void ClearLines() {
        std::lock_guard lock(lock_);
        lines_.clear();
    }

private:
    std::string program_;
    std::string temp_;
    std::mutex lock_;
    std::vector<std::string> lines_;
};

// Arguments as the application's download thread passes them.
struct UpdateResult {
    HRESULT result = 0;
    std::uint8_t status = 0;
    std::uint8_t progress = 0;
    std::vector<int> progressSeen;  // every value the callback got
};

// Scripted faults of the simulator.
// Register writes in a transcript: the address set on selector 2, then the
// value set on selector 3 (accepted requests only).
inline std::vector<std::pair<std::uint16_t, std::uint8_t>> RegisterWrites(const std::vector<sim::Request>& transcript) {
    std::vector<std::pair<std::uint16_t, std::uint8_t>> writes;
    std::uint16_t address = 0;
    for (const sim::Request& q : transcript) {
        if (q.op != sim::Request::Op::Set || q.result != sim::Answer::Ok) continue;
        if (q.selector == 2 && q.data.size() == 2) address = static_cast<std::uint16_t>(q.data[0] | (q.data[1] << 8));
        if (q.selector == 3 && q.data.size() == 1) writes.emplace_back(address, q.data[0]);
    }
    return writes;
}

inline sim::Fault FailAt(std::uint64_t request, sim::Answer answer, int count = 1) {
    sim::Fault f;
    f.kind = sim::Fault::Kind::FailRequest;
    f.request = request;
    f.answer = answer;
    f.count = count;
    return f;
}
inline sim::Fault BitFlip(std::uint32_t address, std::uint8_t mask, bool onRead, int count) {
    sim::Fault f;
    f.kind = sim::Fault::Kind::BitFlip;
    f.address = address;
    f.mask = mask;
    f.onRead = onRead;
    f.count = count;
    return f;
}
inline sim::Fault WriteProtectPin() {
    sim::Fault f;
    f.kind = sim::Fault::Kind::WriteProtectPin;
    return f;
}
inline sim::Fault ControlSize(std::uint8_t selector, std::uint32_t size) {
    sim::Fault f;
    f.kind = sim::Fault::Kind::ControlSize;
    f.selector = selector;
    f.size = size;
    return f;
}
inline sim::Fault UnplugAt(std::uint64_t request, std::uint64_t replugAfterUs) {
    sim::Fault f;
    f.kind = sim::Fault::Kind::UnplugAtRequest;
    f.request = request;
    f.replugAfterUs = replugAfterUs;
    return f;
}

inline std::vector<int>* g_progress = nullptr;
inline void RecordProgress(int value) {
    if (g_progress != nullptr) g_progress->push_back(value);
}

class SimFixture : public ::testing::Test {
protected:
    void SetUp() override { SetUpBus(sim::DefaultScenario()); }

    // `debugMask`: the log levels handed to the captured debugger output.
    void SetUpBus(const sim::Scenario& scenario, int debugMask = 127) {
        static std::atomic<int> counter{0};
        root_ = std::filesystem::temp_directory_path() /
                ("klm-dl-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(root_ / "prog");
        std::filesystem::create_directories(root_ / "tmp");
        std::ofstream(root_ / "prog" / "setting.ini") << "[DBG]\nDbg_Print_d=" << debugMask << "\n";
        std::shared_ptr<sim::Bus> bus = sim::MakeBus(scenario);
        backend_ = std::make_shared<CapturingBackend>(bus, (root_ / "prog").string(), (root_ / "tmp").string());
        previous_ = platform::InstallBackend(backend_);
        diag::DestroyDebugMessage();
        image_ = klm::firmware::NewImage();
    }

    void TearDown() override {
        m_cam_finder::ClearCandidates();
        diag::DestroyDebugMessage();
        platform::InstallBackend(previous_);
        std::filesystem::remove_all(root_);
    }

    sim::Bus& Bus() { return backend_->GetBus(); }
    sim::Camera& Cam(int hub = 1, int port = 1) { return *Bus().At(hub, port); }
    std::uint64_t NowMs() { return platform::NowMillis(); }

    // Search as the application does: count, make the handles, initialise all.
    // Returns the number of cameras found (0 on any failure).
    std::uint32_t Search() {
        m_cam_finder::ClearCandidates();
        m_cam_finder finder;
        std::uint32_t count = 0;
        if (finder.Howmany_Quorran_Camera(&count) != S_OK || count == 0) return 0;
        handles_ = std::make_unique<camera[]>(count);
        if (finder.QuorranCam_Init_Multiple(handles_.get(), static_cast<int>(count)) != S_OK) return 0;
        return count;
    }
    camera& Handle(std::size_t i = 0) { return handles_[i]; }
    char ChipType(std::size_t i = 0) {
        camera& h = Handle(i);
        return h.hand && h.hand->session.pExt ? h.hand->session.pExt->ChipType : '\0';
    }

    // One update with the application's arguments: reset after, no whole
    // erase, the progress callback recorded.
    UpdateResult Update(camera& handle, const std::vector<std::uint8_t>& image, std::uint8_t flashType) {
        UpdateResult out;
        g_progress = &out.progressSeen;
        out.result = download::Download_FW(handle, image.data(), static_cast<std::int32_t>(image.size()), flashType,
                                           nullptr, nullptr, &out.status, &out.progress, 1, 0, &RecordProgress,
                                           nullptr);
        g_progress = nullptr;
        return out;
    }

    // Search, flash-type query and update of the only camera, as the
    // application's download thread runs them. Afterwards the transcript and
    // the captured log hold the update alone. `fault`, when given, is armed
    // that many requests into the update; expectedChip_, when set, is the
    // chip type the camera must be recognised as.
    UpdateResult SearchAndUpdate(const std::vector<std::uint8_t>& image,
                                 std::optional<sim::Fault> fault = std::nullopt) {
        UpdateResult failed;
        failed.result = E_FAIL;
        const std::uint32_t found = Search();
        if (found != 1) {
            ADD_FAILURE() << "search found " << found << " cameras, not one";
            return failed;
        }
        if (expectedChip_ != '\0') {
            EXPECT_EQ(ChipType(), expectedChip_);
        }
        std::uint8_t flashType = 0;
        const HRESULT hr = download::Get_FlashType(Handle(), &flashType);
        if (hr != S_OK) {
            ADD_FAILURE() << "flash-type query failed: " << std::hex << hr;
            return failed;
        }
        Cam().ClearTranscript();
        backend_->ClearLines();
        if (fault) {
            fault->request += Cam().RequestCount();
            Cam().AddFault(*fault);
        }
        return Update(Handle(), image, flashType);
    }

    // Whether the captured log holds a line containing `text`.
    bool Logged(const std::string& text) {
        for (const std::string& line : backend_->Lines()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    int CountLogged(const std::string& text) {
        int n = 0;
        for (const std::string& line : backend_->Lines()) {
            if (line.find(text) != std::string::npos) ++n;
        }
        return n;
    }

    // Flash equals `image` except the bytes the host stamps (offset 2).
    static ::testing::AssertionResult FlashHolds(sim::Camera& cam, const std::vector<std::uint8_t>& image) {
        const std::vector<std::uint8_t> flash = cam.FlashBytes();
        if (flash.size() < image.size()) return ::testing::AssertionFailure() << "flash smaller than image";
        for (std::size_t i = 0; i < image.size(); ++i) {
            if (i == 2) continue;
            if (flash[i] != image[i]) {
                return ::testing::AssertionFailure() << "flash differs at 0x" << std::hex << i << ": 0x"
                                                     << int(flash[i]) << " != 0x" << int(image[i]);
            }
        }
        return ::testing::AssertionSuccess();
    }

    std::filesystem::path root_;
    std::shared_ptr<CapturingBackend> backend_;
    std::shared_ptr<platform::Backend> previous_;
    std::unique_ptr<camera[]> handles_;
    std::vector<std::uint8_t> image_;
    char expectedChip_ = '\0';
};

}  // namespace testsim
