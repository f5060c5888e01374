// The library writes nothing to the program's standard output: a front end
// may be printing one JSON document there. What it has to say goes to the log.
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "camlib/cores/core_062.h"
#include "camlib/crypto/rsa.h"
#include "camlib/crypto/sha256.h"
#include "firmware_image/firmware_image_062.h"
#include "tests/image/log_capture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The image's digest, byte-reversed as the signature check compares it.
std::array<std::uint8_t, 32> ReversedDigest(Bytes& image) {
    std::array<std::uint8_t, 32> digest{}, reversed{};
    const auto size = static_cast<std::uint32_t>(image.size());
    EXPECT_EQ(Core_062::RaraviZAZ_SHA_Reader(image.data(), size, digest.data(), size), S_OK);
    for (std::size_t i = 0; i < 32; ++i) reversed[i] = digest[31 - i];
    return reversed;
}

// A digest above the key's modulus takes the signature check through its
// correction step, which reports it.
TEST(LibraryOutput, SignatureCheckOfADigestAboveTheModulusLogsIt) {
    Bytes image = klm::firmware::Code062(klm::firmware::Code062Spec{3, 0x0708, true});
    bool above = false;
    for (int variant = 0; variant < 256 && !above; ++variant) {
        image[0x400] = static_cast<std::uint8_t>(variant);  // inside the hashed code
        above = RsaAboveModulus(ReversedDigest(image).data()) != 0;
    }
    ASSERT_TRUE(above) << "no image variant has a digest above the modulus";

    LogCapture log;
    testing::internal::CaptureStdout();
    std::array<std::uint8_t, 32> value{};
    (void)Core_062::DecodeImageSignature(image.data(), static_cast<std::uint32_t>(image.size()), nullptr, 0,
                                         value.data());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(log.Contains("SHA256 is bigger!")) << "the correction step was not reached";
}

}  // namespace
