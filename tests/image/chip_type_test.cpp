/*
 * Checks the firmware chip-type classifier, GetFWChipType, by building zero-filled images and
 * placing marker bytes at chosen offsets. Each image is passed in a heap copy of exactly its own
 * size, so a sanitizer catches any read past the end. The case table is ordered by rule number. It
 * checks the letter that each marker gives, which rule wins when several match, and what happens
 * when a marker is cut off by the image's end. Further tests cover the range-limited USB device
 * descriptor search and the built-in boot-loader block.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "camlib/image/boot_loader_block.h"
#include "camlib/image/image_type.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A run of bytes to be written at a given offset of an image.
struct Mark {
    std::size_t at;
    Bytes bytes;
};

// Later marks overwrite earlier ones where they overlap; each mark must fit inside the image size,
// since the copy does not check it.
Bytes Image(std::size_t size, std::initializer_list<Mark> marks) {
    Bytes b(size, 0);
    for (const auto& m : marks) std::copy(m.bytes.begin(), m.bytes.end(), b.begin() + m.at);
    return b;
}

// Without the terminating zero, so "IT" is two bytes.
Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }

// A USB device descriptor with the given ids (little-endian words).
Bytes Descriptor(std::uint16_t vendor, std::uint16_t product, std::uint16_t release) {
    // Starts from the library's descriptor head and then appends each word low byte first, so a
    // vendor of 0x1BCF becomes CF 1B.
    Bytes d(std::begin(image::kUsbDeviceDescriptorHead), std::end(image::kUsbDeviceDescriptorHead));
    for (std::uint16_t w : {vendor, product, release}) {
        d.push_back(static_cast<std::uint8_t>(w));
        d.push_back(static_cast<std::uint8_t>(w >> 8));
    }
    return d;
}

char ChipTypeOfExactCopy(const Bytes& b) {
    // Exactly sized: a read past the end shows under ASan.
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[b.size()]);
    // The copy is skipped for an empty image, because data() may be null there.
    if (!b.empty()) std::memcpy(exact.get(), b.data(), b.size());
    return GetFWChipType(exact.get(), static_cast<std::uint32_t>(b.size()));
}

// Each case name begins with the number of the rule it exercises, and later rules apply only when
// earlier ones do not. For example, preSig at 0x100 gives 'q' even with 89 1B at offset 0, which
// alone gives 'n'. "IT" at 0x3E gives 'm' only at size 0x4800; with one more byte, the chip byte
// 0x1A gives 'o' instead. 'r' is the letter when nothing matches.
TEST(GetFWChipTypeTest, EveryRuleInOrder) {
    const Bytes preSig = {0x95, 0x27};
    struct Case {
        const char* name;
        Bytes image;
        char letter;
    } cases[] = {
        {"1 preSig", Image(0x200, {{0x100, preSig}}), 'q'},
        {"1 preSig before the chip mark", Image(0x200, {{0, {0x89, 0x1B}}, {0x100, preSig}}), 'q'},
        {"2 IT, size 0x4800", Image(0x4800, {{0, {0x89, 0x1A}}, {0x3E, Text("IT")}}), 'm'},
        {"2 IT, 0x89 0x19, size 0x4800", Image(0x4800, {{0, {0x89, 0x19}}, {0x3E, Text("IT")}}), 'm'},
        {"3 IT, size 0x4801", Image(0x4801, {{0, {0x89, 0x1A}}, {0x3E, Text("IT")}}), 'o'},
        {"3 0x1B", Image(0x200, {{0, {0x89, 0x1B}}}), 'n'},
        {"3 0x1A", Image(0x200, {{0, {0x89, 0x1A}}}), 'o'},
        {"3 0x19", Image(0x200, {{0, {0x89, 0x19}}}), 'l'},
        {"4 2630", Image(0x200, {{0x0B, Text("2630")}}), 'j'},
        {"5 bytes 6..10 erased", Image(0x200, {{6, Bytes(5, 0xFF)}}), 'j'},
        {"5 only four erased", Image(0x200, {{6, Bytes(4, 0xFF)}}), 'r'},
        {"6 0x1C", Image(0x200, {{0, {0x89, 0x1C}}}), 'p'},
        {"7 0x17", Image(0x200, {{0, {0x89, 0x17}}}), 'g'},
        {"7 0x18", Image(0x200, {{0, {0x89, 0x18}}}), 'g'},
        {"8 0x16 with 0x12 at 0x6781", Image(0x7000, {{0, {0x89, 0x16}}, {0x6781, {0x12}}}), 'e'},
        {"8 0x16 without", Image(0x7000, {{0, {0x89, 0x16}}}), 'h'},
        {"8 0x16, image ends before 0x6781", Image(0x200, {{0, {0x89, 0x16}}}), 'h'},
        {"9 0x26", Image(0x200, {{0, {0x89, 0x26}}}), 'i'},
        {"9 other chip byte", Image(0x200, {{0, {0x89, 0x27}}}), 'r'},
        {"10 CY at 0x100", Image(0x200, {{0x100, Text("CY")}}), 'k'},
        {"10 zeros at 0x100, CY at 0x7100", Image(0x7200, {{0x7100, Text("CY")}}), 'k'},
        {"10 CY at 0x7100 needs zeros at 0x100", Image(0x7200, {{0x100, {1}}, {0x7100, Text("CY")}}), 'r'},
        {"10 DZ at 0x100", Image(0x200, {{0x100, Text("DZ")}}), 'k'},
        {"11 0x12 at 0x8000", Image(0x8001, {{0x8000, {0x12}}}), 'c'},
        {"12 0x12 at 0xB701", Image(0xB702, {{0xB701, {0x12}}}), 'd'},
        {"13 sequence at 0x6780", Image(0x6787, {{0x6780, {0x00, 0x12, 0x12, 0x01, 0x00, 0x02, 0xEF}}}), 'e'},
        {"13 sequence cut off", Image(0x6786, {{0x6780, {0x00, 0x12, 0x12, 0x01, 0x00, 0x02}}}), 'r'},
        {"14 boot-loader descriptor", Image(0x3000, {{0x40, Descriptor(0x1BCF, 0x2089, 0xBEEF)}}), 'f'},
        {"14 release below 0xBEEF", Image(0x3000, {{0x40, Descriptor(0x1BCF, 0x2089, 0xBEEE)}}), 'r'},
        {"14 other product", Image(0x3000, {{0x40, Descriptor(0x1BCF, 0x2088, 0xBEEF)}}), 'r'},
        {"14 behind another descriptor",
         Image(0x3000, {{0x40, Descriptor(0x1234, 0x5678, 0)}, {0x80, Descriptor(0x1BCF, 0x2089, 0xBEEF)}}), 'f'},
        {"14 starting at 0x1FFF", Image(0x3000, {{0x1FFF, Descriptor(0x1BCF, 0x2089, 0xFFFF)}}), 'f'},
        {"15 any descriptor at 0x2000", Image(0x3000, {{0x2000, Descriptor(0, 0, 0)}}), 'f'},
        {"15 any descriptor at 0x4FFF", Image(0x5010, {{0x4FFF, Descriptor(1, 2, 3)}}), 'f'},
        {"15 not at 0x5000", Image(0x5010, {{0x5000, Descriptor(1, 2, 3)}}), 'r'},
        {"15 head only, image ends behind it",
         Image(0x2008, {{0x2000, Bytes(std::begin(image::kUsbDeviceDescriptorHead),
                                       std::end(image::kUsbDeviceDescriptorHead))}}), 'f'},
        {"15 head cut off by the end of the image",
         Image(0x2007, {{0x2000, Bytes(std::begin(image::kUsbDeviceDescriptorHead),
                                       std::end(image::kUsbDeviceDescriptorHead) - 1)}}), 'r'},
        {"16 nothing", Image(0x200, {}), 'r'},
        {"16 empty", Bytes{}, 'r'},
        {"16 one byte", Bytes{0x89}, 'r'},
    };
    // Each failure is reported with the case's name, and the loop goes on, so one broken rule does
    // not hide the others.
    for (const auto& c : cases) EXPECT_EQ(ChipTypeOfExactCopy(c.image), c.letter) << c.name;
}

TEST(UsbDescriptorSearch, FirstMatchInTheRangeWins) {
    // Two descriptors, at 0x10 and at 0x40, in a 0x100-byte buffer.
    Bytes data = Image(0x100, {{0x10, Descriptor(0x1111, 0x2222, 0x3333)}, {0x40, Descriptor(0x4444, 0x5555, 0x6666)}});
    auto first = image::FindUsbDeviceDescriptor(image::ByteView(data.data(), data.size()), 0, 0x100);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->offset, 0x10u);
    EXPECT_EQ(first->vendorId, 0x1111);
    EXPECT_EQ(first->productId, 0x2222);
    EXPECT_EQ(first->release, 0x3333);

    // A search starting at 0x11 skips the first descriptor. With an end of 0x40, a descriptor that
    // starts at 0x40 is not found, so the end bounds the start offset exclusively.
    auto later = image::FindUsbDeviceDescriptor(image::ByteView(data.data(), data.size()), 0x11, 0x100);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->offset, 0x40u);
    EXPECT_FALSE(image::FindUsbDeviceDescriptor(image::ByteView(data.data(), data.size()), 0x11, 0x40));

    // A head whose ids are cut off by the end of the data is no descriptor.
    Bytes cut = Image(0x20, {{0x14, Bytes(std::begin(image::kUsbDeviceDescriptorHead),
                                          std::end(image::kUsbDeviceDescriptorHead))}});
    // The search range goes far past the 0x20 bytes of data, yet nothing is found: the head at
    // 0x14 leaves no room for its ids.
    EXPECT_FALSE(image::FindUsbDeviceDescriptor(image::ByteView(cut.data(), cut.size()), 0, 0x2000));
}

TEST(BuiltInBootLoader, CarriesTheMarksOfAnUpdatableBootLoader) {
    // 8192 bytes is 0x2000, which is the range searched for its descriptor below.
    ASSERT_EQ(BootLoaderBlock.size(), 8192u);
    EXPECT_EQ(Bytes(BootLoaderBlock.end() - 4, BootLoaderBlock.end()), (Bytes{0x20, 0x17, 0x08, 0x16}));
    const image::ByteView view(BootLoaderBlock.data(), BootLoaderBlock.size());
    auto descriptor = image::FindUsbDeviceDescriptor(view, 0, 0x2000);
    ASSERT_TRUE(descriptor);
    EXPECT_TRUE(image::IsBootLoaderDescriptor(*descriptor));
    // An image that takes the block as its first 0x2000 bytes stays in the
    // boot-loader family.
    Bytes image(0x12000, 0);
    // Everything after the block is zero, so only the block's own bytes can match a rule.
    std::copy(BootLoaderBlock.begin(), BootLoaderBlock.end(), image.begin());
    EXPECT_EQ(GetFWChipType(image.data(), static_cast<std::uint32_t>(image.size())), 'l');
}

}  // namespace
