// The rules verify applies where a download keeps what the camera has or
// where the camera's flash cannot hold what the image needs: cases that a
// successful update through the tool does not reach.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/core/image_fit.h"
#include "app/core/verify.h"
#include "firmware_image/firmware_image.h"
#include "firmware_image/firmware_image_062.h"

namespace {

using namespace klm::firmware;

constexpr std::size_t kSlot1Digest = 12 + 44 + 12;  // in the record of sector 0

// The flash a download of `image` leaves in a boot-loader camera, with the
// camera's own boot loader in front.
std::vector<std::uint8_t> BootLoaderFlash(const std::vector<std::uint8_t>& image, const BootLoaderSpec& cameraLoader) {
    std::vector<std::uint8_t> flash(0x20000, 0xFF);
    std::copy(image.begin(), image.end(), flash.begin());
    const std::vector<std::uint8_t> loader = GenerateBootLoader(cameraLoader);
    std::copy(loader.begin(), loader.end(), flash.begin());
    return flash;
}

// A 062 camera in the ext secure layout after the image's code went into
// slot 1; the camera's ext area is at `cameraExt`.
std::vector<std::uint8_t> ExtFlash(const std::vector<std::uint8_t>& image, std::uint32_t cameraExt,
                                   std::uint32_t slotVersion) {
    std::vector<std::uint8_t> flash(0x100000, 0xFF);
    const std::vector<std::uint8_t> area = ExtArea062(cameraExt, 1, {2, slotVersion});
    std::copy(area.begin(), area.end(), flash.begin());
    if (cameraExt == 2) std::copy(image.begin() + 100, image.begin() + k062ExtAreaSize, flash.begin() + 100);
    std::copy(image.begin() + k062ExtAreaSize, image.end(), flash.begin() + k062ExtSlot0 + k062SlotSpan);
    const auto digest = CodeDigest062(image.data() + k062ExtAreaSize, image.size() - k062ExtAreaSize);
    std::copy(digest.begin(), digest.end(), flash.begin() + kSlot1Digest);
    return flash;
}

// The flash of an 'n' camera in the pro layout after a download of the code
// image `code`: the prefix data naming entry 1 with its code at 0x8000 and
// the firmware's ids, the code there with the pro mark.
std::vector<std::uint8_t> ProFlash(const std::vector<std::uint8_t>& code) {
    std::vector<std::uint8_t> flash(0x80000, 0xFF);
    flash[0x7000] = 'C';
    flash[0x7001] = 'Y';
    flash[0x7041] = 1;
    flash[0x7066] = 0x80;
    flash[0x7067] = 0x00;
    flash[0x706B] = 1;
    std::copy_n(code.begin() + kDescriptorOffset + 8, 6, flash.begin() + 0x7028);
    std::copy(code.begin(), code.end(), flash.begin() + 0x8000);
    return flash;
}

std::vector<std::uint8_t> With(std::vector<std::uint8_t> b, std::size_t at, std::vector<std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
}

std::vector<std::uint8_t> Erased(std::vector<std::uint8_t> b, std::size_t at, std::size_t length) {
    std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(at), length, 0xFF);
    return b;
}

TEST(VerifyRules, KeptAreasAreNamedAndMissingOnesAreProblems) {
    const std::vector<std::uint8_t> l = GenerateBootLoaderFamilyImage({});
    const std::vector<std::uint8_t> q = ExtSecureImage062(2, Code062Spec{3, kNewRelease, false, k062CodeSize, 0x0E3});
    struct Case {
        const char* name;
        std::vector<std::uint8_t> image;
        char chip;
        std::vector<std::uint8_t> flash;
        bool intact;
        const char* says;       // in a note, or in the problem
        const char* differsIn;  // the area of the first difference, if any
    } cases[] = {
        {"newer boot loader kept", l, 'l', BootLoaderFlash(l, {0x2019, 0x0100, 0xBEFC, 1}), true,
         "keeps its newer boot loader", ""},
        {"older boot loader left", l, 'l', BootLoaderFlash(l, {0x2017, 0x0800, 0xBEF0, 1}), false, "", "boot loader"},
        {"newer ext area kept", q, 'q', ExtFlash(q, 3, 3), true, "keeps its newer ext area (version 3)", ""},
        {"older ext area left", q, 'q', ExtFlash(q, 1, 3), false, "ext area is version 1, older than the image's (2)", ""},
        {"no slot with the image's version", q, 'q', ExtFlash(q, 2, 2), false,
         "names no code slot with the image's version 3", ""},
        {"flash too small", NewImage(), 'k', std::vector<std::uint8_t>(0x10000, 0xFF), false,
         "the flash (65536 bytes) ends before the image", ""},
        // The record decides what the camera runs, not the slot's bytes.
        {"no current slot, falls back to the image's", q, 'q', With(ExtFlash(q, 2, 3), 7, {0xFF, 1}), true,
         "gives version 3 to slot 1", ""},
        {"signature refused: no current slot, digest erased", q, 'q',
         Erased(With(ExtFlash(q, 2, 3), 7, {0xFF, 0}), kSlot1Digest, 32), false,
         "has not taken the new code: its record names no current slot and falls back to slot 0", ""},
        {"current slot named, digest erased", q, 'q', Erased(ExtFlash(q, 2, 3), kSlot1Digest, 32), false,
         "has not taken the new code: the digest of slot 1", ""},
        {"current slot is the other one", q, 'q', With(ExtFlash(q, 2, 3), 7, {0}), false, "", "record: current slot"},
        {"digest of other code", q, 'q', With(ExtFlash(q, 2, 3), kSlot1Digest + 31, {0}), false, "",
         "record: digest of slot 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const app::VerifyReport r = app::VerifyWritten(c.image, c.chip, 17, c.flash);
        EXPECT_EQ(r.Intact(), c.intact) << r.problem;
        EXPECT_EQ(r.differsIn, c.differsIn);
        EXPECT_EQ(r.differsAt.has_value(), *c.differsIn != '\0');
        std::string said = r.problem;
        for (const auto& note : r.notes) said += "\n" + note;
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
    }
}

// 'n' in the pro layout with a code image: the download writes the active
// entry and the firmware's ids into the prefix data behind its mark.
TEST(VerifyRules, ProPrefixDataHoldsWhatTheDownloadWrote) {
    std::vector<std::uint8_t> code = NewImage();
    code[0x100] = 'D';
    code[0x101] = 'Z';
    const std::vector<std::uint8_t> intact = ProFlash(code);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> flash;
        std::uint32_t differsAt;  // 0: intact
        const char* area;
    } cases[] = {
        {"intact", intact, 0, ""},
        {"old revision left in the ids", With(intact, 0x702C, {0x28, 0x04}), 0x702C, "prefix data USB ids"},
        {"vendor erased", Erased(intact, 0x7028, 2), 0x7028, "prefix data USB ids"},
        {"prefix data lost its mark", With(intact, 0x7000, {'S'}), 0x7000, "prefix data mark"},
        {"active entry left erased", With(intact, 0x7041, {0xFF}), 0x7041, "prefix data active entry"},
        {"code changed", With(intact, 0x8000 + 0x4000, {static_cast<std::uint8_t>(~code[0x4000])}), 0xC000,
         "code area"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const app::VerifyReport r = app::VerifyWritten(code, 'n', 17, c.flash);
        EXPECT_TRUE(r.problem.empty()) << r.problem;
        EXPECT_EQ(r.differsAt.value_or(0), c.differsAt);
        EXPECT_EQ(r.differsIn, c.area);
    }
}

// The fit of an image, chip by chip: the family's marks, the model's
// descriptor where the family keeps it, the flash size.
TEST(ImageFit, EachFamilyTakesOnlyItsOwnImages) {
    const std::vector<std::uint8_t> k = NewImage();
    const std::vector<std::uint8_t> l = GenerateBootLoaderFamilyImage({});
    const std::vector<std::uint8_t> q = Code062(Code062Spec{3, kNewRelease});
    std::vector<std::uint8_t> lInside = l;  // the camera's descriptor moved into the boot loader
    std::copy_n(l.begin() + kFirmwareDescriptorOffset, 18, lInside.begin() + 0x1000);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> image;
        char chip;
        std::uint32_t flashSize;
        const char* says;  // empty: fits
    } cases[] = {
        {"058 on i", k, 'i', 0x20000, ""},
        {"058 on n", k, 'n', 0x80000, ""},
        {"058 on q", k, 'q', 0x100000, "not a firmware of the camera's chip family (062)"},
        {"058 on l", k, 'l', 0x20000, "does not start with the mark 89 19"},
        {"l on l", l, 'l', 0x20000, ""},
        {"l on k", l, 'k', 0x20000, "no \"CY\" mark at 0x100"},
        {"l with its descriptor in the boot loader", lInside, 'l', 0x20000, "lies inside the boot loader (at 0x1000)"},
        {"q on q", q, 'q', 0x100000, ""},
        {"q on n", q, 'n', 0x80000, "not a firmware of the camera's chip family (056)"},
        {"larger than the flash", k, 'k', 0x10000, "it has 102851 bytes; the camera's flash holds 65536"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string why = app::ImageMisfit(c.image, c.chip, c.flashSize).In(app::Language::English);
        if (*c.says == '\0')
            EXPECT_EQ(why, "");
        else
            EXPECT_NE(why.find(c.says), std::string::npos) << why;
    }
}

TEST(ImageFit, Sha256IsSixtyFourHexDigits) {
    EXPECT_TRUE(app::ParseSha256(std::string(64, 'a')));
    EXPECT_TRUE(app::ParseSha256(std::string(63, 'A') + "0"));
    EXPECT_FALSE(app::ParseSha256(std::string(63, 'a')));
    EXPECT_FALSE(app::ParseSha256(std::string(63, 'a') + "g"));
    EXPECT_EQ(app::Sha256Hex(std::vector<std::uint8_t>{}),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
