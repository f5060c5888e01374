// One simulated capture device on the bus: a camera with our extension unit
// (chip, boot ROM, firmware services, serial flash), a USB webcam without it,
// or a virtual (non-USB) camera.
//
// The device side of the extension-unit protocol lives here. A backend hands
// every property request to Camera::Property and gets the device's answer in
// device terms (Answer): what the camera and the USB stack right above it
// did. Turning that into a result code is the backend's business, as it is
// for a real camera's driver.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/flash.h"

namespace sim {

class Bus;

// What the device does with one property request.
enum class Answer : std::uint8_t {
    Ok,                // done (a size query: the size is in *returned)
    NoControl,         // the node, its property set or the selector does not exist
    WrongLength,       // the length differs from the control's size
    NotOffered,        // the control does not take this request (a get on a set-only control)
    Stall,             // the device stalled the request without a reason
    StallNotReady,     // stalled, error code "not ready"
    StallWrongState,   // stalled, error code "wrong state"
    StallOutOfRange,   // stalled, error code "out of range"
    StallInvalid,      // stalled, error code "invalid unit, control or request"
    Timeout,           // no answer at all; the host gives up after kRequestTimeoutUs
    Short,             // a get answered fewer bytes than asked (the count is in *returned)
    Gone,              // the device is off the bus, or is not the one the handle was opened on
};
// Device-term name: "ok", "stall", "not_ready", "timeout", "short", "gone", ...
const char* AnswerName(Answer answer);
std::optional<Answer> AnswerFromName(const std::string& name);

// How long the host waits for a request the device never answers.
inline constexpr std::uint64_t kRequestTimeoutUs = 5'000'000;

// Property request flags (kernel-streaming property types).
inline constexpr std::uint32_t kFlagGet = 0x00000001;
inline constexpr std::uint32_t kFlagSet = 0x00000002;
inline constexpr std::uint32_t kFlagTopology = 0x10000000;

// A 128-bit property-set / node-type identifier (same fields as the platform's).
struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};
    friend bool operator==(const Guid&, const Guid&) = default;
    // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", braces optional; nullopt when malformed.
    static std::optional<Guid> Parse(const std::string& text);
    std::string ToString() const;
};

// Property sets and node types the device side knows.
Guid MainUnitSet();        // first-choice set of our extension unit
Guid MainUnitSetSecond();  // second-choice set
Guid UartUnitSet();
Guid I2cUnitSet();
Guid DevSpecificNodeType();   // vendor-specific node (extension unit)
Guid CameraTerminalNodeType();
Guid ProcessingUnitNodeType();

enum class CameraKind : std::uint8_t {
    Quorran,  // our camera: chip + extension unit + flash
    Webcam,   // USB video device without our extension unit
    Virtual,  // software camera, its device path is not USB
};

enum class NodeKind : std::uint8_t { CameraTerminal, ProcessingUnit, MainUnit, MainUnitSecond, Uart, I2c, OtherVendor };

// What the chip runs after its last boot. A sweep that cuts updates counts
// a Dead camera as a brick.
enum class BootState : std::uint8_t {
    Firmware,    // a complete firmware: enumerates with its descriptor's identity
    UpdateMode,  // the boot-loader family's boot loader, serving the download
    Rom,         // the boot ROM: no intact mark, or a restart into the ROM
    // The mark is intact but the code behind it is not a complete firmware
    // (partly programmed, partly erased, or never a firmware): the chip jumps
    // into it and hangs. It does not enumerate; only a flash programmer
    // revives it (in a test: write the flash through GetFlash(), then Replug).
    Dead,
};
// "firmware", "update mode", "rom", "dead".
const char* BootStateName(BootState state);

struct UsbIdentity {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::uint16_t rev = 0;
    friend bool operator==(const UsbIdentity&, const UsbIdentity&) = default;
};

// Scripted faults. Request numbers count every property request the camera
// received since it was made (size queries included), starting at 1; see
// Camera::RequestCount.
struct Fault {
    enum class Kind : std::uint8_t {
        FailRequest,     // request `request` answers `answer` (count times from there)
        UnplugAtRequest, // request `request` answers Gone and the camera leaves the bus
        UnplugAtTime,    // power is cut at device time `timeUs`, inside a request or between two:
                         // a program or erase running then stops part-way, and the
                         // camera leaves the bus when that request ends
        LoseAnswerAtRequest,  // request `request` is carried out, then power is cut before
                              // the answer: the host sees Gone
        NotReadyProbes,  // the next `count` size queries stall with "not ready"
        StuckBusy,       // `target`: "flash" (busy bit never clears), "spi" (0x2021), "spi2" (0x2C25),
                         // "handshake" (register 0x6000: the 056 digest, the 062 secure download)
        BitFlip,         // flip `mask` at `address` on program or read (`onRead`)
        WriteProtectPin, // the write-protect input is active
        ControlSize,     // selector `selector` reports and accepts `size` bytes
        CorruptBlock,    // the next `count` download-service runs: their first block arrives with `mask` flipped in its first byte
        DeviceChecksum,  // the download service's checksum (selector 11) answers with `mask` flipped
        // Request `request` is carried out and the device stays powered, but
        // the host sees `answer` (a status stage that never came, or a
        // restart the request asked for that came before it); the restart
        // still happens.
        CarriedOutAtRequest,
        // Request `request`, a get, is carried out and answered ok, with
        // other data: `target` "stale" (what the same selector answered
        // last, zeros when it never answered) or "garbage" (bytes seeded by
        // `mask` and the request number).
        GarbledAnswer,
        // Power goes part-way through the data stage of request `request`:
        // the device has not acted on it, the camera leaves the bus.
        CutInDataStage,
        // Re-enumeration: the next `count` times the camera enumerates with
        // another identity than before, the driver binds it `timeUs` late
        // (it is not on the host's bus until then).
        BindDelay,
        // The next `count` re-enumerations: the camera enumerates, drops off the
        // bus `timeUs` later and enumerates again `timeUs` after that (a
        // handle opened on the first one is stale).
        DoubleEnumeration,
        // The next re-enumeration: the host's first read of the device
        // descriptor fails, and the camera appears only after the port
        // reset and retry, `timeUs` later.
        DescriptorReadFails,
    };
    Kind kind = Kind::FailRequest;
    std::uint64_t request = 0;
    Answer answer = Answer::Stall;
    int count = 1;
    std::uint64_t timeUs = 0;
    std::optional<std::uint64_t> replugAfterUs;  // unplug faults: come back after this delay
    std::string target;
    std::uint32_t address = 0;
    std::uint8_t mask = 0x01;
    bool onRead = false;
    std::uint8_t selector = 0;
    std::uint32_t size = 0;
};

struct ChipConfig {
    // Chip letter the camera is meant to be recognised as ('e'..'q'); fills
    // the identification byte and variant registers below unless overridden.
    // The firmware of 'f', 'g', 'h', 'i' and 'l' has no 64-byte window write
    // (selector 22): the host programs small pieces through the SPI master.
    char letter = 'k';
    // Register 0x20FF, the silicon revision. It also decides which SPI
    // engines the chip has: none at 0x2020 on the 0xB_..0xD_ revisions; one
    // at 0x2C24 on 'n', 'q', 0x0E, 0x0F and the even revisions outside
    // 0xA_..0xD_.
    std::optional<std::uint8_t> idByte;
    // Initial register values (override presets). On 'n' the firmware shows
    // 0x20D9 and 0x20DA itself (sim/service_second_area.cpp): 0x20D9 bit 7
    // here only makes a chip without prefix data look for code at 0x8000.
    std::map<std::uint16_t, std::uint8_t> registers;
    std::optional<std::uint8_t> csActive;                // chip-select level of the register SPI engine (0 or 2)
    std::optional<std::uint8_t> writeProtectBit;         // bit of 0x2045 that reads 1 while writing is allowed
    std::optional<bool> ispRequired;                     // erase/program need programming mode (selector 9)
    // The boot code jumps into the code only when these two bytes stand at
    // this offset; otherwise the chip runs its ROM. Code behind the mark
    // that is not a complete firmware leaves the camera dead (BootState). Defaults: A5 58 at 0; 'n': "CY" or
    // "DZ" at 0x100 (0x8100 with 0x20D9 bit 7 set); 'q': 95 27 at 0x100.
    std::optional<std::uint32_t> signatureOffset;
    std::optional<std::array<std::uint8_t, 2>> signature;
    bool firmwareWpMarkers = false;                      // running firmware shows 'F','W','P','O' at 0x0700
    // The device-firmware-update service (selectors 10, 11, 12, 24): on by
    // default for 'j' and 'l'. Selector 9 = 0 then ends it and restarts the chip.
    std::optional<bool> dfu;
    // 'q': how fast the firmware hashes a slot it received once register
    // 0x6000 is written 0 (bytes per millisecond; default 2000). Register
    // 0x6000 reads busy, and the firmware refuses other commands, until the
    // hash is done.
    std::optional<std::uint32_t> secureHashBytesPerMs;
};

// A flash part outside the catalogue (described to the host by a custom
// description file).
struct CustomFlashPart {
    std::string name = "CUSTOM";
    std::uint32_t size = 0x20000;
    std::optional<std::array<std::uint8_t, 3>> id9F;
    std::optional<std::array<std::uint8_t, 3>> id90;
    std::optional<std::array<std::uint8_t, 3>> idAB;
    FlashFamily family = FlashFamily::Standard;
};

// Per-camera overrides of the flash part's typical times (microseconds).
struct FlashTimingOverride {
    std::optional<std::uint32_t> pageProgram, byteProgram, sectorErase, blockErase, chipErasePer64K, statusWrite;
};

struct NodeConfig {
    NodeKind kind = NodeKind::MainUnit;
};

struct CameraConfig {
    CameraKind kind = CameraKind::Quorran;
    int hub = 1;   // 1-based hub number
    int port = 1;  // bus address on that hub
    int interfaceNumber = 0;
    std::string friendlyName = "KLM-TR4410C";
    std::string deviceClass = "image";  // "image" (still-image class) or "camera"
    bool customCameraProp = false;      // the driver offers its private interface
    std::optional<std::string> serial;  // unique part of the instance identifier; derived from hub/port when absent

    // Identity of a device that has no flash to boot from (webcam, virtual
    // camera) and the identity our chip's boot ROM enumerates with.
    // The ROM identity is the chip's own (vendor 0x2588, product 0x0058,
    // release 0x0001): not the model's product, so a camera stuck in its ROM
    // is never taken for a KLM-TR4410C with old or new firmware.
    UsbIdentity fixedIdentity{0x2588, 0x1001, 0x0100};
    UsbIdentity romIdentity{0x2588, 0x0058, 0x0001};

    ChipConfig chip;
    std::string flashPart = "W25X10CL";
    std::optional<CustomFlashPart> customFlash;  // replaces flashPart when set
    std::vector<std::uint8_t> flashImage;  // initial content from offset 0; the rest is erased
    // Images that count as complete firmware besides the generated ones
    // (which carry their own check value): the boot code runs code that
    // holds one of them from its code start (firmware_image/boot_check.h).
    std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> completeImages;
    // The flash's non-volatile status bits (block protection 0x1C, its lock
    // 0x80); absent: as the part leaves the factory (FactoryStatus).
    std::optional<std::uint8_t> flashStatus;
    FlashTimingOverride flashTiming;
    // Seed of what a power cut or a restart leaves of a running program,
    // erase or status write.
    std::uint64_t flashCutSeed = 0x5EED;
    std::vector<NodeConfig> nodes;         // empty: the default topology for the kind
    std::map<std::uint8_t, std::uint32_t> selectorSizes;  // empty: DefaultSelectorSizes(chip letter)
    std::uint64_t reenumerateDelayUs = 1'000'000;
    std::vector<Fault> faults;
};

// Selector sizes of the main unit for a chip letter: registers (2, 3), flash
// command table (7, 8, 16), programming mode (9), erase (13), address (14),
// chunk (15: 4096, or 1024 on 'j' and 'l'), window (22), identification (23:
// 3, or the 4096-byte dump on 'l'), 32-bit reads (26, 27); the download
// service (10, 11 and 12 on 'j'; 10, 11 and 24 on 'l'); the signature
// control (31) on 'q'.
std::map<std::uint8_t, std::uint32_t> DefaultSelectorSizes(char letter);

// One recorded request.
struct Request {
    enum class Op : std::uint8_t { Get, Set, Size };
    std::uint64_t number = 0;  // 1-based, as Fault::request counts
    std::uint64_t timeUs = 0;  // device time when it arrived
    Op op = Op::Get;
    Guid set;
    std::uint32_t node = 0;
    std::uint32_t selector = 0;
    std::uint32_t length = 0;
    std::vector<std::uint8_t> data;  // bytes sent (set) or answered (get, on success)
    Answer result = Answer::Ok;
    std::uint32_t returned = 0;
    // "SET sel=13 len=4 00 10 00 00 -> ok", "GET sel=3 len=1 -> ok C2",
    // "GET sel=15 len=4096 -> ok", "SIZE sel=15 -> 4096", "... -> stall".
    // Data of more than 16 bytes is not printed.
    std::string Text() const;
};

class Camera {
public:
    Camera(Bus& bus, int id, CameraConfig config);
    ~Camera();
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    int Id() const { return id_; }
    const CameraConfig& Config() const { return config_; }
    CameraKind Kind() const { return config_.kind; }
    int Hub() const { return config_.hub; }
    int Port() const { return config_.port; }

    // Bus state. Generation grows at every attach; a backend keeps the
    // generation it opened and the device answers Gone to a stale one.
    bool Present() const;
    std::uint64_t Generation() const;
    // Identity of the current (or, while off the bus, the last) enumeration.
    UsbIdentity Identity() const;
    bool RunningFromRom() const;
    // What the chip runs since its last boot (Dead: it is off the bus).
    BootState State() const;
    void Unplug();
    void Replug();  // attaches at once (boots again)

    // Topology as the capture filter reports it.
    std::vector<Guid> NodeTypes() const;
    std::vector<std::string> NodeNames() const;
    // The vendor property set of each node (none for terminals and standard units).
    std::vector<std::optional<Guid>> NodeSets() const;

    // A property request on node `node`. get/set: data[0..length); size
    // query: data null and length 0 with the get flag.
    Answer Property(std::uint64_t generation, const Guid& set, std::uint32_t id, std::uint32_t flags,
                           std::uint32_t node, std::uint8_t* data, std::uint32_t length, std::uint32_t* returned);

    // Device state for tests.
    Flash* GetFlash();  // null for a camera without flash
    std::vector<std::uint8_t> FlashBytes() const;
    std::uint8_t FlashProtection() const;  // the flash's non-volatile status bits
    std::uint8_t Register(std::uint16_t address) const;
    void SetRegister(std::uint16_t address, std::uint8_t value);  // no side effects
    bool ProgrammingMode() const;
    std::array<std::uint8_t, 13> CommandTable() const;  // slots 1..12 and the attribute
    std::uint64_t RestartCount() const;

    // Faults.
    void AddFault(const Fault& fault);
    void ClearFaults();
    std::uint64_t RequestCount() const;

    // Transcript of every request since the last clear. Transcript() hands
    // out the records themselves: read it while no request is running.
    const std::vector<Request>& Transcript() const;
    std::vector<std::string> TranscriptLines() const;
    void ClearTranscript();

    struct Impl;

private:
    void AttachAtStart();
    Bus& bus_;
    int id_;
    CameraConfig config_;
    std::unique_ptr<Impl> impl_;
    friend class Bus;
};

}  // namespace sim
