// The search's decision as one list of rows, run on a scripted bus
// (updater_test) and through the real camera library on simulated buses
// (search_emu_test).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "app/core/messages.h"
#include "app/core/updater.h"

namespace apptest {

// One device on the bus, as each runner stages it.
struct BusDevice {
    enum class Kind {
        Firmware,       // a camera with the extension unit, running firmware with this identity
        Webcam,         // a capture device without the unit: the finder does not count it
        BootRom,        // a camera whose flash holds nothing bootable: 2588:0058 rev 0001
        BootLoaderRom,  // a boot-loader family camera in its ROM: 1BCF:0B01 (scripted bus only)
        Blank,          // counted, but its information never filled (scripted bus only)
    } kind;
    std::uint16_t vid = 0, pid = 0, rev = 0;
};

inline BusDevice Firmware(std::uint16_t vid, std::uint16_t pid, std::uint16_t rev) {
    return {BusDevice::Kind::Firmware, vid, pid, rev};
}
inline BusDevice Model(std::uint16_t rev) { return Firmware(app::kVendorId, app::kProductId, rev); }
inline constexpr BusDevice kWebcam{BusDevice::Kind::Webcam};
inline constexpr BusDevice kBootRom{BusDevice::Kind::BootRom, app::kVendorId, 0x0058, 0x0001};
inline BusDevice BootLoaderRom(std::uint16_t rev) { return {BusDevice::Kind::BootLoaderRom, 0x1BCF, 0x0B01, rev}; }
inline constexpr BusDevice kBlank{BusDevice::Kind::Blank};

struct DecisionRow {
    const char* name;
    std::vector<BusDevice> bus;
    app::SearchOutcome outcome;
    std::optional<int> selected;  // the handle index Update would write
};

inline std::u16string_view MessageOf(app::SearchOutcome outcome) {
    switch (outcome) {
        case app::SearchOutcome::FlashTypeError: return {};
        case app::SearchOutcome::NoCamera1012: return app::kNoCamera1012;
        case app::SearchOutcome::NoCamera1011: return app::kNoCamera1011;
        case app::SearchOutcome::UpToDate: return app::kUpToDate;
        case app::SearchOutcome::Several: return app::kSeveral;
        case app::SearchOutcome::Found: return app::kFound;
    }
    return {};
}

inline const std::vector<DecisionRow>& DecisionRows() {
    using O = app::SearchOutcome;
    static const std::vector<DecisionRow> rows = {
        {"no camera", {}, O::NoCamera1012, {}},
        {"webcam without the unit", {kWebcam}, O::NoCamera1012, {}},
        {"other product", {Firmware(0x046D, 0x0825, 0x0010)}, O::NoCamera1011, {}},
        {"same vendor, other product", {Firmware(app::kVendorId, 0xF402, 0x0428)}, O::NoCamera1011, {}},
        {"one latest", {Model(0x0708)}, O::UpToDate, {}},
        {"two latest", {Model(0x0708), Model(0x0708)}, O::UpToDate, {}},
        {"target among others",
         {Firmware(app::kVendorId, 0xF402, 0x0708), Model(0x0428), Firmware(app::kVendorId, 0xF403, 0x0100), kWebcam},
         O::Found,
         1},
        {"target and latest", {Model(0x0708), Model(0x0428)}, O::Found, 1},
        // Only the first target is selected and queried.
        {"two targets", {Model(0x0428), Model(0x0428)}, O::Several, 0},
        {"third revision", {Model(0x0500)}, O::NoCamera1011, {}},
        {"third revision and latest", {Model(0x0500), Model(0x0708)}, O::NoCamera1011, {}},
        {"information never filled", {kBlank}, O::NoCamera1011, {}},
        // A camera left in its boot ROM (an earlier update cut after sector 0
        // was erased) is one to update: nothing else brings it back.
        {"boot ROM alone", {kBootRom}, O::Found, 0},
        {"boot-loader ROM alone", {BootLoaderRom(0x0100)}, O::Found, 0},
        {"boot-loader ids, other revision", {BootLoaderRom(0x0101)}, O::NoCamera1011, {}},
        {"boot ROM and latest", {Model(0x0708), kBootRom}, O::Found, 1},
        {"boot ROM and target", {kBootRom, Model(0x0428)}, O::Several, 0},
        {"two in boot ROM", {kBootRom, BootLoaderRom(0x0100)}, O::Several, 0},
    };
    return rows;
}

}  // namespace apptest
