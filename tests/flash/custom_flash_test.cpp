// Description files: the hexadecimal fields, the INI reading, deciphering,
// listing and matching against the flash identification.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "camlib/flash/custom_flash.h"
#include "tests/flash/flash_fixture.h"

namespace {

using flashtest::FlashFixture;

TEST(ParseHex, Values) {
    // Any character other than a hex digit or a blank, wherever it stands, gives 0x10001 in these
    // cases; a 21-character string gives 0x10000 whatever its digits; an empty string is 0.
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"", 0},
        {"EF", 0xEF},
        {"ef", 0xEF},
        {"40000", 0x40000},
        {" 1", 0x01},  // a blank is the digit 0
        {"1 ", 0x10},
        {"G1", 0x10001},
        {"0x10", 0x10001},
        {"-1", 0x10001},
        {"FFFFFFFFFFFFFFFFFFFF", 0xFFFFFFFFFFFFFFFFull},  // 20 digits: the leading ones shift out
        {"000000000000000000001", 0x10000},                // 21 characters
    };
    for (auto [text, value] : cases) EXPECT_EQ(ParseHex(text), value) << '"' << text << '"';
}

// Section and key names match in any case, CRLF line ends are accepted, a line starting with ';'
// is skipped, and blanks around the name are trimmed.
TEST(ExtensionFlashIni, CustomDescriptionFillsEveryField) {
    const std::string text =
        "; made by hand\r\n"
        "[extension_type]\r\n"
        "  Name = My Flash 16 \r\n"
        "Custom_Flash=1\r\n"
        "[FLASH_ID]\r\nMANU_ID=G1\r\nINSTRUCTION=40\r\nDEVICE_ID= 16\r\n"
        "[FLASH_COMMAND]\r\nREAD=13\r\nFAST_READ=0B\r\nRDSR=05\r\nWREN=06\r\nWRDI=04\r\n"
        "SECTOR_ERASE=20\r\nBLOCK_ERASE=D8\r\nCHIP_ERASE=c7\r\nPAGE_PROGRAM=02\r\nAAI_PROGRAM=\"AD\"\r\n"
        "EWSR=50\r\nWRSR=ABCD\r\nPP32=1\r\n"
        "[OTHERS]\r\nREGISTER_STATUS_COUNT=2\r\nFLASH_SIZE=40000\r\n";
    FlashDescriptor d;
    ParseExtensionFlashIni(text, &d);
    EXPECT_EQ(d.name, "My Flash 16");
    EXPECT_EQ(d.wideName, u"My Flash 16");
    EXPECT_EQ(d.Id(), (FlashId{0x01, 0x40, 0x16})) << "G1 keeps the low byte of 0x10001";
    // The 13 command bytes are kept in key order from READ to PP32; the quotes around AD are
    // dropped, and ABC parses as 0xABC, of which the low byte 0xBC is kept.
    const std::array<std::uint8_t, 13> commands = {0x13, 0x0B, 0x05, 0x06, 0x04, 0x20, 0xD8,
                                                   0xC7, 0x02, 0xAD, 0x50, 0xBC, 0x01};
    EXPECT_EQ(d.commands, commands) << "WRSR=ABCD is read as its first three characters";
    EXPECT_EQ(d.registerStatusCount, 2);
    // 0x40000 is 262144.
    EXPECT_EQ(d.flashSize, 262144u);
}

TEST(ExtensionFlashIni, DefaultsForMissingKeys) {
    FlashDescriptor d;
    ParseExtensionFlashIni("[EXTENSION_TYPE]\nCUSTOM_FLASH=1\n", &d);
    // Missing keys take defaults: the name "Unknown Flash", the unknown id, zero commands, one
    // status register and 131072 (0x20000) bytes.
    EXPECT_EQ(d.name, "Unknown Flash");
    EXPECT_EQ(d.Id(), kUnknownFlashId);
    EXPECT_EQ(d.commands, (std::array<std::uint8_t, 13>{}));
    EXPECT_EQ(d.registerStatusCount, 1);
    EXPECT_EQ(d.flashSize, 131072u);

    ParseExtensionFlashIni("[EXTENSION_TYPE]\nCUSTOM_FLASH=1\n[OTHERS]\nFLASH_SIZE=12345678\n", &d);
    // "12345678" is cut to "1234567" before parsing, giving 0x1234567.
    EXPECT_EQ(d.flashSize, 0x1234567u) << "at most seven characters are read";
}

TEST(ExtensionFlashIni, WithoutTheSwitchOnlyTheNameCounts) {
    // Only CUSTOM_FLASH=1 turns on the other sections; a missing key, 0, 2 and "yes" all leave
    // them unread.
    for (const char* flag : {"", "CUSTOM_FLASH=0\n", "CUSTOM_FLASH=2\n", "CUSTOM_FLASH=yes\n"}) {
        FlashDescriptor d;
        d.flashSize = 0x1234;
        d.commands.fill(0x77);
        ParseExtensionFlashIni(std::string("[EXTENSION_TYPE]\nNAME=Plain\n") + flag +
                                   "[FLASH_ID]\nMANU_ID=EF\n[OTHERS]\nFLASH_SIZE=40000\n",
                               &d);
        EXPECT_EQ(d.name, "Plain");
        // The id is reset to the unknown id, but the size and commands keep what the caller set
        // (0x1234 and 0x77); they are not cleared.
        EXPECT_EQ(d.Id(), kUnknownFlashId) << flag;
        EXPECT_EQ(d.flashSize, 0x1234u);
        EXPECT_EQ(d.commands[0], 0x77);
    }
}

TEST(ExtensionFlashIni, ReaderRules) {
    FlashDescriptor d;
    // The first section of a name counts; padding after the text is ignored;
    // a long name is cut to 259 characters.
    std::string text = "[EXTENSION_TYPE]\nNAME=" + std::string(300, 'n') +
                       "\n[FLASH_ID]\nMANU_ID=EF\n[EXTENSION_TYPE]\nCUSTOM_FLASH=1\n";
    // The zero bytes are skipped, and the section after them counts as a later section with the
    // same name.
    text.append(16, '\0');
    text += "[EXTENSION_TYPE]\nCUSTOM_FLASH=1\n";
    ParseExtensionFlashIni(text, &d);
    // The 300 characters are cut to 259.
    EXPECT_EQ(d.name, std::string(259, 'n'));
    EXPECT_EQ(d.Id(), kUnknownFlashId) << "CUSTOM_FLASH of the second section of the name is not read";

    // A leading UTF-8 byte-order mark is skipped, and the name is decoded to UTF-16 with U+1F600
    // as a surrogate pair; C0, AF and the lone E9 at the end each become one U+FFFD.
    ParseExtensionFlashIni("\xEF\xBB\xBF[EXTENSION_TYPE]\nNAME=\xC3\xA9t\xF0\x9F\x98\x80\xC0\xAF\xE9\n", &d);
    EXPECT_EQ(d.wideName, std::u16string(u"\u00e9t\U0001F600\uFFFD\uFFFD\uFFFD"))
        << "UTF-8 name; overlong and cut sequences are replaced";

    // Any bytes at all parse without harm.
    std::string noise;
    // These bytes are the same on every run; the test checks only that parsing returns.
    for (int i = 0; i < 4096; ++i) noise.push_back(static_cast<char>((i * 131) ^ (i >> 3)));
    ParseExtensionFlashIni(noise, &d);
    ParseExtensionFlashIni("[", &d);
    // A header without its closing bracket still opens the section, so NAME=x is read.
    ParseExtensionFlashIni("[EXTENSION_TYPE\nNAME=x", &d);
    EXPECT_EQ(d.name, "x");
}

class DescriptionFiles : public FlashFixture {};

TEST_F(DescriptionFiles, DecryptFileToWritesThePaddedPlainText) {
    const std::string text = "[EXTENSION_TYPE]\nNAME=Part\n";  // 27 bytes
    // The source sits enciphered in the extension folder; DecryptFileTo writes the plain text to
    // the temporary folder.
    WriteBytes(Ext() + "/p.dat", flashtest::Encipher(text));
    // A source that is not a whole number of blocks is padded with zeros first.
    std::vector<std::uint8_t> cut = flashtest::Encipher(text);
    cut.resize(20);

    const std::string out = Tmp() + "/p.dat";
    ASSERT_EQ(DecryptFileTo(Ext() + "/p.dat", out), S_OK);
    std::string expected = text;
    // 27 bytes of text come out as 32, the last five zero.
    expected.resize(32, '\0');
    EXPECT_EQ(ReadFile(out), expected);
#ifndef _WIN32
    // Owner-only (on Windows the copy takes the temporary directory's ACL).
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    // The copy must be readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

    WriteBytes(Ext() + "/cut.dat", cut);
    ASSERT_EQ(DecryptFileTo(Ext() + "/cut.dat", Tmp() + "/cut.dat"), S_OK);
    EXPECT_EQ(ReadFile(Tmp() + "/cut.dat").size(), 32u);
    EXPECT_EQ(ReadFile(Tmp() + "/cut.dat").substr(0, 16), text.substr(0, 16));

    // A missing source returns 1 and creates no output file.
    EXPECT_EQ(DecryptFileTo(Ext() + "/missing.dat", Tmp() + "/m.dat"), 1u);
    EXPECT_FALSE(std::filesystem::exists(Tmp() + "/m.dat"));
}

TEST_F(DescriptionFiles, DecryptFileToNeverWritesThroughALink) {
    WriteBytes(Ext() + "/p.dat", flashtest::Encipher("[EXTENSION_TYPE]\nNAME=Part\n"));
    const std::string victim = (root_ / "victim").string();
    std::ofstream(victim) << "keep";
    std::error_code ec;
    std::filesystem::create_symlink(victim, Tmp() + "/p.dat", ec);
    if (ec) GTEST_SKIP() << "this system makes no symbolic links here: " << ec.message();
    // A destination that is a symbolic link is refused with 1, so the file it points to still
    // holds "keep".
    EXPECT_EQ(DecryptFileTo(Ext() + "/p.dat", Tmp() + "/p.dat"), 1u);
    EXPECT_EQ(ReadFile(victim), "keep");

    // A hard link is refused the same way, even though it is a regular file.
    std::filesystem::create_hard_link(victim, Tmp() + "/q.dat");
    EXPECT_EQ(DecryptFileTo(Ext() + "/p.dat", Tmp() + "/q.dat"), 1u);
    EXPECT_EQ(ReadFile(victim), "keep");

    // A stale copy of our own is replaced whole.
    WriteBytes(Tmp() + "/r.dat", std::vector<std::uint8_t>(100, 'z'));
    // A plain file already at the destination is replaced: its 100 bytes give way to the 32
    // deciphered ones.
    EXPECT_EQ(DecryptFileTo(Ext() + "/p.dat", Tmp() + "/r.dat"), S_OK);
    EXPECT_EQ(ReadFile(Tmp() + "/r.dat").size(), 32u);
}

TEST_F(DescriptionFiles, ListFolderFilesSkipsHiddenFilesAndFolders) {
    for (const char* name : {"b.dat", "a.txt", ".hidden.dat", "c"}) std::ofstream(Ext() + "/" + name) << "x";
    std::filesystem::create_directory(Ext() + "/d.dat");
    std::vector<ExtensionFileEntry> list{{"kept", u"kept"}};
    // Entries are added after what the list already holds, in name order, without dot-files or
    // folders and with any extension kept; each carries its path in narrow and wide form.
    ListFolderFiles(Ext(), &list);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].path, "kept");
    EXPECT_EQ(list[1].path, Ext() + "/a.txt");
    EXPECT_EQ(list[2].path, Ext() + "/b.dat");
    EXPECT_EQ(list[3].path, Ext() + "/c");
    EXPECT_EQ(list[2].widePath, flashtest::Widen(Ext() + "/b.dat"));

    // A folder that does not exist adds nothing and raises no error.
    ListFolderFiles(Ext() + "/none", &list);
    EXPECT_EQ(list.size(), 4u);
}

TEST_F(DescriptionFiles, GetListAndDecryptTakesTheDatFiles) {
    AddDescription("one.dat", "[EXTENSION_TYPE]\nNAME=One\n");
    AddDescription("two.data", "[EXTENSION_TYPE]\nNAME=Two\n");
    AddDescription("three.ini", "[EXTENSION_TYPE]\nNAME=Three\n");
    AddDescription(".dat", "[EXTENSION_TYPE]\nNAME=Hidden\n");
    std::filesystem::create_directory(Ext() + "/dir.dat");

    std::vector<ExtensionFileEntry> list;
    // Names ending .dat or .data are taken, but not .ini, hidden files or folders; each is
    // deciphered into the temporary folder, and the list points at those copies, which read back
    // as plain INI.
    EXPECT_EQ(GetListAndDecrypt(&list), S_OK);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].path, Tmp() + "/one.dat");
    EXPECT_EQ(list[1].path, Tmp() + "/two.data");
    FlashDescriptor d;
    EXPECT_EQ(ReadExtensionFlashIni(list[1].path, &d), S_OK);
    EXPECT_EQ(d.name, "Two");

    // A second call appends the same files again.
    EXPECT_EQ(GetListAndDecrypt(&list), S_OK);
    EXPECT_EQ(list.size(), 4u);

    std::filesystem::remove_all(Ext());
    std::vector<ExtensionFileEntry> none;
    // With the extension folder gone, the call still returns S_OK and lists nothing.
    EXPECT_EQ(GetListAndDecrypt(&none), S_OK);
    EXPECT_TRUE(none.empty());
}

TEST_F(DescriptionFiles, ExploreMatchesTheFirstListedDescription) {
    AddDescription("a.dat", flashtest::CustomDescription("First", "EF", "40", "16"));
    AddDescription("b.dat", flashtest::CustomDescription("Second", "EF", "40", "16"));
    AddDescription("c.dat", flashtest::CustomDescription("Other", "C2", "20", "19", "[OTHERS]\nFLASH_SIZE=80000\n"));
    AddDescription("d.dat", "[EXTENSION_TYPE]\nNAME=NameOnly\n");
    std::vector<ExtensionFileEntry> list;
    ASSERT_EQ(GetListAndDecrypt(&list), S_OK);
    ASSERT_EQ(list.size(), 4u);

    FlashDescriptor d;
    // Files are tried in list order and the first whose id matches wins, so "Second" is never
    // reached.
    EXPECT_EQ(ExtensionFlashCommandExplore(0xEF, 0x40, 0x16, &d, &list), S_OK);
    EXPECT_EQ(d.name, "First");
    EXPECT_EQ(ExtensionFlashCommandExplore(0xC2, 0x20, 0x19, &d, &list), S_OK);
    EXPECT_EQ(d.flashSize, 0x80000u);

    // A file without the switch matches an unreadable flash and gives only
    // its name; its size is the default, not what an earlier file said.
    EXPECT_EQ(ExtensionFlashCommandExplore(0x30, 0x64, 0x78, &d, &list), S_OK);
    EXPECT_EQ(d.name, "NameOnly");
    EXPECT_EQ(d.flashSize, 0x20000u);
    EXPECT_EQ(d.commands, (std::array<std::uint8_t, 13>{}));

    // No match returns E_NOINTERFACE without resetting d.
    EXPECT_EQ(ExtensionFlashCommandExplore(0xEF, 0x40, 0x17, &d, &list), E_NOINTERFACE);
    EXPECT_EQ(d.name, "NameOnly") << "the last file read";
}

TEST_F(DescriptionFiles, ExploreWithoutDescriptions) {
    FlashDescriptor d;
    d.name = "stale";
    d.commands.fill(9);
    std::vector<ExtensionFileEntry> empty;
    // An empty list returns E_NOTIMPL and overwrites the stale values with the name "xUnknown
    // Flashx", the unknown id and zero commands.
    EXPECT_EQ(ExtensionFlashCommandExplore(0xEF, 0x40, 0x16, &d, &empty), E_NOTIMPL);
    EXPECT_EQ(d.name, "xUnknown Flashx");
    EXPECT_EQ(d.wideName, u"xUnknown Flashx");
    EXPECT_EQ(d.Id(), kUnknownFlashId);
    EXPECT_EQ(d.commands, (std::array<std::uint8_t, 13>{}));
    // A null list returns 110; d is not checked after this call.
    EXPECT_EQ(ExtensionFlashCommandExplore(0xEF, 0x40, 0x16, &d, nullptr), 110u);
}

}  // namespace
