// The 056 family ('n'): its boot code runs the code in the second area
// (0x8000 further in) when register 0x20D9 bit 7 is set, and accepts either
// code mark, "CY" or "DZ".
#include "sim/device.h"

namespace sim {
namespace {

class SecondAreaBoot final : public FamilyService {
public:
    using FamilyService::FamilyService;

    void LocateCode(std::span<const std::uint8_t>, BootCode& code) override {
        const ChipConfig& cfg = chip_.config.chip;
        if (!cfg.signatureOffset && (chip_.initialRegs[0x20D9] & 0x80)) code.markAt += 0x8000;
        if (!cfg.signature) code.marks.push_back({'D', 'Z'});
    }
};

}  // namespace

std::unique_ptr<FamilyService> MakeSecondAreaBoot(Camera::Impl& chip) {
    return std::make_unique<SecondAreaBoot>(chip);
}

}  // namespace sim
