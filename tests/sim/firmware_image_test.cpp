// The generated 058-family images.
#include <gtest/gtest.h>

#include <algorithm>

#include "firmware_image/firmware_image.h"

namespace {

using klm::firmware::NewImage;
using klm::firmware::OldImage;

// Each case pairs an image with the release word it must carry at 0x11C.
TEST(FirmwareImage, LayoutOfBothImages) {
    struct Case {
        std::vector<std::uint8_t> image;
        std::uint16_t release;
    };
    for (const Case& c : {Case{NewImage(), 0x0708}, Case{OldImage(), 0x0428}}) {
        const auto& img = c.image;
        ASSERT_EQ(img.size(), 102'851u);
        EXPECT_EQ(img[0], 0xA5);
        EXPECT_EQ(img[1], 0x58);
        EXPECT_EQ(img[0x100], 'C');
        EXPECT_EQ(img[0x101], 'Y');
        EXPECT_NE(img[0], 0x89);
        EXPECT_FALSE(std::all_of(img.begin() + 6, img.begin() + 11, [](std::uint8_t b) { return b == 0xFF; }));
        const std::uint8_t head[8] = {0x12, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40};
        // The first search finds the earliest match, which must sit at 0x110; the second starts
        // one past it and must reach the end, so the eight bytes occur exactly once.
        auto first = std::search(img.begin(), img.end(), std::begin(head), std::end(head));
        ASSERT_EQ(first - img.begin(), 0x110) << "the descriptor is the first one";
        EXPECT_EQ(std::search(first + 1, img.end(), std::begin(head), std::end(head)), img.end());
        const std::uint8_t* d = img.data() + 0x110;
        // Little-endian: d[8] = 0x88 and d[9] = 0x25 give 0x2588.
        EXPECT_EQ(d[8] | (d[9] << 8), 0x2588);
        EXPECT_EQ(d[10] | (d[11] << 8), 0xF401);
        EXPECT_EQ(d[12] | (d[13] << 8), c.release);
    }
}

TEST(FirmwareImage, DeterministicAndDistinct) {
    EXPECT_EQ(NewImage(), NewImage());
    const auto a = NewImage();
    const auto b = OldImage();
    std::size_t differing = 0;
    // Skips the first 0x200 bytes, where the header fields checked above sit; b is indexed up to
    // a's length, so both images must be equally long.
    for (std::size_t i = 0x200; i < a.size(); ++i) differing += a[i] != b[i];
    // The bound is half the whole image, 51,425 bytes, not half of the compared range.
    EXPECT_GT(differing, a.size() / 2) << "the old code differs from the new";
    // The code area looks like code, not like erased flash.
    EXPECT_LT(std::count(a.begin() + 0x200, a.end(), 0xFF), static_cast<long>(a.size() / 100));
}

}  // namespace
