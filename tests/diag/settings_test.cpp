/*
 * Checks the settings reader against an INI file in the program directory. It covers the integer
 * parsing rules of GetPrivateProfileInt and ReadSettingInt, that a rewritten file is seen at once,
 * and that a byte order mark is accepted only at the start of the file.
 */
#include "camlib/diag/settings.h"

#include "diag_fixture.h"

using SettingsTest = DiagFixture;

TEST_F(SettingsTest, PrivateProfileIntegerRules) {
    WriteSettings(
        "; comment\n"
        "[SETTING]\n"
        "LogLevel=64\n"
        "Plus = +17 \n"
        "Neg=-5\n"
        "Trail=42abc\n"
        "Word=abc\n"
        "Empty=\n"
        "Dup=1\n"
        "Dup=2\n"
        "Big=99999999999\n"
        "[debug]\n"
        "icTYPE=3\n"
        "[Other]\n"
        "LogLevel=5\n");
    struct Case {
        const char* section;
        const char* key;
        int expected;
    } cases[] = {
        {"SETTING", "LogLevel", 64},  {"setting", "loglevel", 64}, {"SETTING", "Plus", 17},
        {"SETTING", "Neg", -5},       {"SETTING", "Trail", 42},    {"SETTING", "Word", 0},
        {"SETTING", "Empty", 0},      {"SETTING", "Dup", 1},       {"SETTING", "Big", 2147483647},
        {"SETTING", "Missing", 0},    {"DEBUG", "ICType", 3},      {"Nowhere", "LogLevel", 0},
        {"Other", "LogLevel", 5},
    };
    // Section and key match without regard to case; surrounding spaces and a leading + are
    // accepted; digits stop at the first non-digit; non-numbers and empty values read 0; the first
    // duplicate wins; 99999999999 clamps to 2147483647.
    for (const auto& c : cases)
        EXPECT_EQ(diag::ReadSettingInt(c.section, c.key), c.expected) << c.section << "/" << c.key;
    // A missing key returns the given default, here 12, where ReadSettingInt gives 0.
    EXPECT_EQ(diag::GetPrivateProfileInt("SETTING", "Missing", 12, diag::SettingsPath()), 12);
}

TEST_F(SettingsTest, MissingFileGivesDefaultsAndChangesAreSeenAtOnce) {
    EXPECT_EQ(diag::GetPrivateProfileInt("SETTING", "LogLevel", 12, diag::SettingsPath()), 12);
    WriteSettings("[SETTING]\nICT=2\n[DEBUG]\nICType=1\n");
    EXPECT_EQ(diag::ReadSettingInt("SETTING", "ICT"), 2);
    EXPECT_EQ(diag::ReadSettingInt("DEBUG", "ICType"), 1);
    // The file is read anew on each call, so a rewrite is seen at once and a removed key falls
    // back to 0.
    WriteSettings("[SETTING]\nICT=7\n");
    EXPECT_EQ(diag::ReadSettingInt("SETTING", "ICT"), 7);
    EXPECT_EQ(diag::ReadSettingInt("DEBUG", "ICType"), 0);
}

TEST_F(SettingsTest, ByteOrderMarkBeforeTheFirstSectionIsAccepted) {
    // CRLF line ends are accepted as well.
    WriteSettings("\xEF\xBB\xBF[SETTING]\r\nLogLevel=64\r\n[DBG]\r\nDbg_Print_d=3\r\n");
    EXPECT_EQ(diag::ReadSettingInt("SETTING", "LogLevel"), 64);
    EXPECT_EQ(diag::ReadSettingInt("DBG", "Dbg_Print_d"), 3);
    // Only at the very start: elsewhere the bytes stay part of the line.
    WriteSettings("[A]\nX=1\n\xEF\xBB\xBF[B]\nY=2\n");
    // In mid-file the mark bytes spoil the [B] header line, so Y is not found.
    EXPECT_EQ(diag::ReadSettingInt("B", "Y"), 0);
}
