// Measurements of the default update and of camera searches on the simulator:
// extension-unit requests by selector, virtual protocol time and the part of
// it that the protocol's own pauses take, host CPU time, peak heap; and the
// CPU time of a search over 1, 8 and 32 cameras, and how the CPU per camera
// grows from 1 to 32 cameras.
#include <sys/resource.h>
#include <unistd.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <algorithm>
#include <vector>

#include "camlib/diag/log.h"
#include "camlib/download/camera_download.h"
#include "camlib/session/camera.h"
#include "camlib/xu/ext_unit.h"
#include "camlib/xu/pause.h"
#include "platform/emu/emu_backend.h"
#include "sim/scenario.h"
#include "firmware_image/firmware_image.h"
#include "firmware_image/firmware_image_062.h"
#include "tests/e2e/q_signing.h"
#include "tools/envelope/envelope_writer.h"

// ---------------------------------------------------------------------------
// Heap accounting: every C++ allocation of the process (library and simulator).

namespace {
std::atomic<std::size_t> g_heapNow{0};
std::atomic<std::size_t> g_heapPeak{0};

void* Allocate(std::size_t size) {
    void* block = std::malloc(size + sizeof(std::max_align_t));
    if (block == nullptr) throw std::bad_alloc();
    *static_cast<std::size_t*>(block) = size;
    const std::size_t now = g_heapNow.fetch_add(size) + size;
    std::size_t peak = g_heapPeak.load();
    while (now > peak && !g_heapPeak.compare_exchange_weak(peak, now)) {
    }
    return static_cast<char*>(block) + sizeof(std::max_align_t);
}
void Free(void* p) {
    if (p == nullptr) return;
    void* block = static_cast<char*>(p) - sizeof(std::max_align_t);
    g_heapNow.fetch_sub(*static_cast<std::size_t*>(block));
    std::free(block);
}
}  // namespace

// Every replaceable form, so that no block is freed by another allocator.
void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, std::size_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t) noexcept { Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Free(p); }

// The bench links its own xu::Pause in place of the library's (the same
// sleep), to count the pauses the protocol mandates apart from the library's
// other waits.
namespace {
std::uint64_t g_mandatedUs = 0;
}  // namespace

HRESULT xu::Pause(ProtocolPause /*which*/, std::uint32_t ms) {
    g_mandatedUs += static_cast<std::uint64_t>(ms) * 1000;
    return platform::Sleep(ms);
}

namespace {

double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The library's pauses go through the backend clock; the simulator spends
// its device time on the clock it was given. Counting the first apart gives
// the mandated pauses.
class PauseCountingClock final : public platform::Clock {
public:
    explicit PauseCountingClock(std::shared_ptr<platform::Clock> inner) : inner_(std::move(inner)) {}
    std::uint64_t NowMicros() override { return inner_->NowMicros(); }
    void SleepMicros(std::uint64_t micros) override {
        paused_ += micros;
        inner_->SleepMicros(micros);
    }
    std::uint64_t Paused() const { return paused_; }

private:
    std::shared_ptr<platform::Clock> inner_;
    std::uint64_t paused_ = 0;
};

class BenchBackend final : public emu::EmuBackend {
public:
    BenchBackend(std::shared_ptr<sim::Bus> bus, std::shared_ptr<platform::Clock> device)
        : emu::EmuBackend(std::move(bus), device), pauses_(device) {}
    platform::Clock& GetClock() override { return pauses_; }
    // A program folder of the bench's own, for custom flash descriptions.
    std::string ProgramDirectory() override {
        return programDirectory_.empty() ? emu::EmuBackend::ProgramDirectory() : programDirectory_;
    }
    void SetProgramDirectory(std::string path) { programDirectory_ = std::move(path); }
    std::uint64_t Paused() const { return pauses_.Paused(); }
    // Nothing reaches the debugger output; the log files stay off.
    void DebugOutput(const std::string&) override {}
    bool DebugOutputListened() override { return false; }

private:
    PauseCountingClock pauses_;
    std::string programDirectory_;
};

std::shared_ptr<BenchBackend> Install(const sim::Scenario& scenario) {
    auto backend = std::make_shared<BenchBackend>(sim::MakeBus(scenario), std::make_shared<platform::InstantClock>());
    (void)platform::InstallBackend(backend);
    diag::DestroyDebugMessage();
    return backend;
}

std::uint32_t SearchAll(std::unique_ptr<camera[]>* handles) {
    m_cam_finder::ClearCandidates();
    m_cam_finder finder;
    std::uint32_t count = 0;
    if (finder.Howmany_Quorran_Camera(&count) != S_OK || count == 0) return 0;
    *handles = std::make_unique<camera[]>(count);
    if (finder.QuorranCam_Init_Multiple(handles->get(), static_cast<int>(count)) != S_OK) return 0;
    return count;
}

const char* SelectorName(std::uint32_t selector) {
    switch (selector) {
        case 2: return "register address";
        case 3: return "register data";
        case 7: return "command slot";
        case 8: return "command byte";
        case 9: return "ISP enable";
        case 13: return "sector erase";
        case 14: return "flash address";
        case 15: return "flash data";
        case 16: return "flash attribute";
        case 22: return "flash window";
        case 23: return "flash id / dump";
        case 31: return "signature value";
        default: return "";
    }
}

// The flash a bench camera carries: a catalogue part, or a part described
// to the updater by a custom description file.
struct BenchFlash {
    const char* label;
    const char* part;                           // catalogue name, or null
    std::optional<sim::CustomFlashPart> custom;
    std::string description;                    // text of the description file
};

// The default camera with the embedded image, or (secure) a 'q' camera in the
// ext secure layout taking a signed ext secure image into its next slot.
int BenchUpdate(std::uint32_t chunk, const BenchFlash& flash, bool verbose, bool secure = false) {
    sim::Scenario scenario = sim::DefaultScenario();
    scenario.cameras[0].selectorSizes = {{2, 2},  {3, 1},  {7, 1},      {8, 1},  {9, 1},  {10, 1024}, {13, 4},
                                         {14, 4}, {15, chunk}, {16, 1}, {22, 64}, {23, 3}, {26, 4},    {27, 4}};
    if (flash.part) scenario.cameras[0].flashPart = flash.part;
    scenario.cameras[0].customFlash = flash.custom;
    // Each part starts as it leaves the factory: the byte-programmed one with
    // its blocks protected, which the camera's firmware clears before its
    // first erase.
    std::vector<std::uint8_t> image = klm::firmware::NewImage();
    if (secure) {
        using namespace klm::firmware;
        sim::CameraConfig& q = scenario.cameras[0];
        q.chip.letter = 'q';
        q.flashPart = "GD25LQ80";
        q.customFlash.reset();
        q.selectorSizes[31] = 32;
        q.flashImage = Flash062(Layout062::ExtSecure, Code062(Code062Spec{2, 0x0428, false}), 1);
        image = ExtSecureImage062(1, Code062Spec{3, 0x0708, false, k062CodeSize, 0x0E3});
        if (!qtest::Sign(&image)) {
            std::printf("signing the 'q' image failed\n");
            return 1;
        }
    }
    auto backend = Install(scenario);
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("klm-bench-" + std::to_string(::getpid()));
    if (!flash.description.empty()) {
        std::filesystem::create_directories(folder / "extension");
        const std::vector<std::uint8_t> text(flash.description.begin(), flash.description.end());
        const std::vector<std::uint8_t> file = klm::envelope::EncipherWithProductKey(text);
        std::ofstream(folder / "extension" / "bench.dat", std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
        backend->SetProgramDirectory(folder.string());
    }
    sim::Camera& cam = *backend->GetBus().At(1, 1);

    std::unique_ptr<camera[]> handles;
    if (SearchAll(&handles) != 1) {
        std::printf("search failed\n");
        return 1;
    }
    std::uint8_t flashType = 0;
    if (download::Get_FlashType(handles[0], &flashType) != S_OK) {
        std::printf("flash type failed\n");
        return 1;
    }
    cam.ClearTranscript();
    const std::uint64_t startUs = backend->GetClock().NowMicros();
    const std::uint64_t pausedBefore = backend->Paused();
    const std::uint64_t mandatedBefore = g_mandatedUs;
    const std::size_t heapBefore = g_heapNow.load();
    g_heapPeak.store(heapBefore);
    const double cpuStart = CpuSeconds();

    std::uint8_t status = 0, progress = 0;
    const HRESULT hr = download::Download_FW(handles[0], image.data(), static_cast<std::int32_t>(image.size()),
                                             flashType, nullptr, nullptr, &status, &progress, 1, 0, nullptr, nullptr);

    const double cpu = CpuSeconds() - cpuStart;
    const std::uint64_t protocolUs = backend->GetClock().NowMicros() - startUs;
    const std::uint64_t pausedUs = backend->Paused() - pausedBefore;
    // Virtual time moves only by the library's sleeps and by what the device
    // spends (its transfers and its flash work).
    const std::uint64_t mandatedUs = g_mandatedUs - mandatedBefore;
    const std::uint64_t deviceUs = protocolUs - pausedUs;
    // Every sleep of the library is a pause its protocol fixes; the named
    // ones are those the device is not ready before.
    const double ratio = static_cast<double>(protocolUs) / static_cast<double>(std::max<std::uint64_t>(1, pausedUs + deviceUs));
    const std::size_t heapPeak = g_heapPeak.load() - heapBefore;

    std::map<std::pair<std::uint32_t, int>, std::size_t> bySelector;
    std::size_t total = 0;
    for (const sim::Request& q : cam.Transcript()) {
        ++bySelector[{q.selector, static_cast<int>(q.op)}];
        ++total;
    }
    std::filesystem::remove_all(folder);
    if (!verbose) {
        std::printf("  %-44s result 0x%X, protocol %8.3f s = named pauses %.3f + other pauses %.3f + device %.3f; "
                    "protocol / (pauses + device) %.3f\n",
                    flash.label, hr, static_cast<double>(protocolUs) / 1e6, static_cast<double>(mandatedUs) / 1e6,
                    static_cast<double>(pausedUs - mandatedUs) / 1e6, static_cast<double>(deviceUs) / 1e6, ratio);
        (void)platform::InstallBackend(nullptr);
        return hr == S_OK ? 0 : 1;
    }
    if (secure)
        std::printf("\n'q' secure update (ext secure slot), %u-byte chunks: result 0x%X, status %u, progress %u\n",
                    chunk, hr, status, progress);
    else
        std::printf("\nDefault update (%s), %u-byte chunks: result 0x%X, status %u, progress %u\n", flash.label,
                    chunk, hr, status, progress);
    std::printf("  extension-unit requests: %zu\n", total);
    for (const auto& [key, n] : bySelector) {
        const char* op = key.second == static_cast<int>(sim::Request::Op::Get)   ? "GET "
                         : key.second == static_cast<int>(sim::Request::Op::Set) ? "SET "
                                                                                 : "SIZE";
        std::printf("    %s sel=%-2u %-17s %6zu\n", op, key.first, SelectorName(key.first), n);
    }
    std::printf("  virtual protocol time:   %9.3f s\n", static_cast<double>(protocolUs) / 1e6);
    std::printf("    protocol pauses:       %9.3f s (%.0f %%)\n", static_cast<double>(pausedUs) / 1e6,
                protocolUs ? 100.0 * static_cast<double>(pausedUs) / static_cast<double>(protocolUs) : 0.0);
    std::printf("    of them named pauses:  %9.3f s (other protocol pauses %.3f s)\n",
                static_cast<double>(mandatedUs) / 1e6, static_cast<double>(pausedUs - mandatedUs) / 1e6);
    std::printf("    device and transfers:  %9.3f s\n", static_cast<double>(deviceUs) / 1e6);
    std::printf("  protocol / (pauses + device): %.3f\n", ratio);
    std::printf("  host CPU (library + simulator): %.2f ms, %.2f us per request\n", cpu * 1e3,
                total ? cpu * 1e6 / static_cast<double>(total) : 0.0);
    std::printf("  peak heap during the update (library + simulator): %.1f KiB\n",
                static_cast<double>(heapPeak) / 1024.0);
    (void)platform::InstallBackend(nullptr);
    return hr == S_OK ? 0 : 1;
}

// Host CPU of one search (count and initialise) over `cameras` cameras, in
// seconds: the median of several runs on fresh buses (more for small buses,
// whose single run is near the clock's resolution), so that one descheduling
// or cold cache does not decide the figure.
double BenchSearch(int cameras) {
    const int runs = std::max(9, 96 / cameras) | 1;
    std::vector<double> cpus;
    std::uint32_t found = 0;
    std::uint64_t protocolUs = 0;
    for (int run = 0; run < runs; ++run) {
        sim::Scenario scenario;
        for (int i = 0; i < cameras; ++i) {
            sim::CameraConfig config = sim::DefaultCamera();
            config.hub = 1 + i / 8;
            config.port = 1 + i % 8;
            scenario.cameras.push_back(config);
        }
        auto backend = Install(scenario);
        std::unique_ptr<camera[]> handles;
        const std::uint64_t startUs = backend->GetClock().NowMicros();
        const double cpuStart = CpuSeconds();
        found = SearchAll(&handles);
        const double cpu = CpuSeconds() - cpuStart;
        protocolUs = backend->GetClock().NowMicros() - startUs;
        cpus.push_back(cpu);
        handles.reset();
        m_cam_finder::ClearCandidates();
        (void)platform::InstallBackend(nullptr);
    }
    std::nth_element(cpus.begin(), cpus.begin() + runs / 2, cpus.end());
    const double median = cpus[static_cast<std::size_t>(runs / 2)];
    std::printf("  %2d cameras: found %2u, host CPU %8.3f ms (%.4f ms per camera, median of %d runs), "
                "virtual protocol time %7.3f s\n",
                cameras, found, median * 1e3, median * 1e3 / cameras, runs, static_cast<double>(protocolUs) / 1e6);
    return median / cameras;
}

}  // namespace

int main() {
    int failures = 0;
    const BenchFlash standard{"W25X10CL", "W25X10CL", std::nullopt, ""};
    failures += BenchUpdate(1024, standard, true);
    failures += BenchUpdate(4096, standard, true);
    const BenchFlash qPart{"GD25LQ80", "GD25LQ80", std::nullopt, ""};
    failures += BenchUpdate(1024, qPart, true, true);
    failures += BenchUpdate(4096, qPart, true, true);
    // A byte-programmed part of the SST25VF class large enough for the image:
    // the catalogue's SST25VF512 holds 64 KB, so a 128 KB part described by a
    // custom description file.
    sim::CustomFlashPart sst;
    sst.name = "SST25VF010-class";
    sst.size = 0x20000;
    sst.id9F = std::array<std::uint8_t, 3>{0xBF, 0x25, 0x49};
    sst.family = sim::FlashFamily::ByteAai;
    const std::string sstText =
        "[EXTENSION_TYPE]\nNAME=SST25VF010-class\nCUSTOM_FLASH=1\n[FLASH_ID]\nMANU_ID=BF\nINSTRUCTION=25\n"
        "DEVICE_ID=49\n[FLASH_COMMAND]\nREAD=03\nFAST_READ=0B\nRDSR=05\nWREN=06\nWRDI=04\nSECTOR_ERASE=20\n"
        "BLOCK_ERASE=52\nCHIP_ERASE=60\nPAGE_PROGRAM=02\nAAI_PROGRAM=AF\nEWSR=50\nWRSR=01\nPP32=1\n"
        "[OTHERS]\nFLASH_SIZE=20000\n";
    std::printf("\nDefault update by flash part (4096-byte chunks):\n");
    failures += BenchUpdate(4096, standard, false);
    failures += BenchUpdate(4096, {"EN25F40", "EN25F40", std::nullopt, ""}, false);
    failures += BenchUpdate(4096, {"SST25VF class, 128 KB (custom description)", nullptr, sst, sstText}, false);
    std::printf("\nSearch (count, initialise every camera):\n");
    const double perCamera1 = BenchSearch(1);
    (void)BenchSearch(8);
    const double perCamera32 = BenchSearch(32);
    std::printf("  CPU per camera, 32 cameras / 1 camera: %.2f (a search that grows linearly stays near 1)\n",
                perCamera32 / perCamera1);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("\nprocess peak resident set: %ld KiB\n", usage.ru_maxrss);
    return failures == 0 ? 0 : 1;
}
