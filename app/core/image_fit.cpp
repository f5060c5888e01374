/*
 * Prepares a user's firmware image and checks it. UnwrapImage strips an envelope once the library
 * has checked the envelope's digest. ImageMisfit then runs the family, model, boot-loader and size
 * checks on the plain firmware, in that order. ParseSha256 and Sha256Hex read and write digests as
 * hex text. Each check reports a refusal as a Text, which is empty when the image passes.
 */
#include "app/core/image_fit.h"

#include <cstdio>
#include <memory>

#include "app/core/image_check.h"
#include "app/core/image_identity.h"
#include "camlib/chip/chip_families.h"
#include "camlib/crypto/sha256.h"
#include "camlib/image/envelope.h"
#include "camlib/image/image_type.h"
#include "camlib/image/prefix_record.h"

namespace app {
namespace {

// Header that precedes the firmware of an enveloped image.
constexpr std::size_t kEnvelopeSize = 80;

// The bounds test comes before the subtraction, so an offset past the end cannot make the unsigned
// difference wrap around.
bool TagAt(std::span<const std::uint8_t> bytes, std::size_t at, const char* tag, std::size_t length) {
    if (at > bytes.size() || bytes.size() - at < length) return false;
    for (std::size_t i = 0; i < length; ++i)
        if (bytes[at + i] != static_cast<std::uint8_t>(tag[i])) return false;
    return true;
}

std::string Hex(std::size_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%zX", value);
    return text;
}

// The family's marks, or why they are missing.
Text FamilyMisfit(std::span<const std::uint8_t> image, char chipType) {
    const auto size = static_cast<std::uint32_t>(image.size());
    // Each chip family has its own mark. A chip type whose core is none of the three named cores
    // is checked for the 058 mark.
    switch (chip::CoreFor(chipType)) {
        case chip::CoreId::C062: {
            std::uint8_t type = 0;
            if (image::GetFWType_062(image.data(), &type, size, size) != 0)
                return Phrase::Not062Family;
            return {};
        }
        case chip::CoreId::C056: {
            char kind = 'W';
            if (image::GetFWType_056(image.data(), &kind, size) != 0)
                return Phrase::Not056Family;
            return {};
        }
        case chip::CoreId::C032F: {
            if (GetFWChipType(image.data(), size) != chipType)
                return Phrase::Not032FFamily;
            const image::ByteView view(image.data(), image.size());
            if (!image::FindBootLoaderDescriptor(view, 0, image::kBootLoaderSize))
                return Phrase::NoBootLoader;
            return {};
        }
        default:
            if (!TagAt(image, 0x100, "CY", 2))
                return Phrase::Not058Family;
            return {};
    }
}

}  // namespace

bool UnwrapImage(std::span<const std::uint8_t> file, PlainFirmware* firmware, Text* why) {
    std::unique_ptr<std::uint8_t[]> buffer;
    const HRESULT hr = image::FWDecryption(file.data(), static_cast<std::uint32_t>(file.size()), &buffer);
    // E_NOTIMPL from the library means the file carries no envelope, so the file is taken byte for
    // byte as plain firmware.
    if (hr == E_NOTIMPL) {
        firmware->bytes.assign(file.begin(), file.end());
        firmware->enveloped = false;
        return true;
    }
    if (hr != 0) {
        *why = Phrase::EnvelopeDigestDiffers;
        return false;
    }
    // An envelope of at most 80 bytes leaves nothing behind the header, so a file of exactly 80
    // bytes is refused as well.
    if (file.size() <= kEnvelopeSize) {
        *why = Phrase::EnvelopeEmpty;
        return false;
    }
    // The deciphered buffer is read up to the file's length, skipping the 80-byte header.
    firmware->bytes.assign(buffer.get() + kEnvelopeSize, buffer.get() + file.size());
    firmware->enveloped = true;
    return true;
}

std::optional<Sha256Value> ParseSha256(const std::string& text) {
    if (text.size() != 64) return std::nullopt;
    Sha256Value value{};
    for (std::size_t i = 0; i < 64; ++i) {
        const char c = text[i];
        int nibble = -1;
        if (c >= '0' && c <= '9') nibble = c - '0';
        else if (c >= 'a' && c <= 'f') nibble = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') nibble = c - 'A' + 10;
        if (nibble < 0) return std::nullopt;
        // Even digits fill the high nibble and odd digits the low one, so "ab" gives 0xAB in byte
        // 0.
        value[i / 2] = static_cast<std::uint8_t>(value[i / 2] | (nibble << (i % 2 ? 0 : 4)));
    }
    return value;
}

std::string Sha256Hex(std::span<const std::uint8_t> bytes) {
    Sha256Value digest{};
    // A failed digest gives an empty string, never a partial one; otherwise the result is 64
    // lowercase digits.
    if (Sha256(digest.data(), bytes.data(), bytes.size()) != 0) return {};
    std::string text;
    for (const std::uint8_t b : digest) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", b);
        text += pair;
    }
    return text;
}

Text ImageMisfit(std::span<const std::uint8_t> firmware, char chipType, std::uint32_t flashSize) {
    // The order decides which reason is reported when several apply: family first, then model,
    // then the 032F descriptor position, then size.
    if (Text why = FamilyMisfit(firmware, chipType); !why.empty()) return why;
    Text why;
    if (!ImageNamesModel(firmware, &why)) return why;
    if (chip::CoreFor(chipType) == chip::CoreId::C032F) {
        // The first descriptor that is not the boot loader's must be the
        // firmware's, behind the boot loader.
        const auto identity = ImageCameraIdentity(firmware);
        if (identity && identity->offset < image::kBootLoaderSize)
            return Text(Phrase::DescriptorInBootLoader, {Hex(identity->offset)});
    }
    // A flashSize of 0 skips this check. A 131072-byte firmware against a 65536-byte flash is
    // refused, with both counts in the phrase.
    if (flashSize != 0 && firmware.size() > flashSize)
        return Text(Phrase::LargerThanFlash, {std::to_string(firmware.size()), std::to_string(flashSize)});
    return {};
}

}  // namespace app
