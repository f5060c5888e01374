/*
 * Renders the program's user-facing phrases in English or Japanese. A fixed table holds one row of
 * two patterns per phrase, in the order of the enumeration, which a compile-time check enforces so
 * that a phrase's value can index the table directly. Text::In looks up the row, takes the pattern
 * of the requested language and replaces each "{n}" with the n-th argument, itself rendered in
 * that same language. RecoveryStateText turns the two known recovery-state names into phrases so
 * that they get translated too. DisplayWidth estimates how many terminal columns a UTF-8 string
 * fills, which lets aligned output account for wide Japanese characters.
 */
#include "app/core/phrases.h"

#include <cstring>
#include <iterator>

namespace app {
namespace {

// One phrase with its two patterns; the table below has exactly one row per Phrase value.
struct Row {
    // The phrase this row belongs to; it is stored only so that RowsInOrder can check it against
    // the row's position.
    Phrase phrase;
    // Each language's pattern may use the placeholders in its own order; for example, CameraAt is
    // "{1} at {2}" in English but "{2} に接続された{1}" in Japanese, so an argument is chosen by its
    // number, never by its position in the text.
    const char* english;
    const char* japanese;
};

// {1} ... {9} are the phrase's arguments. The Japanese texts follow the
// catalogue: polite, names in 「」, "…してください". Option and command
// names, codes and hexadecimal values stay as they are in both.
constexpr Row kRows[] = {
    {Phrase::Literal, "", ""},

    {Phrase::SeeHelp, "{1} (see klm-tool --help)", "{1}（klm-tool --help を参照してください）"},
    {Phrase::NeedsValue, "{1} needs a value", "{1} には値を指定してください"},
    {Phrase::EmulateNeedsFile, "--emulate= needs a scenario file", "--emulate= にはシナリオファイルを指定してください"},
    {Phrase::DeviceNeedsId, "--device needs a camera's id (klm-tool search lists them)",
     "--device にはカメラのIDを指定してください（klm-tool search で一覧できます）"},
    {Phrase::UnknownLogLevel, "unknown log level '{1}'", "ログレベル「{1}」はありません"},
    {Phrase::UnknownOption, "unknown option '{1}'", "オプション「{1}」はありません"},
    {Phrase::UnexpectedArgument, "unexpected argument '{1}'", "余分な引数「{1}」があります"},
    {Phrase::NoCommand, "no command given", "コマンドを指定してください"},
    {Phrase::UnknownCommand, "unknown command '{1}'", "コマンド「{1}」はありません"},
    {Phrase::BelongsTo, "{1} belongs to {2}", "{1} は {2} でのみ使えます"},
    {Phrase::UpdateAndVerify, "update and verify", "update と verify"},
    {Phrase::InfoUpdateVerifyDump, "info, update, verify and dump", "info、update、verify、dump"},
    {Phrase::Sha256Wants, "--sha256 wants the 64 hexadecimal digits of a SHA-256 digest",
     "--sha256 には SHA-256 ダイジェストを16進数64桁で指定してください"},
    {Phrase::AllExcludesDevice, "--all and --device exclude each other", "--all と --device は同時に指定できません"},
    {Phrase::DumpNeedsOut, "dump needs --out FILE", "dump には --out FILE を指定してください"},
    {Phrase::JsonUpdateNeedsYes, "--json update needs --yes", "--json で update を実行するには --yes を指定してください"},
    {Phrase::ClockWants, "--clock wants {1}, not '{2}'", "--clock には {1} のいずれかを指定してください（「{2}」は使えません）"},
    {Phrase::ClockChoices, "instant, real or a factor in (0, 100]", "instant、real、または (0, 100] の倍率"},
    {Phrase::NoRealCameras, "this program was built without access to real cameras",
     "このプログラムは実際のカメラを扱えないようにビルドされています"},
    {Phrase::NoCameraAccess, "no camera access is built into this program; use --emulate",
     "このプログラムにはカメラを扱う機能が組み込まれていません。--emulate を使ってください"},

    {Phrase::StateIsFile,
     "--state wants a directory, and '{1}' is a file: name a directory (it is made when it does not exist)",
     "--state にはフォルダーを指定してください。「{1}」はファイルです（フォルダーがなければ作成します）"},
    {Phrase::CannotMakeState, "cannot make state directory '{1}': {2}", "状態フォルダー「{1}」を作成できません：{2}"},
    {Phrase::StateHoldsCameras,
     "'{1}' holds simulated cameras already; --emulate={2} would not be used (drop it, or choose a new --state "
     "directory)",
     "「{1}」にはすでにシミュレーションのカメラがあるため、--emulate={2} は使われません。--emulate= を外すか、新しい "
     "--state フォルダーを指定してください"},
    {Phrase::StateFileError, "state {1}", "状態ファイル{1}"},
    {Phrase::ScenarioFileError, "scenario {1}", "シナリオ{1}"},
    {Phrase::FileLineColumn, "'{1}', line {2}, column {3}: {4}", "「{1}」の{2}行{3}列目：{4}"},
    {Phrase::FileSays, "'{1}': {2}", "「{1}」：{2}"},
    {Phrase::CannotSaveState, "cannot save state '{1}': {2}", "状態「{1}」を保存できません：{2}"},

    {Phrase::ImageIsDirectory, "image '{1}' is a directory", "イメージ「{1}」はフォルダーです"},
    {Phrase::ImageNotRegular, "image '{1}' is not a regular file", "イメージ「{1}」は通常のファイルではありません"},
    {Phrase::CannotReadImage, "cannot read image file '{1}'", "イメージファイル「{1}」を読み込めません"},
    {Phrase::ImageSizeOut, "image '{1}' has {2} bytes; a firmware image has at least one and at most {3}",
     "イメージ「{1}」は{2}バイトです。ファームウェアのイメージは1バイト以上、{3}バイト以下です"},
    {Phrase::ImageSays, "image '{1}': {2}", "イメージ「{1}」：{2}"},
    {Phrase::ImageSha256Differs,
     "image '{1}' does not have the SHA-256 given with --sha256 (it has {2}): the file is damaged or is not the "
     "image its maker published",
     "イメージ「{1}」の SHA-256 が --sha256 の値と一致しません（実際の値：{2}）。ファイルが壊れているか、配布元が公開した"
     "イメージではありません"},
    {Phrase::ImageNeedsSha256,
     "image '{1}' is a plain image and carries no check of its own; give the SHA-256 its maker published for it "
     "with --sha256 HEX",
     "イメージ「{1}」は検査値を持たないイメージです。配布元が公開した SHA-256 を --sha256 HEX で指定してください"},
    {Phrase::CarriedImage, "the carried image", "内蔵のイメージ"},
    {Phrase::ImageNamed, "image '{1}'", "イメージ「{1}」"},
    {Phrase::DetailOf, "{1}: {2}", "{1}：{2}"},
    {Phrase::EnvelopeDigestDiffers,
     "its envelope's digest does not match its contents: the file is damaged or was changed",
     "ヘッダーのダイジェストが中身と一致しません。ファイルが壊れているか、書き換えられています"},
    {Phrase::EnvelopeEmpty, "its envelope holds no firmware", "ヘッダーの後にファームウェアがありません"},
    {Phrase::NoDeviceDescriptor, "the image carries no USB device descriptor; it is not a firmware of this camera",
     "イメージにUSBデバイス記述子がありません。このカメラのファームウェアではありません"},
    {Phrase::DescriptorNamesOther, "the image's USB device descriptor (at {1}) names {2}, not this camera ({3})",
     "イメージのUSBデバイス記述子（{1}）は {2} を示しており、このカメラ（{3}）のものではありません"},
    {Phrase::Not062Family,
     "it is not a firmware of the camera's chip family (062): it has neither the code mark 95 27 at 0x100 nor the "
     "prefix record 95 28 at 0",
     "カメラのチップ系列（062）のファームウェアではありません。0x100 にコードの印 95 27 がなく、0 に前置レコード 95 28 も"
     "ありません"},
    {Phrase::Not056Family,
     "it is not a firmware of the camera's chip family (056): it has neither \"CY\" nor \"DZ\" at 0x100 nor \"CY\" "
     "at 0x7000",
     "カメラのチップ系列（056）のファームウェアではありません。0x100 に「CY」も「DZ」もなく、0x7000 にも「CY」がありません"},
    {Phrase::Not032FFamily,
     "it is not a firmware of the camera's chip family (032F): it does not start with the mark 89 19",
     "カメラのチップ系列（032F）のファームウェアではありません。先頭に印 89 19 がありません"},
    {Phrase::NoBootLoader,
     "it carries no boot loader: the first 0x2000 bytes hold no boot-loader descriptor (1BCF:2089)",
     "ブートローダーがありません。先頭 0x2000 バイトにブートローダーの記述子（1BCF:2089）がありません"},
    {Phrase::Not058Family, "it is not a firmware of the camera's chip family: it has no \"CY\" mark at 0x100",
     "カメラのチップ系列のファームウェアではありません。0x100 に「CY」の印がありません"},
    {Phrase::DescriptorInBootLoader,
     "the camera's USB device descriptor lies inside the boot loader (at {1}), not in the firmware behind it",
     "カメラのUSBデバイス記述子がブートローダーの中（{1}）にあり、その後のファームウェアにありません"},
    {Phrase::LargerThanFlash, "it has {1} bytes; the camera's flash holds {2}",
     "イメージは{1}バイトですが、カメラのフラッシュは{2}バイトです"},
    {Phrase::ImageOlder,
     "it is revision {1}, older than the camera's firmware (revision {2}); pass --allow-older to write it all the "
     "same",
     "イメージはリビジョン {1} で、カメラのファームウェア（リビジョン {2}）より古いです。それでも書き込む場合は "
     "--allow-older を指定してください"},
    {Phrase::SameRevision, "the camera already runs revision {1}, the image's; pass --force to write it again",
     "カメラはすでにイメージと同じリビジョン {1} で動いています。もう一度書き込む場合は --force を指定してください"},

    {Phrase::SeveralChoose,
     "{1} cameras of the model are plugged in: choose the one to {2} with --device ID ({3})",
     "このモデルのカメラが{1}台接続されています。{2} するカメラを --device ID で選んでください（{3}）"},
    {Phrase::NoModelCamera, "no camera of the model was found", "このモデルのカメラが見つかりません"},
    {Phrase::DeviceNotModel, "the camera at {1} cannot be read: it is not of the model",
     "{1} のカメラはこのモデルではないため、読み取れません"},
    {Phrase::NoCameraAt, "no camera at '{1}'; the cameras plugged in are: {2} (klm-tool search lists them)",
     "「{1}」にカメラがありません。接続されているカメラ：{2}（klm-tool search で一覧できます）"},
    {Phrase::None, "none", "なし"},
    {Phrase::ListPair, "{1}, {2}", "{1}、{2}"},
    {Phrase::CameraAt, "{1} at {2}", "{2} に接続された{1}"},
    {Phrase::CameraWord, "camera", "カメラ"},
    {Phrase::InParentheses, "{1} ({2})", "{1}（{2}）"},

    {Phrase::ReadFlashFailed, "reading the flash failed: {1}", "フラッシュを読み取れませんでした：{1}"},
    {Phrase::RunsRecoveryState,
     "the camera runs its {1}, not a firmware: a download did not end; run 'klm-tool update' to recover it",
     "カメラはファームウェアではなく{1}で動いています。前回の書き込みが最後まで終わっていません。「klm-tool update」で"
     "復旧してください"},
    {Phrase::RunsOlder,
     "the camera runs revision {1}, older than the image's {2}: it was not updated with this image; run 'klm-tool "
     "update' to write it",
     "カメラはイメージ（{2}）より古いリビジョン {1} で動いています。このイメージでは更新されていません。「klm-tool update」"
     "で書き込んでください"},
    {Phrase::RunsNewer,
     "the camera runs revision {1}, newer than the image's {2}: verify it against the image it was updated with",
     "カメラはイメージ（{2}）より新しいリビジョン {1} で動いています。更新に使ったイメージと照合してください"},
    {Phrase::Intact, "intact: the {1} bytes the download wrote equal the image ({2})",
     "一致：書き込まれた{1}バイトはイメージと同じです（{2}）"},
    {Phrase::AreaAt, "{1} at {2}", "「{1}」：{2}"},
    {Phrase::NoteLine, "note: {1}", "注意：{1}"},
    {Phrase::DiffersAt, "the flash differs from the image at flash address {1} in the {2}",
     "フラッシュの「{2}」領域のアドレス {1} がイメージと異なります"},
    {Phrase::DiffersProblem, "the flash differs from the image: {1}", "フラッシュがイメージと異なります：{1}"},
    {Phrase::DiffersAtLine, "differs: first difference at flash address {1} in the {2} (flash {3}, image {4})",
     "不一致：最初の違いはフラッシュの「{2}」領域のアドレス {1} です（フラッシュ {3}、イメージ {4}）"},
    {Phrase::DiffersLine, "differs: {1}", "不一致：{1}"},
    {Phrase::OutIsDirectory, "'{1}' is a directory; --out names the new file to write the flash into",
     "「{1}」はフォルダーです。--out にはフラッシュの内容を書き込む新しいファイルを指定してください"},
    {Phrase::OutExists, "'{1}' exists already; choose another file",
     "「{1}」はすでにあります。別のファイルを指定してください"},
    {Phrase::OutDanglingLink, "'{1}' is a link to nothing; choose another file",
     "「{1}」はリンク先のないリンクです。別のファイルを指定してください"},
    {Phrase::OutNoDirectory, "the directory of '{1}' ({2}) does not exist",
     "「{1}」のフォルダー（{2}）がありません"},
    {Phrase::OutDirectoryNotWritable, "cannot write into the directory of '{1}' ({2}): {3}",
     "「{1}」のフォルダー（{2}）に書き込めません：{3}"},
    {Phrase::CannotCreate, "cannot create '{1}': {2}", "「{1}」を作成できません：{2}"},
    {Phrase::CannotWrite, "cannot write '{1}': {2}", "「{1}」に書き込めません：{2}"},
    {Phrase::DumpDone, "read {1} bytes of flash ({2}) into {3}", "フラッシュ（{2}）の{1}バイトを「{3}」に読み込みました"},

    {Phrase::NotConfirmedNoTerminal,
     "not confirmed: update asks before it writes, and standard input is not a terminal; pass --yes (-y) to update "
     "without asking",
     "確認できませんでした。update は書き込む前に確認しますが、標準入力が端末ではありません。確認せずに更新するには "
     "--yes（-y）を指定してください"},
    {Phrase::ConfirmUpdate, "Update {1}: {2}? Do not unplug it while it runs. [y/N] ",
     "{1}を更新しますか（{2}）？ 更新中はカメラを抜かないでください。[y/N] "},
    {Phrase::TheImage, "the image", "イメージ"},
    {Phrase::Declined, "not confirmed; nothing was written", "更新しませんでした。何も書き込んでいません"},

    {Phrase::ConsoleClosed, "console closed", "コンソールが閉じられました"},
    {Phrase::LogoffOrShutdown, "logoff or shutdown", "ログオフまたはシャットダウン"},
    {Phrase::InterruptedAtPrompt, "interrupted ({1}); nothing was written", "中断しました（{1}）。何も書き込んでいません"},
    {Phrase::InterruptedWorking, "{1}: ending once the camera's current step has ended",
     "{1}：カメラの現在の処理が終わりしだい終了します"},
    {Phrase::InterruptedAgain, "interrupted again: {1} (the tool never ends inside a request)",
     "再び中断されました：{1}（通信の途中で終了することはありません）"},
    {Phrase::StillStopping, "still stopping; the request under way ends first",
     "停止中です。実行中の通信が終わるのを待っています"},
    {Phrase::StillRuns, "the update still runs to its end", "更新は最後まで続けます"},
    {Phrase::InterruptedBootHeader,
     "interrupted: this camera's boot header is being rewritten, and a stop now could leave it unable to start; the "
     "update runs to its end first",
     "中断されました：このカメラのブートヘッダーを書き換えています。今止めるとカメラが起動できなくなるおそれがあるため、"
     "更新を最後まで続けます"},
    {Phrase::InterruptedStopping, "interrupted while {1}: stopping at the next safe point",
     "{1}に中断されました。次の安全な時点で停止します"},
    {Phrase::InterruptedWritten,
     "interrupted: the firmware is written; waiting for the camera to restart (at most {1} s of device time)",
     "中断されました：ファームウェアは書き込み済みです。カメラの再起動を待っています（デバイスの時間で最大{1}秒）"},
    {Phrase::InterruptedBeforeUpdate, "interrupted before the update; nothing was written",
     "更新の前に中断しました。何も書き込んでいません"},
    {Phrase::InterruptedResult, "interrupted: {1}", "中断しました：{1}"},
    {Phrase::StoppedPreparing,
     "the update was stopped while the camera was prepared, before the image was written. The camera keeps the "
     "firmware it had, unless its start sector was already erased: then it starts from its boot ROM after its next "
     "restart. Run 'klm-tool search', and 'klm-tool update' again if the camera is listed to update or to recover: "
     "it recovers the camera either way.",
     "カメラの準備中、イメージを書き込む前に更新を停止しました。カメラのファームウェアは変わっていません。ただし、開始セクター"
     "がすでに消去されていた場合は、次の再起動でブートROMから起動します。「klm-tool search」で確認し、カメラが更新または"
     "復旧の対象と表示されたら、もう一度「klm-tool update」を実行してください。どちらの場合もカメラは復旧します。"},
    {Phrase::StoppedWhile,
     "the update was stopped while {1}: the flash holds an incomplete image without its start mark. The camera runs "
     "its old firmware until it restarts, and then starts from its boot ROM. Run 'klm-tool update' again: it "
     "recovers the camera (a camera in its boot ROM is updated the same way).",
     "{1}に更新を停止しました。フラッシュには開始の印のない書きかけのイメージが残っています。カメラは再起動するまで古い"
     "ファームウェアで動き、再起動後はブートROMから起動します。もう一度「klm-tool update」を実行してください。カメラは"
     "復旧します（ブートROMで動くカメラも同じ方法で更新できます）。"},

    {Phrase::PhasePreparing, "preparing", "準備中"},
    {Phrase::PhaseErasing, "erasing", "消去中"},
    {Phrase::PhaseWriting, "writing", "書き込み中"},
    {Phrase::PhaseChecking, "checking", "確認中"},
    {Phrase::PhaseRestarting, "restarting", "再起動中"},
    {Phrase::ProgressLine, "progress {1}%  {2}  {3} of {4} bytes", "進捗 {1}%  {2}  {3} / {4} バイト"},
    {Phrase::ProgressBar, "[{1}] {2}%  {3} {4} of {5} kB{6}", "[{1}] {2}%  {3} {4} / {5} kB{6}"},
    {Phrase::TimeLeft, "  {1} left", "  残り {1}"},
    {Phrase::ProgressDone, "[{1}] 100%  done", "[{1}] 100%  完了"},
    {Phrase::ProgressDoneLine, "progress 100%  done", "進捗 100%  完了"},

    {Phrase::CameraAfter, "camera after the update: {1}, {2}", "更新後のカメラ：{1}、{2}"},
    {Phrase::CameraAfterMissing, "camera after the update: not found at its port",
     "更新後のカメラ：元のポートに見つかりません"},
    {Phrase::RunningState, "running its {1}", "{1}で動作中"},
    {Phrase::RunningFirmware, "running its firmware", "ファームウェアで動作中"},
    {Phrase::NotThisModel, "not this model", "このモデルではありません"},
    {Phrase::ImageIdentity, "the image's identity", "イメージの識別情報"},
    {Phrase::PhaseTime, "phase time:{1}", "段階ごとの時間：{1}"},
    {Phrase::ProtocolTime, "protocol time: {1} s, requests: {2}", "通信時間：{1} 秒、要求数：{2}"},
    {Phrase::WindowsCameraPrivacy,
     "Windows refused the camera to this program (access denied, 0x80070005): its camera privacy setting blocks "
     "desktop programs. Turn on \"Camera access\" and \"Let desktop apps access your camera\" in Settings > Privacy "
     "& security > Camera (Windows 10: Settings > Privacy > Camera), then search again.",
     "Windows がこのプログラムにカメラの使用を許可しませんでした（アクセス拒否、0x80070005）。カメラのプライバシー設定が"
     "デスクトップアプリをブロックしています。［設定］>［プライバシーとセキュリティ］>［カメラ］（Windows 10 では［設定］>"
     "［プライバシー］>［カメラ］）で「カメラへのアクセス」と「デスクトップアプリがカメラにアクセスできるようにする」をオンに"
     "してから、もう一度検索してください。"},

    {Phrase::AllSummary, "updated {1} of {2} cameras:", "{2}台中{1}台のカメラを更新しました："},
    {Phrase::AllEntryUpdated, "  {1}: updated", "  {1}：更新しました"},
    {Phrase::AllEntryNot, "  {1}: {2} (exit {3})", "  {1}：{2}（終了コード {3}）"},
    {Phrase::OutcomeUpdated, "updated", "更新しました"},
    {Phrase::OutcomeFailed, "failed", "失敗しました"},
    {Phrase::OutcomeCutOff, "cut-off", "通信が切れました"},
    {Phrase::OutcomeNotStarted, "not-started", "新しいファームウェアで起動しませんでした"},
    {Phrase::OutcomeNotReturned, "not-returned", "再接続されませんでした"},
    {Phrase::OutcomeNotUpdated, "not updated", "更新していません"},

    {Phrase::CameraLine, "#{1}  {2}  hub {3} port {4}  {5}  chip {6} ({7})  flash {8}  {9}-> {10}",
     "#{1}  {2}  ハブ {3} ポート {4}  {5}  チップ {6}（{7}）  フラッシュ {8}  {9}-> {10}"},
    {Phrase::FlashPart, "{1} (type {2})", "{1}（種類 {2}）"},
    {Phrase::FlashQueryFailed, "query failed {1}", "読み取り失敗 {1}"},
    {Phrase::InRecoveryState, "in {1} ", "{1}で動作中 "},
    {Phrase::DecisionLine, "decision: {1}", "判定：{1}"},
    {Phrase::InfoLines,
     "    interface {1}  chip subtype {2}\n    location  {3}\n    device id {4}\n    name      {5}\n    path      "
     "{6}\n",
     "    インターフェース {1}  チップ補助種別 {2}\n    場所        {3}\n    デバイスID  {4}\n    名前        {5}\n"
     "    パス        {6}\n"},
    {Phrase::StateBootRom, "boot ROM", "ブートROM"},
    {Phrase::StateBootLoaderUpdate, "boot-loader update mode", "ブートローダー更新モード"},
};

// True when every row's phrase equals its index and the table ends at the last phrase. Text::In
// depends on this to index kRows by a phrase's value without searching.
constexpr bool RowsInOrder() {
    for (std::size_t i = 0; i < std::size(kRows); ++i)
        if (static_cast<std::size_t>(kRows[i].phrase) != i) return false;
    // The per-row check alone would accept a table that stops short; phrases after its end would
    // then index past kRows, so the row count must equal the last enumerator plus one.
    return std::size(kRows) == static_cast<std::size_t>(Phrase::StateBootLoaderUpdate) + 1;
}
// A row added, dropped or moved without the matching enumeration change fails the build here
// rather than showing the wrong text at run time.
static_assert(RowsInOrder(), "one row per phrase, in the order of the enumeration");

}  // namespace

// Builds the text by copying the chosen pattern character by character and splicing in the
// arguments. For example, NeedsValue with the argument "--out" gives "--out needs a value" in
// English and "--out には値を指定してください" in Japanese.
std::string Text::In(Language language) const {
    // A literal is returned as it was given, the same in both languages; the empty patterns of the
    // Literal row are never read.
    if (phrase_ == Phrase::Literal) return literal_;
    // Indexing by the enum value is valid because of the static_assert above.
    const Row& row = kRows[static_cast<std::size_t>(phrase_)];
    // Any language other than Japanese falls back to the English pattern.
    const std::string_view pattern = language == Language::Japanese ? row.japanese : row.english;
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // A placeholder starts with '{' followed by a digit from 1 to 9, so "{0}" and a lone '{'
        // are ordinary text. The bound i + 2 < size leaves room for at least that digit and a
        // closing brace.
        if (pattern[i] == '{' && i + 2 < pattern.size() && pattern[i + 1] >= '1' && pattern[i + 1] <= '9') {
            // Further digits are taken in as well, so "{10}" in CameraLine reads as the number 10,
            // not as "{1" followed by "0}".
            std::size_t end = i + 2;
            while (end < pattern.size() && pattern[end] >= '0' && pattern[end] <= '9') ++end;
            // Only a sequence closed by '}' counts as a placeholder; otherwise control falls
            // through and the '{' is copied as plain text, with scanning resuming at the next
            // character.
            if (end < pattern.size() && pattern[end] == '}') {
                // The number counts from one, so "{1}" selects args_[0] and "{10}" selects
                // args_[9]. stoul is given only the digit characters between the braces.
                const std::size_t index = std::stoul(std::string(pattern.substr(i + 1, end - i - 1))) - 1;
                // An argument is rendered in the same language as the pattern, so nested phrases
                // translate along with it. A placeholder with no matching argument produces
                // nothing.
                if (index < args_.size()) out += args_[index].In(language);
                // Moves i onto the '}'; the loop's ++i then steps past it, so none of the
                // placeholder's characters reach the output.
                i = end;
                continue;
            }
        }
        // Characters outside placeholders are copied byte by byte, so multi-byte characters in the
        // pattern pass through unchanged.
        out.push_back(pattern[i]);
    }
    return out;
}

// Returns a Text that renders a camera's recovery-state name in the chosen language. Only the
// exact strings "boot ROM" and "boot-loader update mode" have translations. Any other name is kept
// as a literal and reads the same in both languages.
Text RecoveryStateText(const char* state) {
    // A null state gives a default-constructed Text rather than reaching strcmp.
    if (state == nullptr) return {};
    // Comparisons are exact and case-sensitive, so "Boot ROM" does not match and is kept as a
    // literal.
    if (std::strcmp(state, "boot ROM") == 0) return Phrase::StateBootRom;
    if (std::strcmp(state, "boot-loader update mode") == 0) return Phrase::StateBootLoaderUpdate;
    // The state is copied into a std::string, so the returned Text does not keep the caller's
    // pointer.
    return std::string(state);
}

// Counts columns from each UTF-8 lead byte alone, without checking continuation bytes. One- and
// two-byte sequences take one column, while three- and four-byte sequences take two. For example,
// "進捗 100%" is 11 bytes, and its two three-byte characters take 2 columns each, plus 1 for the
// space and 4 for "100%", for 9 columns in total.
std::size_t DisplayWidth(const std::string& text) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // Below 0x80 is one byte; any other byte below 0xE0 is taken to start a two-byte sequence;
        // below 0xF0, three; anything higher, four.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // Three-byte sequences include the kana and kanji of the Japanese texts, which terminals
        // draw two columns wide.
        width += length >= 3 ? 2 : 1;
        // If the text ends partway through a sequence, i moves past the end and the loop stops, so
        // the truncated character still counts with its full width.
        i += length;
    }
    return width;
}

}  // namespace app
