// The 056 family ('n'): the boot code chooses between a first area at 0 and
// a second code area that the prefix data in sector 7 names, and the device
// keeps a digest handshake on register 0x6000 for code written there.
//
// Prefix data (big-endian fields): "CY" at 0x7000, the active entry at 0x7041
// (0 and 0xFF count as 1), entry 1's code address at 0x7066, entry 2's at
// 0x70A6 (0 and 0xFFFF mean 0x8000). Without prefix data a chip whose
// register 0x20D9 has bit 7 set looks for its code at 0x8000.
//
// The boot code starts the named second area when "DZ" (or "CY") stands
// 0x100 bytes into it; otherwise the first area when it carries either mark at
// 0x100; otherwise the ROM. The USB identity comes from the area started.
#include "sim/device.h"

namespace sim {
namespace {

constexpr std::uint32_t kPrefix = 0x7000;
constexpr std::uint32_t kDefaultCode = 0x8000;
constexpr std::uint32_t kMarkOffset = 0x100;
// Time the device takes to finish its digest over the code written.
constexpr std::uint64_t kDigestFinishUs = 20'000;

class SecondAreaBoot final : public FamilyService {
public:
    using FamilyService::FamilyService;

    void Reset() override {
        busyUntil_ = 0;
        hashing_ = false;
    }

    void LocateCode(std::span<const std::uint8_t> data, BootCode& code) override {
        const ChipConfig& cfg = chip_.config.chip;
        if (!cfg.signature) code.marks.push_back({'D', 'Z'});
        if (cfg.signatureOffset) return;
        const std::optional<std::uint32_t> second = SecondArea(data);
        if (!second) return;
        const std::uint32_t at = *second + kMarkOffset;
        for (const auto& mark : code.marks) {
            if (std::uint64_t{at} + 1 < data.size() && data[at] == mark[0] && data[at + 1] == mark[1]) {
                code.markAt = at;
                code.codeStart = *second;
                code.codeBase = *second;
                return;
            }
        }
    }

    std::optional<std::uint8_t> ReadRegister(std::uint16_t a) override {
        if (a != 0x6000) return std::nullopt;
        return chip_.stuckHandshake || chip_.Now() < busyUntil_ ? 0x01 : 0x00;
    }

    // 1 starts the digest over what is written next; 0 ends it, and the
    // register reads non-zero until the device has finished.
    bool WriteRegister(std::uint16_t a, std::uint8_t v) override {
        if (a != 0x6000) return false;
        if (v == 1) hashing_ = true;
        if (v == 0 && hashing_) {
            hashing_ = false;
            busyUntil_ = chip_.Now() + kDigestFinishUs;
        }
        return true;
    }

private:
    std::optional<std::uint32_t> SecondArea(std::span<const std::uint8_t> data) const {
        if (data.size() > kPrefix + 0xA8 && data[kPrefix] == 'C' && data[kPrefix + 1] == 'Y') {
            std::uint8_t entry = data[kPrefix + 0x41];
            if (entry == 0 || entry == 0xFF) entry = 1;
            if (entry != 1 && entry != 2) return std::nullopt;
            const std::uint32_t field = kPrefix + (entry == 1 ? 0x66 : 0xA6);
            const auto address = static_cast<std::uint16_t>((data[field] << 8) | data[field + 1]);
            return address == 0 || address == 0xFFFF ? kDefaultCode : address;
        }
        if (chip_.initialRegs[0x20D9] & 0x80) return kDefaultCode;
        return std::nullopt;
    }

    std::uint64_t busyUntil_ = 0;
    bool hashing_ = false;
};

}  // namespace

std::unique_ptr<FamilyService> MakeSecondAreaBoot(Camera::Impl& chip) {
    return std::make_unique<SecondAreaBoot>(chip);
}

}  // namespace sim
