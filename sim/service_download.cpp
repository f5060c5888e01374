// The device-firmware-update service of the 'j' and 'l' families (selectors
// 10, 11, 12 and 24, entered and left with selector 9).
//
// Blocks of selector 10 are programmed one after the other from the start
// position (registers 0x000C, 0x000D); selector 11 answers the XOR of every
// byte received. The chip-erase family (selector 24) is erased by the host's
// command; the other family erases each sector the first time a block
// reaches it. With boot-loader state 0x20 (register 0x004F) the first 8 KiB
// hold the boot loader: the erase spares them and blocks aimed there are
// dropped. Ending the service restarts the chip.
//
// Where the service takes the finish request (selector 12, the 'j' family),
// the device decides the write order: it holds back the boot mark of the
// blocks it programs (the flash keeps 0xFF there) and programs it only when
// it accepts the finish request, which it does once the host has read the
// checksum of everything received. A download that ends any other way (a
// cut, a restart, the service left without finishing) leaves no mark, so the
// chip comes back in its ROM, never in half an image. Leaving the service
// (selector 9 = 0) restarts the chip only after the finish request; before
// it the service just ends.
//
// Each block the device takes moves its position and its checksum on, once
// per request it carried out: a block the host resends because it saw no
// answer, although the device took it, lands a block further on and counts
// twice. A block that would end past the flash is refused (out of range).
//
// After the host read the checksum, the service reads back what it
// programmed and sums it again before it takes another request of its own.
//
// The firmware that takes the finish request answers a block as soon as it
// holds it (erasing its sector first when the block is the first to reach
// it) and programs it afterwards, page by page over the block's busy time:
// a power cut or a restart inside that time leaves the block partly written
// (pages done, a page cut part-way, pages never begun). It checks the flash
// against the checksum. The boot-loader firmware records the
// end of a long download (register 0x2C0F = 0) in its flash before it can be
// left. Until each is done the service's controls, and leaving it, answer
// "not ready".
#include <algorithm>
#include <cstring>

#include "sim/device.h"

namespace sim {
namespace {

// Programming a 1024-byte block: four 256-byte pages at 1.5 ms each (the
// parts' page program takes 0.7 ms typically and 3 ms at most).
constexpr std::uint64_t kBlockProgramUs = 6'000;
// Reading back what was programmed and summing it again before the finish.
constexpr std::uint64_t kChecksumVerifyUs = 600'000;
// The boot-loader family's service does the same after the host read its
// checksum, from its smaller flash and without a finish request.
constexpr std::uint64_t kBootLoaderChecksumVerifyUs = 250'000;
// The boot-loader firmware ending a long download (register 0x2C0F = 0).
constexpr std::uint16_t kRegLongDownload = 0x2C0F;
constexpr std::uint64_t kLongDownloadEndUs = 300'000;

class DownloadService final : public FamilyService {
public:
    using FamilyService::FamilyService;

    void Reset() override {
        ++epoch_;  // a block still being programmed is lost
        pending_.reset();
        active_ = false;
        finished_ = false;
        heldAny_ = false;
        busyUntil_ = 0;
    }

    bool ProgrammingMode(bool on) override {
        // Every enable starts the service afresh (position and checksum), so
        // that a host can try a download again from its beginning.
        if (on) Start();
        // Leaving restarts the chip into what the flash now holds. Where the
        // device takes a finish request, only a finished download restarts:
        // the service is left without a restart otherwise, and the chip goes
        // on running the firmware that served it.
        if (!on && active_ && (!holdsMark_ || finished_)) chip_.RequestRestart(false);
        active_ = on;
        return false;
    }

    // Busy: the service's controls and leaving it answer "not ready".
    std::optional<Answer> Admit(std::uint8_t sel, bool set, const std::uint8_t* /*d*/,
                                std::uint32_t /*len*/) override {
        if (!active_ || (!pending_ && chip_.Now() >= busyUntil_)) return std::nullopt;
        if ((sel == 9 && set) || sel == 10 || sel == 11 || sel == 12 || sel == 24) return Answer::StallNotReady;
        return std::nullopt;
    }

    std::optional<Answer> Control(std::uint8_t sel, bool /*set*/, std::uint8_t* d, std::uint32_t len) override {
        switch (sel) {
            case 10:
                if (!active_) return Answer::Stall;
                if (holdsMark_) BusyFor(kBlockProgramUs);
                return Block(d, len);
            case 11:
                if (!active_) return Answer::Stall;
                d[0] = checksum_ ^ chip_.checksumSkew;
                checksumRead_ = true;
                BusyFor(holdsMark_ ? kChecksumVerifyUs : kBootLoaderChecksumVerifyUs);
                return Answer::Ok;
            case 12:
                if (!active_ || d[0] != 1 || !checksumRead_) return Answer::Stall;
                if (heldAny_) {
                    if (chip_.FwProgram(chip_.sigOffset, held_.data(), 2) != Answer::Ok) return Answer::Stall;
                    heldAny_ = false;
                }
                finished_ = true;
                return Answer::Ok;
            case 24:
                if (!active_) return Answer::Stall;
                return ChipErase(d, len);
            default:
                return std::nullopt;
        }
    }

    bool WriteRegister(std::uint16_t a, std::uint8_t v) override {
        // The boot-loader firmware records the end of a long download in its
        // own flash (a sector erase, then a page) before it can be left.
        if (a == kRegLongDownload && v == 0 && active_ && !holdsMark_) BusyFor(kLongDownloadEndUs);
        if (a != 0x000D) return false;
        chip_.regs[a] = v;
        if (active_) pos_ = (static_cast<std::uint32_t>(chip_.regs[0x000C]) << 8) | v;
        return true;
    }

private:
    void BusyFor(std::uint64_t us) { busyUntil_ = chip_.Now() + us; }

    void Start() {
        busyUntil_ = 0;
        pos_ = 0;
        checksum_ = 0;
        finished_ = false;
        checksumRead_ = false;
        heldAny_ = false;
        held_ = {0xFF, 0xFF};
        holdsMark_ = chip_.sizes.count(12) != 0;
        damageNext_ = chip_.corruptRunsLeft > 0;
        if (damageNext_) --chip_.corruptRunsLeft;
        protectedBelow_ = chip_.regs[0x004F] == 0x20 ? 0x2000 : 0;
        erased_.assign(chip_.flash ? (chip_.flash->Size() + 4095) / 4096 : 0, chip_.letter == 'l');
    }

    Answer Block(const std::uint8_t* sent, std::uint32_t len) {
        // A block damaged on its way: the device programs and sums what
        // arrived, so its checksum differs from the host's.
        // A block that would run past the end of the flash is refused whole:
        // the device neither sums nor programs it, and its position stays.
        const std::uint32_t size = chip_.flash->Size();
        if (std::uint64_t{pos_} + len > size) return Answer::StallOutOfRange;
        std::vector<std::uint8_t> arrived(sent, sent + len);
        if (damageNext_ && len > 0) {
            damageNext_ = false;
            arrived[0] ^= chip_.corruptMask;
        }
        for (std::uint8_t b : arrived) checksum_ ^= b;
        checksumRead_ = false;
        if (holdsMark_) {
            for (std::uint32_t i = 0; i < len; ++i) {
                const std::uint32_t a = pos_ + i;
                if (a < chip_.sigOffset || a - chip_.sigOffset >= held_.size()) continue;
                held_[a - chip_.sigOffset] = arrived[i];
                heldAny_ = true;
                arrived[i] = 0xFF;
            }
        }
        const std::uint8_t* d = arrived.data();
        std::uint32_t done = 0;
        while (done < len) {
            const std::uint32_t a = pos_ + done;
            const std::uint32_t n = std::min(len - done, 4096 - a % 4096);
            if (a >= protectedBelow_) {
                if (!erased_[a / 4096]) {
                    if (chip_.FwErase(a & ~0xFFFu) != Answer::Ok) return Answer::Stall;
                    erased_[a / 4096] = true;
                    if (holdsMark_ && !chip_.WaitReady()) return Answer::Stall;
                }
                if (!holdsMark_ && chip_.FwProgram(a, d + done, n) != Answer::Ok) return Answer::Stall;
            }
            done += n;
        }
        if (holdsMark_) ProgramLater(pos_, std::move(arrived));
        pos_ += len;
        return Answer::Ok;
    }

    // The block's program units (as the firmware's own program splits them:
    // pages, 64-byte packets or single bytes, by the table's attribute),
    // spread over the block's busy time from now on, each begun when the
    // one before is done.
    void ProgramLater(std::uint32_t at, std::vector<std::uint8_t> data) {
        Pending p;
        p.address = std::max(at, protectedBelow_);
        const std::uint32_t skip = p.address - at;
        if (skip >= data.size()) return;
        p.data.assign(data.begin() + skip, data.end());
        const std::uint8_t attribute = chip_.table[12];
        for (std::uint32_t done = 0; done < p.data.size();) {
            const std::uint32_t a = p.address + done;
            const std::uint32_t left = static_cast<std::uint32_t>(p.data.size()) - done;
            const std::uint32_t n = attribute == 1   ? 1
                                    : attribute == 2 ? std::min<std::uint32_t>(left, 64)
                                                     : std::min(left, 256 - a % 256);
            p.units.push_back(n);
            done += n;
        }
        p.slot = kBlockProgramUs / p.units.size();
        p.begin = chip_.Now();
        pending_ = std::move(p);
        Schedule(pending_->begin);
    }

    void Schedule(std::uint64_t at) {
        const std::uint64_t epoch = epoch_;
        chip_.bus.Schedule(at, [this, epoch, at] {
            if (epoch == epoch_ && chip_.present) ProgramUnit(at);
        });
    }

    // One program unit at device time `t`, driven on the flash as the
    // firmware drives it (write enable, then the program command).
    void ProgramUnit(std::uint64_t t) {
        if (!pending_) return;
        Flash& flash = *chip_.flash;
        Pending& p = *pending_;
        if (!flash.Powered(t)) {
            pending_.reset();
            return;
        }
        t = std::max(t, flash.BusyUntil());
        const std::uint32_t n = p.units[p.next];
        const std::uint32_t a = p.address + p.done;
        auto send = [&](std::initializer_list<std::uint8_t> head, const std::uint8_t* data, std::uint32_t count) {
            flash.Select(t);
            for (std::uint8_t b : head) (void)flash.Transfer(b, t);
            for (std::uint32_t i = 0; i < count; ++i) (void)flash.Transfer(data[i], t);
            flash.Deselect(t);
        };
        send({chip_.table[3]}, nullptr, 0);
        send({chip_.table[8], static_cast<std::uint8_t>(a >> 16), static_cast<std::uint8_t>(a >> 8),
              static_cast<std::uint8_t>(a)},
             p.data.data() + p.done, n);
        p.done += n;
        ++p.next;
        if (p.next == p.units.size()) {
            busyUntil_ = std::max(busyUntil_, flash.BusyUntil());
            pending_.reset();
            return;
        }
        Schedule(std::max(p.begin + p.next * p.slot, flash.BusyUntil()));
    }

    Answer ChipErase(const std::uint8_t* d, std::uint32_t len) {
        // The JEDEC chip-erase sequence followed by the byte-program prefix.
        static constexpr std::uint8_t kSequence[27] = {0x05, 0x55, 0xAA, 0x02, 0xAA, 0x55, 0x05, 0x55, 0x80,
                                                       0x05, 0x55, 0xAA, 0x02, 0xAA, 0x55, 0x05, 0x55, 0x10,
                                                       0x05, 0x55, 0xAA, 0x02, 0xAA, 0x55, 0x05, 0x55, 0xA0};
        if (len != sizeof kSequence || std::memcmp(d, kSequence, len) != 0) return Answer::Stall;
        // The last erase runs on after the answer (the firmware is not
        // ready until it is done).
        for (std::uint32_t a = protectedBelow_; a < chip_.flash->Size(); a += 4096)
            if (chip_.FwErase(a) != Answer::Ok) return Answer::Stall;
        std::fill(erased_.begin(), erased_.end(), true);
        return Answer::Ok;
    }

    struct Pending {
        std::uint32_t address = 0;
        std::vector<std::uint8_t> data;
        std::vector<std::uint32_t> units;  // bytes of each program command
        std::size_t next = 0;
        std::uint32_t done = 0;
        std::uint64_t begin = 0;
        std::uint64_t slot = 0;  // time from one unit's start to the next's
    };
    std::optional<Pending> pending_;  // the block being programmed
    std::uint64_t epoch_ = 0;

    bool active_ = false;
    std::uint64_t busyUntil_ = 0;  // programming a block or checking the checksum
    std::uint32_t pos_ = 0;
    std::uint8_t checksum_ = 0;
    std::uint32_t protectedBelow_ = 0;
    std::vector<bool> erased_;
    bool finished_ = false;
    bool damageNext_ = false;  // this run's first block arrives damaged
    bool checksumRead_ = false;  // the host read the checksum after the last block
    bool holdsMark_ = false;     // the service holds the boot mark back until the finish request
    bool heldAny_ = false;
    std::array<std::uint8_t, 2> held_{0xFF, 0xFF};
};

}  // namespace

std::unique_ptr<FamilyService> MakeDownloadService(Camera::Impl& chip) {
    return std::make_unique<DownloadService>(chip);
}

}  // namespace sim
