// The camera's public face: construction from its configuration, bus state,
// topology and the state tests look at. The device model behind it is spread
// over the files named in sim/device.h.
#include "sim/camera.h"

#include "sim/device.h"

namespace sim {

// Only a Quorran camera gets a chip, a flash and family services. Webcam and virtual cameras keep
// a null flash. Every kind gets its topology and faults.
Camera::Camera(Bus& bus, int id, CameraConfig config) : bus_(bus), id_(id), config_(std::move(config)) {
    impl_ = std::make_unique<Impl>(*this, bus);
    Impl& m = *impl_;
    m.letter = config_.chip.letter;
    if (config_.kind == CameraKind::Quorran) {
        m.ResolveChip();
        const FlashPart* part = nullptr;
        if (config_.customFlash) {
            const CustomFlashPart& cf = *config_.customFlash;
            // m.customPart lives in Impl, so `part` stays valid for the Flash built below.
            m.customPart = FlashPart{74, cf.name.c_str(), cf.size, cf.id9F, cf.id90, cf.idAB, cf.family};
            part = &*m.customPart;
        } else {
            part = FindFlashPart(config_.flashPart);
        }
        // A name missing from the catalogue falls back to W25X10CL.
        if (!part) part = FindFlashPart("W25X10CL");
        FlashTiming timing = TypicalTiming(*part);
        const FlashTimingOverride& o = config_.flashTiming;
        // Each override replaces only its own time; absent ones keep the part's typical value.
        timing.pageProgram = o.pageProgram.value_or(timing.pageProgram);
        timing.byteProgram = o.byteProgram.value_or(timing.byteProgram);
        timing.sectorErase = o.sectorErase.value_or(timing.sectorErase);
        timing.blockErase = o.blockErase.value_or(timing.blockErase);
        timing.chipErasePer64K = o.chipErasePer64K.value_or(timing.chipErasePer64K);
        timing.statusWrite = o.statusWrite.value_or(timing.statusWrite);
        m.flash = std::make_unique<Flash>(*part, timing);
        m.flash->Load(config_.flashImage);
        // Without configured status bits, the part starts as it leaves the factory.
        m.flash->SetStatusBits(config_.flashStatus.value_or(FactoryStatus(*part)));
        m.flash->SetCutSeed(config_.flashCutSeed);
        // The flash is powered here. Booting waits for Attach, which Bus::Add calls through
        // AttachAtStart.
        m.flash->PowerUp();  // plugged in
        m.sizes = config_.selectorSizes.empty() ? DefaultSelectorSizes(m.letter) : config_.selectorSizes;
        // Only services whose present() accepts this config are made. Their order is the order
        // Boot asks them, and the first DecideBoot outcome wins.
        for (const ServiceEntry& entry : FamilyServices())
            if (entry.present(config_)) m.services.push_back(entry.make(m));
    }
    // Configured nodes replace the defaults entirely. An empty list gets the default for the kind,
    // and a virtual camera gets none.
    for (const NodeConfig& n : config_.nodes) m.nodes.push_back(n.kind);
    if (config_.nodes.empty()) {
        if (config_.kind == CameraKind::Quorran)
            m.nodes = {NodeKind::CameraTerminal, NodeKind::ProcessingUnit, NodeKind::Uart, NodeKind::MainUnit, NodeKind::I2c};
        else if (config_.kind == CameraKind::Webcam)
            m.nodes = {NodeKind::CameraTerminal, NodeKind::ProcessingUnit, NodeKind::OtherVendor};
    }
    // Faults are added last, once flash and services exist.
    for (const Fault& f : config_.faults) AddFault(f);
}

Camera::~Camera() = default;

// Called by Bus::Add while the bus lock is already held; the mutex is recursive.
void Camera::AttachAtStart() {
    std::lock_guard lock(bus_.Mutex());
    impl_->Attach();
}

bool Camera::Present() const {
    std::lock_guard lock(bus_.Mutex());
    return impl_->present;
}
std::uint64_t Camera::Generation() const {
    std::lock_guard lock(bus_.Mutex());
    return impl_->generation;
}
UsbIdentity Camera::Identity() const {
    std::lock_guard lock(bus_.Mutex());
    return impl_->identity;
}
bool Camera::RunningFromRom() const {
    std::lock_guard lock(bus_.Mutex());
    return impl_->fromRom;
}
BootState Camera::State() const {
    std::lock_guard lock(bus_.Mutex());
    return impl_->state;
}
const char* BootStateName(BootState state) {
    switch (state) {
        case BootState::Firmware: return "firmware";
        case BootState::UpdateMode: return "update mode";
        case BootState::Rom: return "rom";
        case BootState::Dead: return "dead";
    }
    // Reached only for a value outside the enum.
    return "?";
}
// The camera draws its power from the bus: unplugged, its flash has none.
void Camera::Unplug() {
    std::lock_guard lock(bus_.Mutex());
    // Due events run first, so a pending reattach or a timed cut happens before the power goes
    // rather than after.
    bus_.Poll();  // what the device began before is under way when the power goes
    Impl& m = *impl_;
    if (m.flash) {
        m.flash->CutPower(m.Now());
        (void)m.flash->Powered(m.Now());
    }
    // Detach raises the generation only if the camera was present. It also bumps attachToken, so a
    // pending ReattachAfter does nothing.
    m.Detach();
}
void Camera::Replug() {
    std::lock_guard lock(bus_.Mutex());
    bus_.Poll();
    Impl& m = *impl_;
    if (m.flash) {
        m.flash->CutPower(m.Now());
        (void)m.flash->Powered(m.Now());
    }
    m.Detach();
    // A present camera's generation rises twice, once in Detach and once in Attach. If the boot
    // ends Dead, the camera stays off the bus.
    m.Attach();
}

std::vector<Guid> Camera::NodeTypes() const {
    std::lock_guard lock(bus_.Mutex());
    std::vector<Guid> out;
    for (NodeKind k : impl_->nodes) {
        switch (k) {
            case NodeKind::CameraTerminal: out.push_back(CameraTerminalNodeType()); break;
            case NodeKind::ProcessingUnit: out.push_back(ProcessingUnitNodeType()); break;
            // MainUnit, MainUnitSecond, Uart, I2c and OtherVendor all report the vendor-specific
            // node type.
            default: out.push_back(DevSpecificNodeType()); break;
        }
    }
    return out;
}

std::vector<std::optional<Guid>> Camera::NodeSets() const {
    std::lock_guard lock(bus_.Mutex());
    std::vector<std::optional<Guid>> out;
    for (NodeKind k : impl_->nodes) out.push_back(SetOfNode(k));
    return out;
}

std::vector<std::string> Camera::NodeNames() const {
    std::lock_guard lock(bus_.Mutex());
    std::vector<std::string> out;
    for (NodeKind k : impl_->nodes) {
        switch (k) {
            case NodeKind::CameraTerminal: out.emplace_back("Camera"); break;
            case NodeKind::ProcessingUnit: out.emplace_back("Processing Unit"); break;
            // As with NodeTypes, every node that is not a terminal or processing unit is named an
            // extension unit.
            default: out.emplace_back("Extension Unit"); break;
        }
    }
    return out;
}

// Takes no lock and hands out the raw Flash; it is null when the camera has no flash.
Flash* Camera::GetFlash() { return impl_->flash.get(); }

std::vector<std::uint8_t> Camera::FlashBytes() const {
    std::lock_guard lock(bus_.Mutex());
    // A camera without flash yields an empty vector.
    if (!impl_->flash) return {};
    auto d = impl_->flash->Data();
    return {d.begin(), d.end()};
}

std::uint8_t Camera::FlashProtection() const {
    std::lock_guard lock(bus_.Mutex());
    return impl_->flash ? impl_->flash->ProtectionBits() : 0;
}

std::uint8_t Camera::Register(std::uint16_t address) const {
    std::lock_guard lock(bus_.Mutex());
    // 0x2045 goes through ReadRegister, so its value follows device state. Every other address
    // returns the stored byte.
    if (address == 0x2045) return impl_->ReadRegister(address);
    return impl_->regs[address];
}

void Camera::SetRegister(std::uint16_t address, std::uint8_t value) {
    std::lock_guard lock(bus_.Mutex());
    // A plain store that skips the handling a device write would trigger.
    impl_->regs[address] = value;
}

bool Camera::ProgrammingMode() const {
    std::lock_guard lock(bus_.Mutex());
    return impl_->isp;
}

std::array<std::uint8_t, 13> Camera::CommandTable() const {
    std::lock_guard lock(bus_.Mutex());
    return impl_->table;
}

std::uint64_t Camera::RestartCount() const {
    std::lock_guard lock(bus_.Mutex());
    return impl_->restarts;
}

std::uint64_t Camera::RequestCount() const {
    std::lock_guard lock(bus_.Mutex());
    return impl_->requests;
}

// Takes no lock and returns a reference that a running request can change.
const std::vector<Request>& Camera::Transcript() const { return impl_->transcript; }

std::vector<std::string> Camera::TranscriptLines() const {
    std::lock_guard lock(bus_.Mutex());
    std::vector<std::string> out;
    out.reserve(impl_->transcript.size());
    // Each record is printed in Request::Text form, so data longer than 16 bytes is left out.
    for (const Request& r : impl_->transcript) out.push_back(r.Text());
    return out;
}

void Camera::ClearTranscript() {
    std::lock_guard lock(bus_.Mutex());
    impl_->transcript.clear();
}

}  // namespace sim
