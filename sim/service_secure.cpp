// The 062 family ('q'): the signature handshake of the secure download
// (selector 31 and register 0x6000) and the boot slots named by the prefix
// record at offset 0.
#include "sim/device.h"

namespace sim {
namespace {

// The secure download's handshake times: decoding the signature value and
// finishing the hash over the code written.
constexpr std::uint64_t kSignatureDecodeUs = 40'000;
constexpr std::uint64_t kHashFinishUs = 20'000;

class SecureService final : public FamilyService {
public:
    using FamilyService::FamilyService;

    void Reset() override {
        busyUntil_ = 0;
        hashing_ = false;
    }

    // A prefix record (95 28) at 0 names the current slot, whose code
    // carries the mark 0x100 bytes in; slot bytes above 1 mean no code.
    void LocateCode(std::span<const std::uint8_t> data, BootCode& code) override {
        if (chip_.letter != 'q' || chip_.config.chip.signatureOffset) return;
        if (data.size() < 100 || data[0] != 0x95 || data[1] != 0x28) return;
        const std::uint8_t slot = data[7];
        if (slot > 1) {
            code.markAt = static_cast<std::uint32_t>(data.size());  // no current code: ROM
            return;
        }
        const std::size_t f = 12 + 44 * slot + 4;
        const std::uint32_t start = (static_cast<std::uint32_t>(data[f]) << 24) |
                                    (static_cast<std::uint32_t>(data[f + 1]) << 16) |
                                    (static_cast<std::uint32_t>(data[f + 2]) << 8) | data[f + 3];
        code.codeStart = start;
        code.markAt = start < data.size() - 0x102 ? start + 0x100 : static_cast<std::uint32_t>(data.size());
    }

    std::optional<std::uint32_t> Control(std::uint8_t sel, bool, std::uint8_t*, std::uint32_t) override {
        if (sel != 31) return std::nullopt;
        // The signature value: the device decodes it for a while.
        if (!chip_.sizes.count(31)) return kStalled;
        busyUntil_ = chip_.Now() + kSignatureDecodeUs;
        return kOk;
    }

    std::optional<std::uint8_t> ReadRegister(std::uint16_t a) override {
        if (a != 0x6000) return std::nullopt;
        return chip_.Now() < busyUntil_ ? 0x01 : 0x00;
    }

    // 1 starts hashing what is written next; 0 ends it, and the register
    // reads non-zero until the device has finished.
    bool WriteRegister(std::uint16_t a, std::uint8_t v) override {
        if (a != 0x6000) return false;
        if (v == 1) hashing_ = true;
        if (v == 0 && hashing_) {
            hashing_ = false;
            busyUntil_ = chip_.Now() + kHashFinishUs;
        }
        return true;
    }

private:
    std::uint64_t busyUntil_ = 0;
    bool hashing_ = false;
};

}  // namespace

std::unique_ptr<FamilyService> MakeSecureService(Camera::Impl& chip) { return std::make_unique<SecureService>(chip); }

}  // namespace sim
