// The inside of one simulated camera, shared by the files of the device model:
//
//   chip.cpp       register file, the chip's SPI engines, per-letter presets
//   boot.cpp       boot code (which code runs, the identity it enumerates
//                  with), attach, detach and restart
//   firmware.cpp   the firmware's common extension-unit controls and its
//                  flash access
//   dispatch.cpp   request routing (node, set, size, length, direction) and
//                  the time each request costs
//   faults.cpp     scripted faults
//   services.cpp   the table of family services; each family's own firmware
//                  behaviour lives in its own file (service_*.cpp)
//   service_boot_loader.cpp  the boot-loader family's boot stages and its
//                  update mode
//
// Nothing here is part of the simulator's interface: tests and backends use
// sim/camera.h and sim/bus.h.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "sim/bus.h"
#include "sim/camera.h"
#include "sim/flash.h"

namespace sim {

// Time a control request takes on a USB 2.0 high-speed bus: setup and status
// stages (about two micro-frames of scheduling each on a shared controller)
// plus the data stage in 64-byte packets.
inline std::uint64_t TransferCostUs(std::uint32_t length) {
    return 250 + (static_cast<std::uint64_t>(length) + 63) / 64 * 2;
}

// SPI clock of the chip's flash interface: 24 MHz, 1/3 microsecond per byte.
inline std::uint64_t SpiCostUs(std::uint64_t bytes) { return bytes / 3; }

inline std::uint32_t Le32(const std::uint8_t* p) {
    return p[0] | (static_cast<std::uint32_t>(p[1]) << 8) | (static_cast<std::uint32_t>(p[2]) << 16) |
           (static_cast<std::uint32_t>(p[3]) << 24);
}

// Where the boot code looks for the code mark, and where the code (with its
// USB device descriptor) starts. A family service may move both.
struct BootCode {
    std::uint32_t markAt = 0;
    std::uint32_t codeStart = 0;
    // Flash offset of the running code's device address 0 (what selector 27
    // reads at addresses with bit 23 set).
    std::uint32_t codeBase = 0;
    std::vector<std::array<std::uint8_t, 2>> marks;  // any of them starts the code
    // The family's boot code has already checked that the code is complete
    // (the 062 slot digest).
    bool verified = false;
};

// What a family's own boot code decided: the identity the chip enumerates
// with, and whether that is its ROM.
struct BootOutcome {
    UsbIdentity identity;
    BootState state = BootState::Firmware;
};

// The firmware behaviour one chip family adds to the common firmware. Every
// hook answers "not mine" by default; the first service that claims a
// selector or register handles it.
class FamilyService {
public:
    explicit FamilyService(Camera::Impl& chip) : chip_(chip) {}
    virtual ~FamilyService() = default;
    FamilyService(const FamilyService&) = delete;
    FamilyService& operator=(const FamilyService&) = delete;

    // The chip (re)booted: whatever the service held in RAM is gone.
    virtual void Reset() {}
    // Where the boot code finds this family's code in `flash`.
    virtual void LocateCode(std::span<const std::uint8_t> /*flash*/, BootCode& /*code*/) {}
    // A family whose boot code decides itself what runs (the first service
    // that answers wins); `intoRom` is a restart into the ROM.
    virtual std::optional<BootOutcome> DecideBoot(std::span<const std::uint8_t> /*flash*/, bool /*intoRom*/) {
        return std::nullopt;
    }
    // Every main-unit request, before the firmware acts on it: an answer
    // refuses it (a device busy with work of its own, a flash write outside
    // what the family's start mode allows); nullopt lets it through.
    virtual std::optional<Answer> Admit(std::uint8_t /*sel*/, bool /*set*/, const std::uint8_t* /*d*/,
                                        std::uint32_t /*len*/) {
        return std::nullopt;
    }
    // A get or set of a main-unit control the common firmware does not
    // serve; nullopt when the family has no such control either.
    virtual std::optional<Answer> Control(std::uint8_t /*sel*/, bool /*set*/, std::uint8_t* /*d*/,
                                                 std::uint32_t /*len*/) {
        return std::nullopt;
    }
    // Programming mode (selector 9) is being set to `on`; called before the
    // common firmware records it. True: the service took the request as its
    // own, and the services after it do not see it.
    virtual bool ProgrammingMode(bool /*on*/) { return false; }
    // A transaction of the SPI engine at 0x2C24 (the bytes queued) is about
    // to reach the flash; false: the family's firmware keeps the engine from
    // it, and the engine runs nothing.
    virtual bool EngineTakes(const std::vector<std::uint8_t>& /*tx*/) { return true; }
    // A register with a side effect of this family; nullopt / false: not one.
    // A flash chunk (selector 15) the firmware has just programmed.
    virtual void ChunkWritten(std::uint32_t /*address*/, const std::uint8_t* /*data*/, std::uint32_t /*length*/) {}
    virtual std::optional<std::uint8_t> ReadRegister(std::uint16_t /*address*/) { return std::nullopt; }
    virtual bool WriteRegister(std::uint16_t /*address*/, std::uint8_t /*value*/) { return false; }

protected:
    Camera::Impl& chip_;
};

// One row of the service table (services.cpp).
struct ServiceEntry {
    const char* name;
    // The chip carries this service (decided once, when the camera is made).
    bool (*present)(const CameraConfig& config);
    std::unique_ptr<FamilyService> (*make)(Camera::Impl& chip);
    // Selector sizes the family's firmware adds or changes for a chip letter.
    void (*sizes)(char letter, std::map<std::uint8_t, std::uint32_t>& sizes);
};
std::span<const ServiceEntry> FamilyServices();

// Factories of the services in the table.
std::unique_ptr<FamilyService> MakeDownloadService(Camera::Impl& chip);
std::unique_ptr<FamilyService> MakeBootLoaderFamily(Camera::Impl& chip);
std::unique_ptr<FamilyService> MakeSecureService(Camera::Impl& chip);
std::unique_ptr<FamilyService> MakeSecondAreaBoot(Camera::Impl& chip);

struct Camera::Impl {
    Camera& self;
    Bus& bus;
    const CameraConfig& config;

    // Resolved chip configuration (chip.cpp, ResolveChip).
    std::array<std::uint8_t, 65536> initialRegs{};
    std::array<std::uint8_t, 65536> regs{};
    std::uint8_t csActive = 0;
    std::uint8_t wpBit = 0x04;
    bool ispRequired = true;
    std::uint32_t sigOffset = 0;
    std::array<std::uint8_t, 2> signature{0xA5, 0x58};
    char letter = 'k';
    // Which ways to the flash the chip has besides the chunk controls: the
    // SPI master at 0x2020.., the engine at 0x2C24.., and the firmware's
    // 64-byte window write (with a length byte first on 'j').
    bool registerEngine = true;
    bool secondEngine = true;
    bool windowWrite = true;
    bool windowLengthByte = false;
    // The firmware clears the flash's block protection itself before an
    // erase, with the status-write commands of the table the host loaded.
    // The 056 and 062 firmware leave that to the host, which unlocks through
    // the engine at 0x2C24 before it writes.
    bool firmwareUnlocks = true;

    std::optional<FlashPart> customPart;
    std::unique_ptr<Flash> flash;
    std::vector<NodeKind> nodes;
    std::map<std::uint8_t, std::uint32_t> sizes;
    std::vector<std::unique_ptr<FamilyService>> services;

    // Bus state.
    bool present = false;
    std::uint64_t generation = 0;
    std::uint64_t attachToken = 0;
    bool forceRom = false;
    bool fromRom = false;
    BootState state = BootState::Rom;
    std::uint32_t codeBase = 0;
    UsbIdentity identity;
    std::uint64_t restarts = 0;
    bool restartPending = false;
    bool restartIntoRom = false;

    // Firmware state (lost on restart).
    bool isp = false;
    // The firmware is busy with an operation a request started (entering
    // programming mode, an erase it runs on after answering) and answers
    // every flash control of the main unit "not ready" until then.
    std::uint64_t notReadyUntil = 0;
    void NotReadyFor(std::uint64_t us) { notReadyUntil = std::max(notReadyUntil, Now() + us); }
    // Not ready while the flash finishes what it runs now, for at most `cap`.
    void NotReadyWhileFlashBusy(std::uint64_t cap);
    // The boot ROM or boot loader of the boot-loader family runs (its
    // download service, with the chip-erase control 24).
    bool BootStageService() const { return state != BootState::Firmware && sizes.count(24) != 0; }
    std::uint8_t slot = 0;
    std::array<std::uint8_t, 13> table{};
    std::uint8_t idCommand = 0x9F;
    std::uint16_t regAddr = 0;
    std::uint32_t flashAddr = 0;
    std::uint32_t dumpAddr = 0;
    std::uint32_t asicAddr = 0;
    // Second SPI engine.
    std::vector<std::uint8_t> tx;
    std::deque<std::uint8_t> rx;
    bool engineStuck = false;
    std::uint64_t engineBusyUntil = 0;

    // Faults.
    std::vector<Fault> faults;
    int notReadyLeft = 0;
    bool stuckSpi = false;
    bool stuckSpi2 = false;
    bool stuckHandshake = false;  // register 0x6000 of the digest (056) or secure (062) handshake never clears
    bool wpPin = false;
    std::map<std::uint8_t, std::uint32_t> sizeOverride;
    int corruptRunsLeft = 0;  // download-service runs whose first block arrives damaged
    std::uint8_t corruptMask = 0x01;
    std::uint8_t checksumSkew = 0;

    std::uint64_t requests = 0;
    std::vector<Request> transcript;

    Impl(Camera& c, Bus& b) : self(c), bus(b), config(c.Config()) {}

    // Device time. While a request runs the clock is read once, when the
    // request starts, and moved on by what the request spends: the firmware
    // touches the flash byte by byte, and reading a shared clock under the
    // bus lock for each byte cost a quarter of a sweep's time.
    std::uint64_t Now() { return requestNow ? *requestNow : bus.NowMicros(); }
    void Spend(std::uint64_t us) {
        if (us == 0) return;
        bus.Spend(us);
        if (requestNow) *requestNow = bus.NowMicros();
    }
    std::optional<std::uint64_t> requestNow;

    // chip.cpp
    void ResolveChip();
    bool PlainRegister(std::uint16_t a) const;
    std::uint8_t ReadRegister(std::uint16_t a);
    void WriteRegister(std::uint16_t a, std::uint8_t v);
    void RunEngine();

    // boot.cpp
    void Boot();
    void ResetFirmware();
    void Attach();
    void Detach();
    void Restart(bool intoRom);
    void RequestRestart(bool intoRom);
    // Attaches again `delay` after now unless the camera was attached or
    // unplugged in between.
    void ReattachAfter(std::uint64_t delay);

    // firmware.cpp: the firmware talking to the flash, and its controls.
    void Cs(bool on);
    std::uint8_t Xfer(std::uint8_t b);
    bool WaitReady();
    void Command(std::initializer_list<std::uint8_t> bytes);
    bool FwUnprotect();
    Answer FwErase(std::uint32_t address);
    Answer FwProgram(std::uint32_t address, const std::uint8_t* data, std::uint32_t length);
    Answer FwRead(std::uint32_t address, std::uint8_t* out, std::uint32_t length);
    Answer FwIdentify(std::uint8_t* out);
    Answer FwDump(std::uint32_t address, std::uint8_t* out, std::uint32_t length);
    Answer MainUnit(std::uint8_t sel, bool set, std::uint8_t* d, std::uint32_t len);

    // dispatch.cpp
    std::optional<std::uint32_t> ControlSize(NodeKind kind, std::uint8_t selector) const;
    bool LengthAccepted(std::uint8_t sel, bool set, std::uint32_t length, std::uint32_t size) const;
    Answer Handle(const Guid& set, std::uint32_t id, std::uint32_t flags, std::uint32_t node,
                         std::uint8_t* data, std::uint32_t length, std::uint32_t* returned, Request& rec);

    // faults.cpp: the scripted answer for request `number`, if any.
    struct Scripted {
        Answer answer = Answer::Stall;
        bool unplug = false;
        bool carriedOut = false;  // the request runs before the power goes
        std::optional<std::uint64_t> replugAfter;
        bool cutInDataStage = false;  // power goes half-way through the data stage
        std::optional<Fault> garble;  // the answer's data is replaced (Fault::GarbledAnswer)
    };
    // The data of a garbled answer to request `rec` (faults.cpp).
    void Garble(const Fault& fault, const Request& rec, std::uint8_t* data, std::uint32_t length) const;
    // Re-enumeration faults, applied after every attach (faults.cpp).
    struct EnumerationFaults {
        int bindDelays = 0;
        std::uint64_t bindDelayUs = 0;
        int doubles = 0;
        std::uint64_t doubleAfterUs = 0;
        int descriptorFailures = 0;
        std::uint64_t descriptorRetryUs = 0;
        std::optional<UsbIdentity> lastIdentity;
    } enumeration;
    void ApplyEnumerationFaults();
    // Off the host's bus for `delay` without a restart; back with a new generation.
    void HoldOffBus(std::uint64_t delay);
    // Power leaves the camera at device time `at` (the flash stops where it
    // stood then) and the camera leaves the bus at the end of the request
    // running at that moment, or at `at` when none runs; it comes back
    // `replug` later, or never.
    struct PowerCut {
        std::uint64_t at = 0;
        std::optional<std::uint64_t> replug;
    };
    std::optional<PowerCut> powerCut;
    void CutPower(std::uint64_t at, std::optional<std::uint64_t> replug);
    // Leaves the bus when the cut is due; true when it did.
    bool PowerCutDue();
    std::optional<Scripted> ScriptedAnswer(std::uint64_t number) const;
};

// The vendor property set a node carries; terminals and standard units carry none.
std::optional<Guid> SetOfNode(NodeKind kind);

}  // namespace sim
