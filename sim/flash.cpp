/*
 * Simulates an SPI NOR flash part picked from a fixed catalogue and drives it one byte per SPI
 * transfer. Select empties the command buffer. Transfer appends each byte through Execute, which
 * answers status, read and identification commands at once. Deselect calls Finish, which acts on
 * write-enable, status writes, programs and erases when chip select rises. A changing command
 * first snapshots what it alters, applies the change at once, and then RunFor marks the part busy
 * and turns the snapshot into the running operation. A power cut is applied lazily by Powered;
 * LosePower then uses that running operation to leave its bytes old, new or partly done from a
 * seeded splitmix64 sequence.
 */
#include "sim/flash.h"

#include <algorithm>
#include <cctype>

namespace sim {
namespace {

using Id = std::array<std::uint8_t, 3>;
// Short alias so the Standard rows of the table stay on one line each.
constexpr auto S = FlashFamily::Standard;

// Identification answers and sizes of every catalogue part. A part answers
// only the commands listed for it (see IdAnswer).
const FlashPart kParts[] = {
    {1, "MX25L512", 0x10000, std::nullopt, Id{0xC2, 0x05, 0xC2}, std::nullopt, S},
    {2, "GD25Q512", 0x10000, Id{0xC8, 0x40, 0x10}, Id{0xC8, 0x05, 0xC8}, std::nullopt, S},
    {3, "FM25F005", 0x10000, Id{0xA1, 0x31, 0x10}, Id{0xA1, 0x05, 0xA1}, std::nullopt, S},
    {4, "FM25F01", 0x20000, Id{0xA1, 0x31, 0x11}, std::nullopt, std::nullopt, S},
    {5, "MD25D512", 0x10000, std::nullopt, Id{0x51, 0x05, 0x51}, std::nullopt, S},
    {6, "MD25D10", 0x20000, Id{0x51, 0x40, 0x11}, Id{0x51, 0x10, 0x51}, std::nullopt, S},
    {7, "MX25L1006E", 0x20000, Id{0xC2, 0x20, 0x11}, Id{0xC2, 0x10, 0xC2}, std::nullopt, S},
    {8, "GT25F512", 0x10000, Id{0xC4, 0xD9, 0x20}, Id{0x9D, 0x05, 0xC4}, std::nullopt, S},
    {9, "PM25LQ512", 0x10000, std::nullopt, std::nullopt, std::nullopt, S},
    {10, "W25X05CL", 0x10000, Id{0xEF, 0x30, 0x10}, Id{0xEF, 0x05, 0xEF}, std::nullopt, S},
    {11, "MK25D40", 0x80000, std::nullopt, Id{0xC2, 0x12, 0xC2}, std::nullopt, S},
    {12, "ZB25D16", 0x40000, std::nullopt, Id{0x5E, 0x14, 0x5E}, std::nullopt, S},
    {13, "MK25D16", 0x40000, Id{0xC2, 0x20, 0x15}, Id{0xBA, 0x14, 0xBA}, std::nullopt, S},
    {14, "GD25D10B/10C", 0x20000, Id{0xC8, 0x40, 0x11}, Id{0xC8, 0x10, 0xC8}, std::nullopt, S},
    {15, "BY25Q512", 0x10000, std::nullopt, Id{0xE0, 0x05, 0xE0}, std::nullopt, S},
    {16, "MX25V1006F", 0x20000, std::nullopt, std::nullopt, std::nullopt, S},
    {17, "W25X10CL", 0x20000, Id{0xEF, 0x30, 0x11}, Id{0xEF, 0x10, 0xEF}, std::nullopt, S},
    {18, "MK25D80", 0x100000, Id{0xBA, 0x20, 0x13}, std::nullopt, std::nullopt, S},
    {19, "MK25D40BT", 0x80000, Id{0xC8, 0x40, 0x13}, std::nullopt, std::nullopt, S},
    {20, "T25S80XZ", 0x100000, Id{0xC2, 0x20, 0x14}, std::nullopt, std::nullopt, S},
    {21, "P25Q40H", 0x80000, Id{0x85, 0x60, 0x13}, std::nullopt, std::nullopt, S},
    {22, "T25S80PW", 0x100000, Id{0xEF, 0x40, 0x14}, std::nullopt, std::nullopt, S},
    {23, "P25Q05H", 0x10000, Id{0x85, 0x60, 0x10}, std::nullopt, std::nullopt, S},
    {24, "P25Q10H", 0x20000, Id{0x85, 0x60, 0x11}, std::nullopt, std::nullopt, S},
    {25, "MX25L4006E", 0x80000, Id{0xC2, 0x20, 0x13}, std::nullopt, std::nullopt, S},
    {26, "PM25WQ080", 0x100000, Id{0x7F, 0x9D, 0x54}, std::nullopt, std::nullopt, S},
    {27, "PM25LQ080", 0x100000, Id{0x7F, 0x9D, 0x44}, std::nullopt, std::nullopt, S},
    {28, "GD25LQ128", 0x1000000, Id{0xC8, 0x60, 0x18}, std::nullopt, std::nullopt, S},
    {29, "GD25LQ80", 0x100000, Id{0xC8, 0x60, 0x14}, std::nullopt, std::nullopt, S},
    {30, "W25Q80BW", 0x100000, Id{0xEF, 0x50, 0x14}, std::nullopt, std::nullopt, S},
    {31, "GD25Q16C", 0x200000, Id{0xC8, 0x40, 0x15}, std::nullopt, std::nullopt, S},
    {32, "GD25Q20C", 0x40000, Id{0xC8, 0x40, 0x12}, std::nullopt, std::nullopt, S},
    {34, "BG25Q40A", 0x80000, Id{0xE0, 0x40, 0x13}, std::nullopt, std::nullopt, S},
    {35, "GD25Q40C", 0x80000, std::nullopt, std::nullopt, std::nullopt, S},
    {36, "BH25D40A", 0x80000, Id{0x68, 0x40, 0x13}, std::nullopt, std::nullopt, S},
    {37, "GD25D20C", 0x40000, std::nullopt, std::nullopt, std::nullopt, S},
    {38, "MX25L2006E", 0x40000, Id{0xC2, 0x20, 0x12}, std::nullopt, std::nullopt, S},
    {39, "MX25V2033FM1L", 0x40000, std::nullopt, std::nullopt, std::nullopt, S},
    {40, "P25Q21H", 0x40000, Id{0x85, 0x40, 0x12}, std::nullopt, std::nullopt, S},
    {41, "FM25W04", 0x80000, Id{0xA1, 0x28, 0x13}, std::nullopt, std::nullopt, S},
    {42, "FM25Q04", 0x80000, Id{0xA1, 0x40, 0x13}, std::nullopt, std::nullopt, S},
    {43, "FM25W02", 0x40000, Id{0xA1, 0x28, 0x12}, std::nullopt, std::nullopt, S},
    {44, "MX25V2035F", 0x40000, Id{0xC2, 0x23, 0x12}, std::nullopt, std::nullopt, S},
    {45, "W25X40CLSNIG", 0x80000, Id{0xEF, 0x30, 0x13}, Id{0xEF, 0x12, 0xEF}, std::nullopt, S},
    {46, "W25X20CLSNIG", 0x40000, Id{0xEF, 0x30, 0x12}, Id{0xEF, 0x11, 0xEF}, std::nullopt, S},
    {47, "MX25U3235F", 0x400000, Id{0xC2, 0x25, 0x36}, std::nullopt, std::nullopt, S},
    {48, "XT25F01", 0x20000, Id{0x0B, 0x40, 0x11}, std::nullopt, std::nullopt, S},
    {49, "XT25F01C/D", 0x20000, std::nullopt, std::nullopt, std::nullopt, S},
    {50, "BH25D05", 0x10000, Id{0x68, 0x40, 0x10}, std::nullopt, std::nullopt, S},
    {51, "BH25D10B", 0x20000, Id{0x68, 0x40, 0x11}, std::nullopt, std::nullopt, S},
    {52, "MX25V8035F", 0x100000, Id{0xC2, 0x23, 0x14}, std::nullopt, std::nullopt, S},
    {53, "MX25L6406E", 0x800000, Id{0xC2, 0x20, 0x17}, std::nullopt, std::nullopt, S},
    {54, "FH25V08", 0x100000, Id{0x5E, 0x60, 0x14}, std::nullopt, std::nullopt, S},
    {55, "P25Q80H", 0x100000, Id{0x85, 0x60, 0x14}, std::nullopt, std::nullopt, S},
    {56, "GD25Q80CTIG", 0x100000, Id{0xC8, 0x40, 0x14}, std::nullopt, std::nullopt, S},
    {57, "EN25Q80C-104GIP2A", 0x100000, Id{0x1C, 0x30, 0x14}, std::nullopt, std::nullopt, S},
    {58, "MX25V4035F", 0x80000, Id{0xC2, 0x23, 0x13}, std::nullopt, std::nullopt, S},
    {59, "MX25L5121E", 0x10000, Id{0xC2, 0x20, 0x10}, std::nullopt, std::nullopt, FlashFamily::Page32},
    {60, "MX25L1021E", 0x20000, Id{0xC2, 0x22, 0x11}, std::nullopt, std::nullopt, FlashFamily::Page32},
    {61, "KH25L5121E", 0x10000, Id{0xC2, 0x22, 0x10}, std::nullopt, std::nullopt, FlashFamily::Page32},
    {62, "KH25L1021E", 0x20000, std::nullopt, std::nullopt, std::nullopt, FlashFamily::Page32},
    {63, "SST25VF512", 0x10000, std::nullopt, Id{0xBF, 0x48, 0xBF}, std::nullopt, FlashFamily::ByteAai},
    {64, "PM25LD512", 0x10000, Id{0x7F, 0x9D, 0x20}, Id{0x9D, 0x05, 0x7F}, std::nullopt, FlashFamily::SectorD7},
    {65, "PM25LD256", 0x8000, Id{0x7F, 0x9D, 0x2F}, Id{0x9D, 0x02, 0x7F}, std::nullopt, FlashFamily::SectorD7},
    {66, "PM25LV512", 0x10000, std::nullopt, std::nullopt, Id{0x9D, 0x7B, 0x7F}, FlashFamily::SectorD7},
    {67, "AT25F512B", 0x10000, Id{0x1F, 0x65, 0x00}, std::nullopt, std::nullopt, FlashFamily::NoChipErase},
    {68, "EN25F05", 0x10000, Id{0x1C, 0x31, 0x10}, Id{0x1C, 0x05, 0x1C}, std::nullopt, S},
    {69, "EN25F40", 0x80000, Id{0x1C, 0x31, 0x13}, std::nullopt, std::nullopt, S},
    {70, "EN25F10A", 0x20000, Id{0x1C, 0x31, 0x11}, std::nullopt, std::nullopt, S},
    {71, "EN25F20A", 0x40000, Id{0x1C, 0x31, 0x12}, std::nullopt, std::nullopt, S},
    {72, "EN25Q40A", 0x80000, Id{0x1C, 0x30, 0x13}, std::nullopt, std::nullopt, S},
    {73, "AMICA25LS512", 0x10000, std::nullopt, Id{0x42, 0x05, 0xC2}, std::nullopt, S},
};

// Sizes are compared first, so std::equal never reads past the end of b. Each char goes through
// unsigned char because std::tolower is undefined for negative values; "mx25l512" matches
// "MX25L512".
bool EqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

// The table runs from type code 1 to 73 with no entry for 33.
std::span<const FlashPart> FlashCatalogue() { return kParts; }

// Linear search where the first match wins. The pointer refers into the static table, so it stays
// valid for the whole program.
const FlashPart* FindFlashPart(std::string_view name) {
    for (const FlashPart& p : kParts)
        if (EqualsNoCase(p.name, name)) return &p;
    return nullptr;
}

// Any code absent from the table, such as 0 or 33, returns null.
const FlashPart* FindFlashPart(std::uint8_t type) {
    for (const FlashPart& p : kParts)
        if (p.type == type) return &p;
    return nullptr;
}

// Starts from the FlashTiming defaults, which the Standard family keeps unchanged, and overrides
// only the fields its family uses.
FlashTiming TypicalTiming(const FlashPart& part) {
    FlashTiming t;
    switch (part.family) {
        case FlashFamily::ByteAai:  // 20 us a byte; 25 ms sector and block erase, 100 ms chip erase
            t.byteProgram = 20;
            t.sectorErase = 25'000;
            t.blockErase = 25'000;
            t.chipErasePer64K = 100'000;
            t.statusWrite = 10'000;
            break;
        case FlashFamily::Page32:  // small-page parts: slower pages, 60 ms sectors
            t.pageProgram = 1'400;
            t.sectorErase = 60'000;
            t.blockErase = 700'000;
            t.chipErasePer64K = 700'000;
            t.statusWrite = 5'000;
            break;
        case FlashFamily::SectorD7:
        case FlashFamily::NoChipErase:  // older 512 Kbit parts
            t.pageProgram = 1'500;
            t.sectorErase = 80'000;
            t.blockErase = 500'000;
            t.chipErasePer64K = 500'000;
            t.statusWrite = 15'000;
            break;
        case FlashFamily::Standard:
            break;
    }
    return t;
}

// ByteAai parts return the whole block-protect mask (0x1C). PowerUpProtection returns only 0x0C
// for the same parts.
std::uint8_t FactoryStatus(const FlashPart& part) { return part.family == FlashFamily::ByteAai ? kStatusBpMask : 0; }

// The SST25VF parts power up with BP0 and BP1 set (their status register
// defaults): every block is protected until the host clears them.
std::uint8_t PowerUpProtection(const FlashPart& part) { return part.family == FlashFamily::ByteAai ? 0x0C : 0; }

// Memory starts erased (all 0xFF) and the status starts at 0. Power-up protection is not applied
// here; PowerUp or PowerOn does that. The part is held by pointer, so it must outlive the Flash.
Flash::Flash(const FlashPart& part, FlashTiming timing) : part_(&part), timing_(timing), data_(part.size, 0xFF) {}

// Writes directly without the program rules, so it can set bits. An empty input or an offset at or
// past the end does nothing. Example: a 64 KiB part with offset 0xFFF0 and 32 bytes copies only
// 16.
void Flash::Load(std::span<const std::uint8_t> bytes, std::uint32_t offset) {
    if (bytes.empty() || offset >= data_.size()) return;
    const std::size_t n = std::min<std::size_t>(bytes.size(), data_.size() - offset);
    std::copy_n(bytes.begin(), n, data_.begin() + offset);
}

// Const view of the status: WEL already reads as cleared once its operation's busy time is over,
// even before Settle runs. BUSY is computed and never stored. A stuck-busy part keeps showing WEL.
std::uint8_t Flash::Status(std::uint64_t now) const {
    std::uint8_t s = status_;
    if (welClearsAtEnd_ && !stuckBusy_ && now >= busyUntil_) s &= static_cast<std::uint8_t>(~kStatusWel);
    if (Busy(now)) s |= kStatusBusy;
    return s;
}

// Mutating counterpart of Status. Transfer and Finish call it first, so a finished operation's WEL
// is gone before the next command tests it.
void Flash::Settle(std::uint64_t now) {
    if (welClearsAtEnd_ && !stuckBusy_ && now >= busyUntil_) {
        status_ &= static_cast<std::uint8_t>(~kStatusWel);
        welClearsAtEnd_ = false;
    }
}

// Each call advances cutSeed_, so the same SetCutSeed value replays the same draws and the same
// torn result.
std::uint64_t Flash::NextRandom() {  // splitmix64
    std::uint64_t z = (cutSeed_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The address is stored masked to the part size, matching the masking in ReadByte and ProgramByte.
// A count of 0 never fires.
void Flash::AddBitFlip(std::uint32_t address, std::uint8_t mask, bool onRead, int count) {
    flips_.push_back({Mask(address), mask, onRead, count});
}

// A part answers only the identification commands the catalogue gives it an
// answer for; for the others nothing drives the data line and it reads 0xFF.
std::array<std::uint8_t, 3> Flash::IdAnswer(std::uint8_t command) const {
    const auto& p = *part_;
    // Any command other than 0x9F or 0x90 selects the AB answer; Execute calls this only with
    // 0x9F, 0x90 and 0xAB.
    const std::optional<Id>& listed = command == 0x9F ? p.id9F : command == 0x90 ? p.id90 : p.idAB;
    return listed ? *listed : Id{0xFF, 0xFF, 0xFF};
}

// Only the earliest pending cut is kept. Nothing is lost here; Powered applies the cut on its
// first check at or after that time.
void Flash::CutPower(std::uint64_t at) {
    if (!powerCutAt_ || at < *powerCutAt_) powerCutAt_ = at;
}

void Flash::PowerOn(std::uint64_t now) {
    // Returns with no pending cut or one still in the future.
    if (!powerCutAt_ || *powerCutAt_ > now) return;
    (void)Powered(now);
    powerCutAt_.reset();
    unpowered_ = false;
    PowerUp();
}

// ORs the bits in, so protection already set stays set; only ByteAai parts add BP0 and BP1 (0x0C).
void Flash::PowerUp() { status_ |= PowerUpProtection(*part_); }

// unpowered_ latches after the first check past the cut, so LosePower runs once and the part stays
// off until PowerOn.
bool Flash::Powered(std::uint64_t now) {
    if (unpowered_) return false;
    if (!powerCutAt_ || now < *powerCutAt_) return true;
    LosePower();
    return false;
}

// Precondition: powerCutAt_ is set, which Powered guarantees. An operation whose end is at or
// before the cut has completed and is left as it is.
void Flash::LosePower() {
    const std::uint64_t at = *powerCutAt_;
    if (running_ && at < running_->end) {
        const std::uint64_t span = running_->end - running_->begin;
        const std::uint64_t elapsed = at > running_->begin ? at - running_->begin : 0;
        // Of the cells still changing, a share that grows with the elapsed
        // time has made it, a share that peaks half-way is caught part-way,
        // and the rest is as it was (in 1/1024ths).
        const std::uint64_t f = elapsed * 1024 / span;
        // span is never zero because RunFor creates running_ only for a positive busy time.
        // Example: a cut half-way gives f = 512, partial = 512, made = 256. Draws below 256 keep
        // the new value, 256 to 767 give a partial byte and 768 and up keep the old one. At f = 0
        // every changed byte reverts.
        const std::uint64_t partial = std::min<std::uint64_t>(f, 1024 - f);
        const std::uint64_t made = f - partial / 2;
        // The low 10 bits of r pick the outcome. For a partial byte, bits 32 to 39 choose which
        // changing bits take the new value. Example: old 0xFF, new 0x00, selector 0xA5 gives 0x5A.
        auto draw = [&](std::uint8_t old, std::uint8_t now) -> std::uint8_t {
            const std::uint64_t r = NextRandom();
            const std::uint64_t u = r % 1024;
            if (u < made) return now;
            if (u >= made + partial) return old;
            const std::uint8_t changing = old ^ now;
            return static_cast<std::uint8_t>(old ^ (changing & static_cast<std::uint8_t>(r >> 32)));
        };
        // Only the non-volatile BP and SRWD bits are torn; statusBefore holds the whole register,
        // so it is masked first.
        if (running_->statusBefore) {
            const std::uint8_t nv = kStatusBpMask | kStatusSrwd;
            const std::uint8_t old = *running_->statusBefore & nv;
            const std::uint8_t kept = draw(old, status_ & nv);
            status_ = static_cast<std::uint8_t>((status_ & ~nv) | kept);
        } else {
            // A program clears bits, an erase sets them; an erase pulses its
            // whole range at once, so a cut leaves its cells scattered the
            // same way as a program's, not in address order.
            for (std::size_t i = 0; i < running_->before.size(); ++i) {
                // Only cells differing from the snapshot draw a number, so the sequence consumed
                // depends on how many bytes changed. start plus the index stays in range because
                // Snapshot clipped it.
                std::uint8_t& cell = data_[running_->start + i];
                if (cell != running_->before[i]) cell = draw(running_->before[i], cell);
            }
        }
    }
    // The volatile state is dropped while data_ and the BP and SRWD bits in status_ stay. Clearing
    // selected_ makes a later Deselect of this transaction do nothing.
    welClearsAtEnd_ = false;
    running_.reset();
    snapshot_.reset();
    busyUntil_ = 0;
    status_ &= static_cast<std::uint8_t>(~kStatusWel);
    statusWriteEnabled_ = false;
    aaiActive_ = false;
    selected_ = false;
    cmd_.clear();
    unpowered_ = true;
}

// Clips start and length to the part, so the index range used by LosePower always exists. begin
// and end stay 0 until RunFor fills them.
void Flash::Snapshot(std::uint32_t start, std::uint32_t length, bool program) {
    start = std::min<std::uint32_t>(start, part_->size);
    length = std::min<std::uint32_t>(length, part_->size - start);
    snapshot_ = Running{start, std::vector<std::uint8_t>(data_.begin() + start, data_.begin() + start + length), 0, 0,
                        program, std::nullopt};
}

// A zero busy time leaves no running operation, so such a change can never be torn by a cut. Any
// pending snapshot is consumed either way, and a previous running operation is always replaced.
void Flash::RunFor(std::uint64_t now, std::uint64_t micros) {
    busyUntil_ = now + micros;
    running_.reset();
    if (snapshot_ && micros > 0) {
        running_ = std::move(snapshot_);
        running_->begin = now;
        running_->end = busyUntil_;
    }
    snapshot_.reset();
}

// A second Select while selected keeps the command already collected. An unpowered part ignores
// the select.
void Flash::Select(std::uint64_t now) {
    if (selected_ || !Powered(now)) return;
    selected_ = true;
    cmd_.clear();
}

// Unpowered or unselected, the bus floats at 0xFF. Commands that drive nothing leave miso at its
// 0xFF default.
std::uint8_t Flash::Transfer(std::uint8_t mosi, std::uint64_t now) {
    if (!Powered(now) || !selected_) return 0xFF;
    Settle(now);
    std::uint8_t miso = 0xFF;
    Execute(mosi, now, &miso);
    return miso;
}

// Any set BP bit refuses every program or erase, wherever it targets; no partial-range protection
// is modelled.
bool Flash::WriteAllowed() const { return (status_ & kStatusWel) != 0 && (status_ & kStatusBpMask) == 0; }

// Read flips change only the returned byte, never the cell. Several flips on one address XOR
// together, and each positive count falls by one per read.
std::uint8_t Flash::ReadByte(std::uint32_t address) {
    address = Mask(address);
    std::uint8_t v = data_[address];
    for (Flip& f : flips_) {
        if (f.onRead && f.address == address && f.count != 0) {
            v ^= f.mask;
            if (f.count > 0) --f.count;
        }
    }
    return v;
}

// The flip is XORed into the value before the AND. Example: sending 0xFF with mask 0x01 stores
// 0xFE, while a flip turning a sent 0 into 1 cannot set a cleared cell. bytesProgrammed counts
// every byte, including the repeats.
void Flash::ProgramByte(std::uint32_t address, std::uint8_t value) {
    address = Mask(address);
    for (Flip& f : flips_) {
        if (!f.onRead && f.address == address && f.count != 0) {
            value ^= f.mask;
            if (f.count > 0) --f.count;
        }
    }
    data_[address] &= value;  // programming can only clear bits
    ++counters_.bytesProgrammed;
}

// Aligns down to a multiple of length. Example: address 0x12345 with length 0x1000 erases from
// 0x12000. The fill is clipped at the end of the part.
void Flash::Erase(std::uint32_t address, std::uint32_t length) {
    const std::uint32_t start = Mask(address) / length * length;
    std::fill_n(data_.begin() + start, std::min<std::uint32_t>(length, part_->size - start), 0xFF);
}

// Byte by byte: cmd_ holds the opcode and everything sent after it.
void Flash::Execute(std::uint8_t mosi, std::uint64_t now, std::uint8_t* miso) {
    // Every byte joins cmd_ for the whole transaction, even bytes ignored while busy.
    cmd_.push_back(mosi);
    const std::uint8_t op = cmd_[0];
    const std::size_t n = cmd_.size();  // bytes so far, opcode included
    // A busy part answers nothing but its status.
    if (Busy(now) && op != 0x05) return;
    const FlashFamily fam = part_->family;
    // Big-endian 24-bit address from three bytes starting at index first.
    auto addressOf = [&](std::size_t first) {
        return (static_cast<std::uint32_t>(cmd_[first]) << 16) | (static_cast<std::uint32_t>(cmd_[first + 1]) << 8) |
               cmd_[first + 2];
    };
    switch (op) {
        case 0x05:
            // The status byte repeats on every byte after the opcode, so polling can run in one
            // transaction.
            if (n >= 2) *miso = Status(now);
            break;
        case 0x03:
            // Data starts with the fifth byte (n = 5 is offset 0) and continues sequentially.
            // ReadByte wraps it, so on a 64 KiB part address 0xFFFF at n = 6 reads address 0.
            if (n > 4) *miso = ReadByte(addressOf(1) + static_cast<std::uint32_t>(n - 5));
            break;
        case 0x0B:
            // One dummy byte after the address moves data to the sixth byte. ByteAai parts leave
            // 0x0B unanswered.
            if (fam != FlashFamily::ByteAai && n > 5) *miso = ReadByte(addressOf(1) + static_cast<std::uint32_t>(n - 6));
            break;
        case 0x9F:
            // The three ID bytes start with the second byte and cycle: n = 2 and n = 5 both give
            // the first byte.
            if (n >= 2) *miso = IdAnswer(0x9F)[(n - 2) % 3];
            break;
        case 0x90:
        case 0xAB:
            // These answer after three address or dummy bytes, from the fifth byte on, cycling the
            // same way.
            if (n >= 5) *miso = IdAnswer(op)[(n - 5) % 3];
            break;
        default:
            break;  // the rest act when chip select rises
    }
}

void Flash::Deselect(std::uint64_t now) {
    if (!Powered(now) || !selected_) return;
    // Finish must run before cmd_ is cleared, since it decodes the whole transaction.
    Finish(now);
    selected_ = false;
    cmd_.clear();
}

// An empty transaction does nothing.
void Flash::Finish(std::uint64_t now) {
    if (cmd_.empty()) return;
    const std::uint8_t op = cmd_[0];
    const std::size_t n = cmd_.size();
    // A command ending while busy is dropped and does not count as refused.
    if (Busy(now)) return;
    // Settles before any WEL test, so a finished operation's latch is gone.
    Settle(now);
    const FlashFamily fam = part_->family;
    // Every caller has checked that at least four bytes arrived.
    auto address = [&]() {
        return (static_cast<std::uint32_t>(cmd_[1]) << 16) | (static_cast<std::uint32_t>(cmd_[2]) << 8) | cmd_[3];
    };
    // The refused command also costs the latch, so the host must send 0x06 again.
    auto refuse = [&]() {
        ++counters_.refused;
        status_ &= static_cast<std::uint8_t>(~kStatusWel);
    };
    auto busyFor = [&](std::uint64_t micros) { RunFor(now, micros); };
    // Commands without data act only when chip select rises right after
    // their last byte: with bytes clocked after them a real part does
    // nothing (so "C7 00" erases nothing).
    auto exactly = [&](std::size_t bytes) { return n == bytes; };

    switch (op) {
        case 0x06:
            if (!exactly(1)) break;
            status_ |= kStatusWel;
            break;
        // WRDI also ends an AAI sequence.
        case 0x04:
            if (!exactly(1)) break;
            status_ &= static_cast<std::uint8_t>(~kStatusWel);
            aaiActive_ = false;
            break;
        case 0x50:
            // The status-write enable is used up by the next 0x01, whether or not that write
            // succeeds.
            if (fam == FlashFamily::ByteAai && exactly(1)) statusWriteEnabled_ = true;
            break;
        case 0x01: {
            // Only the first data byte is used; a second byte is accepted and ignored.
            if (n != 2 && n != 3) break;  // one status byte, or two on parts with a second register
            const bool enabled = (status_ & kStatusWel) || (fam == FlashFamily::ByteAai && statusWriteEnabled_);
            // SRWD locks the register only while the write-protect pin is active.
            const bool locked = (status_ & kStatusSrwd) && wpPin_;
            statusWriteEnabled_ = false;
            if (!enabled || locked) {
                refuse();
                break;
            }
            // Stores the whole register before the write; LosePower masks out the non-volatile
            // bits.
            snapshot_ = Running{0, {}, 0, 0, false, status_};
            // WEL is kept so it stays set while the write runs; only BP and SRWD come from the
            // sent byte. Example: status 0x02 written with 0xFF becomes 0x9E.
            status_ = static_cast<std::uint8_t>((status_ & kStatusWel) | (cmd_[1] & (kStatusBpMask | kStatusSrwd)));
            busyFor(timing_.statusWrite);
            welClearsAtEnd_ = true;
            break;
        }
        case 0x02: {
            // Needs the opcode, three address bytes and at least one data byte.
            if (n < 5) break;
            if (!WriteAllowed()) {
                refuse();
                break;
            }
            const std::uint32_t a = address();
            if (fam == FlashFamily::ByteAai) {
                // One byte is programmed at the address; any further bytes are ignored.
                Snapshot(Mask(a), 1, true);
                ProgramByte(a, cmd_[4]);  // byte program: one byte, the rest is ignored
                busyFor(timing_.byteProgram);
            } else {
                // Page32 parts wrap at 32 bytes, all other families at 256.
                const std::uint32_t page = fam == FlashFamily::Page32 ? 32 : 256;
                const std::uint32_t base = Mask(a) / page * page;
                Snapshot(base, page, true);
                std::size_t count = n - 4;
                std::size_t first = 4;
                // More than a page: only the last page's worth of bytes is kept.
                if (count > page) {
                    first += count - page;
                    count = page;
                }
                const std::uint32_t skipped = static_cast<std::uint32_t>(first - 4);
                for (std::size_t i = 0; i < count; ++i) {
                    // Example: 20 bytes to 0x1F0 on a 256-byte page fill 0x1F0 to 0x1FF, and the
                    // last 4 wrap to 0x100 to 0x103.
                    const std::uint32_t offset = (Mask(a) - base + skipped + static_cast<std::uint32_t>(i)) % page;
                    ProgramByte(base + offset, cmd_[first + i]);
                }
                // The busy time is the same for one byte or a full page.
                busyFor(timing_.pageProgram);
            }
            ++counters_.programs;
            welClearsAtEnd_ = true;
            break;
        }
        case 0xAF: {
            // Other families ignore 0xAF.
            if (fam != FlashFamily::ByteAai) break;
            if (!aaiActive_) {
                // The first command carries the address and one data byte. WEL and BP are checked
                // only there.
                if (n < 5) break;
                if (!WriteAllowed()) {
                    refuse();
                    break;
                }
                aaiAddress_ = address();
                Snapshot(Mask(aaiAddress_), 1, true);
                // aaiAddress_ grows unmasked while ProgramByte and Snapshot mask it, so the
                // sequence wraps to 0 at the end of the part.
                ProgramByte(aaiAddress_++, cmd_[4]);
                aaiActive_ = true;
            } else {
                // Continuation commands carry only the opcode and one data byte; extra bytes are
                // ignored.
                if (n < 2) break;
                Snapshot(Mask(aaiAddress_), 1, true);
                ProgramByte(aaiAddress_++, cmd_[1]);
            }
            ++counters_.programs;
            busyFor(timing_.byteProgram);
            break;  // WEL stays set until WRDI ends the sequence
        }
        case 0x20:
        case 0xD7:
        case 0x52:
        case 0xD8: {
            // Exactly the opcode and three address bytes.
            if (!exactly(4)) break;
            std::uint32_t length = 0;
            std::uint32_t micros = timing_.sectorErase;
            // 0x20 is a 4 KiB erase on every family except SectorD7, and 0xD7 only on SectorD7.
            // 0x52 (32 KiB) belongs only to ByteAai, and 0xD8 (64 KiB) to every family except
            // ByteAai. 4 KiB erases take sectorErase, the larger ones blockErase.
            if (op == 0x20 && fam != FlashFamily::SectorD7) length = 0x1000;
            if (op == 0xD7 && fam == FlashFamily::SectorD7) length = 0x1000;
            if (op == 0x52 && fam == FlashFamily::ByteAai) length = 0x8000, micros = timing_.blockErase;
            if (op == 0xD8 && fam != FlashFamily::ByteAai) length = 0x10000, micros = timing_.blockErase;
            if (length == 0) break;  // not a command of this part
            if (!WriteAllowed()) {
                refuse();
                break;
            }
            // A block larger than the part erases all of it: 0xD8 on the 32 KiB PM25LD256 clears
            // 0x8000 bytes.
            const std::uint32_t region = std::min(length, part_->size);
            // Aligned the same way Erase aligns, so the snapshot covers exactly the erased range.
            Snapshot(Mask(address()) / region * region, region, false);
            Erase(address(), region);
            // Only 4 KiB erases count as sector erases.
            length == 0x1000 ? ++counters_.sectorErases : ++counters_.blockErases;
            busyFor(micros);
            welClearsAtEnd_ = true;
            break;
        }
        case 0xC7:
        case 0x60: {
            // NoChipErase parts ignore chip erase without refusing, so WEL stays set.
            if (fam == FlashFamily::NoChipErase || !exactly(1)) break;
            if (!WriteAllowed()) {
                refuse();
                break;
            }
            Snapshot(0, part_->size, false);
            std::fill(data_.begin(), data_.end(), 0xFF);
            ++counters_.chipErases;
            // Scales per 64 KiB with at least one unit. Example: a 2 MiB Standard part takes 32 ×
            // 250,000 us = 8 s, and a 32 KiB part one unit.
            busyFor(static_cast<std::uint64_t>(timing_.chipErasePer64K) * std::max<std::uint32_t>(1, part_->size / 0x10000));
            welClearsAtEnd_ = true;
            break;
        }
        default:
            break;
    }
}

}  // namespace sim
