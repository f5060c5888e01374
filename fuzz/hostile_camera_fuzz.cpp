// libFuzzer target: a camera that answers anything. One simulated camera of a
// chip family sits behind the emulated backend; between the library and the
// camera, every extension-unit request passes a hostile seam that takes its
// orders from the fuzzer: forward the request or answer it alone, with any
// result code, any returned length, any size for a size query, altered data,
// a pause of any length, a disconnection (with or without a return) and, at
// the next enumeration, another identity. The library then runs a search and
// the download of whichever family the answers lead it to, as the front ends
// run them (app::CamlibCameras).
//
// Checked on every run:
// - no crash and no sanitizer report (libFuzzer and the sanitizers);
// - a bounded run: at most kMaxRequests requests, kMaxEnumerations
//   enumerations, kMaxSleeps pauses and kMaxVirtualUs of device time,
//   whatever the answers (the library may not loop on them, with requests or
//   without);
// - no success through another family's core unless an answer of the search
//   lied, or an identification read failed every attempt (the generic chip);
// - no success without the image: a download that reports success must leave
//   a flash from which the camera, restarted, runs the image's firmware; when
//   some answer lied (altered data, a size, a success that was none, another
//   identity) the library may have written the camera it was told of, and
//   the flash must hold the image where that family's download puts it
//   (HoldsTheImage).
//
// Input: byte 0 picks the family; every later byte is the order for one
// request, in the order the requests come (past the end: forward). Orders
// that need an argument take the following byte. The seeds are the recorded
// streams of each family's successful update (one forward order per request);
// LLVMFuzzerInitialize writes them when KLM_FUZZ_WRITE_SEEDS names a directory;
// with KLM_HOSTILE_LAYOUT=1 as well, it prints instead where each family's
// plain update leaves the image and which of its bytes differ there (what
// HoldsTheImage excepts).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/camlib_cameras.h"
#include "app/core/updater.h"
#include "camlib/session/recognize.h"
#include "firmware_image/firmware_image.h"
#include "firmware_image/firmware_image_062.h"
#include "platform/driver_answer.h"
#include "platform/emu/emu_backend.h"
#include "sim/layout_056.h"
#include "sim/scenario.h"
#include "tests/e2e/images.h"
#include "tests/e2e/q_signing.h"

namespace {

constexpr std::uint64_t kMaxRequests = 200'000;
constexpr std::uint64_t kMaxVirtualUs = 4ull * 3600 * 1'000'000;  // four hours of device time
// A loop need not send requests: one that enumerates the cameras again and
// again, or sleeps, is bounded by these.
constexpr std::uint64_t kMaxEnumerations = 10'000;
constexpr std::uint64_t kMaxSleeps = 1'000'000;

[[noreturn]] void Finding(const char* what) {
    std::fprintf(stderr, "hostile camera: %s\n", what);
    std::abort();
}

// ---------------------------------------------------------------------------
// Families: the camera a scenario makes and the image its update writes
// (small images, so that a run is short).

using e2e::BootLoaderFamily;
using e2e::Letter;
using e2e::Small058;

sim::Scenario Camera056(bool pro, std::uint32_t codeSize) {
    sim::Scenario s = sim::DefaultScenario();
    sim::CameraConfig& cam = s.cameras[0];
    cam.chip.letter = 'n';
    cam.chip.registers[0x20DA] = 1;
    sim::Layout056 layout;
    if (pro) {
        cam.chip.registers[0x20D9] = 0x80;
        layout.activeEntry = 1;
        layout.second = sim::Area056::Old;
        layout.secondSize = codeSize;
    }
    cam.flashPart = "MX25L4006E";
    cam.flashImage = sim::BuildFlash056(layout);
    cam.selectorSizes = sim::DefaultSelectorSizes('n');
    return s;
}

constexpr std::uint32_t CodeSize062(bool secure) { return secure ? klm::firmware::k062CodeSize : 0x5000; }

sim::Scenario Camera062(klm::firmware::Layout062 layout) {
    sim::Scenario s = sim::DefaultScenario();
    sim::CameraConfig& cam = s.cameras[0];
    cam.chip.letter = 'q';
    cam.flashPart = "GD25LQ80";
    const bool secure = layout == klm::firmware::Layout062::Secure;
    cam.flashImage = klm::firmware::Flash062(
        layout, klm::firmware::Code062({2, klm::firmware::kOldRelease, secure, CodeSize062(secure), 0x01D}));
    cam.selectorSizes = sim::DefaultSelectorSizes('q');
    return s;
}

std::vector<std::uint8_t> Image062(bool secure) {
    std::vector<std::uint8_t> image =
        klm::firmware::Code062({3, klm::firmware::kNewRelease, secure, CodeSize062(secure), 0x0E3});
    if (!qtest::Sign(&image)) Finding("the test image could not be signed");
    return image;
}

struct Family {
    const char* name;
    std::function<sim::Scenario()> scenario;
    std::function<std::vector<std::uint8_t>()> image;
};

const std::vector<Family>& Families() {
    static const std::vector<Family> families = {
        {"058", [] { return Letter('k', 4096); }, [] { return Small058(klm::firmware::kNewRelease); }},
        {"058-1k", [] { return Letter('k', 1024); }, [] { return Small058(klm::firmware::kNewRelease); }},
        {"i", [] { return Letter('i', 4096); }, [] { return Small058(klm::firmware::kNewRelease); }},
        {"j", [] { return Letter('j', 4096); }, [] { return Small058(klm::firmware::kNewRelease); }},
        {"m", [] { return Letter('m', 4096); }, [] { return Small058(klm::firmware::kNewRelease); }},
        {"o", [] { return Letter('o', 4096); }, [] { return Small058(klm::firmware::kNewRelease); }},
        {"p", [] { return Letter('p', 4096); }, [] { return Small058(klm::firmware::kNewRelease); }},
        {"l",
         [] {
             sim::Scenario s = sim::DefaultScenario();
             s.cameras[0].chip.letter = 'l';
             s.cameras[0].flashImage = BootLoaderFamily(0x0800, 0xBEF0, klm::firmware::kOldRelease, 0x3000);
             return s;
         },
         [] { return BootLoaderFamily(0x0900, 0xBEFA, klm::firmware::kNewRelease, 0x2400); }},
        {"n-normal", [] { return Camera056(false, 0); }, [] { return Small058(klm::firmware::kNewRelease); }},
        {"n-pro", [] { return Camera056(true, 0x3000); }, [] { return sim::Code056(sim::Area056::New, 0x3000, true); }},
        {"q-normal", [] { return Camera062(klm::firmware::Layout062::Normal); }, [] { return Image062(false); }},
        {"q-secure", [] { return Camera062(klm::firmware::Layout062::Secure); }, [] { return Image062(true); }},
    };
    return families;
}

// Scenarios and images are made once per family (the 062 images are signed).
struct Made {
    sim::Scenario scenario;
    std::vector<std::uint8_t> image;
};
const Made& MadeFor(std::size_t family) {
    static std::vector<std::unique_ptr<Made>> made(Families().size());
    if (!made[family]) made[family] = std::make_unique<Made>(Made{Families()[family].scenario(), Families()[family].image()});
    return *made[family];
}

// ---------------------------------------------------------------------------
// The orders.

class Orders {
public:
    Orders(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool Done() const { return at_ >= size_; }
    std::uint8_t Next() { return at_ < size_ ? data_[at_++] : 0; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// Result codes a hostile answer may carry: what the drivers report, and codes
// no driver reports.
HRESULT CodeOf(std::uint8_t index) {
    using D = platform::DriverAnswer;
    switch (index % 16) {
        case 0: return S_OK;
        case 1: return platform::HresultFromDriverAnswer(D::NoSuchControl);
        case 2: return platform::HresultFromDriverAnswer(D::WrongLength);
        case 3: return platform::HresultFromDriverAnswer(D::RequestNotOffered);
        case 4: return platform::HresultFromDriverAnswer(D::Stalled);
        case 5: return platform::HresultFromDriverAnswer(D::NotReady);
        case 6: return platform::HresultFromDriverAnswer(D::WrongState);
        case 7: return platform::HresultFromDriverAnswer(D::OutOfRange);
        case 8: return platform::HresultFromDriverAnswer(D::InvalidRequest);
        case 9: return platform::HresultFromDriverAnswer(D::TimedOut);
        case 10: return platform::HresultFromDriverAnswer(D::ShortAnswer);
        case 11: return platform::HresultFromDriverAnswer(D::Gone);
        case 12: return E_FAIL;
        case 13: return E_MORE_DATA;
        case 14: return S_FALSE;
        default: return static_cast<HRESULT>(0x80070015);  // not ready
    }
}

// The state of one run, shared by the seam's objects.
struct Run {
    Orders orders;
    sim::Bus* bus = nullptr;
    platform::Clock* clock = nullptr;
    std::uint64_t requests = 0;
    std::uint64_t enumerations = 0;
    std::uint64_t sleeps = 0;     // the library's pauses and the device's busy times
    std::uint64_t delayedUs = 0;  // the pauses the orders added, not the library's
    bool hostile = true;
    // Some answer told the library something untrue (data, a size, a
    // success that was none, an identity); failures, delays and
    // disconnections are not lies.
    bool lied = false;
    // Whether the search runs (the download has not started): a lie then may
    // have told the library another chip, and the library may have written
    // the camera it was told of.
    bool searching = true;
    bool liedAtSearch = false;
    // An identification register's read failed (told failed or not carried
    // out): a chip that fails them every time is served as generic.
    bool identificationFailed = false;
    std::uint16_t registerAddress = 0;  // the last register address the library sent
    // The identity the next enumerations show, when the fuzzer gave one.
    bool renamed = false;
    std::uint16_t vid = 0, pid = 0, rev = 0;
};

sim::Camera& TheCamera(Run& run) { return *run.bus->At(1, 1); }

bool Failed(HRESULT hr) { return (hr & 0x80000000u) != 0; }

// KLM_HOSTILE_TRACE=1 prints the orders carried out and the library's log,
// to read why a reproducer fails.
bool Tracing() {
    static const bool on = std::getenv("KLM_HOSTILE_TRACE") != nullptr;
    return on;
}

void BoundTime(Run& run) {
    if (run.clock != nullptr && run.clock->NowMicros() - run.delayedUs > kMaxVirtualUs)
        Finding("hours of device time: the library loops on the answers");
}

void Bound(Run& run) {
    if (++run.requests > kMaxRequests) Finding("more requests than any update needs: the library loops on the answers");
    BoundTime(run);
}

// Virtual time, bounded as the requests are: a loop that only sleeps (or
// waits on the device) ends the run as a finding.
class BoundedClock final : public platform::Clock {
public:
    explicit BoundedClock(Run& run) : run_(run) {}
    std::uint64_t NowMicros() override { return inner_.NowMicros(); }
    void SleepMicros(std::uint64_t micros) override {
        inner_.SleepMicros(micros);
        if (++run_.sleeps > kMaxSleeps) Finding("more pauses than any update needs: the library loops on the answers");
        BoundTime(run_);
    }

private:
    platform::InstantClock inner_;
    Run& run_;
};

class HostileKsControl final : public platform::KsControl {
public:
    HostileKsControl(std::shared_ptr<platform::KsControl> inner, Run& run) : inner_(std::move(inner)), run_(run) {}

    HRESULT KsProperty(const platform::KsNodeRequest& r, void* data, std::uint32_t length,
                       std::uint32_t* returned) override {
        Bound(run_);
        // Either request of an identification read: the register's address
        // (selector 2), then its value (selector 3).
        const bool get = (r.flags & sim::kFlagGet) != 0;
        bool identification = false;
        if (!get && r.id == 2 && length == 2 && data != nullptr) {
            const auto* a = static_cast<const std::uint8_t*>(data);
            run_.registerAddress = static_cast<std::uint16_t>(a[0] | a[1] << 8);
            identification = IsIdentificationRegister(run_.registerAddress);
        } else if (get && r.id == 3 && length == 1) {
            identification = IsIdentificationRegister(run_.registerAddress);
        }
        const bool liedBefore = run_.lied;
        const HRESULT hr = Answer(r, data, length, returned);
        if (identification && Failed(hr)) run_.identificationFailed = true;
        if (run_.searching && run_.lied && !liedBefore) run_.liedAtSearch = true;
        return hr;
    }

private:
    static bool IsIdentificationRegister(std::uint16_t address) {
        switch (address) {
            case 0x20FF: case 0x209E: case 0x20A1: case 0x209F: case 0x2051: case 0x041B: case 0x04D2: case 0x20D0:
                return true;
            default: return false;
        }
    }

    HRESULT Answer(const platform::KsNodeRequest& r, void* data, std::uint32_t length, std::uint32_t* returned) {
        if (!run_.hostile || run_.orders.Done()) return inner_->KsProperty(r, data, length, returned);
        const std::uint8_t order = run_.orders.Next();
        const std::uint8_t kind = order >> 4, low = order & 0x0F;
        if (Tracing() && kind >= 0x8)
            std::fprintf(stderr, "hostile order %02X at request %llu: %s sel=%u len=%u\n", order,
                         static_cast<unsigned long long>(run_.requests), (r.flags & sim::kFlagGet) ? "GET" : "SET",
                         static_cast<unsigned>(r.id), static_cast<unsigned>(length));
        auto* bytes = static_cast<std::uint8_t*>(data);
        const bool sizeQuery = data == nullptr && length == 0;
        const bool get = (r.flags & sim::kFlagGet) != 0;
        switch (kind) {
            case 0x8: {  // carried out, answered with another code
                const HRESULT real = inner_->KsProperty(r, data, length, returned);
                const HRESULT told = CodeOf(low);
                // A get that failed but is told as done hands over whatever
                // the buffer held.
                if (get && !Failed(told) && Failed(real)) run_.lied = true;
                return told;
            }
            case 0x9: {  // not carried out at all, answered with a code
                if (returned) *returned = 0;
                const HRESULT told = CodeOf(low);
                if (get && !Failed(told)) run_.lied = true;
                return told;
            }
            case 0xA: {  // the answer's data altered: one byte flipped
                const HRESULT hr = inner_->KsProperty(r, data, length, returned);
                const std::uint8_t where = run_.orders.Next();
                const std::uint8_t mask = run_.orders.Next() | 1;
                // A device answers only gets; what the host sends stays its own.
                if (get && bytes != nullptr && length > 0) {
                    bytes[(std::size_t{where} * 16 + low) % length] ^= mask;
                    run_.lied = true;
                }
                return hr;
            }
            case 0xB: {  // another returned length; a size query answers any size
                const HRESULT hr = inner_->KsProperty(r, data, length, returned);
                if (returned == nullptr) return hr;
                const std::uint32_t a = run_.orders.Next(), b = run_.orders.Next();
                if (sizeQuery) *returned = (a << 8 | b) << (low % 8) | (low >= 8 ? 0x80000000u : 0);
                else *returned = length == 0 ? 0 : (a << 8 | b) % (length + 1);
                if (get) run_.lied = true;
                return hr;
            }
            case 0xC: {  // a slow answer: from a millisecond to half a minute
                run_.delayedUs += 1000ull << std::min<int>(low, 15);
                run_.clock->SleepMicros(1000ull << std::min<int>(low, 15));
                return inner_->KsProperty(r, data, length, returned);
            }
            case 0xD: {  // disconnected at this request; back after low * 100 ms (never for 15)
                sim::Fault f;
                f.kind = low % 2 == 0 ? sim::Fault::Kind::UnplugAtRequest : sim::Fault::Kind::LoseAnswerAtRequest;
                f.request = TheCamera(run_).RequestCount() + 1;
                if (low != 15) f.replugAfterUs = std::uint64_t{low} * 100'000 + 1'000;
                TheCamera(run_).AddFault(f);
                const HRESULT hr = inner_->KsProperty(r, data, length, returned);
                TheCamera(run_).ClearFaults();
                return hr;
            }
            case 0xE: {  // data replaced by one value
                const HRESULT hr = inner_->KsProperty(r, data, length, returned);
                const std::uint8_t fill = run_.orders.Next();
                if (get && bytes != nullptr) {
                    std::fill(bytes, bytes + length, fill);
                    run_.lied = true;
                }
                return hr;
            }
            case 0xF: {  // the next enumerations show another identity
                run_.renamed = true;
                run_.lied = true;
                run_.vid = low < 8 ? app::kVendorId : static_cast<std::uint16_t>(run_.orders.Next() << 8 | run_.orders.Next());
                run_.pid = low < 4 ? app::kProductId : static_cast<std::uint16_t>(run_.orders.Next() << 8 | run_.orders.Next());
                run_.rev = static_cast<std::uint16_t>(run_.orders.Next() << 8 | run_.orders.Next());
                return inner_->KsProperty(r, data, length, returned);
            }
            default: return inner_->KsProperty(r, data, length, returned);
        }
    }

    std::shared_ptr<platform::KsControl> inner_;
    Run& run_;
};

// Rewrites "vid_XXXX", "pid_XXXX" and "rev_XXXX" (either case) in a path or
// identifier to the renamed identity.
std::string Renamed(const Run& run, std::string text) {
    if (!run.renamed) return text;
    const struct {
        const char* tag;
        std::uint16_t value;
    } fields[] = {{"vid_", run.vid}, {"pid_", run.pid}, {"rev_", run.rev}};
    for (const auto& f : fields) {
        for (std::size_t i = 0; i + 8 <= text.size(); ++i) {
            bool match = true;
            for (int k = 0; k < 4; ++k) match = match && (text[i + k] | 0x20) == f.tag[k];
            if (!match) continue;
            char hex[5];
            std::snprintf(hex, sizeof hex, text[i] == 'V' || text[i] == 'P' || text[i] == 'R' ? "%04X" : "%04x", f.value);
            text.replace(i + 4, 4, hex);
        }
    }
    return text;
}

class HostileBag final : public platform::PropertyBag {
public:
    HostileBag(std::shared_ptr<platform::PropertyBag> inner, Run& run) : inner_(std::move(inner)), run_(run) {}
    HRESULT Read(const std::string& name, std::string* value) override {
        const HRESULT hr = inner_->Read(name, value);
        if (hr == S_OK && value != nullptr && run_.hostile) *value = Renamed(run_, *value);
        return hr;
    }

private:
    std::shared_ptr<platform::PropertyBag> inner_;
    Run& run_;
};

class HostileFilter final : public platform::CaptureFilter {
public:
    HostileFilter(std::shared_ptr<platform::CaptureFilter> inner, Run& run) : inner_(std::move(inner)), run_(run) {}
    HRESULT QueryKsControl(std::shared_ptr<platform::KsControl>* out) override {
        const HRESULT hr = inner_->QueryKsControl(out);
        if (hr == S_OK && out != nullptr && *out) *out = std::make_shared<HostileKsControl>(*out, run_);
        return hr;
    }
    HRESULT QueryKsTopologyInfo(std::shared_ptr<platform::KsTopologyInfo>* out) override {
        return inner_->QueryKsTopologyInfo(out);
    }
    HRESULT QueryCustomCameraProp() override {
        return inner_->QueryCustomCameraProp();
    }

private:
    std::shared_ptr<platform::CaptureFilter> inner_;
    Run& run_;
};

class HostileMoniker final : public platform::Moniker {
public:
    HostileMoniker(std::shared_ptr<platform::Moniker> inner, Run& run) : inner_(std::move(inner)), run_(run) {}
    HRESULT BindToFilter(std::shared_ptr<platform::CaptureFilter>* out) override {
        const HRESULT hr = inner_->BindToFilter(out);
        if (hr == S_OK && out != nullptr && *out) *out = std::make_shared<HostileFilter>(*out, run_);
        return hr;
    }
    HRESULT BindToPropertyBag(std::shared_ptr<platform::PropertyBag>* out) override {
        const HRESULT hr = inner_->BindToPropertyBag(out);
        if (hr == S_OK && out != nullptr && *out) *out = std::make_shared<HostileBag>(*out, run_);
        return hr;
    }

private:
    std::shared_ptr<platform::Moniker> inner_;
    Run& run_;
};

class HostileMonikers final : public platform::MonikerEnum {
public:
    HostileMonikers(std::shared_ptr<platform::MonikerEnum> inner, Run& run) : inner_(std::move(inner)), run_(run) {}
    HRESULT Next(std::shared_ptr<platform::Moniker>* out) override {
        const HRESULT hr = inner_->Next(out);
        if (hr == S_OK && out != nullptr && *out) *out = std::make_shared<HostileMoniker>(*out, run_);
        return hr;
    }
    void Reset() override { inner_->Reset(); }

private:
    std::shared_ptr<platform::MonikerEnum> inner_;
    Run& run_;
};

class HostileEnumerator final : public platform::DeviceEnumerator {
public:
    HostileEnumerator(std::shared_ptr<platform::DeviceEnumerator> inner, Run& run) : inner_(std::move(inner)), run_(run) {}
    HRESULT CreateClassEnumerator(const platform::Guid& category, std::shared_ptr<platform::MonikerEnum>* out) override {
        if (++run_.enumerations > kMaxEnumerations)
            Finding("more enumerations than any update needs: the library loops on the answers");
        BoundTime(run_);
        const HRESULT hr = inner_->CreateClassEnumerator(category, out);
        if (hr == S_OK && out != nullptr && *out) *out = std::make_shared<HostileMonikers>(*out, run_);
        return hr;
    }

private:
    std::shared_ptr<platform::DeviceEnumerator> inner_;
    Run& run_;
};

class HostileDevices final : public platform::DeviceInstallation {
public:
    HostileDevices(platform::DeviceInstallation& inner, Run& run) : inner_(inner), run_(run) {}
    std::uint32_t GetPresentDevices(const platform::Guid& deviceClass,
                                    std::unique_ptr<platform::DeviceInfoList>* out) override {
        return inner_.GetPresentDevices(deviceClass, out);
    }
    std::uint32_t GetInstanceId(platform::DevNode node, std::string* id) override {
        const std::uint32_t e = inner_.GetInstanceId(node, id);
        if (e == 0 && id != nullptr && run_.hostile) *id = Renamed(run_, *id);
        return e;
    }
    std::uint32_t GetProperty(platform::DevNode node, platform::DeviceProperty property, void* buffer,
                              std::uint32_t size, std::uint32_t* required) override {
        if (property != platform::DeviceProperty::HardwareId || !run_.renamed || !run_.hostile)
            return inner_.GetProperty(node, property, buffer, size, required);
        // The identifiers are a multi-string; renaming keeps every length.
        std::uint32_t need = 0;
        (void)inner_.GetProperty(node, property, nullptr, 0, &need);
        std::string text(need, '\0');
        const std::uint32_t e = inner_.GetProperty(node, property, text.data(), need, &need);
        if (e != 0) return inner_.GetProperty(node, property, buffer, size, required);
        text = Renamed(run_, text);
        if (required != nullptr) *required = need;
        if (buffer == nullptr || size < need) return inner_.GetProperty(node, property, buffer, size, required);
        std::copy(text.begin(), text.end(), static_cast<char*>(buffer));
        return 0;
    }
    std::uint32_t GetParent(platform::DevNode node, platform::DevNode* parent) override {
        return inner_.GetParent(node, parent);
    }

private:
    platform::DeviceInstallation& inner_;
    Run& run_;
};

class HostileBackend final : public emu::EmuBackend {
public:
    HostileBackend(std::unique_ptr<sim::Bus> bus, Run& run)
        : emu::EmuBackend(std::shared_ptr<sim::Bus>(std::move(bus)), std::make_shared<BoundedClock>(run)),
          run_(run),
          devices_(EmuBackend::Devices(), run) {}
    HRESULT CreateSystemDeviceEnumerator(std::shared_ptr<platform::DeviceEnumerator>* out) override {
        const HRESULT hr = EmuBackend::CreateSystemDeviceEnumerator(out);
        if (hr == S_OK && out != nullptr && *out) *out = std::make_shared<HostileEnumerator>(*out, run_);
        return hr;
    }
    platform::DeviceInstallation& Devices() override { return devices_; }
    void DebugOutput(const std::string& line) override {
        if (Tracing()) std::fputs(line.c_str(), stderr);
    }

private:
    Run& run_;
    HostileDevices devices_;
};

// One search and one download, as the front ends run them; true when the
// download reported success. *chip: the chip letter the camera was bound as
// (the core the download went to).
bool SearchAndDownload(Run& run, const std::vector<std::uint8_t>& image, char* chip) {
    app::CamlibCameras cameras;
    bool succeeded = false;
    *chip = 0;
    std::int32_t count = 0;
    if (cameras.CountCameras(&count) == S_OK && count > 0 && count <= 8 && cameras.CreateAndInitialise(count) == S_OK) {
        app::CameraRecord record;
        std::uint8_t flashType = 0;
        if (cameras.GetInformation(0, &record) == S_OK && cameras.GetFlashType(0, &flashType) == S_OK) {
            *chip = record.chipType;
            run.searching = false;
            std::uint8_t status = 0, progress = 0, spare[2] = {};
            app::DownloadArguments args;
            args.image = image.data();
            args.imageSize = static_cast<std::int32_t>(image.size());
            args.flashType = flashType;
            args.arg4 = &spare[0];
            args.arg5 = &spare[1];
            args.statusByte = &status;
            args.progressByte = &progress;
            succeeded = cameras.Download(0, args) == S_OK;
        }
    }
    if (cameras.HandleCount() > 0) {
        cameras.ReleaseAll();
        cameras.DestroyAll();
    }
    return succeeded;
}

// Whether the camera, restarted from its flash with nothing hostile left,
// runs the image's firmware.
bool RunsTheImage(Run& run) {
    sim::Camera& cam = TheCamera(run);
    cam.ClearFaults();
    cam.Unplug();
    cam.Replug();
    run.bus->Poll();
    if (!cam.Present() || cam.RunningFromRom()) return false;
    const sim::UsbIdentity id = cam.Identity();
    return id.vid == app::kVendorId && id.pid == app::kProductId && id.rev == app::kLatestRevision;
}

struct Outcome {
    std::uint64_t requests = 0;
    bool succeeded = false;
    char chip = 0;
    std::vector<std::uint8_t> flash;
};

// Whether the flash holds the image where the family of the core the camera
// was bound to writes it, every byte equal but those that download stamps:
// - the 058-like cores (every letter without a core of its own, and 'i',
//   'j', 'k', 'm', 'o', 'p'): from the flash's start, byte 2 being the flash
//   class the download stamps from the flash type;
// - the boot-loader family ('l'): from the start, whole;
// - the 056 cores ('n'): from the start (normal mode) or, in pro mode, in the
//   code area that the flash's own active entry names;
// - the 062 cores ('q'): from the start (normal layout) or in one of the two
//   slots of the secure or ext layout; the header words at 0x120 (code end)
//   and 0x124 (prefix attribute address) are the download's own.
// What a lie can still change: the flash class (a lied flash type), the
// area or slot (lied layout registers, prefix data or slot table), and the
// family itself (a lied identification, or one that failed every attempt:
// the generic chip's default core).
bool HoldsTheImage(const std::vector<std::uint8_t>& flash, const std::vector<std::uint8_t>& image, char chip) {
    if (image.empty()) return false;
    const auto holdsAt = [&](std::size_t at, std::initializer_list<std::size_t> stamped) {
        if (at + image.size() > flash.size()) return false;
        for (std::size_t i = 0; i < image.size(); ++i) {
            if (flash[at + i] == image[i]) continue;
            if (std::find(stamped.begin(), stamped.end(), i) == stamped.end()) return false;
        }
        return true;
    };
    switch (chip) {
        case 'l': return holdsAt(0, {});
        case 'n': {
            if (holdsAt(0, {2})) return true;
            const std::optional<sim::Entry056> entry = sim::ActiveEntry056(flash);
            return entry && holdsAt(entry->codeAddress, {});
        }
        case 'q': {
            using namespace klm::firmware;
            for (const std::size_t at : {std::size_t{0}, std::size_t{k062SecureSlot0}, std::size_t{k062SecureSlot0 + k062SlotSpan},
                                         std::size_t{k062ExtSlot0}, std::size_t{k062ExtSlot0 + k062SlotSpan}})
                if (holdsAt(at, {0x120, 0x121, 0x122, 0x123, 0x124, 0x125, 0x126, 0x127})) return true;
            return false;
        }
        default: return holdsAt(0, {2});
    }
}

// Runs one input.
Outcome RunOne(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return {};
    const std::size_t family = data[0] % Families().size();
    const Made& made = MadeFor(family);
    Run run{Orders(data + 1, size - 1)};
    auto backend = std::make_shared<HostileBackend>(sim::MakeBus(made.scenario), run);
    run.bus = &backend->GetBus();
    run.clock = &backend->GetClock();
    (void)platform::InstallBackend(backend);
    char chip = 0;
    const bool succeeded = SearchAndDownload(run, made.image, &chip);
    run.hostile = false;
    if (std::getenv("KLM_HOSTILE_LAYOUT") != nullptr) {
        (void)platform::InstallBackend(nullptr);
        return {run.requests, succeeded, chip, TheCamera(run).FlashBytes()};
    }
    if (succeeded) {
        // Another family's core writes another family's layout: only a chip
        // that was told as another one, or whose identification failed every
        // attempt (served as generic), may have been bound so.
        const char real = made.scenario.cameras[0].chip.letter;
        if (chip::CoreFor(chip) != chip::CoreFor(real) && !run.liedAtSearch &&
            !(chip == chip::kGeneric && run.identificationFailed)) {
            std::fprintf(stderr, "family %s bound as '%c'\n", Families()[family].name, chip);
            Finding("the download reported success through another family's core, and nothing told another chip");
        }
    }
    if (succeeded && !RunsTheImage(run)) {
        // A camera that lied about itself (its chip, its layout registers)
        // may be written as the camera it claimed to be; its flash must
        // still hold the image where that family writes it. One that only
        // failed, stalled or went away must start it.
        if (!run.lied || !HoldsTheImage(TheCamera(run).FlashBytes(), made.image, chip)) {
            std::fprintf(stderr, "family %s bound as '%c'\n", Families()[family].name, chip);
            Finding(run.lied ? "the download reported success, but the flash does not hold the image"
                             : "the download reported success, but the camera does not start the image");
        }
    }
    (void)platform::InstallBackend(nullptr);
    return {run.requests, succeeded, chip, {}};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* dir = std::getenv("KLM_FUZZ_WRITE_SEEDS");
    if (dir == nullptr) return 0;
    // Each family's successful update, one forward order per request.
    std::filesystem::create_directories(dir);
    for (std::size_t f = 0; f < Families().size(); ++f) {
        const std::uint8_t head = static_cast<std::uint8_t>(f);
        const Outcome outcome = RunOne(&head, 1);
        if (std::getenv("KLM_HOSTILE_LAYOUT") != nullptr) {
            const auto& image = MadeFor(f).image;
            std::size_t best = 0, bestDiffer = image.size() + 1;
            for (std::size_t at = 0; at + image.size() <= outcome.flash.size(); at += 0x100) {
                std::size_t d = 0;
                for (std::size_t i = 0; i < image.size() && d < bestDiffer; ++i) d += outcome.flash[at + i] != image[i];
                if (d < bestDiffer) { bestDiffer = d; best = at; }
            }
            std::fprintf(stderr, "%s chip %c image %zu at 0x%zX differ %zu:", Families()[f].name, outcome.chip,
                         image.size(), best, bestDiffer);
            int shown = 0;
            for (std::size_t i = 0; i < image.size() && shown < 40; ++i)
                if (outcome.flash[best + i] != image[i]) { std::fprintf(stderr, " %zX", i); ++shown; }
            std::fprintf(stderr, "\n");
            continue;
        }
        if (!outcome.succeeded) {
            std::fprintf(stderr, "hostile camera: the %s update fails without any hostile answer\n", Families()[f].name);
            std::exit(1);
        }
        std::vector<std::uint8_t> seed(1 + outcome.requests, 0);
        seed[0] = head;
        std::ofstream(std::filesystem::path(dir) / Families()[f].name, std::ios::binary)
            .write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
    }
    std::exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)RunOne(data, size);
    return 0;
}
