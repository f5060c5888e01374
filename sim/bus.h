// The simulated USB bus: hubs and ports with cameras plugged in, and the
// device time every camera lives in.
//
// Device time. The bus never reads a wall clock: it asks its TimeSource.
// Every request a camera answers costs time (a control transfer at USB 2.0
// high speed by its length, plus the flash work the firmware waits for); the
// camera reports that cost through TimeSource::Spend. The platform backend
// plugs the platform clock in here, so a virtual (instant) clock advances by
// exactly the protocol time and a real clock really waits.
//
// Bus order (the order in which a backend enumerates capture devices): USB
// devices by hub number, then port, then interface number; after them the
// virtual (non-USB) cameras in the order they were added.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/camera.h"

namespace sim {

class TimeSource {
public:
    virtual ~TimeSource() = default;
    virtual std::uint64_t NowMicros() = 0;
    // The device took `micros` to answer.
    virtual void Spend(std::uint64_t micros) = 0;
};

// Device time that only moves when time is spent or advanced.
class VirtualTime final : public TimeSource {
public:
    std::uint64_t NowMicros() override { return now_; }
    void Spend(std::uint64_t micros) override { now_ += micros; }

private:
    std::uint64_t now_ = 0;
};

class Bus {
public:
    Bus();  // VirtualTime
    explicit Bus(std::shared_ptr<TimeSource> time);
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    void SetTimeSource(std::shared_ptr<TimeSource> time);
    std::uint64_t NowMicros();
    void Spend(std::uint64_t micros);
    // Advances device time (for tests on VirtualTime) and runs due events.
    void Advance(std::uint64_t micros);

    // Adds a device; it is attached at once (a camera boots from its flash).
    Camera& Add(CameraConfig config);
    // Every device ever added, in the order added.
    std::vector<Camera*> All();
    // Devices on the bus now, in bus order (runs due events first).
    std::vector<Camera*> Present();
    // The camera at hub/port (present or not), or null.
    Camera* At(int hub, int port, int interfaceNumber = 0);
    Camera* ById(int id);

    // Runs due events (re-enumeration after a restart, timed unplugs).
    void Poll();

    // One lock for the whole bus; every public operation of Bus and Camera
    // takes it, so a watchdog thread may look at a camera while a download runs.
    std::recursive_mutex& Mutex() { return mutex_; }

    // Internal: schedule `action` at device time `at`.
    void Schedule(std::uint64_t at, std::function<void()> action);

private:
    std::recursive_mutex mutex_;
    std::shared_ptr<TimeSource> time_;
    std::vector<std::unique_ptr<Camera>> cameras_;
    struct Event {
        std::uint64_t at;
        std::uint64_t order;
        std::function<void()> action;
    };
    std::vector<Event> events_;
    std::uint64_t eventOrder_ = 0;
    bool polling_ = false;
};

}  // namespace sim
