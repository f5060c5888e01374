// klm-tool speaks the user's language: the catalogue's Japanese texts under a
// Japanese locale, English ones under any other; no line that addresses a
// dialog's button; and every failure ends with one line saying what happened
// and what to do, in that language, while "result: 0x…" stays.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/cli/run_tool.h"

namespace {

namespace fs = std::filesystem;
using klmtest::kEnglish;
using klmtest::kJapanese;
using klmtest::Result;

// Each run names its own locale.
class Language : public klmtest::ToolTest {
protected:
    Language() : klmtest::ToolTest("") {}
    Result Run(const std::string& locale, const std::string& args) const { return ToolTest::Run(args, locale); }
    std::string Scenario(const std::string& name, const nlohmann::json& camera) {
        const fs::path path = dir_ / (name + ".json");
        std::ofstream(path) << nlohmann::json{{"cameras", nlohmann::json::array({camera})}}.dump();
        return "--emulate='" + path.string() + "'";
    }
    static std::string Named(const char* name) { return std::string("--emulate=") + KLM_SCENARIOS + "/" + name; }
};


// The first three ASCII words in a row that read as an English sentence
// ("the camera was"), or empty. Option names, ids, paths, codes and the
// verdicts are not words of a sentence: they carry digits or signs, or
// stand alone between Japanese words.
std::string EnglishSentence(const std::string& text) {
    std::string run;
    int words = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find_first_of(" \n", at), text.size());
        std::string word = text.substr(at, end - at);
        at = end + 1;
        while (!word.empty() && std::string(",.;:)!?'").find(word.back()) != std::string::npos) word.pop_back();
        while (!word.empty() && (word.front() == '(' || word.front() == '\'')) word.erase(0, 1);
        const bool english = word.size() >= 2 && std::all_of(word.begin(), word.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        });
        if (!english) {
            run.clear();
            words = 0;
            continue;
        }
        run += (words ? " " : "") + word;
        if (++words == 3) return run;
        if (end < text.size() && text[end] == '\n') {
            run.clear();
            words = 0;
        }
    }
    return {};
}

// Kana, kanji or full-width forms anywhere in text.
bool HasJapanese(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0xE3 && b <= 0xE9) return true;  // U+3000 to U+9FFF
        if (b == 0xEF && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xFC) == 0xBC)
            return true;  // U+FF00 to U+FFFF
    }
    return false;
}

// Which variable decides, in POSIX order; "ja…" is Japanese, all else English.
TEST_F(Language, TheLocaleChoosesTheLanguage) {
    struct Row {
        const char* locale;
        bool japanese;
    } rows[] = {
        {"LANG=ja_JP.UTF-8", true},
        {"LC_MESSAGES=ja_JP.UTF-8 LANG=en_US.UTF-8", true},
        {"LC_ALL=ja_JP.eucJP LC_MESSAGES=en_US.UTF-8", true},
        {"LC_ALL=C LANG=ja_JP.UTF-8", false},
        {"LC_ALL= LC_MESSAGES= LANG=ja_JP.UTF-8", true},
        {"LANG=fr_FR.UTF-8", false},
        {"LC_ALL=POSIX", false},
        {"", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.locale);
        const Result r = Run(row.locale, "--emulate search");
        EXPECT_EQ(r.exit, 0) << r.err;
        const bool japanese = r.out.find("■ 更新対象のカメラが見つかりました。\n\n") != std::string::npos;
        const bool english = r.out.find("■ A camera to update was found.\n\n") != std::string::npos;
        EXPECT_EQ(japanese, row.japanese) << r.out;
        EXPECT_EQ(english, !row.japanese) << r.out;
    }
}

// A whole update in each language: the catalogue's texts exactly, line
// breaks as a terminal's, and no line that tells the user to press a button.
TEST_F(Language, AnUpdateSpeaksOneLanguageAndNamesNoButton) {
    struct Row {
        const char* locale;
        const char* updating;
        const char* success;
        const char* button;
    } rows[] = {
        {kJapanese,
         "■ 更新中\n【注意】カメラを抜かないでください！\n【注意】 PCの電源を落とさないでください！\n\n",
         "■ 更新成功！\n1. カメラを抜いてください。\n2. 引き続き、他のカメラも更新できます。\n\n", "を押してください"},
        {kEnglish, "■ Updating\nNote: do not unplug the camera!\nNote: do not switch the PC off!\n\n",
         "■ Update succeeded!\n1. Unplug the camera.\n2. You can go on and update other cameras.\n\n", "Press ["},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.locale);
        const Result r = Run(row.locale, "--emulate update --yes");
        EXPECT_EQ(r.exit, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(row.updating), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(row.success), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("result: 0x00000000\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(row.button), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find('\r'), std::string::npos);
        EXPECT_EQ(r.err, "");
    }
}

// Every failure: its message with its code, "result: 0x…" when a download
// ran, and exactly one line on standard error in the user's language saying
// what happened and what to do; the JSON document names the failure and
// gives the line in English.
TEST_F(Language, EveryFailureEndsWithOneLineInTheUsersLanguage) {
    nlohmann::json pinned = {{"kind", "quorran"},
                             {"hub", 1},
                             {"port", 1},
                             {"chip", {{"letter", "k"}, {"wp_markers", false}}},
                             {"flash", {{"part", "W25X10CL"}, {"generator", "old"}, {"status", "0x9C"}}},
                             {"faults", {{{"type", "write_protect_pin"}}}}};
    nlohmann::json marked = pinned;
    marked["chip"]["wp_markers"] = true;
    const nlohmann::json small = {{"kind", "quorran"},
                                  {"hub", 1},
                                  {"port", 1},
                                  {"chip", {{"letter", "k"}}},
                                  {"flash", {{"part", "MX25L512"}, {"generator", "old"}, {"size", "0xC000"}}}};
    const nlohmann::json q = {{"kind", "quorran"},
                              {"hub", 1},
                              {"port", 1},
                              {"chip", {{"letter", "q"}}},
                              {"flash", {{"part", "GD25LQ80"}, {"generator", "q_normal"}, {"release", "0x0428"}}}};
    struct Row {
        const char* name;
        std::string emulate;
        int exit;
        const char* failure;
        const char* result;    // "result: …" line; none when empty
        const char* message;   // the pane's message (Japanese / English)
        const char* messageEn;
        const char* japanese;  // part of the line on standard error
        const char* english;
    };
    const Row rows[] = {
        {"write-protected flash", Scenario("marked", marked), 1, "write-protected", "0x80004005",
         "■ エラー：更新失敗、エラーコード 2011", "■ Error: update failed, error code 2011",
         "書き込み禁止", "the camera's flash is write-protected, so nothing was written"},
        {"flash locked by its pin, firmware without the markers", Scenario("pinned", pinned), 1, "read-back-differs",
         "0x00000001", "■ エラー：更新失敗、エラーコード 2011", "■ Error: update failed, error code 2011",
         "書き込み禁止ピン", "locked by its write-protect pin"},
        {"64 KB flash", Scenario("small", small), 2, "image-refused", "", "", "", "何も書き込みませんでした",
         "the camera's flash holds 65536; nothing was written"},
        {"062 camera", Scenario("q", q), 2, "image-refused", "", "", "", "何も書き込みませんでした",
         "not a firmware of the camera's chip family (062)"},
        {"cut off", Named("unplug_during_update.json"), 6, "cut-off", "0x8007001F",
         "■ エラー：通信遮断、エラーコード 3011", "■ Error: communication cut off, error code 3011",
         "通信が切れました", "the camera was disconnected during the update"},
        {"no camera", Named("empty.json"), 3, "no-camera", "", "■ エラー：カメラが見つかりません。エラーコード 1012",
         "■ Error: no camera found. Error code 1012", "カメラが見つかりません", "no camera of this model was found"},
        {"flash type unreadable", Named("flash_type_fails.json"), 7, "flash-type-query", "", "", "",
         "フラッシュの種類を読み取れなかった", "the camera's flash-type query failed"},
    };
    for (const Row& row : rows) {
        for (const bool japanese : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (japanese ? " (ja)" : " (en)"));
            const Result r = Run(japanese ? kJapanese : kEnglish, row.emulate + " update --yes");
            EXPECT_EQ(r.exit, row.exit) << r.out << r.err;
            if (*row.result) {
                EXPECT_NE(r.out.find(std::string("result: ") + row.result + "\n"), std::string::npos) << r.out;
            }
            const char* message = japanese ? row.message : row.messageEn;
            if (*message) {
                EXPECT_NE(r.out.find(message), std::string::npos) << r.out;
            }
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_EQ(r.err.rfind("klm-tool: ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find(japanese ? row.japanese : row.english), std::string::npos) << r.err;
            if (japanese) {
                EXPECT_EQ(EnglishSentence(r.out + r.err), "") << r.out << r.err;
            } else {
                EXPECT_FALSE(HasJapanese(r.out + r.err)) << r.out << r.err;
            }
        }
        const Result j = Run(kJapanese, "--json " + row.emulate + " update --yes");
        const auto doc = nlohmann::json::parse(j.out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << j.out;
        EXPECT_EQ(doc.value("failure", ""), row.failure);
        EXPECT_NE(doc.value("reason", "").find(row.english), std::string::npos) << doc.dump();
    }
}

// Everything else the tool says, in each language: refusals of every kind,
// the question before the write, listings, verify's and dump's results, the
// progress lines off a terminal, and the summary of update --all. A few
// texts exactly; for the others, no English sentence under the Japanese
// locale and no Japanese under LANG=C. The JSON document keeps its English
// reason whatever the locale.
TEST_F(Language, TheToolsOwnLinesFollowTheLocale) {
    const std::string dir = dir_.string();
    std::ofstream(dir_ / "file") << "x";
    const nlohmann::json small = {{"kind", "quorran"},
                                  {"hub", 1},
                                  {"port", 1},
                                  {"chip", {{"letter", "k"}}},
                                  {"flash", {{"part", "MX25L512"}, {"generator", "old"}, {"size", "0xC000"}}}};
    const std::string tooSmall = Scenario("small", small);
    struct Row {
        const char* name;
        std::string args;
        int exit;
        const char* english;  // exactly this, somewhere in standard output and error; none when empty
        const char* japanese;
    };
    const Row rows[] = {
        {"command line", "--emulate --bogus search", 2, "klm-tool: unknown option '--bogus' (see klm-tool --help)\n",
         "klm-tool: オプション「--bogus」はありません（klm-tool --help を参照してください）\n"},
        {"dump destination", "--emulate dump --out '" + dir + "'", 2,
         "' is a directory; --out names the new file to write the flash into\n",
         "」はフォルダーです。--out にはフラッシュの内容を書き込む新しいファイルを指定してください\n"},
        {"--state names a file", "--state '" + dir + "/file' search", 2,
         "' is a file: name a directory (it is made when it does not exist)\n",
         "」はファイルです（フォルダーがなければ作成します）\n"},
        {"image file", "--emulate update --yes --image '" + dir + "/missing.bin'", 2, "", ""},
        {"image's SHA-256", "--emulate update --yes --image '" + dir + "/file' --sha256 " + std::string(64, '0'), 2, "",
         ""},
        {"image larger than the flash", tooSmall + " update --yes", 2, "", ""},
        {"several cameras", Named("two_old.json") + " verify", 4, "", ""},
        {"--device names no camera", Named("two_old.json") + " --device 9-9 dump --out '" + dir + "/f.bin'", 12, "",
         ""},
        {"the question without a terminal", "--emulate update", 2, "", ""},
        {"search", Named("back_in_rom.json") + " search", 0, "", ""},
        {"verify", "--emulate verify", 9, "", ""},
        {"dump", "--emulate dump --out '" + dir + "/flash.bin'", 0, "", ""},
        {"progress off a terminal", "--emulate update --yes", 0, "progress 100%  done\n", "進捗 100%  完了\n"},
        {"update --all", Named("two_old.json") + " update --yes --all", 0,
         "updated 2 of 2 cameras:\n  1-1: updated\n  1-2: updated\n",
         "2台中2台のカメラを更新しました：\n  1-1：更新しました\n  1-2：更新しました\n"},
    };
    for (const Row& row : rows) {
        for (const bool japanese : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (japanese ? " (ja)" : " (en)"));
            std::error_code ec;
            fs::remove(dir_ / "flash.bin", ec);
            const Result r = Run(japanese ? kJapanese : kEnglish, row.args);
            const std::string said = r.out + r.err;
            EXPECT_EQ(r.exit, row.exit) << said;
            const char* exact = japanese ? row.japanese : row.english;
            if (*exact) {
                EXPECT_NE(said.find(exact), std::string::npos) << said;
            }
            if (japanese) {
                EXPECT_EQ(EnglishSentence(said), "") << said;
            } else {
                EXPECT_FALSE(HasJapanese(said)) << said;
            }
        }
        if (row.exit != 0) {
            auto ja = nlohmann::json::parse(Run(kJapanese, "--json " + row.args).out, nullptr, false);
            const auto en = nlohmann::json::parse(Run(kEnglish, "--json " + row.args).out, nullptr, false);
            ASSERT_FALSE(ja.is_discarded() || en.is_discarded()) << row.name;
            EXPECT_NE(ja.value("reason", ""), "") << ja.dump();
            EXPECT_EQ(ja.value("reason", ""), en.value("reason", "")) << ja.dump();
            ja.erase("messages");  // the catalogue's messages as the pane shows them
            EXPECT_FALSE(HasJapanese(ja.dump())) << ja.dump();
        }
    }
}

// An interrupt in the middle of an update: what the tool does about it and
// where it leaves the camera, in the user's language.
TEST_F(Language, AnInterruptIsToldInTheUsersLanguage) {
    struct Row {
        const char* locale;
        const char* phase;     // the progress line's phase word
        const char* stopping;  // exactly
    } rows[] = {
        {kJapanese, "消去中", "klm-tool: 消去中に中断されました。次の安全な時点で停止します\n"},
        {kEnglish, "erasing", "klm-tool: interrupted while erasing: stopping at the next safe point\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.locale);
        std::error_code ec;
        fs::remove_all(dir_ / "state", ec);
        klmtest::Child tool({"--state", (dir_ / "state").string(), "--clock", "0.2", "update", "--yes"},
                            dir_ / "err", {row.locale});
        ASSERT_TRUE(tool.Started());
        ASSERT_TRUE(tool.ReadUntil(row.phase)) << tool.Output();
        tool.Signal(SIGINT);
        EXPECT_EQ(tool.Wait(), 13);
        const std::string err = klmtest::Slurp(dir_ / "err");
        EXPECT_NE(err.find(row.stopping), std::string::npos) << err;
        if (row.locale == kJapanese) {
            EXPECT_EQ(EnglishSentence(err + tool.Output()), "") << err << tool.Output();
        } else {
            EXPECT_FALSE(HasJapanese(err + tool.Output())) << err << tool.Output();
        }
    }
}

}  // namespace
