// The 062 family ('q'): the slot-based boot code, the normal layout's
// prefix attribute check and the secure download service.
//
// Boot, slot layouts. Sector 0 holds a slot table: a prefix record (95 28 at
// 0) in the ext layouts, or in the secure layout a boot header whose bytes
// 2..99 have the record's form beside the code mark at 0x100 and a zero word
// at 0x124. A slot is good when its recorded digest is the SHA-256 of its
// code's hashed length (the code's big-endian word 0x12C). The boot code
// starts the current slot (byte 7) when it is good, else the slot recorded in
// byte 8, else its ROM.
//
// Boot, normal layout. Code with the mark at 0x100 whose word 0x124 carries
// the prefix attribute flag (bit 23) names its attribute at A = bits 0..19:
// "PREFIX" in the six bytes before A, the SHA-256 of the code's first F bytes
// at A + 12, F being the word 0x12C, with 0 < F <= word 0x120 and F <= A - 6.
// The boot code starts the code only when all of that holds; otherwise its
// ROM. Code whose word 0x124 is erased (no attribute) is started unchecked,
// as code from before the attribute (a modelling assumption).
//
// Secure download. The 32-byte value set on selector 31 is the RSA signature
// of the code's digest under the product key: the device decodes it with the
// public key it holds; register 0x6000 reads 1 meanwhile. Writing 1 to
// 0x6000 starts taking the chunks written next, which must follow one
// another from a slot's start; writing 0 ends it, and the device then hashes
// what it took (read back from its flash at the SPI clock, SHA-256 at the
// chip's rate, secureHashBytesPerMs) and records the slot: 0x6000 reads 1
// until then. Only when the hash is done, and when the digest is the one the
// value decodes to, does the device make the slot current (codeCurr and the
// slot digest in sector 0). While 0x6000 reads busy (decoding or hashing) the
// firmware answers every main-unit request but a register read "not ready";
// a restart or a power cut before the hash is done takes nothing.
//
// Start mode 0x20D8. The running firmware programs its flash only in the mode
// the host put it in: 0x5A (rewrite) lets every erase and program through;
// 0x78 (code) sector 0 and everything from the table's first slot on, never
// the ext area between; any other value (the value at power-up, register
// 0x20D8 of the scenario's chip registers, 0 by default) nothing. 0xA5
// restarts at once into the ext code (the host reopens the camera after it);
// every restart starts again in the power-up mode. The boot ROM does not look
// at the mode, and keeps none written to it (0xA5 restarts the chip from the
// ROM too). A new rewrite or code mode takes effect only once the firmware
// has stopped what the old one ran (the video pipeline's reads of the flash):
// after kRewriteModeSettleUs for 0x5A and kCodeModeSettleUs for 0x78; until
// then the register keeps the old mode and the firmware answers every
// main-unit request but a register read "not ready". The SPI engine at
// 0x2C24 follows the mode as well: in the running firmware it reads the
// flash at any time but passes write enable, status writes, programs and
// erases only in 0x5A or 0x78.
#include <algorithm>
#include <cstring>

#include "firmware_image/number256.h"
#include "firmware_image/sha256.h"
#include "sim/device.h"

namespace sim {
namespace {

constexpr std::uint64_t kSignatureDecodeUs = 40'000;
// SHA-256 on the chip's microcontroller: about 2 MB/s.
constexpr std::uint32_t kDefaultHashBytesPerMs = 2000;
// Finishing the hash, comparing it and programming the table bytes.
constexpr std::uint64_t kRecordUs = 2'000;
constexpr std::uint8_t kModeRewrite = 0x5A;
constexpr std::uint8_t kModeCode = 0x78;
constexpr std::uint8_t kModeRunExt = 0xA5;
constexpr std::uint32_t kSector = 4096;
// The firmware settling into a start mode the host wrote.
constexpr std::uint64_t kRewriteModeSettleUs = 250'000;
constexpr std::uint64_t kCodeModeSettleUs = 800'000;

// The product's RSA public modulus (least significant byte first) as the
// camera's boot ROM holds it; the public exponent is 65537.
constexpr std::uint8_t kModulus[32] = {0x19, 0x52, 0xA0, 0x7F, 0x2F, 0x3F, 0xB8, 0xF1, 0xAE, 0x10, 0x24,
                                       0x4E, 0x0D, 0x43, 0x9D, 0x69, 0xA2, 0x9B, 0x04, 0x32, 0x6A, 0x05,
                                       0xC4, 0x0C, 0x92, 0xEC, 0xB7, 0x63, 0xD8, 0xC1, 0xAA, 0x9C};

std::uint32_t Be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

using Digest = std::array<std::uint8_t, 32>;

// The slot table of sector 0, or none.
struct SlotTable {
    std::uint8_t count = 0;
    std::uint8_t current = 0xFF;
    std::uint8_t previous = 0xFF;
    std::array<std::uint32_t, 2> start{};
    std::array<Digest, 2> digest{};
};

std::optional<SlotTable> ReadTable(std::span<const std::uint8_t> flash) {
    if (flash.size() < kSector) return std::nullopt;
    const bool record = flash[0] == 0x95 && flash[1] == 0x28;
    const bool secureHeader = flash[0x100] == 0x95 && flash[0x101] == 0x27 && Be32(&flash[0x124]) == 0;
    if (!record && !secureHeader) return std::nullopt;
    SlotTable t;
    t.count = std::min<std::uint8_t>(flash[6], 2);
    t.current = flash[7];
    t.previous = flash[8];
    for (int k = 0; k < 2; ++k) {
        t.start[k] = Be32(&flash[12 + 44 * k + 4]);
        std::copy_n(&flash[12 + 44 * k + 12], 32, t.digest[k].begin());
    }
    // A plain code image at 0 carries the same marks; only a table whose
    // slots lie behind sector 0 is a boot header.
    if (!record) {
        if (t.count == 0) return std::nullopt;
        for (std::uint8_t k = 0; k < t.count; ++k)
            if (t.start[k] < kSector || t.start[k] % kSector != 0 || t.start[k] >= flash.size()) return std::nullopt;
    }
    return t;
}

// SHA-256 of a code image's hashed length; none when the code does not fit.
std::optional<Digest> HashCode(std::span<const std::uint8_t> code) {
    if (code.size() < 0x130) return std::nullopt;
    const std::uint32_t hashed = Be32(&code[0x12C]);
    if (hashed == 0 || hashed > code.size()) return std::nullopt;
    Digest d{};
    if (!klm::firmware::Sha256(code.data(), hashed, &d)) return std::nullopt;
    return d;
}

bool SlotGood(std::span<const std::uint8_t> flash, const SlotTable& t, std::uint8_t k) {
    if (k >= t.count || t.start[k] >= flash.size()) return false;
    const auto digest = HashCode(flash.subspan(t.start[k]));
    return digest && *digest == t.digest[k];
}

// The digest a signature value stands for: value (most significant byte
// first) ^ 65537 mod n. A digest above the modulus was signed reduced, so it
// may also be that number plus n.
std::array<std::optional<Digest>, 2> DecodeValue(const std::uint8_t value[32]) {
    using klm::firmware::Number256;
    Number256 v{};
    std::reverse_copy(value, value + 32, v.begin());
    Number256 n{};
    std::copy_n(kModulus, 32, n.begin());
    const Number256 e{0x01, 0x00, 0x01};  // 65537
    std::array<std::optional<Digest>, 2> out;
    const auto m = klm::firmware::ModPow256(v, e, n);
    if (!m) return out;
    Digest d{};
    std::reverse_copy(m->begin(), m->end(), d.begin());
    out[0] = d;
    if (const auto high = klm::firmware::Add256(*m, n)) {
        std::reverse_copy(high->begin(), high->end(), d.begin());
        out[1] = d;
    }
    return out;
}

class SecureService final : public FamilyService {
public:
    using FamilyService::FamilyService;

    void Reset() override {
        busyUntil_ = 0;
        settledAt_ = 0;
        ++commitToken_;  // a hash still running is lost
        ++modeToken_;    // and so is a mode still settling
        hashing_ = false;
        expected_ = {};
        received_.clear();
        receivedAt_ = 0;
        gap_ = false;
    }

    void LocateCode(std::span<const std::uint8_t> data, BootCode& code) override {
        if (chip_.letter != 'q' || chip_.config.chip.signatureOffset) return;
        const std::optional<SlotTable> table = ReadTable(data);
        if (!table) {
            if (!NormalCodeStarts(data)) code.markAt = static_cast<std::uint32_t>(data.size());  // ROM
            return;
        }
        const auto none = static_cast<std::uint32_t>(data.size());  // no code: ROM
        code.markAt = none;
        std::optional<std::uint8_t> slot;
        if (SlotGood(data, *table, table->current)) slot = table->current;
        else if (table->current == 0xFF && SlotGood(data, *table, table->previous)) slot = table->previous;
        if (!slot) return;
        code.codeStart = table->start[*slot];
        code.codeBase = table->start[*slot];
        code.markAt = code.codeStart + 0x100;
        code.verified = true;  // the slot's recorded digest is its code's
    }

    std::optional<Answer> Control(std::uint8_t sel, bool set, std::uint8_t* d, std::uint32_t len) override {
        if (sel != 31) return std::nullopt;
        if (!chip_.sizes.count(31) || !set || len != 32) return Answer::Stall;
        expected_ = DecodeValue(d);
        busyUntil_ = chip_.Now() + kSignatureDecodeUs;
        return Answer::Ok;
    }

    void ChunkWritten(std::uint32_t address, const std::uint8_t* data, std::uint32_t length) override {
        if (!hashing_) return;
        if (received_.empty()) receivedAt_ = address;
        else if (address != receivedAt_ + received_.size()) gap_ = true;
        received_.insert(received_.end(), data, data + length);
    }

    std::optional<std::uint8_t> ReadRegister(std::uint16_t a) override {
        if (a != 0x6000) return std::nullopt;
        return chip_.stuckHandshake || chip_.Now() < busyUntil_ ? 0x01 : 0x00;
    }

    bool WriteRegister(std::uint16_t a, std::uint8_t v) override {
        if (a == 0x20D8 && chip_.letter == 'q') {
            if (v == kModeRunExt) {
                chip_.regs[a] = v;
                chip_.RequestRestart(false);
                return true;
            }
            // The modes are the firmware's: the boot ROM keeps none.
            if (chip_.state != BootState::Firmware) return true;
            if (v != kModeRewrite && v != kModeCode) {
                chip_.regs[a] = v;
                return true;
            }
            settledAt_ = chip_.Now() + (v == kModeRewrite ? kRewriteModeSettleUs : kCodeModeSettleUs);
            const std::uint64_t token = ++modeToken_;
            chip_.bus.Schedule(settledAt_, [this, token, a, v] {
                if (token == modeToken_ && chip_.present) chip_.regs[a] = v;
            });
            return true;
        }
        if (a != 0x6000) return false;
        if (v == 1) {
            hashing_ = true;
            received_.clear();
            gap_ = false;
        }
        if (v == 0 && hashing_) {
            hashing_ = false;
            const std::uint32_t rate = chip_.config.chip.secureHashBytesPerMs.value_or(kDefaultHashBytesPerMs);
            const std::uint64_t n = received_.size();
            busyUntil_ = chip_.Now() + SpiCostUs(n) + n * 1000 / std::max<std::uint32_t>(rate, 1) + kRecordUs;
            const std::uint64_t token = ++commitToken_;
            chip_.bus.Schedule(busyUntil_, [this, token] {
                // Powered and not restarted since: the hash is done.
                if (token == commitToken_ && chip_.present) TakeSlot();
            });
        }
        return true;
    }

    std::optional<Answer> Admit(std::uint8_t sel, bool set, const std::uint8_t* d, std::uint32_t len) override {
        if (chip_.letter != 'q') return std::nullopt;
        const bool registerRead = sel == 2 || (sel == 3 && !set);
        if ((chip_.Now() < busyUntil_ || chip_.Now() < settledAt_) && !registerRead) return Answer::StallNotReady;
        if (!set || chip_.state != BootState::Firmware) return std::nullopt;
        std::optional<std::uint32_t> at;
        if (sel == 13 && len >= 4) at = Le32(d) & ~0xFFFu;
        else if (sel == 15 || (sel == 22 && len != 4)) at = chip_.flashAddr;
        if (at && !ModeAllows(*at)) return Answer::Stall;
        return std::nullopt;
    }

    // The running firmware lends the host its SPI engine for reading the
    // flash (identification, status, data) at any time, but for anything
    // that writes (write enable, status write, program, erase) only in a
    // mode the host set for an update (0x5A or 0x78).
    bool EngineTakes(const std::vector<std::uint8_t>& tx) override {
        if (chip_.letter != 'q' || chip_.state != BootState::Firmware || tx.empty()) return true;
        const std::uint8_t mode = chip_.regs[0x20D8];
        if (mode == kModeRewrite || mode == kModeCode) return true;
        switch (tx[0]) {
            case 0x03: case 0x0B: case 0x05: case 0x9F: case 0x90: case 0xAB: return true;
            default: return false;
        }
    }

private:
    // Whether the start mode the host set lets the firmware change the
    // flash at `address`.
    bool ModeAllows(std::uint32_t address) const {
        const std::uint8_t mode = chip_.regs[0x20D8];
        if (mode == kModeRewrite) return true;
        if (mode != kModeCode) return false;
        if (address < kSector) return true;
        if (!chip_.flash) return false;
        const std::optional<SlotTable> table = ReadTable(chip_.flash->Data());
        if (!table || table->count == 0) return false;
        std::uint32_t first = table->start[0];
        for (std::uint8_t k = 1; k < table->count; ++k) first = std::min(first, table->start[k]);
        return address >= first;
    }

    // The normal layout's check of its prefix attribute (see the top).
    static bool NormalCodeStarts(std::span<const std::uint8_t> flash) {
        if (flash.size() < 0x130 || flash[0x100] != 0x95 || flash[0x101] != 0x27) return true;  // not its code
        const std::uint32_t word = Be32(&flash[0x124]);
        if (word == 0xFFFFFFFFu) return true;
        if (!(word & 0x800000u)) return false;
        const std::uint32_t at = word & 0xFFFFFu;
        const std::uint32_t hashed = Be32(&flash[0x12C]);
        const std::uint32_t end = Be32(&flash[0x120]);
        if (at < 6 || std::uint64_t{at} + 44 > flash.size() || hashed == 0 || hashed > end || hashed > at - 6)
            return false;
        if (std::memcmp(&flash[at - 6], "PREFIX", 6) != 0) return false;
        Digest d{};
        if (!klm::firmware::Sha256(flash.data(), hashed, &d)) return false;
        return std::equal(d.begin(), d.end(), flash.begin() + at + 12);
    }

    // The received code becomes the current slot when its digest is the one
    // the signature value decodes to.
    void TakeSlot() {
        const auto flash = chip_.flash->Data();
        const std::optional<SlotTable> table = ReadTable(flash);
        if (!table || gap_) return;
        std::uint8_t slot = 0xFF;
        for (std::uint8_t k = 0; k < table->count; ++k)
            if (table->start[k] == receivedAt_) slot = k;
        const std::optional<Digest> digest = HashCode(received_);
        if (slot == 0xFF || !digest || !(*digest == expected_[0] || *digest == expected_[1])) return;
        // The code in flash must be what was received (a write the flash did
        // not take shows here).
        if (receivedAt_ + received_.size() > flash.size() ||
            !std::equal(received_.begin(), received_.end(), flash.begin() + receivedAt_))
            return;
        // The host left the current-slot byte and the new slot's digest
        // erased (0xFF) when it wrote the table: the firmware programs them
        // in place, without erasing sector 0, so the table is never gone.
        // Bytes that were not left erased keep only the bits both have.
        (void)chip_.FwProgram(7, &slot, 1);
        (void)chip_.FwProgram(12 + 44 * std::uint32_t{slot} + 12, digest->data(),
                              static_cast<std::uint32_t>(digest->size()));
    }

    std::uint64_t busyUntil_ = 0;
    std::uint64_t settledAt_ = 0;  // a start mode written is taken over then
    bool hashing_ = false;
    std::array<std::optional<Digest>, 2> expected_{};
    std::vector<std::uint8_t> received_;
    std::uint32_t receivedAt_ = 0;
    bool gap_ = false;
    std::uint64_t commitToken_ = 0;
    std::uint64_t modeToken_ = 0;
};

}  // namespace

std::unique_ptr<FamilyService> MakeSecureService(Camera::Impl& chip) { return std::make_unique<SecureService>(chip); }

}  // namespace sim
