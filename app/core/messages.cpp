/*
 * Supplies the dialog's built-in texts in Japanese and English, and helpers that reshape them.
 * BuiltInText picks one of two switch tables by language. The other helpers take a Catalogue and
 * adapt its texts: they drop button instructions, fill in an error code and localize a window
 * caption. The Japanese table returns the header's shared constants, except the title and the
 * flash-type error, which are defined here. ToUtf8 converts UTF-16 results back to UTF-8.
 */
#include "app/core/messages.h"

#include <cstdio>

#include "klm_version.h"

namespace app {
namespace {

// Widens each byte to one UTF-16 unit, so the result is exact only for ASCII input such as hex
// digits and the version string.
std::u16string Ascii(const char* text) {
    std::u16string out;
    for (const char* p = text; *p; ++p) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
    return out;
}

// Serves as the Japanese title and also as the prefix LocalizedCaption looks for, so both uses
// depend on this one string.
constexpr std::u16string_view kTitleJa = u"KLM-TR4410Cファームウェア更新ツール";
constexpr std::u16string_view kFlashTypeErrorJa = u"■ エラー：更新失敗、エラーコード 0x%1\r\n\r\n";

// A Message missing from the switch falls through to an empty view.
std::u16string_view JapaneseText(Message id) {
    switch (id) {
        case Message::SearchGuide: return kSearchGuide;
        case Message::NoCamera1012: return kNoCamera1012;
        case Message::NoCamera1011: return kNoCamera1011;
        case Message::UpToDate: return kUpToDate;
        case Message::Several: return kSeveral;
        case Message::Found: return kFound;
        case Message::FlashTypeError: return kFlashTypeErrorJa;
        case Message::Updating: return kUpdating;
        case Message::Success: return kSuccess;
        case Message::Failed2011: return kFailed2011;
        case Message::CutOff3011: return kCutOff3011;
        case Message::NotStarted2012: return kNotStarted2012;
        case Message::NotReturned2013: return kNotReturned2013;
        case Message::DistributorHeader: return kDistributorHeader;
        case Message::MakerCompany: return kMakerCompany;
        case Message::MakerPhone: return kMakerPhone;
        case Message::MakerMail: return kMakerMail;
        case Message::ConfirmCancelUpdate: return kConfirmCancelUpdate;
        case Message::Title: return kTitleJa;
        case Message::LabelMessages: return kLabelMessages;
        case Message::ButtonSearch: return kButtonSearch;
        case Message::ButtonUpdate: return kButtonUpdate;
        case Message::ButtonDistributor: return kButtonDistributor;
        case Message::ButtonClear: return kButtonClear;
    }
    return {};
}

// The codes stay as they are in every language: a user reads them to the
// distributor, whose documents list them.
std::u16string_view EnglishText(Message id) {
    switch (id) {
        case Message::SearchGuide:
            return u"■ Camera search\r\n"
                   u"1. Plug exactly one camera into the PC.\r\n"
                   u"2. After plugging it in, wait 5 seconds.\r\n"
                   u"3. Press [Search camera].\r\n"
                   u"\r\n";
        case Message::NoCamera1012:
            return u"■ Error: no camera found. Error code 1012\r\n"
                   u"Please: if the smartphone app asks you to update and you still see this message, contact the distributor.\r\n"
                   u"Note: check that the camera is connected.\r\n"
                   u"\r\n";
        case Message::NoCamera1011:
            return u"■ Error: no camera found. Error code 1011\r\n"
                   u"Please: if the smartphone app asks you to update and you still see this message, contact the distributor.\r\n"
                   u"Note: check that the camera is connected.\r\n"
                   u"\r\n";
        case Message::UpToDate:
            return u"■ The camera is up to date. No update is needed.\r\n"
                   u"\r\n";
        case Message::Several:
            return u"■ Error: several cameras were found.\r\n"
                   u"Note: connect only one camera at a time.\r\n"
                   u"\r\n";
        case Message::Found:
            return u"■ A camera to update was found.\r\n"
                   u"1. Press [Update firmware].\r\n"
                   u"\r\n";
        // FlashTypeError fills the %1 slot with eight hex digits; the 0x prefix is part of the
        // template.
        case Message::FlashTypeError: return u"■ Error: update failed, error code 0x%1\r\n\r\n";
        case Message::Updating:
            return u"■ Updating\r\n"
                   u"Note: do not unplug the camera!\r\n"
                   u"Note: do not switch the PC off!\r\n"
                   u"\r\n";
        case Message::Success:
            return u"■ Update succeeded!\r\n"
                   u"1. Unplug the camera.\r\n"
                   u"2. You can go on and update other cameras.\r\n"
                   u"\r\n";
        case Message::Failed2011: return u"■ Error: update failed, error code 2011\r\n\r\n";
        case Message::CutOff3011: return u"■ Error: communication cut off, error code 3011\r\n\r\n";
        case Message::NotStarted2012:
            return u"■ Error: update failed, error code 2012\r\n"
                   u"What happened: the firmware was written and checked, but the camera did not start with the new firmware.\r\n"
                   u"Please: unplug the camera, plug it back in, wait 5 seconds, press [Search camera] and update again.\r\n"
                   u"Note: if this message keeps appearing, contact the distributor.\r\n"
                   u"\r\n";
        case Message::NotReturned2013:
            return u"■ Error: update failed, error code 2013\r\n"
                   u"What happened: the firmware was written and checked, but the camera did not reconnect after its restart.\r\n"
                   u"Please: unplug the camera, plug it back in, wait 5 seconds and press [Search camera]. If a camera to update is found, update again.\r\n"
                   u"Note: if no camera is found, contact the distributor.\r\n"
                   u"\r\n";
        case Message::DistributorHeader: return u"Developer of this application and of the camera:\r\n";
        case Message::MakerCompany: return u"KLM Camera Co., Ltd. Support Center\r\n";
        case Message::MakerPhone: return u"Phone: 0120-000-441 (weekdays 10:00 to 17:00)\r\n";
        case Message::MakerMail: return u"E-mail: support@klm-camera.example\r\n";
        case Message::ConfirmCancelUpdate:
            return u"The firmware is being updated.\n"
                   u"If you stop now, the camera's firmware is left half-written.\n"
                   u"Stop the update?";
        case Message::Title: return u"KLM-TR4410C Firmware Update Tool";
        case Message::LabelMessages: return u"Messages";
        case Message::ButtonSearch: return u"Search camera";
        case Message::ButtonUpdate: return u"Update firmware";
        case Message::ButtonDistributor: return u"Distributor";
        case Message::ButtonClear: return u"Clear messages";
    }
    return {};
}

// Prints uppercase, zero-padded to eight digits, with no prefix. The cast prints a negative
// HRESULT in two's complement, so 0x80004005 gives 80004005.
std::u16string Hex8(HRESULT code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(code));
    return Ascii(hex);
}

}  // namespace

std::u16string_view BuiltInText(Message id, Language language) {
    return language == Language::Japanese ? JapaneseText(id) : EnglishText(id);
}

// Drops each line that names either button by its bracketed catalogue label. Lines are split after
// each '\n', so a "\r\n" ending stays with its line, and a last line without a break is kept
// whole. With the English texts, "3. Press [Search camera]." is removed from SearchGuide and the
// rest is kept.
std::u16string WithoutButtonLines(const Catalogue& texts, std::u16string_view text) {
    std::u16string names[2];
    names[0] = u"[" + texts.Text(Message::ButtonSearch) + u"]";
    names[1] = u"[" + texts.Text(Message::ButtonUpdate) + u"]";
    std::u16string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find(u'\n', start);
        end = end == std::u16string_view::npos ? text.size() : end + 1;
        const std::u16string_view line = text.substr(start, end - start);
        bool namesButton = false;
        // A line is dropped if either bracketed label appears anywhere in it, not only at its
        // start.
        for (const auto& name : names) namesButton = namesButton || line.find(name) != std::u16string_view::npos;
        if (!namesButton) out += line;
        start = end;
    }
    return out;
}

// Only the first %1 is replaced; a catalogue text without %1 is returned unchanged, with no code.
std::u16string FlashTypeError(const Catalogue& texts, HRESULT code) {
    std::u16string text = texts.Text(Message::FlashTypeError);
    if (const std::size_t at = text.find(u"%1"); at != std::u16string::npos) text.replace(at, 2, Hex8(code));
    return text;
}

// Uses the built-in Japanese texts whatever the user's language.
std::u16string FlashTypeError(HRESULT code) { return FlashTypeError(BuiltInCatalogue(Language::Japanese), code); }

// Only a caption that starts with the Japanese title changes: the title is swapped for the
// catalogue's and whatever follows, such as the version, is kept. Any other caption is returned as
// it is.
std::u16string LocalizedCaption(const Catalogue& texts, std::u16string_view caption) {
    if (caption.substr(0, kTitleJa.size()) != kTitleJa) return std::u16string(caption);
    const std::u16string title = texts.Text(Message::Title);
    return title + std::u16string(caption.substr(kTitleJa.size()));
}

// The program's version, fixed when it was built: a date taken at start would
// name no build and change from one day to the next.
std::u16string Caption() {
    // Starts with the same characters as kTitleJa, so LocalizedCaption can swap this title for the
    // catalogue's.
    std::u16string text = u"KLM-TR4410Cファームウェア更新ツール Ver.";
    text += Ascii(KLM_VERSION);
    return text;
}

// Built from the header's constants, the same ones JapaneseText returns, so the result does not
// follow a catalogue's language.
std::u16string DistributorText() {
    std::u16string text;
    text += kDistributorHeader;
    text += kMakerCompany;
    text += kMakerPhone;
    text += kMakerMail;
    text += kBlankLine;
    return text;
}

std::string ToUtf8(std::u16string_view text) {
    std::string out;
    // Three bytes per unit is enough: a unit below 0x10000 needs at most three bytes, and a
    // surrogate pair's two units need four.
    out.reserve(text.size() * 3);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // A high surrogate followed by a low one is combined into one code point: 0xD83D 0xDE00
        // gives U+1F600, which is written as four bytes.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

}  // namespace app
