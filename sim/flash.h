// SPI NOR flash model: the serial flash wired to the camera chip.
//
// The model is driven one SPI transaction at a time (Select, Transfer per
// byte, Deselect), exactly as the chip's SPI masters and its firmware drive a
// real part. It is strict where real parts are strict: a program or erase
// without the write-enable latch does nothing, programming can only clear
// bits, a page program wraps inside its page, a busy part ignores every
// command but the status read, and the block-protect bits refuse program and
// erase. A command without data, an erase or a status write does nothing
// when more bytes were clocked after it. Commands a part does not know are
// ignored and the bus reads 0xFF (nothing drives the data line). The
// write-enable latch stays set while the program, erase or status write it
// allowed runs, and clears when that operation completes.
//
// Power can be cut at any moment, and the volatile state (write-enable
// latch, busy, sequences in progress) is gone. A program or erase still
// running leaves each byte it changes old, new, or only partly done (some of
// the bits it clears cleared, or sets set), drawn from a seeded sequence so
// that a cut is repeatable; the later the cut, the more bytes are done. A status write still running leaves each protection bit old or
// new, the same way. Parts whose data sheet has the block-protect bits set at
// power-up (the byte-programmed SST25VF parts: BP0 and BP1) come back from
// every power-up with them set.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// How a part is programmed and erased; the command bytes follow the part's
// datasheet family.
enum class FlashFamily : std::uint8_t {
    Standard,    // 0x02 page program (256-byte page), 0x20 4 KiB erase, 0xD8 64 KiB, 0xC7/0x60 chip
    ByteAai,     // 0x02 programs one byte, 0xAF auto-address-increment words, 0x50 enables status write
    SectorD7,    // as Standard, but the 4 KiB erase is 0xD7 (0x20 is not known)
    NoChipErase, // as Standard without chip erase
    Page32,      // as Standard with a 32-byte page
};

struct FlashPart {
    std::uint8_t type;  // catalogue type code
    const char* name;
    std::uint32_t size;
    // Identification answers; a command without one reads 0xFF (the part
    // does not implement it).
    std::optional<std::array<std::uint8_t, 3>> id9F;
    std::optional<std::array<std::uint8_t, 3>> id90;
    std::optional<std::array<std::uint8_t, 3>> idAB;
    FlashFamily family;
};

// Every part of the catalogue, in type order.
std::span<const FlashPart> FlashCatalogue();
// Lookup by name (exact, case-insensitive) or by type code; null when unknown.
const FlashPart* FindFlashPart(std::string_view name);
const FlashPart* FindFlashPart(std::uint8_t type);

// Datasheet-typical times, in microseconds.
struct FlashTiming {
    std::uint32_t pageProgram = 700;
    std::uint32_t byteProgram = 20;
    std::uint32_t sectorErase = 45'000;
    std::uint32_t blockErase = 400'000;
    std::uint32_t chipErasePer64K = 250'000;
    std::uint32_t statusWrite = 10'000;
};
// The typical times of the part's class.
FlashTiming TypicalTiming(const FlashPart& part);
// The status bits a part leaves the factory with: the byte-programmed parts
// power up with every block protected; the others unprotected.
std::uint8_t FactoryStatus(const FlashPart& part);
// The block-protect bits a part sets itself at every power-up (0: it keeps
// what was written, the bits being non-volatile).
std::uint8_t PowerUpProtection(const FlashPart& part);

// Status register bits.
inline constexpr std::uint8_t kStatusBusy = 0x01;
inline constexpr std::uint8_t kStatusWel = 0x02;
inline constexpr std::uint8_t kStatusBpMask = 0x1C;  // BP0..BP2
inline constexpr std::uint8_t kStatusSrwd = 0x80;

class Flash {
public:
    Flash(const FlashPart& part, FlashTiming timing);
    explicit Flash(const FlashPart& part) : Flash(part, TypicalTiming(part)) {}

    const FlashPart& Part() const { return *part_; }
    std::uint32_t Size() const { return part_->size; }

    // SPI bus. `now` is the device time in microseconds.
    void Select(std::uint64_t now);
    std::uint8_t Transfer(std::uint8_t mosi, std::uint64_t now);
    void Deselect(std::uint64_t now);
    bool Selected() const { return selected_; }

    // State as a test sees it.
    std::span<std::uint8_t> Data() { return data_; }
    std::span<const std::uint8_t> Data() const { return data_; }
    void Load(std::span<const std::uint8_t> bytes, std::uint32_t offset = 0);  // clipped to the size
    std::uint8_t Status(std::uint64_t now) const;
    void SetStatusBits(std::uint8_t bits) { status_ = bits & static_cast<std::uint8_t>(~kStatusBusy); }
    // Seed of the sequence that decides what a cut program, erase or status
    // write leaves behind.
    void SetCutSeed(std::uint64_t seed) { cutSeed_ = seed; }
    // The non-volatile bits (block protection and its lock), as they stay
    // over a power cycle.
    std::uint8_t ProtectionBits() const { return status_ & (kStatusBpMask | kStatusSrwd); }
    const FlashTiming& Timing() const { return timing_; }
    bool Busy(std::uint64_t now) const { return stuckBusy_ || now < busyUntil_; }
    std::uint64_t BusyUntil() const { return busyUntil_; }

    // Power. From device time `at` on the part has none: the program or erase
    // running at that moment stops where it stood (the first part of its
    // range done, the rest as it was), the write-enable latch, the busy state
    // and any command sequence are lost, and nothing is executed until
    // PowerOn. A cut already due wins over a later one.
    void CutPower(std::uint64_t at);
    // Power is back (only a cut that is due by `now` ends; a later one
    // stays). A part that had no power powers up: see PowerUpProtection.
    void PowerOn(std::uint64_t now);
    // The part is plugged in and powers up for the first time.
    void PowerUp();
    // False from the cut on (applying it the first time).
    bool Powered(std::uint64_t now);

    // Faults.
    void SetStuckBusy(bool on) { stuckBusy_ = on; }
    void SetWriteProtectPin(bool active) { wpPin_ = active; }
    bool WriteProtectPin() const { return wpPin_; }
    // Flip `mask` in the byte at `address` whenever it is programmed (the
    // stored value differs from the one sent) or read (the answer differs,
    // the cell does not). count < 0: every time.
    void AddBitFlip(std::uint32_t address, std::uint8_t mask, bool onRead, int count = -1);

    // Counters for tests and benchmarks.
    struct Counters {
        std::uint64_t sectorErases = 0, blockErases = 0, chipErases = 0, programs = 0, bytesProgrammed = 0,
                      refused = 0;
    };
    const Counters& Stats() const { return counters_; }

private:
    void Execute(std::uint8_t mosi, std::uint64_t now, std::uint8_t* miso);
    void Finish(std::uint64_t now);
    bool WriteAllowed() const;
    void ProgramByte(std::uint32_t address, std::uint8_t value);
    std::uint8_t ReadByte(std::uint32_t address);
    void Erase(std::uint32_t address, std::uint32_t length);
    // Remembers [start, start + length) before a program or erase changes it,
    // so that a power cut can leave the operation part-way.
    void Snapshot(std::uint32_t start, std::uint32_t length, bool program);
    // Starts the busy time of the operation snapshotted last.
    void RunFor(std::uint64_t now, std::uint64_t micros);
    void LosePower();
    // Applies what happens by `now` on its own: the latch of an operation
    // that has completed clears.
    void Settle(std::uint64_t now);
    std::uint64_t NextRandom();
    std::uint32_t Mask(std::uint32_t address) const { return address % part_->size; }
    std::array<std::uint8_t, 3> IdAnswer(std::uint8_t command) const;

    struct Flip {
        std::uint32_t address;
        std::uint8_t mask;
        bool onRead;
        int count;
    };

    const FlashPart* part_;
    FlashTiming timing_;
    std::vector<std::uint8_t> data_;
    std::uint8_t status_ = 0;
    std::uint64_t busyUntil_ = 0;
    bool stuckBusy_ = false;
    bool wpPin_ = false;
    bool statusWriteEnabled_ = false;  // EWSR of the byte-programmed family
    bool aaiActive_ = false;
    std::uint32_t aaiAddress_ = 0;
    std::vector<Flip> flips_;
    Counters counters_;

    // The program or erase that runs until busyUntil_.
    struct Running {
        std::uint32_t start = 0;
        std::vector<std::uint8_t> before;
        std::uint64_t begin = 0;
        std::uint64_t end = 0;
        bool program = false;  // bits go 1 -> 0 (else an erase: 0 -> 1)
        // A status write: the protection bits before it (the new ones are in status_).
        std::optional<std::uint8_t> statusBefore;
    };
    std::optional<Running> running_;
    std::optional<Running> snapshot_;
    std::optional<std::uint64_t> powerCutAt_;
    bool unpowered_ = false;
    bool welClearsAtEnd_ = false;  // the running operation clears the latch when it completes
    std::uint64_t cutSeed_ = 0x5EED;

    // Current transaction.
    bool selected_ = false;
    std::vector<std::uint8_t> cmd_;  // opcode and every byte after it
};

}  // namespace sim
