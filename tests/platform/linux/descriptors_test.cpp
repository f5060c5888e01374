/*
 * Checks ParseUsbDescriptors, which walks a raw USB descriptor set and returns each VideoControl
 * interface with its units and terminals. Inputs come from DescriptorBuilder or the fixture's
 * CameraDescriptors; the parsed entities, GUIDs and node types are then compared with expected
 * values. The tests cover USB byte order of extension-unit GUIDs and keeping units per
 * VideoControl interface. They also cover stopping a configuration where its descriptors can no
 * longer be walked, and refusing malformed sets with E_INVALID_DATA and an emptied output. A final
 * test parses every prefix and single-byte change of a real set to check reads stay inside it.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/linux/errno_map.h"
#include "platform/linux/uvc_descriptors.h"
#include "platform/platform.h"
#include "tests/platform/linux/fixtures/sysfs_fixture.h"

namespace {

using namespace platform::linux_uvc;
using klm_test::DescriptorBuilder;
using platform::Guid;

// Uses EXPECT rather than ASSERT on the HRESULT so the test continues and the caller still
// receives whatever the parser left in out.
std::vector<VideoControlInterface> Parse(const std::vector<std::uint8_t>& bytes, HRESULT expect = S_OK) {
    std::vector<VideoControlInterface> out;
    EXPECT_EQ(ParseUsbDescriptors(bytes, &out), expect);
    return out;
}

TEST(UvcDescriptors, ExtensionUnitGuidIsReadInUsbByteOrder) {
    // An extension unit written byte by byte as a camera sends it: unit 3,
    // guidExtensionCode {63610682-5070-49AB-B8CC-B3855E8D221D}, 17 controls,
    // one source pin, a 3-byte control bitmap.
    auto bytes = DescriptorBuilder()
                     .Configuration(1)
                     .VideoControl(0)
                     .Raw({28,   0x24, 0x06, 0x03,                          // bLength, CS_INTERFACE, EXTENSION_UNIT, id
                           0x82, 0x06, 0x61, 0x63, 0x70, 0x50, 0xAB, 0x49,  // data1..data3, little-endian
                           0xB8, 0xCC, 0xB3, 0x85, 0x5E, 0x8D, 0x22, 0x1D,  // data4 in order
                           17,   1,    0x02, 3,    0xFF, 0xFF, 0x01, 0x00})
                     .Bytes();
    auto all = Parse(bytes);
    ASSERT_EQ(all.size(), 1u);
    ASSERT_EQ(all[0].entities.size(), 1u);
    const UvcEntity& xu = all[0].entities[0];
    EXPECT_EQ(xu.kind, EntityKind::ExtensionUnit);
    EXPECT_EQ(xu.id, 3);
    // The first eight GUID bytes hold data1..data3 little-endian, so 82 06 61 63 reads back as
    // 63610682 while data4 keeps wire order.
    EXPECT_EQ(xu.guid, Guid::Parse("{63610682-5070-49AB-B8CC-B3855E8D221D}"));
    EXPECT_EQ(xu.numControls, 17);
    // After 17 controls come bNrInPins 1, source 0x02 and bControlSize 3, so the bitmap is exactly
    // FF FF 01; the final byte lies outside it and is not kept.
    EXPECT_EQ(xu.controls, (std::vector<std::uint8_t>{0xFF, 0xFF, 0x01}));
    EXPECT_EQ(NodeTypeOf(xu.kind), platform::KSNODETYPE_DEV_SPECIFIC);
}

TEST(UvcDescriptors, CameraFunctionGivesEveryEntityInOrderAndIgnoresStreamingDescriptors) {
    // Only the VideoControl interface of configuration 1 yields entities; descriptors of the
    // streaming interfaces in this set must add none.
    auto all = Parse(klm_test::CameraDescriptors(0x2588, 0xF401, 0x0428));
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].configuration, 1);
    EXPECT_EQ(all[0].interfaceNumber, 0);
    const auto& e = all[0].entities;
    ASSERT_EQ(e.size(), 5u);
    const EntityKind kinds[] = {EntityKind::CameraTerminal, EntityKind::ProcessingUnit, EntityKind::ExtensionUnit,
                                EntityKind::ExtensionUnit, EntityKind::StreamingTerminal};
    for (std::size_t i = 0; i < e.size(); ++i) {
        EXPECT_EQ(e[i].kind, kinds[i]) << i;
        // The fixture numbers its entities 1 to 5 in descriptor order, so each id equals its index
        // plus one.
        EXPECT_EQ(e[i].id, i + 1) << i;
    }
    EXPECT_EQ(e[2].guid, klm_test::kMainXuGuid);
    EXPECT_EQ(e[3].guid, klm_test::kUartXuGuid);
    EXPECT_NE(NodeTypeOf(e[1].kind), platform::KSNODETYPE_DEV_SPECIFIC);
    // The name is built from the entity's id, so the fourth entry, id 4, gives this string.
    EXPECT_EQ(NodeNameOf(e[3]), "Extension Unit 4");
}

TEST(UvcDescriptors, EachVideoControlInterfaceKeepsItsOwnUnits) {
    // Two camera functions in one device: interfaces 0 and 2, with an audio
    // interface between them whose class-specific descriptors must not count.
    auto bytes = DescriptorBuilder()
                     .Device(0x2588, 0xF401, 0x0428)
                     .Configuration(1)
                     .VideoControl(0)
                     .VcHeader()
                     .CameraTerminal(1)
                     .ExtensionUnit(3, klm_test::kMainXuGuid, {0xFF, 0xFF})
                     .Interface(1, 0, 0x01, 0x01)
                     .Raw({9, 0x24, 0x06, 0x07, 0, 0, 0, 0, 0})  // audio feature unit, also subtype 6
                     .VideoControl(2)
                     .VcHeader()
                     .CameraTerminal(1)
                     .ExtensionUnit(6, klm_test::kUartXuGuid, {0x0F})
                     .Bytes();
    auto all = Parse(bytes);
    ASSERT_EQ(all.size(), 2u);
    // Lookup is by configuration value and interface number; the second camera function is
    // configuration 1, interface 2.
    const VideoControlInterface* second = FindVideoControl(all, 1, 2);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(second->entities.size(), 2u);
    EXPECT_EQ(second->entities[1].id, 6);
    EXPECT_EQ(second->entities[1].guid, klm_test::kUartXuGuid);
    // A configuration of -1 still finds interface 0, which lives in configuration 1.
    const VideoControlInterface* first = FindVideoControl(all, -1, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->entities[1].guid, klm_test::kMainXuGuid);
    EXPECT_EQ(FindVideoControl(all, 2, 0), nullptr);  // no such configuration
    EXPECT_EQ(FindVideoControl(all, 1, 1), nullptr);  // not a VideoControl interface
}

// The USB core keeps what it could walk of a configuration and uvcvideo binds
// to it; so does the parser.
TEST(UvcDescriptors, UnwalkableDescriptorsEndTheirConfigurationOnly) {
    // Each case starts from a camera terminal plus extension unit 3 with kMainXuGuid, and both
    // must survive whatever damage follows.
    auto base = [] {
        return DescriptorBuilder()
            .Device(0x2588, 0xF401, 0x0428)
            .Configuration(1)
            .VideoControl(0)
            .CameraTerminal(1)
            .ExtensionUnit(3, klm_test::kMainXuGuid, {0xFF});
    };
    std::vector<std::uint8_t> crossing = base().ExtensionUnit(4, klm_test::kUartXuGuid, {0x0F}).Bytes();
    // The 18-byte device descriptor comes first, so byte 20 is the low byte of wTotalLength;
    // lowering it by 4 ends the configuration four bytes inside unit 4.
    crossing[18 + 2] = static_cast<std::uint8_t>(crossing[18 + 2] - 4);  // wTotalLength ends inside unit 4
    crossing.erase(crossing.end() - 4, crossing.end());  // the file holds what the configuration holds
    const auto camera = klm_test::CameraDescriptors(0x2588, 0xF401, 0x0428);
    std::vector<std::uint8_t> beyond = base().Bytes();
    // Raising the low byte by 40 makes the configuration claim more bytes than the buffer holds,
    // so the walk must stop at the end of the data.
    beyond[18 + 2] = static_cast<std::uint8_t>(beyond[18 + 2] + 40);  // claims more than the data holds
    // A zero- or one-byte descriptor cannot move the walk forward, and a 5-byte interface
    // descriptor is shorter than the 9-byte form. In each of those cases, what follows is not
    // counted toward the interface.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::size_t units;  // entities of the VideoControl interface
    } cases[] = {
        {"zero-length descriptor after the unit", base().Raw({0, 0x24, 0x06}).ExtensionUnit(4, klm_test::kUartXuGuid, {1}).Bytes(), 2},
        {"one-byte descriptor after the unit", base().Raw({1, 0x05}).Bytes(), 2},
        {"descriptor past the configuration end", crossing, 2},
        {"configuration total beyond the data", beyond, 2},
        {"camera set cut inside its last descriptor", {camera.begin(), camera.end() - 3}, 5},
        {"short interface descriptor hides its class descriptors",
         base().Raw({5, 0x04, 1, 0, 1}).Raw({13, 0x24, 0x02, 7, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0}).Bytes(), 2},
    };
    // Every damaged set still parses with S_OK and one interface, keeping the entities found
    // before the walk stopped, the main extension unit among them.
    for (const auto& c : cases) {
        std::vector<VideoControlInterface> out;
        ASSERT_EQ(ParseUsbDescriptors(c.bytes, &out), S_OK) << c.name;
        ASSERT_EQ(out.size(), 1u) << c.name;
        EXPECT_EQ(out[0].entities.size(), c.units) << c.name;
        EXPECT_TRUE(std::any_of(out[0].entities.begin(), out[0].entities.end(),
                                [](const UvcEntity& e) { return e.guid == klm_test::kMainXuGuid; }))
            << c.name;
    }
}

TEST(UvcDescriptors, MalformedSetsAreRefused) {
    const auto camera = klm_test::CameraDescriptors(0x2588, 0xF401, 0x0428);
    // Wraps one raw class-specific descriptor in configuration 1, VideoControl interface 0, so
    // each case tests only that descriptor's length rules.
    auto vc = [](std::vector<std::uint8_t> unit) {
        return DescriptorBuilder().Configuration(1).VideoControl(0).Raw(std::move(unit)).Bytes();
    };
    // Each case breaks one rule. The selector unit declares 4 source pins starting at byte 5,
    // needing 9 bytes but having 6. The processing unit's 3-byte bitmap at offset 8 needs 11 bytes
    // but has 10. The configuration's wTotalLength of 5 is below its own 9-byte header.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"single trailing byte", [&] { auto b = camera; b.push_back(9); return b; }()},
        {"zero bLength", {18, 0x01, 0, 2, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0x24}},
        {"configuration total below its header", {9, 0x02, 5, 0, 1, 1, 0, 0x80, 50}},
        {"extension unit below its fixed part", vc({20, 0x24, 0x06, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"extension unit pins beyond its length",
         vc({24, 0x24, 0x06, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 9, 0, 0})},
        {"extension unit bitmap beyond its length",
         vc({25, 0x24, 0x06, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 1, 2, 4, 0xFF})},
        {"processing unit bitmap beyond its length", vc({10, 0x24, 0x05, 2, 1, 0, 0, 3, 0xFF, 0xFF})},
        {"selector unit pins beyond its length", vc({6, 0x24, 0x04, 2, 4, 1})},
        {"input terminal too short", vc({7, 0x24, 0x02, 1, 0x01, 0x02, 0})},
        {"two units with one id",
         DescriptorBuilder().Configuration(1).VideoControl(0).CameraTerminal(3).ExtensionUnit(3, klm_test::kMainXuGuid, {1}).Bytes()},
    };
    for (const auto& c : cases) {
        // out starts with one element so the check below proves that a refused set empties the
        // output instead of leaving earlier content.
        std::vector<VideoControlInterface> out(1);
        EXPECT_EQ(ParseUsbDescriptors(c.bytes, &out), E_INVALID_DATA) << c.name;
        EXPECT_TRUE(out.empty()) << c.name;
    }
}

}  // namespace

namespace {

// Every prefix and every single-byte change of a real set either parses or is
// refused; run under AddressSanitizer this shows that no length in the data
// can make the walk read outside it.
TEST(UvcDescriptors, DamagedSetsNeverReadOutsideTheData) {
    const auto camera = klm_test::CameraDescriptors(0x2588, 0xF401, 0x0428, 2);
    std::vector<VideoControlInterface> out;
    // Runs from the empty set up to the full set. Only the HRESULT is checked, and out is reused
    // across calls.
    for (std::size_t n = 0; n <= camera.size(); ++n) {
        std::vector<std::uint8_t> prefix(camera.begin(), camera.begin() + static_cast<std::ptrdiff_t>(n));
        HRESULT hr = ParseUsbDescriptors(prefix, &out);
        EXPECT_TRUE(hr == S_OK || hr == E_INVALID_DATA) << n;
    }
    for (std::size_t i = 0; i < camera.size(); ++i) {
        // Setting each byte to 0, 0xFF and its value plus one (wrapping 0xFF to 0) gives every
        // length field in turn a zero, the largest value and an off-by-one value.
        for (std::uint8_t value : {std::uint8_t{0x00}, std::uint8_t{0xFF}, static_cast<std::uint8_t>(camera[i] + 1)}) {
            auto damaged = camera;
            damaged[i] = value;
            HRESULT hr = ParseUsbDescriptors(damaged, &out);
            EXPECT_TRUE(hr == S_OK || hr == E_INVALID_DATA) << i;
        }
    }
}

}  // namespace
