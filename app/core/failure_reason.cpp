/*
 * Turns how an update ended into a Failure, and a Failure into text for the user. FailureOfUpdate
 * picks the case from the outcome, the library's noted reason and the result code. FailureLine,
 * FailureName and FailurePaneText all look the case up in one table, kLines. A row's text is a
 * template whose braced placeholders FailureLine fills from FailureFacts, and FailurePaneText
 * converts the chosen line from UTF-8 to UTF-16 for the dialog. A case with no row in the table,
 * such as Failure::None, yields empty text and the name "none".
 */
#include "app/core/failure_reason.h"

#include <cstdio>

#include "app/core/camera_library.h"

namespace app {
namespace {

// One row for each reportable Failure: the name FailureName returns for scripts, and the two
// templates FailureLine chooses between by language.
struct Line {
    Failure failure;
    const char* name;
    const char* english;
    const char* japanese;
};

// {result} {after} {wanted} {seconds} {program} are replaced by the facts.
constexpr Line kLines[] = {
    {Failure::NoCamera, "no-camera",
     "no camera of this model was found; plug in one camera, wait 5 seconds and run the command again",
     "このモデルのカメラが見つかりません。カメラを1台だけ挿し、5秒間待ってから、もう一度実行してください。"},
    {Failure::SeveralCameras, "several-cameras",
     "more than one camera to update is connected ({detail}); choose one with --device ID, or update them one "
     "after the other with --all",
     "更新対象のカメラが複数台接続されています（{detail}）。--device ID で1台を選ぶか、--all で順に更新してください。"},
    {Failure::FlashTypeQuery, "flash-type-query",
     "the camera's flash-type query failed ({result}), so nothing was written; unplug the camera, plug it back "
     "in, wait 5 seconds and try again, and if this repeats contact the distributor",
     "カメラのフラッシュの種類を読み取れなかったため（{result}）、何も書き込みませんでした。カメラを抜いて挿し直し、5秒間"
     "待ってからもう一度実行してください。繰り返す場合は配布元までご連絡ください。"},
    {Failure::DownloadNotBuilt, "download-not-built",
     "this program cannot write this camera's chip family, so nothing was written; use a build that includes "
     "it, or contact the distributor",
     "このプログラムはこのカメラのチップを書き込めないため、何も書き込みませんでした。対応したプログラムを使うか、配布元までご連絡"
     "ください。"},
    {Failure::MissingDownload, "download-not-built", "{detail}; the camera was not touched",
     "このプログラムはこのカメラへの書き込みに対応していないため、カメラには触れていません（{detail}）。対応したプログラムを使うか、"
     "配布元までご連絡ください。"},
    {Failure::ImageRefused, "image-refused", "{detail}; nothing was written",
     "このファームウェアはこのカメラに書き込めないため、何も書き込みませんでした（{detail}）。このカメラ用のファームウェアを使ってく"
     "ださい。"},
    {Failure::WriteProtected, "write-protected",
     "the camera's flash is write-protected, so nothing was written and the camera keeps its firmware; "
     "contact the distributor to have the protection released",
     "カメラのフラッシュが書き込み禁止になっているため、何も書き込みませんでした。カメラのファームウェアは変わっていません。書き込"
     "み禁止の解除について配布元までご連絡ください。"},
    {Failure::ImageLargerThanFlash, "image-larger-than-flash",
     "the firmware image is larger than the camera's flash, so nothing was written and the camera keeps its "
     "firmware; this image is not for this camera: contact the distributor",
     "ファームウェアがカメラのフラッシュより大きいため、何も書き込みませんでした。カメラのファームウェアは変わっていません。このカメ"
     "ラ用のファームウェアではありません。配布元までご連絡ください。"},
    {Failure::ImageEmpty, "image-empty",
     "the firmware image holds no firmware, so nothing was written; use a complete image",
     "ファームウェアの中身が空のため、何も書き込みませんでした。完全なファームウェアを使ってください。"},
    {Failure::UnknownImageType, "unknown-image-type",
     "the camera's chip does not take firmware of this image's type (unknown firmware type), so nothing was "
     "written and the camera keeps its firmware; use the image made for this camera",
     "ファームウェアの形式がこのカメラのチップに対応していない（不明な形式）ため、何も書き込みませんでした。カメラのファームウェアは"
     "変わっていません。このカメラ用のファームウェアを使ってください。"},
    {Failure::SecureMismatch, "secure-mismatch",
     "the image and the camera do not match in signing (a signed image for a camera without signing, or an "
     "unsigned one for a camera that needs it), so nothing was written; use the image made for this camera",
     "ファームウェアとカメラの署名方式が合わない（署名付きと署名なし）ため、何も書き込みませんでした。このカメラ用のファームウェアを"
     "使ってください。"},
    {Failure::NoFlashDescription, "no-flash-description",
     "the camera's flash part is not one this program knows and its description file was not found in the "
     "\"extension\" folder beside the program, so nothing was written; put the description there and update "
     "again",
     "カメラのフラッシュがこのプログラムの知らない部品で、その説明ファイルがプログラムと同じ場所の「extension」フォルダーに見つからな"
     "いため、何も書き込みませんでした。説明ファイルを置いてから、もう一度更新してください。"},
    {Failure::LengthNotAllowed, "length-not-allowed",
     "this camera needs a request length the Linux driver does not allow (the driver keeps one size for each of "
     "the camera's controls), so nothing was written and the camera keeps its firmware; this camera cannot be "
     "updated through the Linux driver: contact the distributor",
     "このカメラはLinuxのドライバーが許可しない長さの要求を必要とするため（ドライバーはカメラの各コントロールに1つのサイズしか許可"
     "しません）、何も書き込みませんでした。カメラのファームウェアは変わっていません。このカメラはLinuxのドライバーでは更新できませ"
     "ん。配布元までご連絡ください。"},
    {Failure::ReadBackDiffers, "read-back-differs",
     "the flash did not keep what was written (the read-back differed), most likely because the flash is "
     "locked by its write-protect pin, or it is failing; run '{program} search', update again if the camera is "
     "listed, and if this repeats contact the distributor",
     "書き込んだ内容がフラッシュに残りませんでした（読み返しが不一致）。フラッシュが書き込み禁止ピンでロックされているか、故障してい"
     "る可能性があります。「{program} search」で確認し、カメラが表示されたらもう一度更新してください。繰り返す場合は配布元までご連"
     "絡ください。"},
    {Failure::CutOff, "cut-off",
     "the camera was disconnected during the update; plug it back in and run the update again: the camera will "
     "be recovered",
     "更新中にカメラとの通信が切れました。カメラを挿し直して、もう一度更新してください。カメラは復旧されます。"},
    {Failure::NotRestarted, "not-restarted",
     "the firmware was written and read back, but the camera did not restart: it may still run the code it "
     "had; unplug it, plug it back in and run '{program} verify'",
     "ファームウェアの書き込みと確認は完了しましたが、カメラが再起動しませんでした。元のプログラムのまま動いている可能性があります。"
     "カメラを抜いて挿し直し、「{program} verify」を実行してください。"},
    {Failure::NotStarted, "not-started",
     "the firmware was written and read back, but the camera did not start it: it came back as {after}, not "
     "as {wanted}; unplug it, plug it back in and run the update again, and if this repeats the image does not "
     "run on this camera",
     "ファームウェアの書き込みと確認は完了しましたが、カメラが新しいファームウェアで起動しませんでした（{wanted} ではなく {identityAfter} "
     "として再接続）。カメラを抜いて挿し直し、もう一度更新してください。繰り返す場合、このファームウェアはこのカメラでは動きません。"},
    {Failure::NotReturned, "not-returned",
     "the firmware was written and read back, but the camera did not come back within {seconds} s of its "
     "restart; unplug it, plug it back in, wait 5 s and run '{program} search': update again if it is listed "
     "to update or to recover; if it is not listed at all, the image is not a firmware this camera can start and "
     "the camera needs service",
     "ファームウェアの書き込みと確認は完了しましたが、再起動したカメラが{seconds}秒以内に再接続されませんでした。カメラを抜いて挿し"
     "直し、5秒間待ってから「{program} search」を実行してください。更新対象または復旧対象として表示されたら、もう一度更新してくださ"
     "い。表示されない場合は修理が必要です。配布元までご連絡ください。"},
    {Failure::Other, "failed",
     "the update failed ({result}); run '{program} search' and update again, and if it fails again run the "
     "update with --log-level error and send its output to the distributor",
     "更新に失敗しました（{result}）。「{program} search」で確認してからもう一度更新してください。再び失敗する場合は --log-level "
     "error を付けて更新を実行し、その出力を配布元へ送ってください。"},
};

// Searches the table in order and returns the first row for the case, or null for a case with no
// row, such as Failure::None.
const Line* Find(Failure failure) {
    for (const Line& line : kLines)
        if (line.failure == failure) return &line;
    return nullptr;
}

// Replaces every occurrence of the key and resumes the search just past the inserted value, so a
// value that itself contains the key is not expanded again. With key "{x}" and value "a{x}", the
// text "{x}{x}" becomes "a{x}a{x}" and the loop ends.
void Replace(std::string* text, const std::string& key, const std::string& value) {
    for (std::size_t at = text->find(key); at != std::string::npos; at = text->find(key, at + value.size()))
        text->replace(at, key.size(), value);
}

}  // namespace

// Checks the outcome first, then whether there is a result, then the noted reason, then the result
// code. This function never yields NoCamera, SeveralCameras, MissingDownload, ImageRefused or
// NotRestarted.
Failure FailureOfUpdate(UpdateOutcome outcome, std::optional<HRESULT> result, diag::Reason noted) {
    switch (outcome) {
        case UpdateOutcome::Updated: return Failure::None;
        case UpdateOutcome::CutOff: return Failure::CutOff;
        case UpdateOutcome::NotStarted: return Failure::NotStarted;
        case UpdateOutcome::NotReturned: return Failure::NotReturned;
        // Only a failed download goes on to the finer checks below; every other outcome already
        // names its case.
        case UpdateOutcome::Failed: break;
    }
    // No download ran: the update refused the camera whose flash type the
    // search could not read.
    if (!result) return Failure::FlashTypeQuery;
    // A reason the library noted wins over the result code, so a noted write protection is
    // reported as WriteProtected whatever HRESULT came with it.
    switch (noted) {
        case diag::Reason::WriteProtected: return Failure::WriteProtected;
        case diag::Reason::ImageLargerThanFlash: return Failure::ImageLargerThanFlash;
        case diag::Reason::ImageEmpty: return Failure::ImageEmpty;
        case diag::Reason::UnknownImageType: return Failure::UnknownImageType;
        case diag::Reason::SecureMismatch: return Failure::SecureMismatch;
        case diag::Reason::NoFlashDescription: return Failure::NoFlashDescription;
        case diag::Reason::ReadBackDiffers: return Failure::ReadBackDiffers;
        case diag::Reason::LengthNotAllowed: return Failure::LengthNotAllowed;
        case diag::Reason::None: break;
    }
    // A length the driver refused is named only where the download noted it,
    // before its first write: elsewhere the code alone cannot tell whether
    // anything was written.
    if (*result == E_NOTIMPL || *result == kDownloadNotBuilt) return Failure::DownloadNotBuilt;
    // Any other result code falls to Other, whose line shows that code in place of {result}.
    return Failure::Other;
}

// The language comes from the catalogue's title. Any catalogue whose title is not exactly the
// built-in Japanese one, including an edited Japanese one, gets the English line.
std::u16string FailurePaneText(Failure failure, const Catalogue& texts) {
    // Only the failures the pane's one code does not tell apart.
    if (failure != Failure::LengthNotAllowed) return {};
    // The pane's texts are Japanese when its title is the Japanese one.
    const Language language = texts.Text(Message::Title) == BuiltInText(Message::Title, Language::Japanese)
                                  ? Language::Japanese
                                  : Language::English;
    // No facts are passed; the LengthNotAllowed row has no placeholders, so its template is used
    // as written.
    const std::string line = FailureLine(failure, language);
    // UTF-8 to UTF-16; the table's own texts are well formed.
    std::u16string text;
    for (std::size_t i = 0; i < line.size();) {
        const auto c = static_cast<unsigned char>(line[i]);
        // The lead byte gives the sequence length: below 0x80 one byte, below 0xE0 two, below 0xF0
        // three, otherwise four. Continuation bytes are not checked, because only the table's own
        // strings reach this loop.
        const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        // A sequence cut short by the end of the string stops the conversion instead of reading
        // past the end.
        if (i + n > line.size()) break;
        char32_t code = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
        // Each continuation byte adds six bits. For E3 81 93 the code goes 0x03, then 0xC1, then
        // 0x3053.
        for (std::size_t k = 1; k < n; ++k) code = (code << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3F);
        // A code point above the 16-bit range becomes a surrogate pair. For U+1F600, subtracting
        // 0x10000 leaves 0xF600, which gives 0xD83D and 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            text += static_cast<char16_t>(0xD800 + (code >> 10));
            text += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            text += static_cast<char16_t>(code);
        }
        i += n;
    }
    // The two line breaks set the text off as a paragraph of its own after the pane's report.
    return text + u"\r\n\r\n";
}

// Every placeholder is replaced in every row, whether or not the row uses it. A fact left at its
// default fills in as an empty string, except result, which prints as 0x00000000, and seconds,
// which prints as 0.
std::string FailureLine(Failure failure, Language language, const FailureFacts& facts) {
    const Line* line = Find(failure);
    if (line == nullptr) return {};
    std::string text = language == Language::Japanese ? line->japanese : line->english;
    char result[24];
    // The cast to unsigned makes a negative HRESULT print as eight hex digits, for example
    // 0x80004005.
    std::snprintf(result, sizeof result, "0x%08X", static_cast<unsigned>(facts.result));
    Replace(&text, "{result}", result);
    // The English NotStarted row uses {after} and the Japanese one uses {identityAfter}, so both
    // facts are filled.
    Replace(&text, "{after}", facts.cameraAfter);
    Replace(&text, "{identityAfter}", facts.identityAfter);
    Replace(&text, "{wanted}", facts.wanted);
    Replace(&text, "{seconds}", std::to_string(facts.waitedSeconds));
    Replace(&text, "{program}", facts.program);
    Replace(&text, "{detail}", facts.detail);
    return text;
}

// Returns "none" for a case without a row. MissingDownload and DownloadNotBuilt share one name, so
// scripts see them as the same case.
const char* FailureName(Failure failure) {
    const Line* line = Find(failure);
    return line ? line->name : "none";
}

}  // namespace app
