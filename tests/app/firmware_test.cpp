#include <gtest/gtest.h>

#include <vector>

#include "app/firmware/firmware.h"
#include "firmware_image/firmware_image.h"

TEST(EmbeddedFirmware, IsTheGeneratedNewImage) {
#ifdef KLM_FIRMWARE_FROM_FILE
    GTEST_SKIP() << "this build embeds the file named by KLM_FIRMWARE_IMAGE";
#endif
    ASSERT_EQ(EmbeddedFirmwareSize(), 102851u);
    const std::vector<std::uint8_t> embedded(EmbeddedFirmware(), EmbeddedFirmware() + EmbeddedFirmwareSize());
    EXPECT_EQ(embedded, klm::firmware::NewImage());
    EXPECT_EQ(embedded[0x100], 'C');
    EXPECT_EQ(embedded[0x101], 'Y');
}
