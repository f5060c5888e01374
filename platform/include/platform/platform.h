// The platform seam: the small set of operating-system services the camera
// library needs, as our own interfaces. One process-wide backend is installed
// at start (the program or a test chooses it); library code never names a
// backend.
//
// Interface pointers are std::shared_ptr: a holder "releases" its reference by
// resetting its pointer, once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/guid.h"
#include "platform/hresult.h"

namespace platform {

// ---------------------------------------------------------------------------
// Kernel-streaming property access on one node of a capture filter.

// The 32-bit kernel-streaming property flags used on extension-unit nodes.
inline constexpr std::uint32_t KSPROPERTY_TYPE_GET = 0x00000001;
inline constexpr std::uint32_t KSPROPERTY_TYPE_SET = 0x00000002;
inline constexpr std::uint32_t KSPROPERTY_TYPE_TOPOLOGY = 0x10000000;

// The 32-byte node property request: property set, control selector, flags, node.
struct KsNodeRequest {
    Guid set;
    std::uint32_t id = 0;
    std::uint32_t flags = 0;
    std::uint32_t nodeId = 0;
    std::uint32_t reserved = 0;
};
static_assert(sizeof(KsNodeRequest) == 32);

class KsControl {
public:
    virtual ~KsControl() = default;
    // get: fills data[0..length); set: sends data[0..length).
    // A size query is a get with data == nullptr and length == 0; it answers
    // E_MORE_DATA with the control's size in *returned.
    // *returned (when not null) receives the byte count transferred or required.
    [[nodiscard]] virtual HRESULT KsProperty(const KsNodeRequest& request, void* data, std::uint32_t length,
                                             std::uint32_t* returned) = 0;
};

class KsTopologyInfo {
public:
    virtual ~KsTopologyInfo() = default;
    [[nodiscard]] virtual HRESULT get_NumNodes(std::uint32_t* count) = 0;
    [[nodiscard]] virtual HRESULT get_NodeType(std::uint32_t index, Guid* type) = 0;
    [[nodiscard]] virtual HRESULT get_NodeName(std::uint32_t index, std::string* name) = 0;
};

// Standard vendor-specific node type marking an extension unit.
inline constexpr Guid KSNODETYPE_DEV_SPECIFIC = Guid::Parse("{941C7AC0-C559-11D0-8A2B-00A0C9255AC1}");

// ---------------------------------------------------------------------------
// Capture-device enumeration.

class CaptureFilter {
public:
    virtual ~CaptureFilter() = default;
    [[nodiscard]] virtual HRESULT QueryKsControl(std::shared_ptr<KsControl>* out) = 0;
    [[nodiscard]] virtual HRESULT QueryKsTopologyInfo(std::shared_ptr<KsTopologyInfo>* out) = 0;
    // Whether the driver offers its optional private camera property
    // interface (only its presence matters): S_OK when it does,
    // E_NOINTERFACE (or the query's failure) when not.
    [[nodiscard]] virtual HRESULT QueryCustomCameraProp() = 0;
};

class PropertyBag {
public:
    virtual ~PropertyBag() = default;
    // Known names: "DevicePath", "FriendlyName". Text is UTF-8.
    [[nodiscard]] virtual HRESULT Read(const std::string& name, std::string* value) = 0;
};

class Moniker {
public:
    virtual ~Moniker() = default;
    [[nodiscard]] virtual HRESULT BindToFilter(std::shared_ptr<CaptureFilter>* out) = 0;
    [[nodiscard]] virtual HRESULT BindToPropertyBag(std::shared_ptr<PropertyBag>* out) = 0;
};

class MonikerEnum {
public:
    virtual ~MonikerEnum() = default;
    // S_OK with a moniker, S_FALSE at the end.
    [[nodiscard]] virtual HRESULT Next(std::shared_ptr<Moniker>* out) = 0;
    virtual void Reset() = 0;
};

class DeviceEnumerator {
public:
    virtual ~DeviceEnumerator() = default;
    // S_OK with an enumerator; S_FALSE (and no enumerator) when the category is empty.
    [[nodiscard]] virtual HRESULT CreateClassEnumerator(const Guid& category, std::shared_ptr<MonikerEnum>* out) = 0;
};

inline constexpr Guid CLSID_SystemDeviceEnum = Guid::Parse("{62BE5D10-60EB-11D0-BD3B-00A0C911CE86}");
inline constexpr Guid CLSID_VideoInputDeviceCategory = Guid::Parse("{860BB310-5D01-11D0-BD3B-00A0C911CE86}");

// ---------------------------------------------------------------------------
// Device-installation database (present devices of a class, their registry
// properties, instance identifiers and the device tree).

using DevNode = std::uint64_t;

enum class DeviceProperty {
    Address,              // bus address, 32-bit little-endian
    LocationInformation,  // NUL-terminated text
    HardwareId,           // multi-string: texts each NUL-terminated, a final NUL
    FriendlyName,         // NUL-terminated text
};

class DeviceInfoList {
public:
    virtual ~DeviceInfoList() = default;
    // ERROR_SUCCESS_CODE with the device at index, ERROR_NO_MORE_ITEMS_CODE past the end,
    // any other Win32 error on failure.
    [[nodiscard]] virtual std::uint32_t EnumDevice(std::uint32_t index, DevNode* node) = 0;
};

class DeviceInstallation {
public:
    virtual ~DeviceInstallation() = default;
    // Present devices of a device class. A Win32 error when the list cannot be made.
    [[nodiscard]] virtual std::uint32_t GetPresentDevices(const Guid& deviceClass,
                                                          std::unique_ptr<DeviceInfoList>* out) = 0;
    [[nodiscard]] virtual std::uint32_t GetInstanceId(DevNode node, std::string* id) = 0;
    // Two-call idiom: with a buffer too small (or null) the answer is
    // ERROR_INSUFFICIENT_BUFFER_CODE and *required holds the size; a property
    // the device lacks answers ERROR_INVALID_DATA_CODE.
    [[nodiscard]] virtual std::uint32_t GetProperty(DevNode node, DeviceProperty property, void* buffer,
                                                    std::uint32_t size, std::uint32_t* required) = 0;
    // Parent in the device tree; a Win32 error at the root.
    [[nodiscard]] virtual std::uint32_t GetParent(DevNode node, DevNode* parent) = 0;
};

inline constexpr Guid GUID_DEVCLASS_IMAGE = Guid::Parse("{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}");
inline constexpr Guid GUID_DEVCLASS_CAMERA = Guid::Parse("{CA3E7AB9-B4C3-4AE6-8251-579EF933890F}");

// ---------------------------------------------------------------------------
// Time. Every pause the protocol asks for goes through the backend's clock.

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic time in microseconds since the clock was made.
    virtual std::uint64_t NowMicros() = 0;
    // Pause; an instant clock only advances its virtual time.
    virtual void SleepMicros(std::uint64_t micros) = 0;
};

// Virtual time: sleeps return at once and advance the time they asked for.
class InstantClock final : public Clock {
public:
    std::uint64_t NowMicros() override { return now_.load(); }
    void SleepMicros(std::uint64_t micros) override { now_.fetch_add(micros); }
    void Advance(std::uint64_t micros) { now_.fetch_add(micros); }

private:
    std::atomic<std::uint64_t> now_{0};
};

// Real time, optionally scaled: factor 0.1 makes every pause ten times shorter.
class RealClock final : public Clock {
public:
    explicit RealClock(double factor = 1.0);
    std::uint64_t NowMicros() override;
    void SleepMicros(std::uint64_t micros) override;

private:
    double factor_;
    std::chrono::steady_clock::time_point start_;
};

struct LocalTime {
    int year = 0, month = 0, day = 0;
    int hour = 0, minute = 0, second = 0, millisecond = 0;
};

// ---------------------------------------------------------------------------
// Cancellation: a download thread carries a token; the watchdog sets it.
// Every platform sleep and every extension-unit request checks it.

class CancellationToken {
public:
    void Cancel() { cancelled_.store(true); }
    bool IsCancelled() const { return cancelled_.load(); }
    void Reset() { cancelled_.store(false); }

private:
    std::atomic<bool> cancelled_{false};
};

// Binds a token to the calling thread for the scope of the object.
class ScopedCancellation {
public:
    explicit ScopedCancellation(std::shared_ptr<CancellationToken> token);
    ~ScopedCancellation();
    ScopedCancellation(const ScopedCancellation&) = delete;
    ScopedCancellation& operator=(const ScopedCancellation&) = delete;

private:
    std::shared_ptr<CancellationToken> previous_;
};

// True when the calling thread's token has been cancelled.
[[nodiscard]] bool CancellationRequested();

// ---------------------------------------------------------------------------
// Host services and the backend.

enum class Key { Shift, Control, Alt };

// Where a capture device is plugged, in the system's own terms: the USB port
// path ("1-4", "3-1.2": the bus or hub, then each port down to the device)
// and the device node a user opens ("/dev/video0") where the system has one.
// Both stay the same while the camera stays in its port, across restarts.
struct DeviceLocation {
    std::string portPath;
    std::string node;
};

class Backend {
public:
    virtual ~Backend() = default;

    // Capture devices. E_NOTIMPL / a failure code when the enumerator cannot be made.
    [[nodiscard]] virtual HRESULT CreateSystemDeviceEnumerator(std::shared_ptr<DeviceEnumerator>* out) = 0;
    virtual DeviceInstallation& Devices() = 0;

    // Directory of the program's settings and extension folder, without a
    // trailing separator: the running program's directory (for a program
    // installed on POSIX, its configuration directory: install_layout.h).
    virtual std::string ProgramDirectory() = 0;
    // Private per-user temporary directory (created owner-only: mode 0700 on
    // POSIX, the profile's default ACL on Windows; ownership checked), without
    // a trailing separator; empty when none could be made. The log files go
    // there (for a program installed on POSIX, the user's state directory).
    virtual std::string TempDirectory() = 0;
    // Debugger output (standard error by default).
    virtual void DebugOutput(const std::string& line) = 0;
    // False when DebugOutput drops every line (nobody listens): the logger
    // then does not make the lines that would only go there.
    virtual bool DebugOutputListened() { return true; }
    virtual bool IsKeyDown(Key key) = 0;
    virtual LocalTime Now() = 0;
    virtual Clock& GetClock() = 0;
    // The location of the capture device with this DevicePath (as its
    // property bag gives it); empty fields when the backend cannot tell.
    virtual DeviceLocation Locate(const std::string& devicePath) {
        (void)devicePath;
        return {};
    }
};

// Host services shared by every backend: the program directory, a private
// temporary directory, debugger output (standard error on POSIX, the debugger
// on Windows), real local time and the key state. Device access is left to
// the derived backend.
class HostBackend : public Backend {
public:
    // clock: the clock to hand out; a RealClock when null.
    explicit HostBackend(std::shared_ptr<Clock> clock = nullptr);
    std::string ProgramDirectory() override;
    std::string TempDirectory() override;
    void DebugOutput(const std::string& line) override;
    bool IsKeyDown(Key key) override;
    LocalTime Now() override;
    Clock& GetClock() override { return *clock_; }

    // Key state reported by a front end (the dialog knows the real modifiers).
    void SetKeyDown(Key key, bool down);

private:
    std::shared_ptr<Clock> clock_;
    std::atomic<unsigned> keys_{0};
};

// A backend with no devices: an empty video input category, no present devices.
class NullBackend : public HostBackend {
public:
    using HostBackend::HostBackend;
    HRESULT CreateSystemDeviceEnumerator(std::shared_ptr<DeviceEnumerator>* out) override;
    DeviceInstallation& Devices() override;
};

// Installs the process-wide backend (replacing any previous one) and returns
// the previous. Install before any library call; tests may install a fresh
// backend per test.
std::shared_ptr<Backend> InstallBackend(std::shared_ptr<Backend> backend);
// The installed backend; a NullBackend is installed on first use when none was.
Backend& Current();

// Convenience wrappers on the installed backend.
// Sleep for ms milliseconds through the backend clock. E_CANCELLED (at once)
// when the calling thread's token is cancelled, S_OK otherwise.
[[nodiscard]] HRESULT Sleep(std::uint32_t ms);
std::uint64_t NowMillis();

// Makes a private directory for the current user under base: created with
// mode 0700 (Windows: the default ACL of base) when absent; refused when it
// exists but is a link, not a directory, not owned by us, or (POSIX) open to
// others. Returns the path or empty.
std::string MakePrivateDirectory(const std::string& base, const std::string& name);

// ---------------------------------------------------------------------------
// Component-model initialisation, counted per thread so that tests can assert
// that every initialisation is balanced.

HRESULT CoInitialize();
void CoUninitialize();
// Current per-thread balance (initialisations minus uninitialisations).
int ComInitCount();

// RAII pair of CoInitialize / CoUninitialize.
class ComScope {
public:
    ComScope() { (void)CoInitialize(); }
    ~ComScope() { CoUninitialize(); }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
};

}  // namespace platform
