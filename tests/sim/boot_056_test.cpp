// The 056 boot code: which area a camera of chip type 'n' starts, with which
// USB identity, for every layout that scenario files can describe.
#include <gtest/gtest.h>

#include <string>

#include "sim/bus.h"
#include "sim/scenario.h"
#include "firmware_image/firmware_image.h"

namespace sim {
namespace {

struct Row {
    const char* name;
    const char* registers;  // JSON object of chip registers
    const char* layout;     // JSON object of "layout_056"
    std::optional<std::uint16_t> release;  // nullopt: the ROM
};

TEST(Boot056, TheCameraStartsTheAreaItsFlashNamesWithThatAreasIdentity) {
    const Row rows[] = {
        {"S: first area", "{}", R"({"first": "old"})", 0x0428},
        {"U: first area marked DZ", "{}", R"({"first": "new", "first_mark": "DZ"})", 0x0708},
        {"W: nothing", "{}", R"({"first": "erased"})", std::nullopt},
        {"T: prefix without active entry, second area", "{}",
         R"({"first": "old", "active_entry": 0, "second": "new"})", 0x0708},
        {"V: entry 1 names the second area", "{}", R"({"first": "new", "active_entry": 1, "second": "old"})",
         0x0428},
        {"V: entry 2 at 0x9000", "{}",
         R"({"first": "old", "active_entry": 2, "code_address": "0x9000", "second": "new"})", 0x0708},
        {"V: second area without its code", "{}", R"({"first": "old", "active_entry": 1})", 0x0428},
        {"V: neither area", "{}", R"({"first": "erased", "active_entry": 1})", std::nullopt},
        {"V: active entry 3 names nothing", "{}", R"({"first": "old", "active_entry": 3, "second": "new"})",
         0x0428},
        {"0x20D9 bit 7 without prefix data", R"({"0x20D9": "0x80"})", R"({"first": "old", "second": "new"})",
         0x0708},
        {"second area without prefix data or 0x20D9", "{}", R"({"first": "old", "second": "new"})", 0x0428},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string json = std::string(R"({"cameras": [{"chip": {"letter": "n", "registers": )") +
                                 row.registers + R"(}, "flash": {"part": "MX25L4006E", "layout_056": )" + row.layout +
                                 "}}]}";
        Scenario scenario;
        std::string error;
        ASSERT_TRUE(ParseScenario(json, ".", &scenario, &error)) << error;
        const auto bus = MakeBus(scenario);
        Camera& cam = *bus->At(1, 1);
        EXPECT_EQ(cam.RunningFromRom(), !row.release.has_value());
        if (row.release) {
            EXPECT_EQ(cam.Identity(), (UsbIdentity{klm::firmware::kVendor, klm::firmware::kProduct, *row.release}));
        }
    }
}

TEST(Boot056, MalformedLayoutsAreRefused) {
    for (const char* layout : {R"({"first": "newer"})", R"({"first_mark": "XY"})", R"({"active_entry": 256})",
                               R"({"code_address": "0x10000"})", R"({"second_size": "0x100000"})"}) {
        SCOPED_TRACE(layout);
        const std::string json = std::string(R"({"cameras": [{"chip": {"letter": "n"}, "flash": {"layout_056": )") +
                                 layout + "}}]}";
        Scenario scenario;
        std::string error;
        EXPECT_FALSE(ParseScenario(json, ".", &scenario, &error));
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
}  // namespace sim
