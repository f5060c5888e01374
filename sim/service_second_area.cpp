// The 056 family ('n'): the boot code chooses between a first area at 0 and
// a second code area that the prefix data in sector 7 names, and the device
// records the digest of code written there through a handshake on register
// 0x6000.
//
// Prefix data (big-endian fields): "CY" at 0x7000, the active entry at 0x7041
// (0 and 0xFF count as 1), entry 1's code address at 0x7066 and digest at
// 0x706C, entry 2's at 0x70A6 and 0x70AC (0 and 0xFFFF mean 0x8000). Without
// prefix data a chip strapped to it (register 0x20D9 bit 7 at power-up)
// looks for its code at 0x8000, with no digest to check.
//
// The boot code starts the named second area when "DZ" (or "CY") stands
// 0x100 bytes into it and the entry's digest is that of the code area
// (layout_056.h: CodeDigest056); otherwise the first area when it carries
// either mark at 0x100; otherwise the ROM. The USB identity comes from the
// area started.
//
// Digest handshake: 1 written to 0x6000 starts a digest; 0 ends it. The
// device then reads the code area the boot code found (the entry it booted
// with, or 0x8000) and reads non-zero until it has hashed it and programmed
// the 32 bytes into that entry's digest field in sector 7. The field must be
// erased by then (the host erases sector 7 first): programming only clears
// bits, so a field that was not erased ends up holding neither digest.
// While it hashes, a new write of 0x6000 is refused ("not ready") and changes
// nothing. The device records a digest only for the entry it booted with,
// and only when that entry may be written (its flag byte 1 or 0xFF): for an
// entry that may not, 0x6000 = 1 is refused (stall). A digest standing in
// another entry than the active one starts nothing.
//
// State registers: 0x20D9 reads bit 7 set while the code runs from the second
// area (its low bits are the firmware's pro version, from the chip's
// configuration), 0x20DA the firmware's state A. The boot ROM knows neither
// and reads 0. Two writes restart the chip for a download:
//   0x20D8 = 0x5A  into the ROM (chip.cpp): both registers read 0 there, so the
//                  host sees a chip that takes the whole flash from address 0;
//   0x20DA = 0x78  into the ROM's area update, on firmware that has a second
//                  area or state A bit 0 only: the registers keep the values
//                  the firmware showed, so the host sees which area to replace.
// Any other restart (or a power cut) brings the chip up with nothing kept.
#include <algorithm>

#include "sim/device.h"
#include "sim/layout_056.h"

namespace sim {
namespace {

constexpr std::uint32_t kMarkOffset = 0x100;
constexpr std::uint16_t kRegHandshake = 0x6000;
constexpr std::uint16_t kRegStateB = 0x20D9;
constexpr std::uint16_t kRegStateA = 0x20DA;
constexpr std::uint8_t kAreaUpdate = 0x78;
// Hashing runs at about 10 MB/s on the chip, after the area has been read
// over its SPI bus.
constexpr std::uint64_t kHashUsPer1K = 100;

class SecondAreaBoot final : public FamilyService {
public:
    using FamilyService::FamilyService;

    void Reset() override {
        ++epoch_;
        busyUntil_ = 0;
        hashing_ = false;
        // The area update survives only the restart its write asked for.
        areaUpdate_ = pendingUpdate_ && chip_.restarts == pendingRestarts_ + 1;
        if (areaUpdate_) kept_ = pendingKept_;
        pendingUpdate_ = false;
        area_ = Entry056{};
        writable_ = true;
        secondChosen_ = false;
    }

    // A handshake write while the digest is still being made, or one that
    // would start a digest for an entry that may not be written.
    std::optional<Answer> Admit(std::uint8_t sel, bool set, const std::uint8_t* d, std::uint32_t len) override {
        if (sel != 3 || !set || len < 1 || chip_.regAddr != kRegHandshake) return std::nullopt;
        if (chip_.Now() < busyUntil_) return Answer::StallNotReady;
        if (d[0] == 1 && !writable_) return Answer::Stall;
        return std::nullopt;
    }

    void LocateCode(std::span<const std::uint8_t> data, BootCode& code) override {
        const ChipConfig& cfg = chip_.config.chip;
        if (!cfg.signature) code.marks.push_back({'D', 'Z'});
        if (cfg.signatureOffset) return;
        const std::optional<Entry056> entry = ActiveEntry056(data);
        const bool prefix = data.size() > 0x7001 && data[0x7000] == 'C' && data[0x7001] == 'Y';
        if (entry) {
            area_ = *entry;
            const std::uint8_t flag = data[area_.entry == 1 ? 0x706B : 0x70AB];
            writable_ = flag == 1 || flag == 0xFF;
        }
        if (!entry && (prefix || !(chip_.initialRegs[kRegStateB] & 0x80))) return;
        const std::uint32_t at = area_.codeAddress + kMarkOffset;
        const bool marked = std::any_of(code.marks.begin(), code.marks.end(), [&](const auto& mark) {
            return std::uint64_t{at} + 1 < data.size() && data[at] == mark[0] && data[at + 1] == mark[1];
        });
        if (!marked) return;
        if (entry) {
            const auto digest = CodeDigest056(data, area_.codeAddress);
            if (!std::equal(digest.begin(), digest.end(), data.begin() + area_.digestAt)) return;
        }
        code.markAt = at;
        code.codeStart = area_.codeAddress;
        code.codeBase = area_.codeAddress;
        secondChosen_ = true;
    }

    std::optional<std::uint8_t> ReadRegister(std::uint16_t a) override {
        if (a == kRegHandshake) return chip_.stuckHandshake || chip_.Now() < busyUntil_ ? 0x01 : 0x00;
        if (a == kRegStateB || a == kRegStateA) return State(a);
        return std::nullopt;
    }

    bool WriteRegister(std::uint16_t a, std::uint8_t v) override {
        if (a == kRegHandshake) {
            if (v == 1) hashing_ = true;
            if (v == 0 && hashing_) FinishDigest();
            return true;
        }
        if (a == kRegStateA) {
            const std::array<std::uint8_t, 2> shown{State(kRegStateA), State(kRegStateB)};
            chip_.regs[a] = v;
            if (v == kAreaUpdate && chip_.state == BootState::Firmware && ((shown[0] & 1) || (shown[1] & 0x80))) {
                pendingUpdate_ = true;
                pendingRestarts_ = chip_.restarts;
                pendingKept_ = shown;
                chip_.RequestRestart(true);
            }
            return true;
        }
        return false;
    }

private:
    std::uint8_t State(std::uint16_t a) const {
        if (chip_.state == BootState::Firmware) {
            if (a == kRegStateA) return chip_.regs[kRegStateA];
            return static_cast<std::uint8_t>((chip_.regs[kRegStateB] & 0x7F) | (secondChosen_ ? 0x80 : 0));
        }
        if (areaUpdate_) return a == kRegStateA ? kept_[0] : kept_[1];
        return 0;
    }

    void FinishDigest() {
        hashing_ = false;
        if (!chip_.flash) return;
        const auto digest = CodeDigest056(chip_.flash->Data(), area_.codeAddress);
        busyUntil_ = chip_.Now() + SpiCostUs(kCodeArea056) + kCodeArea056 / 1024 * kHashUsPer1K;
        const std::uint64_t epoch = epoch_;
        const std::uint32_t field = area_.digestAt;
        chip_.bus.Schedule(busyUntil_, [this, epoch, field, digest] {
            // A restart or power cut before the end loses the digest.
            if (epoch != epoch_ || !chip_.present) return;
            (void)chip_.FwProgram(field, digest.data(), static_cast<std::uint32_t>(digest.size()));
        });
    }

    std::uint64_t epoch_ = 0;
    std::uint64_t busyUntil_ = 0;
    bool hashing_ = false;
    Entry056 area_;  // the second area the boot code looked at
    bool writable_ = true;  // its entry's flag lets the device record a digest
    bool secondChosen_ = false;  // and started, unless the chip went into its ROM
    bool areaUpdate_ = false;
    std::array<std::uint8_t, 2> kept_{};  // state A and B shown before the area update
    bool pendingUpdate_ = false;
    std::uint64_t pendingRestarts_ = 0;
    std::array<std::uint8_t, 2> pendingKept_{};
};

}  // namespace

std::unique_ptr<FamilyService> MakeSecondAreaBoot(Camera::Impl& chip) {
    return std::make_unique<SecondAreaBoot>(chip);
}

}  // namespace sim
