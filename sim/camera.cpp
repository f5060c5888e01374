#include "sim/camera.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>

#include "sim/bus.h"

namespace sim {
namespace {

constexpr Guid G(std::uint32_t d1, std::uint16_t d2, std::uint16_t d3, std::array<std::uint8_t, 8> d4) {
    return Guid{d1, d2, d3, d4};
}

// A vendor unit of some other maker: a node our sets are never found on.
const Guid kOtherVendorSet = G(0x2A1C4C3E, 0x91B7, 0x4E5D, {0xA0, 0x6F, 0x31, 0x55, 0x0C, 0x8D, 0x7E, 0x12});

// The vendor property set a node carries; terminals and standard units carry none.
std::optional<Guid> SetOfNode(NodeKind kind) {
    switch (kind) {
        case NodeKind::MainUnit: return MainUnitSet();
        case NodeKind::MainUnitSecond: return MainUnitSetSecond();
        case NodeKind::Uart: return UartUnitSet();
        case NodeKind::I2c: return I2cUnitSet();
        case NodeKind::OtherVendor: return kOtherVendorSet;
        default: return std::nullopt;
    }
}

// Time a control request takes on a USB 2.0 high-speed bus: setup and status
// stages (about two micro-frames of scheduling each on a shared controller)
// plus the data stage in 64-byte packets.
std::uint64_t TransferCostUs(std::uint32_t length) { return 250 + (static_cast<std::uint64_t>(length) + 63) / 64 * 2; }

// SPI clock of the chip's flash interface: 24 MHz, 1/3 microsecond per byte.
std::uint64_t SpiCostUs(std::uint64_t bytes) { return bytes / 3; }

// The firmware waits this long for the flash to become ready, then gives up
// and stalls the request.
constexpr std::uint64_t kFirmwareFlashTimeoutUs = 3'000'000;

// The secure download's handshake times: decoding the signature value and
// finishing the hash over the code written.
constexpr std::uint64_t kSignatureDecodeUs = 40'000;
constexpr std::uint64_t kHashFinishUs = 20'000;

constexpr std::array<std::uint8_t, 13> kDefaultTable = {0x03, 0x0B, 0x05, 0x06, 0x04, 0x20, 0xD8,
                                                         0xC7, 0x02, 0xFF, 0xFF, 0x01, 0x00};

std::uint32_t Le32(const std::uint8_t* p) {
    return p[0] | (static_cast<std::uint32_t>(p[1]) << 8) | (static_cast<std::uint32_t>(p[2]) << 16) |
           (static_cast<std::uint32_t>(p[3]) << 24);
}

struct Preset {
    char letter;
    std::uint8_t id;
    std::map<std::uint16_t, std::uint8_t> regs;
};

// Identification byte and variant registers that make each chip letter come
// out of chip recognition.
const Preset* FindPreset(char letter) {
    static const Preset kPresets[] = {
        {'e', 0xC3, {}},  // 'e' needs a failing read of 0x209E (a fault)
        {'f', 0x61, {}},
        {'g', 0x91, {}},
        {'h', 0x81, {}},
        {'i', 0xA1, {{0x20D0, 0x00}}},
        {'j', 0xB3, {}},
        {'k', 0xC3, {}},
        {'l', 0xA1, {{0x20D0, 0x10}}},
        {'m', 0xD1, {}},
        {'n', 0x0E, {}},
        {'o', 0xC2, {{0x2051, 0x04}}},
        {'p', 0x13, {{0x2051, 0x05}}},
        {'q', 0x20, {{0x209E, 0x3E}, {0x20A1, 0x00}}},
    };
    for (const Preset& p : kPresets)
        if (p.letter == letter) return &p;
    return nullptr;
}

}  // namespace

std::map<std::uint8_t, std::uint32_t> DefaultSelectorSizes(char letter) {
    std::map<std::uint8_t, std::uint32_t> sizes = {{2, 2},    {3, 1},  {7, 1},  {8, 1},  {9, 1},  {13, 4}, {14, 4},
                                                   {15, 4096}, {16, 1}, {22, 64}, {23, 3}, {26, 4}, {27, 4}};
    if (letter == 'j') {
        sizes[10] = 1024;
        sizes[11] = 1;
        sizes[12] = 1;
        sizes[15] = 1024;
    }
    if (letter == 'l') {
        sizes[10] = 64;  // the boot-loader download keeps one block in 64 bytes
        sizes[11] = 1;
        sizes[15] = 1024;
        sizes[23] = 4096;  // dump control
        sizes[24] = 27;
    }
    if (letter == 'q') sizes[31] = 32;
    return sizes;
}

// ---------------------------------------------------------------------------

std::optional<Guid> Guid::Parse(const std::string& input) {
    std::string text = input;
    if (!text.empty() && text.front() == '{') {
        if (text.back() != '}') return std::nullopt;
        text = text.substr(1, text.size() - 2);
    }
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return std::nullopt;
    auto hex = [&](std::size_t pos, std::size_t digits, std::uint64_t* v) {
        *v = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            const char c = text[pos + i];
            int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (d < 0) return false;
            *v = (*v << 4) | static_cast<std::uint64_t>(d);
        }
        return true;
    };
    Guid g;
    std::uint64_t v = 0;
    if (!hex(0, 8, &v)) return std::nullopt;
    g.data1 = static_cast<std::uint32_t>(v);
    if (!hex(9, 4, &v)) return std::nullopt;
    g.data2 = static_cast<std::uint16_t>(v);
    if (!hex(14, 4, &v)) return std::nullopt;
    g.data3 = static_cast<std::uint16_t>(v);
    const std::size_t pos4[8] = {19, 21, 24, 26, 28, 30, 32, 34};
    for (int i = 0; i < 8; ++i) {
        if (!hex(pos4[i], 2, &v)) return std::nullopt;
        g.data4[i] = static_cast<std::uint8_t>(v);
    }
    return g;
}

std::string Guid::ToString() const {
    char buf[40];
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", data1, data2, data3, data4[0],
                  data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
    return buf;
}

Guid MainUnitSet() { return G(0x63610682, 0x5070, 0x49AB, {0xB8, 0xCC, 0xB3, 0x85, 0x5E, 0x8D, 0x22, 0x1D}); }
Guid MainUnitSetSecond() { return G(0x7D5A1D99, 0x5B32, 0x428B, {0x8C, 0xAD, 0x67, 0x1B, 0x8A, 0x65, 0xF3, 0x7A}); }
Guid UartUnitSet() { return G(0xD5C2F42C, 0x1808, 0x4D9F, {0xBE, 0x56, 0x75, 0x3E, 0x27, 0x1C, 0x92, 0x44}); }
Guid I2cUnitSet() { return G(0xB726ABEA, 0x8E72, 0x4154, {0xBD, 0xEA, 0xEA, 0xA0, 0x94, 0x0F, 0x79, 0xC8}); }
Guid DevSpecificNodeType() { return G(0x941C7AC0, 0xC559, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}); }
Guid CameraTerminalNodeType() { return G(0xDFF229E1, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}); }
Guid ProcessingUnitNodeType() { return G(0xDFF229E5, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}); }

std::string Request::Text() const {
    std::string s;
    char buf[64];
    const char* opName = op == Op::Get ? "GET" : op == Op::Set ? "SET" : "SIZE";
    if (op == Op::Size)
        std::snprintf(buf, sizeof buf, "SIZE sel=%u", selector);
    else
        std::snprintf(buf, sizeof buf, "%s sel=%u len=%u", opName, selector, length);
    s = buf;
    auto bytes = [&]() {
        if (data.size() > 16) return;
        for (std::uint8_t b : data) {
            std::snprintf(buf, sizeof buf, " %02X", b);
            s += buf;
        }
    };
    if (op == Op::Set) bytes();
    if (op == Op::Size) {
        if (result == kMoreData)
            std::snprintf(buf, sizeof buf, " -> %u", returned);
        else
            std::snprintf(buf, sizeof buf, " -> 0x%08X", result);
        return s + buf;
    }
    if (result == kOk) {
        s += " -> ok";
        if (op == Op::Get) bytes();
    } else {
        std::snprintf(buf, sizeof buf, " -> 0x%08X", result);
        s += buf;
    }
    return s;
}

// ---------------------------------------------------------------------------

struct Camera::Impl {
    Camera& self;
    Bus& bus;

    // Resolved chip configuration.
    std::array<std::uint8_t, 65536> initialRegs{};
    std::array<std::uint8_t, 65536> regs{};
    std::uint8_t csActive = 0;
    std::uint8_t wpBit = 0x04;
    bool ispRequired = true;
    std::uint32_t sigOffset = 0;
    std::array<std::uint8_t, 2> signature{0xA5, 0x58};
    char letter = 'k';
    // Which ways to the flash the chip has besides the chunk controls (see
    // the constructor): the SPI master at 0x2020.., the engine at 0x2C24..,
    // and the firmware's 64-byte window write.
    bool registerEngine = true;
    bool secondEngine = true;
    bool windowWrite = true;

    std::optional<FlashPart> customPart;
    std::unique_ptr<Flash> flash;
    std::vector<NodeKind> nodes;
    std::map<std::uint8_t, std::uint32_t> sizes;

    // Bus state.
    bool present = false;
    std::uint64_t generation = 0;
    std::uint64_t attachToken = 0;
    bool forceRom = false;
    bool fromRom = false;
    UsbIdentity identity;
    std::uint64_t restarts = 0;
    bool restartPending = false;
    bool restartIntoRom = false;

    // Firmware service state (lost on restart).
    bool isp = false;
    std::uint8_t slot = 0;
    std::array<std::uint8_t, 13> table = kDefaultTable;
    std::uint8_t idCommand = 0x9F;
    std::uint16_t regAddr = 0;
    std::uint32_t flashAddr = 0;
    std::uint32_t dumpAddr = 0;
    std::uint32_t asicAddr = 0;
    // Download service of the device-firmware-update families.
    bool dfu = false;
    bool dfuActive = false;
    std::uint32_t dfuPos = 0;
    std::uint8_t dfuChecksum = 0;
    std::uint32_t dfuProtectedBelow = 0;
    std::vector<bool> dfuErased;
    bool dfuFinished = false;
    // Second SPI engine.
    std::vector<std::uint8_t> tx;
    std::deque<std::uint8_t> rx;
    bool engineStuck = false;
    std::uint64_t engineBusyUntil = 0;
    // Signature handshake of the secure download (register 0x6000).
    std::uint64_t handshakeBusyUntil = 0;
    bool hashing = false;

    // Faults.
    std::vector<Fault> faults;
    int notReadyLeft = 0;
    bool stuckSpi = false;
    bool stuckSpi2 = false;
    bool wpPin = false;
    std::map<std::uint8_t, std::uint32_t> sizeOverride;

    std::uint64_t requests = 0;
    std::vector<Request> transcript;

    Impl(Camera& c, Bus& b) : self(c), bus(b) {}

    std::uint64_t Now() { return bus.NowMicros(); }
    void Spend(std::uint64_t us) { bus.Spend(us); }

    // --- boot -------------------------------------------------------------

    void Boot() {
        regs = initialRegs;
        isp = false;
        slot = 0;
        table = kDefaultTable;
        idCommand = 0x9F;
        regAddr = 0;
        flashAddr = dumpAddr = asicAddr = 0;
        dfuActive = false;
        dfuFinished = false;
        handshakeBusyUntil = 0;
        hashing = false;
        tx.clear();
        rx.clear();
        engineStuck = false;
        engineBusyUntil = 0;
        if (flash) {
            flash->Deselect(Now());
            flash->SetWriteProtectPin(wpPin);
        }
        const CameraConfig& cfg = self.config_;
        if (cfg.kind != CameraKind::Quorran) {
            identity = cfg.fixedIdentity;
            fromRom = false;
            return;
        }
        std::optional<UsbIdentity> fw;
        const auto data = flash->Data();
        // The 056 family runs its code from the second area (0x8000) when
        // 0x20D9 bit 7 is set, and its boot code accepts either code mark.
        std::uint32_t at = sigOffset;
        std::uint32_t codeStart = 0;
        if (letter == 'n' && !cfg.chip.signatureOffset && (initialRegs[0x20D9] & 0x80)) at += 0x8000;
        // The 062 family with slots: a prefix record (95 28) at 0 names the
        // current slot, whose code carries the mark 0x100 bytes in.
        if (letter == 'q' && !cfg.chip.signatureOffset && data.size() >= 100 && data[0] == 0x95 && data[1] == 0x28) {
            const std::uint8_t slot = data[7];
            if (slot > 1) {
                at = static_cast<std::uint32_t>(data.size());  // no current code: ROM
            } else {
                const std::size_t f = 12 + 44 * slot + 4;
                codeStart = (static_cast<std::uint32_t>(data[f]) << 24) | (static_cast<std::uint32_t>(data[f + 1]) << 16) |
                            (static_cast<std::uint32_t>(data[f + 2]) << 8) | data[f + 3];
                at = codeStart < data.size() - 0x102 ? codeStart + 0x100 : static_cast<std::uint32_t>(data.size());
            }
        }
        auto marked = [&](std::uint8_t a, std::uint8_t b) {
            return at + 1 < data.size() && data[at] == a && data[at + 1] == b;
        };
        const bool signed_ = marked(signature[0], signature[1]) || (letter == 'n' && !cfg.chip.signature && marked('D', 'Z'));
        if (signed_ && !forceRom) fw = FindDescriptor(data.subspan(codeStart));
        forceRom = false;
        fromRom = !fw.has_value();
        identity = fw ? *fw : cfg.romIdentity;
        const bool markers = cfg.chip.firmwareWpMarkers && !fromRom;
        regs[0x0700] = markers ? 'F' : 0;
        regs[0x0701] = markers ? 'W' : 0;
        regs[0x0702] = markers ? 'P' : 0;
        regs[0x0703] = markers ? 'O' : 0;
    }

    static std::optional<UsbIdentity> FindDescriptor(std::span<const std::uint8_t> data) {
        static constexpr std::uint8_t head[8] = {0x12, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40};
        const std::size_t limit = std::min<std::size_t>(data.size(), 0x10000);
        for (std::size_t i = 0; i + 14 <= limit; ++i) {
            if (std::memcmp(data.data() + i, head, 8) != 0) continue;
            UsbIdentity id;
            id.vid = static_cast<std::uint16_t>(data[i + 8] | (data[i + 9] << 8));
            id.pid = static_cast<std::uint16_t>(data[i + 10] | (data[i + 11] << 8));
            id.rev = static_cast<std::uint16_t>(data[i + 12] | (data[i + 13] << 8));
            return id;
        }
        return std::nullopt;
    }

    void Attach() {
        present = true;
        ++generation;
        Boot();
    }

    void Detach() {
        if (present) ++generation;
        present = false;
        ++attachToken;  // cancels a pending re-enumeration
    }

    void Restart(bool intoRom) {
        Detach();
        ++restarts;
        forceRom = intoRom;
        const std::uint64_t token = attachToken;
        bus.Schedule(Now() + self.config_.reenumerateDelayUs, [this, token] {
            if (token == attachToken && !present) Attach();
        });
    }

    // --- firmware talking to the flash --------------------------------------

    void Cs(bool on) {
        if (on)
            flash->Select(Now());
        else
            flash->Deselect(Now());
    }
    std::uint8_t Xfer(std::uint8_t b) { return flash->Transfer(b, Now()); }

    // Polls the status register with the loaded read-status command until
    // the busy bit clears. A wrong command reads 0xFF (busy) until timeout.
    bool WaitReady() {
        std::uint64_t waited = 0;
        for (;;) {
            Cs(true);
            Xfer(table[2]);
            const std::uint8_t s = Xfer(0xFF);
            Cs(false);
            Spend(SpiCostUs(2) + 1);
            waited += SpiCostUs(2) + 1;
            if (!(s & kStatusBusy)) return true;
            if (waited >= kFirmwareFlashTimeoutUs) return false;
            std::uint64_t step = 1000;
            if (flash->BusyUntil() > Now()) step = std::max<std::uint64_t>(step, flash->BusyUntil() - Now());
            step = std::min(step, kFirmwareFlashTimeoutUs - waited);
            Spend(step);
            waited += step;
        }
    }

    void Command(std::initializer_list<std::uint8_t> bytes) {
        Cs(true);
        for (std::uint8_t b : bytes) Xfer(b);
        Cs(false);
        Spend(SpiCostUs(bytes.size()));
    }

    std::uint32_t FwErase(std::uint32_t address) {
        if (!WaitReady()) return kStalled;
        Command({table[3]});
        Command({table[5], static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 8),
                 static_cast<std::uint8_t>(address)});
        return kOk;  // the erase runs on; the next flash command waits for it
    }

    std::uint32_t FwProgram(std::uint32_t address, const std::uint8_t* data, std::uint32_t length) {
        const std::uint8_t attribute = table[12];
        const std::uint32_t page = attribute == 1 ? 1 : attribute == 2 ? 32 : 256;
        std::uint32_t done = 0;
        while (done < length) {
            const std::uint32_t a = address + done;
            const std::uint32_t n = std::min(length - done, page - a % page);
            if (!WaitReady()) return kStalled;
            Command({table[3]});
            Cs(true);
            Xfer(table[8]);
            Xfer(static_cast<std::uint8_t>(a >> 16));
            Xfer(static_cast<std::uint8_t>(a >> 8));
            Xfer(static_cast<std::uint8_t>(a));
            for (std::uint32_t i = 0; i < n; ++i) Xfer(data[done + i]);
            Cs(false);
            Spend(SpiCostUs(4 + n));
            done += n;
        }
        return WaitReady() ? kOk : kStalled;
    }

    std::uint32_t FwRead(std::uint32_t address, std::uint8_t* out, std::uint32_t length) {
        if (!WaitReady()) return kStalled;
        Cs(true);
        Xfer(table[0]);
        Xfer(static_cast<std::uint8_t>(address >> 16));
        Xfer(static_cast<std::uint8_t>(address >> 8));
        Xfer(static_cast<std::uint8_t>(address));
        for (std::uint32_t i = 0; i < length; ++i) out[i] = Xfer(0xFF);
        Cs(false);
        Spend(SpiCostUs(4 + length));
        return kOk;
    }

    std::uint32_t FwIdentify(std::uint8_t* out) {
        if (!WaitReady()) return kStalled;
        Cs(true);
        Xfer(idCommand);
        if (idCommand != 0x9F)
            for (int i = 0; i < 3; ++i) Xfer(0x00);
        for (int i = 0; i < 3; ++i) out[i] = Xfer(0xFF);
        Cs(false);
        Spend(SpiCostUs(7));
        return kOk;
    }

    // --- registers -----------------------------------------------------------

    // Registers of a SPI engine the chip does not have are plain storage:
    // nothing behind them reaches the flash.
    bool PlainRegister(std::uint16_t a) const {
        if (a >= 0x2020 && a <= 0x2025) return !registerEngine;
        if (a >= 0x2C24 && a <= 0x2C2C) return !secondEngine;
        return false;
    }

    std::uint8_t ReadRegister(std::uint16_t a) {
        if (PlainRegister(a)) return regs[a];
        switch (a) {
            case 0x2021:
                return stuckSpi ? 0x01 : 0x00;
            case 0x2023:
                // Clocks one byte in from the flash; the byte lands in 0x2024.
                if ((regs[0x2020] & 0x80) && flash && flash->Selected()) {
                    regs[0x2024] = Xfer(0x00);
                    Spend(SpiCostUs(1));
                }
                return 0x00;
            case 0x2045:
                return static_cast<std::uint8_t>(wpPin ? regs[0x2045] & ~wpBit : regs[0x2045] | wpBit);
            case 0x2C24: {
                if (rx.empty()) return 0x00;
                const std::uint8_t v = rx.front();
                rx.pop_front();
                return v;
            }
            case 0x6000:
                return Now() < handshakeBusyUntil ? 0x01 : 0x00;
            case 0x2C25: {
                const bool busy = stuckSpi2 || engineStuck || Now() < engineBusyUntil;
                return static_cast<std::uint8_t>((regs[0x2C25] & 0x7F) | (busy ? 0x80 : 0));
            }
            default:
                return regs[a];
        }
    }

    void WriteRegister(std::uint16_t a, std::uint8_t v) {
        if (PlainRegister(a)) {
            regs[a] = v;
            return;
        }
        switch (a) {
            case 0x20FF:
            case 0x2045:
            case 0x0700:
            case 0x0701:
            case 0x0702:
            case 0x0703:
                return;  // read-only
            case 0x2025:
                regs[a] = v;
                if (!flash) return;
                if (v == csActive && (regs[0x2020] & 0x80))
                    Cs(true);
                else if (v == 2 - csActive)
                    Cs(false);
                return;
            case 0x2022:
                regs[a] = v;
                if (flash && (regs[0x2020] & 0x80) && flash->Selected()) {
                    Xfer(v);
                    Spend(SpiCostUs(1));
                }
                return;
            case 0x2C24:
                tx.push_back(v);
                return;
            case 0x6000:
                // 1 starts hashing what is written next; 0 ends it, and the
                // register reads non-zero until the device has finished.
                if (v == 1) hashing = true;
                if (v == 0 && hashing) {
                    hashing = false;
                    handshakeBusyUntil = Now() + kHashFinishUs;
                }
                return;
            case 0x000D:
                regs[a] = v;
                if (dfuActive) dfuPos = (static_cast<std::uint32_t>(regs[0x000C]) << 8) | v;
                return;
            case 0x2C25:
                regs[a] = v;
                if (v == 0x10) {
                    tx.clear();
                    rx.clear();
                    engineStuck = false;
                } else if (v == 0x01) {
                    RunEngine();
                }
                return;
            case 0x20D8:
                regs[a] = v;
                if (v == 0x5A) RequestRestart(true);
                if (v == 0xA5 || v == 0x78) RequestRestart(false);
                return;
            case 0x20DA:
                regs[a] = v;
                if (v == 0x78) RequestRestart(true);
                return;
            case 0x2034:
                regs[a] = v;
                if (v == 1 && regs[0x2030] == 0xFF && regs[0x2031] == 0 && regs[0x2032] == 0 && regs[0x2033] == 2)
                    RequestRestart(false);
                return;
            case 0x2000: {
                const std::uint8_t previous = regs[a];
                regs[a] = v;
                if (v == 0 && previous == 0x20 && regs[0x2030] == 0xE8 && regs[0x2031] == 3 && regs[0x2032] == 0 &&
                    regs[0x2033] == 6 && regs[0x2034] == 1)
                    RequestRestart(false);
                return;
            }
            default:
                regs[a] = v;
                return;
        }
    }

    void RequestRestart(bool intoRom) {
        restartPending = true;
        restartIntoRom = intoRom;
    }

    // One transaction of the second SPI engine: the bytes queued in 0x2C24,
    // then 0x2C26 answer bytes. With 0x2C2A = 1 the last queued byte is a
    // status command that the engine repeats until (status & 0x2C2B) equals
    // 0x2C2C; the engine stays busy until then.
    void RunEngine() {
        if (!flash) return;
        const bool poll = regs[0x2C2A] == 1 && !tx.empty();
        const std::size_t sendCount = poll ? tx.size() - 1 : tx.size();
        rx.clear();
        Cs(true);
        for (std::size_t i = 0; i < sendCount; ++i) Xfer(tx[i]);
        if (!poll)
            for (int i = 0; i < regs[0x2C26]; ++i) rx.push_back(Xfer(0x00));
        Cs(false);
        Spend(SpiCostUs(sendCount + regs[0x2C26]));
        if (!poll) return;
        const std::uint8_t statusCmd = tx.back();
        const std::uint8_t mask = regs[0x2C2B];
        const std::uint8_t want = regs[0x2C2C];
        auto readStatus = [&]() {
            Cs(true);
            Xfer(statusCmd);
            const std::uint8_t s = Xfer(0x00);
            Cs(false);
            return s;
        };
        std::uint8_t s = readStatus();
        if ((s & mask) != want) {
            // Done when the flash finishes; never when the answer cannot change.
            const std::uint64_t until = flash->BusyUntil();
            const bool willClear = !flash->Busy(until) && until > Now() && statusCmd == 0x05 && mask == kStatusBusy &&
                                   want == 0;
            if (willClear)
                engineBusyUntil = until;
            else
                engineStuck = true;
            s = flash->Status(std::max(until, Now()));
        }
        rx.push_back(s);
    }

    // --- device-firmware-update service -----------------------------------------
    //
    // Blocks of selector 10 are programmed one after the other from the
    // start position; selector 11 answers the XOR of every byte received.
    // The chip-erase family (selector 24) is erased by the host's command;
    // the other family erases each sector the first time a block reaches it.
    // With boot-loader state 0x20 (register 0x004F) the first 8 KiB hold the
    // boot loader: the erase spares them and blocks aimed there are dropped.

    void StartDfu() {
        dfuPos = 0;
        dfuChecksum = 0;
        dfuFinished = false;
        dfuProtectedBelow = regs[0x004F] == 0x20 ? 0x2000 : 0;
        dfuErased.assign(flash ? (flash->Size() + 4095) / 4096 : 0, letter == 'l');
    }

    std::uint32_t DfuBlock(const std::uint8_t* d, std::uint32_t len) {
        for (std::uint32_t i = 0; i < len; ++i) dfuChecksum ^= d[i];
        const std::uint32_t size = flash->Size();
        std::uint32_t done = 0;
        while (done < len) {
            const std::uint32_t a = (dfuPos + done) % size;
            const std::uint32_t n = std::min(len - done, 4096 - a % 4096);
            if (a >= dfuProtectedBelow) {
                if (!dfuErased[a / 4096]) {
                    if (FwErase(a & ~0xFFFu) != kOk) return kStalled;
                    dfuErased[a / 4096] = true;
                }
                if (FwProgram(a, d + done, n) != kOk) return kStalled;
            }
            done += n;
        }
        dfuPos += len;
        return kOk;
    }

    std::uint32_t DfuChipErase(const std::uint8_t* d, std::uint32_t len) {
        // The JEDEC chip-erase sequence followed by the byte-program prefix.
        static constexpr std::uint8_t kSequence[27] = {0x05, 0x55, 0xAA, 0x02, 0xAA, 0x55, 0x05, 0x55, 0x80,
                                                       0x05, 0x55, 0xAA, 0x02, 0xAA, 0x55, 0x05, 0x55, 0x10,
                                                       0x05, 0x55, 0xAA, 0x02, 0xAA, 0x55, 0x05, 0x55, 0xA0};
        if (len != sizeof kSequence || std::memcmp(d, kSequence, len) != 0) return kStalled;
        for (std::uint32_t a = dfuProtectedBelow; a < flash->Size(); a += 4096)
            if (FwErase(a) != kOk) return kStalled;
        if (!WaitReady()) return kStalled;
        std::fill(dfuErased.begin(), dfuErased.end(), true);
        return kOk;
    }

    // --- the extension unit ---------------------------------------------------

    std::optional<std::uint32_t> ControlSize(NodeKind kind, std::uint8_t selector) const {
        if (kind == NodeKind::Uart || kind == NodeKind::I2c || kind == NodeKind::OtherVendor) {
            if (selector == 0) return 16;
            return std::nullopt;
        }
        if (auto o = sizeOverride.find(selector); o != sizeOverride.end()) return o->second;
        if (auto s = sizes.find(selector); s != sizes.end()) return s->second;
        return std::nullopt;
    }

    bool LengthAccepted(std::uint8_t sel, bool set, std::uint32_t length, std::uint32_t size) const {
        if (length == size) return true;
        if (sizeOverride.count(sel)) return false;
        if (sel == 22 && set && length == 4) return true;   // dump start address
        if (sel == 23 && !set && length == 3) return true;  // flash identification
        return false;
    }

    // Which requests a control of the main unit takes besides its size
    // query; the device stalls the others.
    struct Access {
        bool get;
        bool set;
    };
    static Access ControlAccess(std::uint8_t sel) {
        switch (sel) {
            case 3: case 9: case 15: case 22: return {true, true};
            case 11: case 23: case 27: return {true, false};
            case 17: return {false, false};  // only its size means something
            default: return {false, true};
        }
    }

    std::uint32_t MainUnit(std::uint8_t sel, bool set, std::uint8_t* d, std::uint32_t len) {
        const Access access = ControlAccess(sel);
        if (set ? !access.set : !access.get) return kStalled;
        const bool programAllowed = isp || !ispRequired;
        switch (sel) {
            case 2:
                regAddr = static_cast<std::uint16_t>(d[0] | (d[1] << 8));
                return kOk;
            case 3:
                if (set)
                    WriteRegister(regAddr, d[0]);
                else
                    d[0] = ReadRegister(regAddr);
                return kOk;
            case 7:
                if (d[0] < 1 || d[0] > 13) return kStalled;
                slot = d[0];
                return kOk;
            case 8:
                if (slot == 0) return kStalled;
                if (slot == 13)
                    idCommand = d[0];
                else
                    table[slot - 1] = d[0];
                return kOk;
            case 9:
                if (!set) {
                    d[0] = isp ? 1 : 0;
                    return kOk;
                }
                if (d[0] > 1) return kStalled;
                if (dfu) {
                    if (d[0] == 1 && !dfuActive) StartDfu();
                    if (d[0] == 0 && dfuActive) RequestRestart(false);  // ending the service restarts the chip
                    dfuActive = d[0] == 1;
                }
                isp = d[0] == 1;
                return kOk;
            case 13:
                if (!programAllowed) return kStalled;
                return FwErase(Le32(d) & ~0xFFFu);
            case 14:
                flashAddr = Le32(d);
                return kOk;
            case 15: {
                std::uint32_t r;
                if (set) {
                    if (!programAllowed) return kStalled;
                    r = FwProgram(flashAddr, d, len);
                } else {
                    r = FwRead(flashAddr, d, len);
                }
                // The firmware moves on by itself only for whole sectors.
                if (r == kOk && len == 4096) flashAddr += 4096;
                return r;
            }
            case 16:
                table[12] = d[0];
                return kOk;
            case 22:
                if (set && len == 4) {
                    dumpAddr = Le32(d);
                    return kOk;
                }
                if (set) {
                    // Chips that the host programs through their SPI master
                    // have no small write in their firmware.
                    if (!windowWrite || !programAllowed) return kStalled;
                    if (letter == 'j') {  // length byte first, then the data
                        const std::uint32_t n = std::min<std::uint32_t>(d[0], len - 1);
                        return FwProgram(flashAddr, d + 1, n);
                    }
                    return FwProgram(flashAddr, d, len);
                }
                return FwRead(flashAddr, d, len);
            case 23: {
                if (len == 3) return FwIdentify(d);
                const std::uint32_t r = FwRead(dumpAddr, d, len);
                if (r == kOk) dumpAddr += len;
                return r;
            }
            case 26:
                asicAddr = Le32(d);
                return kOk;
            case 27: {
                if (!(asicAddr & 0x800000u)) return kStalled;
                const std::uint32_t a = asicAddr & 0x7FFFFFu;
                for (std::uint32_t i = 0; i < 4; ++i) d[i] = a + i < 0x10000 ? regs[a + i] : 0;
                return kOk;
            }
            case 10:
                if (!dfu || !dfuActive) return kStalled;
                return DfuBlock(d, len);
            case 11:
                if (!dfu || !dfuActive) return kStalled;
                d[0] = dfuChecksum;
                return kOk;
            case 12:
                if (!dfu || !dfuActive || d[0] != 1) return kStalled;
                dfuFinished = true;
                return kOk;
            case 24:
                if (!dfu || !dfuActive) return kStalled;
                return DfuChipErase(d, len);
            case 31:
                // The signature value: the device decodes it for a while.
                if (!sizes.count(31)) return kStalled;
                handshakeBusyUntil = Now() + kSignatureDecodeUs;
                return kOk;
            default:
                return kStalled;
        }
    }

    std::uint32_t Handle(const Guid& set, std::uint32_t id, std::uint32_t flags, std::uint32_t node, std::uint8_t* data,
                         std::uint32_t length, std::uint32_t* returned, Request& rec) {
        if (node >= nodes.size()) return kNoControl;
        const NodeKind kind = nodes[node];
        const std::optional<Guid> unitSet = SetOfNode(kind);
        if (!unitSet || !(set == *unitSet)) return kSetNotFound;
        const bool get = (flags & kFlagGet) != 0;
        const bool put = (flags & kFlagSet) != 0;
        if (!(flags & kFlagTopology) || get == put) return kBadLength;
        if (id > 255) return kNoControl;
        const std::uint8_t sel = static_cast<std::uint8_t>(id);
        const auto size = ControlSize(kind, sel);
        if (get && data == nullptr && length == 0) {
            rec.op = Request::Op::Size;
            if (notReadyLeft > 0) {
                --notReadyLeft;
                return kNotReady;
            }
            if (!size) return kNoControl;
            if (returned) *returned = *size;
            rec.returned = *size;
            return kMoreData;
        }
        if (!size) return kNoControl;
        if (data == nullptr || !LengthAccepted(sel, put, length, *size)) return kBadLength;
        if (kind != NodeKind::MainUnit && kind != NodeKind::MainUnitSecond) {
            if (get) std::fill_n(data, length, 0);
            return kOk;
        }
        return MainUnit(sel, put, data, length);
    }
};

// ---------------------------------------------------------------------------

Camera::Camera(Bus& bus, int id, CameraConfig config) : bus_(bus), id_(id), config_(std::move(config)) {
    impl_ = std::make_unique<Impl>(*this, bus);
    Impl& m = *impl_;
    ChipConfig& chip = config_.chip;
    m.letter = chip.letter;
    if (config_.kind == CameraKind::Quorran) {
        const Preset* preset = FindPreset(chip.letter);
        if (!preset) preset = FindPreset('k');
        m.initialRegs[0x20FF] = preset->id;
        m.initialRegs[0x2051] = 0x00;
        for (const auto& [a, v] : preset->regs) m.initialRegs[a] = v;
        if (chip.idByte) m.initialRegs[0x20FF] = *chip.idByte;
        for (const auto& [a, v] : chip.registers) m.initialRegs[a] = v;
        const char l = chip.letter;
        m.csActive = chip.csActive.value_or((l == 'f' || l == 'g') ? 2 : 0);
        m.wpBit = chip.writeProtectBit.value_or(l == 'n' ? 0x08 : l == 'q' ? 0x01 : 0x04);
        m.ispRequired = chip.ispRequired.value_or(std::string("efghkop").find(l) != std::string::npos);
        m.sigOffset = chip.signatureOffset.value_or((l == 'n' || l == 'q') ? 0x100 : 0);
        m.signature = chip.signature.value_or(l == 'n'   ? std::array<std::uint8_t, 2>{'C', 'Y'}
                                              : l == 'q' ? std::array<std::uint8_t, 2>{0x95, 0x27}
                                                         : std::array<std::uint8_t, 2>{0xA5, 0x58});
        m.dfu = chip.dfu.value_or(l == 'j' || l == 'l');
        // The ways to the flash follow the silicon, named by its revision
        // byte: the 0xB_, 0xC_ and 0xD_ chips have no SPI master at 0x2020;
        // the engine at 0x2C24 sits in the 056 and 062 families and in the
        // even revisions outside 0xA_..0xD_; the chips that the host
        // programs register by register lack the firmware's window write.
        const std::uint8_t revision = m.initialRegs[0x20FF];
        const unsigned family = revision >> 4;
        m.registerEngine = family < 0xB || family > 0xD;
        m.secondEngine = l == 'n' || l == 'q' || revision == 0x0E || revision == 0x0F ||
                         ((revision & 1) == 0 && (family < 0xA || family > 0xD));
        m.windowWrite = std::string("fghil").find(l) == std::string::npos;
        const FlashPart* part = nullptr;
        if (config_.customFlash) {
            const CustomFlashPart& cf = *config_.customFlash;
            m.customPart = FlashPart{74, cf.name.c_str(), cf.size, cf.id9F, cf.id90, cf.idAB, cf.family};
            part = &*m.customPart;
        } else {
            part = FindFlashPart(config_.flashPart);
        }
        if (!part) part = FindFlashPart("W25X10CL");
        m.flash = std::make_unique<Flash>(*part);
        m.flash->Load(config_.flashImage);
        m.sizes = config_.selectorSizes.empty() ? DefaultSelectorSizes(l) : config_.selectorSizes;
    }
    for (const NodeConfig& n : config_.nodes) m.nodes.push_back(n.kind);
    if (config_.nodes.empty()) {
        if (config_.kind == CameraKind::Quorran)
            m.nodes = {NodeKind::CameraTerminal, NodeKind::ProcessingUnit, NodeKind::Uart, NodeKind::MainUnit, NodeKind::I2c};
        else if (config_.kind == CameraKind::Webcam)
            m.nodes = {NodeKind::CameraTerminal, NodeKind::ProcessingUnit, NodeKind::OtherVendor};
    }
    for (const Fault& f : config_.faults) AddFault(f);
}

Camera::~Camera() = default;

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
void Camera::Unplug() {
    std::lock_guard lock(bus_.Mutex());
    impl_->Detach();
}
void Camera::Replug() {
    std::lock_guard lock(bus_.Mutex());
    impl_->Detach();
    impl_->Attach();
}

std::vector<Guid> Camera::NodeTypes() const {
    std::lock_guard lock(bus_.Mutex());
    std::vector<Guid> out;
    for (NodeKind k : impl_->nodes) {
        switch (k) {
            case NodeKind::CameraTerminal: out.push_back(CameraTerminalNodeType()); break;
            case NodeKind::ProcessingUnit: out.push_back(ProcessingUnitNodeType()); break;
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
            default: out.emplace_back("Extension Unit"); break;
        }
    }
    return out;
}

std::uint32_t Camera::Property(std::uint64_t generation, const Guid& set, std::uint32_t id, std::uint32_t flags,
                               std::uint32_t node, std::uint8_t* data, std::uint32_t length, std::uint32_t* returned) {
    std::lock_guard lock(bus_.Mutex());
    Impl& m = *impl_;
    bus_.Poll();
    if (returned) *returned = 0;
    Request rec;
    rec.number = ++m.requests;
    rec.timeUs = m.Now();
    rec.op = (flags & kFlagSet) ? Request::Op::Set : Request::Op::Get;
    if ((flags & kFlagGet) && data == nullptr && length == 0) rec.op = Request::Op::Size;
    rec.set = set;
    rec.node = node;
    rec.selector = id;
    rec.length = length;
    if (rec.op == Request::Op::Set && data) rec.data.assign(data, data + length);

    std::uint32_t result = kOk;
    bool unplugAfter = false;
    std::optional<std::uint64_t> replugAfter;
    if (!m.present || generation != m.generation) {
        result = kStalled;  // the device this handle was opened on is gone
    } else {
        bool faulted = false;
        for (const Fault& f : m.faults) {
            if (f.kind == Fault::Kind::FailRequest && rec.number >= f.request &&
                rec.number < f.request + static_cast<std::uint64_t>(std::max(f.count, 1))) {
                result = f.code;
                faulted = true;
                break;
            }
            if (f.kind == Fault::Kind::UnplugAtRequest && rec.number == f.request) {
                result = kStalled;
                faulted = true;
                unplugAfter = true;
                replugAfter = f.replugAfterUs;
                break;
            }
        }
        if (!faulted) {
            m.restartPending = false;
            result = m.Handle(set, id, flags, node, data, length, returned, rec);
        }
    }
    // A refused or failed request still occupies the bus.
    m.Spend(TransferCostUs(length));
    if (result == kOk) {
        if (returned) *returned = length;
        rec.returned = length;
        if (rec.op == Request::Op::Get && data) rec.data.assign(data, data + length);
    }
    rec.result = result;
    m.transcript.push_back(std::move(rec));

    if (m.restartPending) {
        m.restartPending = false;
        m.Restart(m.restartIntoRom);
    }
    if (unplugAfter) {
        m.Detach();
        if (replugAfter) {
            const std::uint64_t token = m.attachToken;
            Impl* p = &m;
            bus_.Schedule(m.Now() + *replugAfter, [p, token] {
                if (token == p->attachToken && !p->present) p->Attach();
            });
        }
    }
    return result;
}

Flash* Camera::GetFlash() { return impl_->flash.get(); }

std::vector<std::uint8_t> Camera::FlashBytes() const {
    std::lock_guard lock(bus_.Mutex());
    if (!impl_->flash) return {};
    auto d = impl_->flash->Data();
    return {d.begin(), d.end()};
}

std::uint8_t Camera::Register(std::uint16_t address) const {
    std::lock_guard lock(bus_.Mutex());
    if (address == 0x2045) return impl_->ReadRegister(address);
    return impl_->regs[address];
}

void Camera::SetRegister(std::uint16_t address, std::uint8_t value) {
    std::lock_guard lock(bus_.Mutex());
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

void Camera::AddFault(const Fault& f) {
    std::lock_guard lock(bus_.Mutex());
    Impl& m = *impl_;
    switch (f.kind) {
        case Fault::Kind::FailRequest:
        case Fault::Kind::UnplugAtRequest:
            m.faults.push_back(f);
            break;
        case Fault::Kind::UnplugAtTime: {
            Impl* p = &m;
            const std::optional<std::uint64_t> replug = f.replugAfterUs;
            bus_.Schedule(f.timeUs, [p, replug, this] {
                p->Detach();
                if (replug) {
                    const std::uint64_t token = p->attachToken;
                    bus_.Schedule(p->Now() + *replug, [p, token] {
                        if (token == p->attachToken && !p->present) p->Attach();
                    });
                }
            });
            break;
        }
        case Fault::Kind::NotReadyProbes:
            m.notReadyLeft += std::max(f.count, 0);
            break;
        case Fault::Kind::StuckBusy:
            if (f.target == "spi")
                m.stuckSpi = true;
            else if (f.target == "spi2")
                m.stuckSpi2 = true;
            else if (m.flash)
                m.flash->SetStuckBusy(true);
            break;
        case Fault::Kind::BitFlip:
            if (m.flash) m.flash->AddBitFlip(f.address, f.mask, f.onRead, f.count == 0 ? -1 : f.count);
            break;
        case Fault::Kind::WriteProtectPin:
            m.wpPin = true;
            if (m.flash) m.flash->SetWriteProtectPin(true);
            break;
        case Fault::Kind::ControlSize:
            m.sizeOverride[f.selector] = f.size;
            break;
    }
}

void Camera::ClearFaults() {
    std::lock_guard lock(bus_.Mutex());
    Impl& m = *impl_;
    m.faults.clear();
    m.notReadyLeft = 0;
    m.stuckSpi = m.stuckSpi2 = false;
    m.wpPin = false;
    m.sizeOverride.clear();
    if (m.flash) {
        m.flash->SetStuckBusy(false);
        m.flash->SetWriteProtectPin(false);
    }
}

std::uint64_t Camera::RequestCount() const {
    std::lock_guard lock(bus_.Mutex());
    return impl_->requests;
}

const std::vector<Request>& Camera::Transcript() const { return impl_->transcript; }

std::vector<std::string> Camera::TranscriptLines() const {
    std::lock_guard lock(bus_.Mutex());
    std::vector<std::string> out;
    out.reserve(impl_->transcript.size());
    for (const Request& r : impl_->transcript) out.push_back(r.Text());
    return out;
}

void Camera::ClearTranscript() {
    std::lock_guard lock(bus_.Mutex());
    impl_->transcript.clear();
}

}  // namespace sim
