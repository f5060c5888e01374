// The firmware every family shares: the extension unit's common controls and
// the way the firmware drives the flash (through the command table the host
// loads with selectors 7, 8 and 16).
#include <algorithm>

#include "sim/device.h"

namespace sim {
namespace {

// The firmware waits this long for the flash to become ready, then gives up
// and stalls the request.
constexpr std::uint64_t kFirmwareFlashTimeoutUs = 3'000'000;

// What the firmware needs before it answers again. Chips that need the
// programming mode stop their video pipeline and take the flash bus over
// when it is turned on, and run a sector erase on after answering the
// request, refusing the next request until the part is done; past the pause
// the protocol grants an erase (50 ms), the firmware waits for the part
// itself. The boot loader's download service starts, and runs the rest of
// its chip erase, the same way (the protocol grants 300 and 200 ms).
constexpr std::uint64_t kProgrammingSettleUs = 150'000;
constexpr std::uint64_t kEraseGuardCapUs = 50'000;
constexpr std::uint64_t kServiceStartUs = 150'000;
constexpr std::uint64_t kServiceChipEraseCapUs = 200'000;

// Which requests a control of the main unit takes besides its size query;
// the device stalls the others.
struct Access {
    bool get;
    bool set;
};
Access ControlAccess(std::uint8_t sel) {
    switch (sel) {
        case 3: case 9: case 15: case 22: return {true, true};
        case 11: case 23: case 27: return {true, false};
        case 17: return {false, false};  // only its size means something
        default: return {false, true};
    }
}

}  // namespace

std::map<std::uint8_t, std::uint32_t> DefaultSelectorSizes(char letter) {
    std::map<std::uint8_t, std::uint32_t> sizes = {{2, 2},    {3, 1},  {7, 1},  {8, 1},  {9, 1},  {13, 4}, {14, 4},
                                                   {15, 4096}, {16, 1}, {22, 64}, {23, 3}, {26, 4}, {27, 4}};
    for (const ServiceEntry& entry : FamilyServices())
        if (entry.sizes) entry.sizes(letter, sizes);
    return sizes;
}

void Camera::Impl::Cs(bool on) {
    if (on)
        flash->Select(Now());
    else
        flash->Deselect(Now());
}

std::uint8_t Camera::Impl::Xfer(std::uint8_t b) { return flash->Transfer(b, Now()); }

// Polls the status register with the loaded read-status command until the
// busy bit clears. A wrong command reads 0xFF (busy) until timeout.
void Camera::Impl::NotReadyWhileFlashBusy(std::uint64_t cap) {
    if (flash && flash->BusyUntil() > Now()) NotReadyFor(std::min(flash->BusyUntil() - Now(), cap));
}

bool Camera::Impl::WaitReady() {
    std::uint64_t waited = 0;
    for (;;) {
        if (!flash->Powered(Now())) return false;
        Cs(true);
        Xfer(table[2]);
        const std::uint8_t s = Xfer(0xFF);
        Cs(false);
        Spend(SpiCostUs(2) + 1);
        waited += SpiCostUs(2) + 1;
        if (!(s & kStatusBusy)) return true;
        if (waited >= kFirmwareFlashTimeoutUs) return false;
        // The firmware polls without pause, so it sees the flash ready the
        // moment it is; a part that stays busy is polled in 1 ms steps up to
        // the timeout. (Waiting at least 1 ms a poll made a byte-programmed
        // part, 20 us a byte, cost 1 ms a byte.)
        std::uint64_t step = 1000;
        if (flash->BusyUntil() > Now()) step = flash->BusyUntil() - Now();
        step = std::min(step, kFirmwareFlashTimeoutUs - waited);
        Spend(step);
        waited += step;
    }
}

void Camera::Impl::Command(std::initializer_list<std::uint8_t> bytes) {
    Cs(true);
    for (std::uint8_t b : bytes) Xfer(b);
    Cs(false);
    Spend(SpiCostUs(bytes.size()));
}

// Before it erases, the firmware reads the status register and, when blocks
// are protected, writes it to 0 with the table's status-write enable (EWSR,
// or WREN when the part has none) and WRSR. The part still refuses that
// write while its lock bit and write-protect pin hold the bits; the erase
// and the programs after it then do nothing, and the host's read-back finds
// the difference. False: the flash never became ready.
bool Camera::Impl::FwUnprotect() {
    if (!WaitReady()) return false;
    Cs(true);
    Xfer(table[2]);
    const std::uint8_t s = Xfer(0xFF);
    Cs(false);
    Spend(SpiCostUs(2));
    if ((s & kStatusBpMask) == 0) return true;
    Command({table[10] != 0xFF ? table[10] : table[3]});
    Command({table[11], 0x00});
    return WaitReady();
}

Answer Camera::Impl::FwErase(std::uint32_t address) {
    if (firmwareUnlocks && !FwUnprotect()) return Answer::Stall;
    if (!WaitReady()) return Answer::Stall;
    Command({table[3]});
    Command({table[5], static_cast<std::uint8_t>(address >> 16), static_cast<std::uint8_t>(address >> 8),
             static_cast<std::uint8_t>(address)});
    return Answer::Ok;  // the erase runs on; the next flash command waits for it
}

Answer Camera::Impl::FwProgram(std::uint32_t address, const std::uint8_t* data, std::uint32_t length) {
    // Attribute 1: one byte per program command. Attribute 2 (parts with a
    // 32-byte page): each 64-byte packet of the transfer is one page program
    // at the packet's address, whatever its alignment; the part keeps the
    // last 32 bytes, wrapped into the page, which is what the host's
    // two-pass layout (data in the second half of every packet) relies on.
    // Otherwise: 256-byte pages.
    const std::uint8_t attribute = table[12];
    std::uint32_t done = 0;
    while (done < length) {
        const std::uint32_t a = address + done;
        const std::uint32_t n = attribute == 1   ? 1
                                : attribute == 2 ? std::min<std::uint32_t>(length - done, 64)
                                                 : std::min(length - done, 256 - a % 256);
        if (!WaitReady()) return Answer::Stall;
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
    return WaitReady() ? Answer::Ok : Answer::Stall;
}

Answer Camera::Impl::FwRead(std::uint32_t address, std::uint8_t* out, std::uint32_t length) {
    if (!WaitReady()) return Answer::Stall;
    Cs(true);
    Xfer(table[0]);
    Xfer(static_cast<std::uint8_t>(address >> 16));
    Xfer(static_cast<std::uint8_t>(address >> 8));
    Xfer(static_cast<std::uint8_t>(address));
    for (std::uint32_t i = 0; i < length; ++i) out[i] = Xfer(0xFF);
    Cs(false);
    Spend(SpiCostUs(4 + length));
    return Answer::Ok;
}

// The dump controls read the flash the way the chip boots from it: with the
// plain read every part answers, not through the host's table (a dump is
// taken before any table is loaded).
Answer Camera::Impl::FwDump(std::uint32_t address, std::uint8_t* out, std::uint32_t length) {
    Cs(true);
    Xfer(0x03);
    Xfer(static_cast<std::uint8_t>(address >> 16));
    Xfer(static_cast<std::uint8_t>(address >> 8));
    Xfer(static_cast<std::uint8_t>(address));
    for (std::uint32_t i = 0; i < length; ++i) out[i] = Xfer(0xFF);
    Cs(false);
    Spend(SpiCostUs(4 + length));
    return Answer::Ok;
}

// The identification needs nothing but the command the host put in slot 13
// (it is read before any table is loaded): no status poll first, so a part
// still busy answers nothing (0xFF).
Answer Camera::Impl::FwIdentify(std::uint8_t* out) {
    Cs(true);
    Xfer(idCommand);
    if (idCommand != 0x9F)
        for (int i = 0; i < 3; ++i) Xfer(0x00);
    for (int i = 0; i < 3; ++i) out[i] = Xfer(0xFF);
    Cs(false);
    Spend(SpiCostUs(7));
    return Answer::Ok;
}

Answer Camera::Impl::MainUnit(std::uint8_t sel, bool set, std::uint8_t* d, std::uint32_t len) {
    const Access access = ControlAccess(sel);
    if (set ? !access.set : !access.get) return Answer::NotOffered;
    for (const auto& service : services)
        if (auto refused = service->Admit(sel, set, d, len)) return *refused;
    const bool programAllowed = isp || !ispRequired;
    switch (sel) {
        case 2:
            regAddr = static_cast<std::uint16_t>(d[0] | (d[1] << 8));
            return Answer::Ok;
        case 3:
            if (set)
                WriteRegister(regAddr, d[0]);
            else
                d[0] = ReadRegister(regAddr);
            return Answer::Ok;
        case 7:
            if (d[0] < 1 || d[0] > 13) return Answer::Stall;
            slot = d[0];
            return Answer::Ok;
        case 8:
            if (slot == 0) return Answer::Stall;
            if (slot == 13)
                idCommand = d[0];
            else
                table[slot - 1] = d[0];
            return Answer::Ok;
        case 9:
            if (!set) {
                d[0] = isp ? 1 : 0;
                return Answer::Ok;
            }
            if (d[0] > 1) return Answer::Stall;
            for (const auto& service : services)
                if (service->ProgrammingMode(d[0] == 1)) return Answer::Ok;
            if (d[0] == 1 && BootStageService())
                NotReadyFor(kServiceStartUs);  // every enable starts the service afresh
            else if (d[0] == 1 && !isp && ispRequired)
                NotReadyFor(kProgrammingSettleUs);
            isp = d[0] == 1;
            return Answer::Ok;
        case 13: {
            if (!programAllowed) return Answer::Stall;
            const Answer r = FwErase(Le32(d) & ~0xFFFu);
            if (r == Answer::Ok && ispRequired) NotReadyWhileFlashBusy(kEraseGuardCapUs);
            return r;
        }
        case 14:
            flashAddr = Le32(d);
            return Answer::Ok;
        case 15: {
            Answer r;
            if (set) {
                if (!programAllowed) return Answer::Stall;
                r = FwProgram(flashAddr, d, len);
                if (r == Answer::Ok)
                    for (const auto& service : services) service->ChunkWritten(flashAddr, d, len);
            } else {
                r = FwRead(flashAddr, d, len);
            }
            // The firmware moves on by itself only for whole sectors.
            if (r == Answer::Ok && len == 4096) flashAddr += 4096;
            return r;
        }
        case 16:
            table[12] = d[0];
            return Answer::Ok;
        case 22:
            if (set && len == 4) {
                dumpAddr = Le32(d);
                return Answer::Ok;
            }
            if (set) {
                // Chips that the host programs through their SPI master have
                // no small write in their firmware.
                if (!windowWrite || !programAllowed) return Answer::Stall;
                if (windowLengthByte) {  // length byte first, then the data
                    const std::uint32_t n = std::min<std::uint32_t>(d[0], len - 1);
                    return FwProgram(flashAddr, d + 1, n);
                }
                return FwProgram(flashAddr, d, len);
            }
            return FwRead(flashAddr, d, len);
        case 23: {
            if (len == 3) return FwIdentify(d);
            const Answer r = FwDump(dumpAddr, d, len);
            if (r == Answer::Ok) dumpAddr += len;
            return r;
        }
        case 26:
            asicAddr = Le32(d);
            return Answer::Ok;
        case 27: {
            // Addresses with bit 23 set are the running code, which the
            // chip maps from its flash: a tag there changes with an update.
            if (!(asicAddr & 0x800000u)) return Answer::Stall;
            const std::uint32_t a = codeBase + (asicAddr & 0x7FFFFFu);
            return FwDump(a, d, 4);  // the chip's own mapping: no table needed
        }
        default:
            for (const auto& service : services) {
                if (auto r = service->Control(sel, set, d, len)) {
                    if (sel == 24 && *r == Answer::Ok && BootStageService())
                        NotReadyWhileFlashBusy(kServiceChipEraseCapUs);
                    return *r;
                }
            }
            return Answer::Stall;
    }
}

}  // namespace sim
