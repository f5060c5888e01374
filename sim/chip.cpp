// The chip: its register file, the two SPI engines that reach the flash
// through registers, and what each chip letter looks like when it leaves the
// factory.
#include <algorithm>
#include <string>

#include "sim/device.h"

namespace sim {
namespace {

struct Preset {
    char letter;
    std::uint8_t id;                               // register 0x20FF
    std::map<std::uint16_t, std::uint8_t> regs;    // variant registers chip recognition reads
    std::uint8_t csActive;                         // chip-select level of the register SPI engine
    std::uint8_t wpBit;                            // bit of 0x2045 that reads 1 while writing is allowed
    bool ispRequired;                              // erase/program need programming mode
    std::uint32_t sigOffset;                       // where the boot code looks for the code mark
    std::array<std::uint8_t, 2> signature;
    // The firmware has the 64-byte window write; the chips that the host
    // programs register by register lack it.
    bool windowWrite;
    bool windowLengthByte;  // the window write takes a length byte first
};

constexpr std::array<std::uint8_t, 2> kMark058{0xA5, 0x58};

// Identification byte and variant registers that make each chip letter come
// out of chip recognition, and the letter's firmware traits.
const Preset kPresets[] = {
    {'e', 0xC3, {}, 0, 0x04, true, 0, kMark058, true, false},  // 'e' needs a failing read of 0x209E (a fault)
    {'f', 0x61, {}, 2, 0x04, true, 0, kMark058, false, false},
    {'g', 0x91, {}, 2, 0x04, true, 0, kMark058, false, false},
    {'h', 0x81, {}, 0, 0x04, true, 0, kMark058, false, false},
    {'i', 0xA1, {{0x20D0, 0x00}}, 0, 0x04, false, 0, kMark058, false, false},
    {'j', 0xB3, {}, 0, 0x04, false, 0, kMark058, true, true},
    {'k', 0xC3, {}, 0, 0x04, true, 0, kMark058, true, false},
    {'l', 0xA1, {{0x20D0, 0x10}}, 0, 0x04, false, 0, kMark058, false, false},
    {'m', 0xD1, {}, 0, 0x04, false, 0, kMark058, true, false},
    {'n', 0x0E, {}, 0, 0x08, false, 0x100, {'C', 'Y'}, true, false},
    {'o', 0xC2, {{0x2051, 0x04}}, 0, 0x04, true, 0, kMark058, true, false},
    {'p', 0x13, {{0x2051, 0x05}}, 0, 0x04, true, 0, kMark058, true, false},
    {'q', 0x20, {{0x209E, 0x3E}, {0x20A1, 0x00}}, 0, 0x01, false, 0x100, {0x95, 0x27}, true, false},
};
// A letter outside the table: the registers of a 'k', none of its traits.
const Preset kUnknownLetter{'?', 0xC3, {}, 0, 0x04, false, 0, kMark058, true, false};

const Preset& FindPreset(char letter) {
    for (const Preset& p : kPresets)
        if (p.letter == letter) return p;
    return kUnknownLetter;
}

}  // namespace

void Camera::Impl::ResolveChip() {
    const ChipConfig& chip = config.chip;
    const Preset& preset = FindPreset(chip.letter);
    letter = chip.letter;
    initialRegs[0x20FF] = preset.id;
    initialRegs[0x2051] = 0x00;
    for (const auto& [a, v] : preset.regs) initialRegs[a] = v;
    if (chip.idByte) initialRegs[0x20FF] = *chip.idByte;
    for (const auto& [a, v] : chip.registers) initialRegs[a] = v;
    csActive = chip.csActive.value_or(preset.csActive);
    wpBit = chip.writeProtectBit.value_or(preset.wpBit);
    ispRequired = chip.ispRequired.value_or(preset.ispRequired);
    sigOffset = chip.signatureOffset.value_or(preset.sigOffset);
    signature = chip.signature.value_or(preset.signature);
    windowWrite = preset.windowWrite;
    windowLengthByte = preset.windowLengthByte;
    firmwareUnlocks = letter != 'n' && letter != 'q';
    // The ways to the flash follow the silicon, named by its revision byte:
    // the 0xB_, 0xC_ and 0xD_ chips have no SPI master at 0x2020; the engine
    // at 0x2C24 sits in the 056 and 062 families and in the even revisions
    // outside 0xA_..0xD_.
    const std::uint8_t revision = initialRegs[0x20FF];
    const unsigned family = revision >> 4;
    registerEngine = family < 0xB || family > 0xD;
    secondEngine = letter == 'n' || letter == 'q' || revision == 0x0E || revision == 0x0F ||
                   ((revision & 1) == 0 && (family < 0xA || family > 0xD));
}

// Registers of a SPI engine the chip does not have are plain storage:
// nothing behind them reaches the flash.
bool Camera::Impl::PlainRegister(std::uint16_t a) const {
    if (a >= 0x2020 && a <= 0x2025) return !registerEngine;
    if (a >= 0x2C24 && a <= 0x2C2C) return !secondEngine;
    return false;
}

std::uint8_t Camera::Impl::ReadRegister(std::uint16_t a) {
    if (PlainRegister(a)) return regs[a];
    for (const auto& service : services)
        if (auto v = service->ReadRegister(a)) return *v;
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
        case 0x2C25: {
            const bool busy = stuckSpi2 || engineStuck || Now() < engineBusyUntil;
            return static_cast<std::uint8_t>((regs[0x2C25] & 0x7F) | (busy ? 0x80 : 0));
        }
        default:
            return regs[a];
    }
}

void Camera::Impl::WriteRegister(std::uint16_t a, std::uint8_t v) {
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
        default:
            break;
    }
    for (const auto& service : services)
        if (service->WriteRegister(a, v)) return;
    switch (a) {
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

// One transaction of the second SPI engine: the bytes queued in 0x2C24,
// then 0x2C26 answer bytes. With 0x2C2A = 1 the last queued byte is a status
// command that the engine repeats until (status & 0x2C2B) equals 0x2C2C; the
// engine stays busy until then.
void Camera::Impl::RunEngine() {
    if (!flash) return;
    for (const auto& service : services) {
        if (!service->EngineTakes(tx)) {
            rx.clear();
            return;
        }
    }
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
        const bool willClear =
            !flash->Busy(until) && until > Now() && statusCmd == 0x05 && mask == kStatusBusy && want == 0;
        if (willClear)
            engineBusyUntil = until;
        else
            engineStuck = true;
        s = flash->Status(std::max(until, Now()));
    }
    rx.push_back(s);
}

}  // namespace sim
