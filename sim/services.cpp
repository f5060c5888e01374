// The family services a chip may carry on top of the common firmware. A new
// family's firmware behaviour goes into its own service_*.cpp and one row
// here.
#include "sim/device.h"

namespace sim {
namespace {

bool HasDownloadService(const CameraConfig& c) {
    return c.chip.dfu.value_or(c.chip.letter == 'j' || c.chip.letter == 'l');
}
bool IsBootLoaderFamily(const CameraConfig& c) { return c.chip.letter == 'l'; }
bool HasSecureService(const CameraConfig& c) { return c.chip.letter == 'q' || c.selectorSizes.count(31) != 0; }
bool BootsFromSecondArea(const CameraConfig& c) { return c.chip.letter == 'n'; }

void DownloadServiceSizes(char letter, std::map<std::uint8_t, std::uint32_t>& sizes) {
    if (letter == 'j') {
        sizes[10] = 1024;
        sizes[11] = 1;
        sizes[12] = 1;
        sizes[15] = 1024;
    }
    if (letter == 'l') {
        sizes[10] = 64;  // the boot-loader download keeps one block in 64 bytes
        sizes[11] = 1;
        sizes[15] = 1024;
        sizes[23] = 4096;  // dump control
        sizes[24] = 27;
    }
}

void SecureServiceSizes(char letter, std::map<std::uint8_t, std::uint32_t>& sizes) {
    if (letter == 'q') sizes[31] = 32;
}

// The boot-loader family's row comes before the download service: in the
// running firmware its update-mode switch takes selector 9.
const ServiceEntry kServices[] = {
    {"boot-loader family stages ('l')", IsBootLoaderFamily, MakeBootLoaderFamily, nullptr},
    {"download service ('j', 'l')", HasDownloadService, MakeDownloadService, DownloadServiceSizes},
    {"062 secure download and slots ('q')", HasSecureService, MakeSecureService, SecureServiceSizes},
    {"056 second code area ('n')", BootsFromSecondArea, MakeSecondAreaBoot, nullptr},
};

}  // namespace

std::span<const ServiceEntry> FamilyServices() { return kServices; }

}  // namespace sim
