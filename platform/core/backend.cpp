/*
 * Keeps one process-wide backend behind a mutex, and installs a NullBackend on first use if none
 * was set. InstallBackend swaps in a replacement and returns the old one. NullBackend reports no
 * devices. Sleep and NowMillis go through the current backend's clock, and Sleep honours the
 * calling thread's cancellation token set by ScopedCancellation.
 */
#include <mutex>

#include "platform/platform.h"

namespace platform {

namespace {

// Guards installed.
std::mutex backendLock;
std::shared_ptr<Backend> installed;
// Each thread has its own token, empty until a ScopedCancellation sets one.
thread_local std::shared_ptr<CancellationToken> threadToken;

// Lists of present devices are always empty, and every per-node query fails with invalid data.
class EmptyDeviceInstallation final : public DeviceInstallation {
public:
    class EmptyList final : public DeviceInfoList {
    public:
        std::uint32_t EnumDevice(std::uint32_t, DevNode*) override { return ERROR_NO_MORE_ITEMS_CODE; }
    };
    std::uint32_t GetPresentDevices(const Guid&, std::unique_ptr<DeviceInfoList>* out) override {
        *out = std::make_unique<EmptyList>();
        return ERROR_SUCCESS_CODE;
    }
    std::uint32_t GetInstanceId(DevNode, std::string*) override { return ERROR_INVALID_DATA_CODE; }
    std::uint32_t GetProperty(DevNode, DeviceProperty, void*, std::uint32_t, std::uint32_t*) override {
        return ERROR_INVALID_DATA_CODE;
    }
    std::uint32_t GetParent(DevNode, DevNode*) override { return ERROR_INVALID_DATA_CODE; }
};

class EmptyDeviceEnumerator final : public DeviceEnumerator {
public:
    HRESULT CreateClassEnumerator(const Guid&, std::shared_ptr<MonikerEnum>* out) override {
        out->reset();
        // S_FALSE with a null enumerator, so callers that require S_OK stop here.
        return S_FALSE;
    }
};

}  // namespace

// A null clock is replaced by a RealClock.
HostBackend::HostBackend(std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<RealClock>()) {}

void HostBackend::SetKeyDown(Key key, bool down) {
    // Key 3 gives bit 0x8. The atomic or/and changes only that bit, so concurrent updates to other
    // keys are kept.
    unsigned bit = 1u << static_cast<unsigned>(key);
    if (down)
        keys_.fetch_or(bit);
    else
        keys_.fetch_and(~bit);
}

HRESULT NullBackend::CreateSystemDeviceEnumerator(std::shared_ptr<DeviceEnumerator>* out) {
    *out = std::make_shared<EmptyDeviceEnumerator>();
    return S_OK;
}

DeviceInstallation& NullBackend::Devices() {
    static EmptyDeviceInstallation devices;
    return devices;
}

std::shared_ptr<Backend> InstallBackend(std::shared_ptr<Backend> backend) {
    std::lock_guard lock(backendLock);
    auto previous = std::move(installed);
    installed = std::move(backend);
    // The caller gets the previous backend back, so it can restore it later.
    return previous;
}

Backend& Current() {
    std::lock_guard lock(backendLock);
    // Ensures a backend always exists.
    if (!installed) installed = std::make_shared<NullBackend>();
    return *installed;
}

// The previous token is restored in the destructor, so nested scopes unwind in reverse order.
ScopedCancellation::ScopedCancellation(std::shared_ptr<CancellationToken> token) : previous_(std::move(threadToken)) {
    threadToken = std::move(token);
}

ScopedCancellation::~ScopedCancellation() { threadToken = std::move(previous_); }

bool CancellationRequested() { return threadToken && threadToken->IsCancelled(); }

// Cancellation is checked both before and after sleeping. ms is widened to 64 bits first, so
// 0xFFFFFFFF ms does not overflow.
HRESULT Sleep(std::uint32_t ms) {
    if (CancellationRequested()) return E_CANCELLED;
    Current().GetClock().SleepMicros(static_cast<std::uint64_t>(ms) * 1000);
    return CancellationRequested() ? E_CANCELLED : S_OK;
}

// Truncates, so 1999 µs reads as 1 ms.
std::uint64_t NowMillis() { return Current().GetClock().NowMicros() / 1000; }

}  // namespace platform
