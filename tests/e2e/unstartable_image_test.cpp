// An image that carries the boot mark, the "CY" mark and a genuine device
// descriptor naming the new release, but whose code is random bytes: the
// product writes it and reads every byte back, and still must not call that
// an update, because the camera does not start it (a real camera would jump
// into the garbage; the simulated one is dead and never enumerates again).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "firmware_image/firmware_image.h"
#include "tests/e2e/product.h"

namespace {

std::vector<std::uint8_t> RandomImageWithMarks() {
    std::vector<std::uint8_t> image(klm::firmware::kImageSize);
    std::mt19937 random(0x0708);
    std::generate(image.begin(), image.end(), [&] { return static_cast<std::uint8_t>(random()); });
    const std::vector<std::uint8_t> genuine = klm::firmware::NewImage();
    image[0] = 0xA5;
    image[1] = 0x58;
    image[0x100] = 'C';
    image[0x101] = 'Y';
    std::copy_n(genuine.begin() + klm::firmware::kDescriptorOffset, 18,
                image.begin() + klm::firmware::kDescriptorOffset);
    return image;
}

TEST(UnstartableImage, IsWrittenAndReadBackButNotReportedAsAnUpdate) {
    e2e::Product product(sim::DefaultScenario(), RandomImageWithMarks());
    ASSERT_EQ(product.Search(), app::SearchOutcome::Found);
    const app::UpdateOutcome outcome = product.Update();
    // The download itself succeeded: every byte is on the flash.
    EXPECT_EQ(product.DownloadResult(), S_OK);
    EXPECT_EQ(outcome, app::UpdateOutcome::NotReturned) << e2e::Name(outcome);
    const std::u16string pane = product.Pane();
    EXPECT_NE(pane.find(u"2013"), std::u16string::npos);
    EXPECT_EQ(pane.find(u"更新成功"), std::u16string::npos);
    product.Wait();
    EXPECT_EQ(product.State(), e2e::After::Dead);
}

}  // namespace
