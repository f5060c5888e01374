/*
 * Keeps the bus's cameras, its device-time source and a queue of timed actions, all under one
 * recursive lock that every operation takes. A camera is attached as soon as it is added. Present
 * runs due events before it lists cameras, so a scheduled re-enumeration has already happened.
 * Poll runs due events earliest first, with ties broken by scheduling order. An action that
 * reaches Poll again returns at once and leaves the remaining work to the outer loop.
 */
#include "sim/bus.h"

#include <algorithm>

namespace sim {

Bus::Bus() : time_(std::make_shared<VirtualTime>()) {}
// A null source falls back to VirtualTime, so time_ is never null.
Bus::Bus(std::shared_ptr<TimeSource> time) : time_(time ? std::move(time) : std::make_shared<VirtualTime>()) {}
Bus::~Bus() = default;

void Bus::SetTimeSource(std::shared_ptr<TimeSource> time) {
    std::lock_guard lock(mutex_);
    // A null source is ignored and the current one stays.
    if (time) time_ = std::move(time);
}

std::uint64_t Bus::NowMicros() {
    std::lock_guard lock(mutex_);
    return time_->NowMicros();
}

void Bus::Spend(std::uint64_t micros) {
    std::lock_guard lock(mutex_);
    if (micros) time_->Spend(micros);
}

void Bus::Advance(std::uint64_t micros) {
    std::lock_guard lock(mutex_);
    // Spend and Poll take the same recursive mutex again. Events that the new time makes due run
    // before Advance returns.
    Spend(micros);
    Poll();
}

Camera& Bus::Add(CameraConfig config) {
    std::lock_guard lock(mutex_);
    // The id equals the camera's index in cameras_, which lets ById index the vector directly.
    const int id = static_cast<int>(cameras_.size());
    cameras_.push_back(std::make_unique<Camera>(*this, id, std::move(config)));
    Camera& cam = *cameras_.back();
    cam.AttachAtStart();
    return cam;
}

std::vector<Camera*> Bus::All() {
    std::lock_guard lock(mutex_);
    std::vector<Camera*> out;
    for (auto& c : cameras_) out.push_back(c.get());
    return out;
}

std::vector<Camera*> Bus::Present() {
    std::lock_guard lock(mutex_);
    Poll();
    std::vector<Camera*> usb, virt;
    for (auto& c : cameras_) {
        if (!c->Present()) continue;
        (c->Kind() == CameraKind::Virtual ? virt : usb).push_back(c.get());
    }
    // Stable sorting keeps the add order for cameras with equal hub, port and interface. Virtual
    // cameras follow in add order.
    std::stable_sort(usb.begin(), usb.end(), [](Camera* a, Camera* b) {
        if (a->Hub() != b->Hub()) return a->Hub() < b->Hub();
        if (a->Port() != b->Port()) return a->Port() < b->Port();
        return a->Config().interfaceNumber < b->Config().interfaceNumber;
    });
    usb.insert(usb.end(), virt.begin(), virt.end());
    return usb;
}

Camera* Bus::At(int hub, int port, int interfaceNumber) {
    std::lock_guard lock(mutex_);
    for (auto& c : cameras_)
        if (c->Kind() != CameraKind::Virtual && c->Hub() == hub && c->Port() == port &&
            c->Config().interfaceNumber == interfaceNumber)
            return c.get();
    return nullptr;
}

Camera* Bus::ById(int id) {
    std::lock_guard lock(mutex_);
    if (id < 0 || id >= static_cast<int>(cameras_.size())) return nullptr;
    return cameras_[static_cast<std::size_t>(id)].get();
}

void Bus::Schedule(std::uint64_t at, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    // eventOrder_ numbers each event, so two events for the same time run in the order they were
    // scheduled.
    events_.push_back({at, eventOrder_++, std::move(action)});
}

void Bus::Poll() {
    std::lock_guard lock(mutex_);
    // An action that calls Poll (for example Attach through Unplug or Replug) returns here. Events
    // it schedules or makes due are then picked up by the running loop.
    if (polling_) return;
    polling_ = true;
    for (;;) {
        // The time is read again on each round because an action may spend time and make later
        // events due.
        const std::uint64_t now = time_->NowMicros();
        auto due = events_.end();
        for (auto it = events_.begin(); it != events_.end(); ++it)
            if (it->at <= now && (due == events_.end() || it->at < due->at || (it->at == due->at && it->order < due->order)))
                due = it;
        if (due == events_.end()) break;
        // The action is moved out and erased before it runs. It may call Schedule, and push_back
        // would invalidate `due`.
        std::function<void()> action = std::move(due->action);
        events_.erase(due);
        action();
    }
    polling_ = false;
}

}  // namespace sim
