// The texts the user reads, used verbatim. Every pane message already ends in
// its line breaks, so appending them one after another needs no separator.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/hresult.h"
#include "platform/platform.h"

namespace app {

inline constexpr std::u16string_view kSearchGuide =
    u"■ カメラ検索\r\n"
    u"1. カメラは1台だけ、PCに挿してください。\r\n"
    u"2. カメラを挿した後、5秒間待ってください。\r\n"
    u"3. [カメラ検索]を押してください。\r\n"
    u"\r\n";

inline constexpr std::u16string_view kNoCamera1012 =
    u"■ エラー：カメラが見つかりません。エラーコード 1012\r\n"
    u"【お願い】スマホアプリで更新を促されているにもかかわらず、このメッセージが表示されている場合は、配布元までご連絡ください。\r\n"
    u"【注意】カメラが接続されていることを確認してください。\r\n"
    u"\r\n";

inline constexpr std::u16string_view kNoCamera1011 =
    u"■ エラー：カメラが見つかりません。エラーコード 1011\r\n"
    u"【お願い】スマホアプリで更新を促されているにもかかわらず、このメッセージが表示されている場合は、配布元までご連絡ください。\r\n"
    u"【注意】カメラが接続されていることを確認してください。\r\n"
    u"\r\n";

inline constexpr std::u16string_view kUpToDate =
    u"■ カメラは最新です。更新の必要はありません。\r\n"
    u"\r\n";

inline constexpr std::u16string_view kSeveral =
    u"■ エラー：複数台のカメラが見つかりました。\r\n"
    u"【注意】同時接続はできません。\r\n"
    u"\r\n";

inline constexpr std::u16string_view kFound =
    u"■ 更新対象のカメラが見つかりました。\r\n"
    u"1. [ファームウェア更新]を押してください。\r\n"
    u"\r\n";

inline constexpr std::u16string_view kUpdating =
    u"■ 更新中\r\n"
    u"【注意】カメラを抜かないでください！\r\n"
    u"【注意】 PCの電源を落とさないでください！\r\n"
    u"\r\n";

inline constexpr std::u16string_view kSuccess =
    u"■ 更新成功！\r\n"
    u"1. カメラを抜いてください。\r\n"
    u"2. 引き続き、他のカメラも更新できます。\r\n"
    u"\r\n";

inline constexpr std::u16string_view kFailed2011 = u"■ エラー：更新失敗、エラーコード 2011\r\n\r\n";

inline constexpr std::u16string_view kCutOff3011 = u"■ エラー：通信遮断、エラーコード 3011\r\n\r\n";

// The firmware was written and read back, but after its restart the camera
// came back without it (its boot ROM, or the firmware it had before).
inline constexpr std::u16string_view kNotStarted2012 =
    u"■ エラー：更新失敗、エラーコード 2012\r\n"
    u"【説明】ファームウェアの書き込みと確認は完了しましたが、カメラが新しいファームウェアで起動しませんでした。\r\n"
    u"【お願い】カメラを抜いて挿し直し、5秒間待ってから[カメラ検索]を押して、もう一度更新してください。\r\n"
    u"【注意】繰り返しこのメッセージが表示される場合は、配布元までご連絡ください。\r\n"
    u"\r\n";

// The firmware was written and read back, but the camera did not come back
// after its restart.
inline constexpr std::u16string_view kNotReturned2013 =
    u"■ エラー：更新失敗、エラーコード 2013\r\n"
    u"【説明】ファームウェアの書き込みと確認は完了しましたが、再起動したカメラが再接続されませんでした。\r\n"
    u"【お願い】カメラを抜いて挿し直し、5秒間待ってから[カメラ検索]を押してください。更新対象のカメラが見つかった場合は、もう一度更新してください。\r\n"
    u"【注意】カメラが見つからない場合は、配布元までご連絡ください。\r\n"
    u"\r\n";

inline constexpr std::u16string_view kDistributorHeader = u"【本アプリとカメラの開発元】\r\n";
inline constexpr std::u16string_view kMakerCompany = u"KLMカメラ株式会社 サポートセンター\r\n";
inline constexpr std::u16string_view kMakerPhone = u"電話：0120-000-441（平日 10:00〜17:00）\r\n";
inline constexpr std::u16string_view kMakerMail = u"メール：support@klm-camera.example\r\n";
inline constexpr std::u16string_view kBlankLine = u"\r\n";

// Asked when the close box is pressed during an update (both dialogs).
inline constexpr std::u16string_view kConfirmCancelUpdate =
    u"ファームウェアを更新中です。\n"
    u"中止すると、カメラのファームウェアが書きかけのまま残ります。\n"
    u"更新を中止しますか？";

// Button labels and the pane label of the dialog.
inline constexpr std::u16string_view kLabelMessages = u"メッセージ";
inline constexpr std::u16string_view kButtonSearch = u"カメラ検索";
inline constexpr std::u16string_view kButtonUpdate = u"ファームウェア更新";
inline constexpr std::u16string_view kButtonDistributor = u"配布元";
inline constexpr std::u16string_view kButtonClear = u"メッセージクリア";

// The language of the texts a front end shows. The constants above are the
// Japanese texts; every message has an English text too.
enum class Language { Japanese, English };

// Every text the front ends show, by name.
enum class Message : int {
    SearchGuide,
    NoCamera1012,
    NoCamera1011,
    UpToDate,
    Several,
    Found,
    FlashTypeError,  // holds "%1" for the eight hexadecimal digits of the code
    Updating,
    Success,
    Failed2011,
    CutOff3011,
    NotStarted2012,
    NotReturned2013,
    DistributorHeader,
    MakerCompany,
    MakerPhone,
    MakerMail,
    ConfirmCancelUpdate,
    Title,  // the caption before " Ver."
    LabelMessages,
    ButtonSearch,
    ButtonUpdate,
    ButtonDistributor,
    ButtonClear,
};
inline constexpr int kMessageCount = static_cast<int>(Message::ButtonClear) + 1;

// The built-in texts of a message (line breaks "\r\n" as in the pane).
std::u16string_view BuiltInText(Message id, Language language);

// Where the texts come from: the built-in tables, or a toolkit's translation
// system (the Qt dialog). Callable from any thread.
class Catalogue {
public:
    virtual ~Catalogue() = default;
    virtual std::u16string Text(Message id) const = 0;
};

class BuiltInCatalogue final : public Catalogue {
public:
    explicit BuiltInCatalogue(Language language) : language_(language) {}
    std::u16string Text(Message id) const override { return std::u16string(BuiltInText(id, language_)); }
    Language GetLanguage() const { return language_; }

private:
    Language language_;
};

// Who reads a message: the dialogs show it whole; a terminal has no buttons,
// so the lines that tell the user to press one are left out.
enum class Audience { Dialog, Terminal };

// text without the lines that name one of the dialog's buttons in brackets
// ("[カメラ検索]", "[Search camera]").
std::u16string WithoutButtonLines(const Catalogue& texts, std::u16string_view text);

// The catalogue's flash-type error with the code in eight upper-case hex digits.
std::u16string FlashTypeError(const Catalogue& texts, HRESULT code);

// "■ エラー：更新失敗、エラーコード 0x%08X\r\n\r\n" with the code in upper-case hex.
std::u16string FlashTypeError(HRESULT code);

// caption (as Caption gives it) with its title in the catalogue's language.
std::u16string LocalizedCaption(const Catalogue& texts, std::u16string_view caption);

// "KLM-TR4410Cファームウェア更新ツール Ver." and the program's version (the
// one klm-tool --version prints).
std::u16string Caption();

// The distributor block: header, the maker's three lines and a blank line.
std::u16string DistributorText();

// UTF-16 to UTF-8 for terminals and logs; unpaired surrogates become U+FFFD.
std::string ToUtf8(std::u16string_view text);

}  // namespace app
