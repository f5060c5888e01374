/*
 * Exercises the diagnostic logger through the test backend. It covers which levels reach the
 * debugger output, the log file and the trace file, and how settings choose them. It also covers
 * line formatting, cutting of long text, routing to a sink, the file size limit and links in the
 * log file's place. Tests write setting.ini and then call DestroyDebugMessage, because a logger
 * reads its settings only when it is created. Every expected line carries the same time stamp.
 */
#include "camlib/diag/log.h"

#include <filesystem>
#include <string>
#include <vector>

#include "diag_fixture.h"

namespace fs = std::filesystem;

using LogTest = DiagFixture;

namespace {
// A global because SetSink takes a plain function pointer, which cannot capture.
std::vector<std::string> sinkLines;
void Sink(const char* line) { sinkLines.emplace_back(line); }

void LogEveryLevel() {
    diag::LogLine(10, diag::LEVEL_INF, diag::TAG_INF, "inf\n");
    diag::LogLine(11, diag::LEVEL_WRN, diag::TAG_WRN, "wrn\n");
    diag::LogLine(12, diag::LEVEL_DBG, diag::TAG_DBG, "dbg\n");
    diag::LogLine(13, diag::LEVEL_ERR, diag::TAG_ERR, "err\n");
    diag::LogLine(14, diag::LEVEL_ETC, diag::TAG_ETC, "etc\n");
    diag::LogLine(15, diag::LEVEL_BMK, diag::TAG_BMK, "bmk\n");
    diag::LogLine(16, diag::LEVEL_TRACE, diag::TAG_TRACE, "trace\n");
}
}  // namespace

TEST_F(LogTest, WithoutSettingsOnlyDebugAndErrorReachTheDebuggerAndNoFileIsWritten) {
    LogEveryLevel();
    // Debugger lines read "[TAG][time] [five-digit source line] text".
    EXPECT_EQ(backend_->DebugLines(), (std::vector<std::string>{"[DBG][09:05:07.042] [00012] dbg\n",
                                                                "[ERR][09:05:07.042] [00013] err\n"}));
    EXPECT_FALSE(fs::exists(LogFile()));
    EXPECT_FALSE(fs::exists(TraceFile()));
}

TEST_F(LogTest, FileLevelsFollowLogLevelWhenLogToTempIsSet) {
    struct Case {
        const char* settings;
        std::string log;
        std::string trace;
    } cases[] = {
        {"[SETTING]\nLogToTemp=1\nLogLevel=64\n", "", "[TRACE][09:05:07.042] [00016] trace\n"},
        {"[SETTING]\nLogToTemp=1\n", "[DBG][09:05:07.042] [00012] dbg\n[ERR][09:05:07.042] [00013] err\n", ""},
        {"[SETTING]\nLogToTemp=1\nLogLevel=3\n", "[INF][09:05:07.042] [00010] inf\n[WRN][09:05:07.042] [00011] wrn\n",
         ""},
        {"[SETTING]\nLogToTemp=0\nLogLevel=127\n", "", ""},
    };
    // LogLevel=64 lets only TRACE through, into the trace file; without LogLevel, DBG and ERR
    // reach the log file; LogLevel=3 gives INF and WRN; LogToTemp=0 writes no file whatever the
    // level.
    for (const auto& c : cases) {
        fs::remove(LogFile());
        fs::remove(TraceFile());
        WriteSettings(c.settings);
        // Destroyed after each rewrite so that the new settings take effect.
        diag::DestroyDebugMessage();
        LogEveryLevel();
        EXPECT_EQ(ReadFile(LogFile()), c.log) << c.settings;
        EXPECT_EQ(ReadFile(TraceFile()), c.trace) << c.settings;
    }
}

TEST_F(LogTest, DebuggerMaskComesFromItsOwnKeyAndNeedsEveryBit) {
    // Dbg_Print_d=65 selects INF and TRACE for the debugger, independent of LogLevel.
    WriteSettings("[DBG]\nDbg_Print_d=65\n");
    LogEveryLevel();
    // A line with two level bits passes only if the mask holds both; DBG is not in 65, so this
    // line is dropped.
    diag::LogLine(20, diag::LEVEL_INF | diag::LEVEL_DBG, diag::TAG_INF, "two bits\n");
    EXPECT_EQ(backend_->DebugLines(), (std::vector<std::string>{"[INF][09:05:07.042] [00010] inf\n",
                                                                "[TRACE][09:05:07.042] [00016] trace\n"}));
}

TEST_F(LogTest, ErrorLineFromSourceLine426AndLineEndings) {
    WriteSettings("[SETTING]\nLogToTemp=1\nLogLevel=12\n");
    // Text without a line end gets \r\n appended; text ending in \n or \r\n is kept as given.
    diag::LogLine(426, diag::LEVEL_ERR, diag::TAG_ERR, "Read IC fail.");
    diag::LogLine(427, diag::LEVEL_ERR, diag::TAG_ERR, "ends in newline\n");
    diag::LogLine(428, diag::LEVEL_ERR, diag::TAG_ERR, "ends in crlf\r\n");
    EXPECT_EQ(ReadFile(LogFile()),
              "[ERR][09:05:07.042] [00426] Read IC fail.\r\n"
              "[ERR][09:05:07.042] [00427] ends in newline\n"
              "[ERR][09:05:07.042] [00428] ends in crlf\r\n");
}

TEST_F(LogTest, FileLargerThanTheLimitRestartsAndOneAtTheLimitIsKept) {
    WriteSettings("[SETTING]\nLogToTemp=1\n");
    // A file exactly at kLogFileLimit is appended to; one byte larger, it is restarted and holds
    // only the new line.
    for (std::uint64_t size : {diag::kLogFileLimit, diag::kLogFileLimit + 1}) {
        fs::remove(LogFile());
        { std::ofstream(LogFile(), std::ios::binary) << std::string(size, 'x'); }
        diag::LogLine(1, diag::LEVEL_ERR, diag::TAG_ERR, "next\n");
        std::string line = "[ERR][09:05:07.042] [00001] next\n";
        if (size == diag::kLogFileLimit)
            EXPECT_EQ(fs::file_size(LogFile()), size + line.size());
        else
            EXPECT_EQ(ReadFile(LogFile()), line);
    }
}

TEST_F(LogTest, ALinkInPlaceOfTheLogFileIsNeverWrittenThrough) {
    WriteSettings("[SETTING]\nLogToTemp=1\n");
    std::string victim = (root_ / "victim").string();
    { std::ofstream(victim) << "precious"; }
    std::error_code ec;
    // If the link cannot be made, the test is skipped instead of failing.
    fs::create_symlink(victim, LogFile(), ec);
    if (ec) GTEST_SKIP() << "this system makes no symbolic links here: " << ec.message();
    diag::LogLine(1, diag::LEVEL_ERR, diag::TAG_ERR, "attack\n");
    // Nothing is written through the link: the target keeps its text and the link stays a link.
    EXPECT_EQ(ReadFile(victim), "precious");
    EXPECT_TRUE(fs::is_symlink(LogFile()));
}

TEST_F(LogTest, SinkReceivesTaggedTextForItsMaskOnly) {
    sinkLines.clear();
    auto* log = diag::GetDebugMessage();
    log->SetSink(nullptr);
    // With no sink set, the line is not delivered anywhere.
    diag::LogLine(1, diag::LEVEL_ERR, diag::TAG_ERR, "no sink yet\n");
    log->SetSink(&Sink);
    // Sink lines carry only "[TAG] ", the formatted text and \r\n, with no time or source line.
    diag::LogLine(2, diag::LEVEL_ERR, diag::TAG_ERR, "error %d", 7);
    // INF lies outside the sink's mask here, so it is filtered out.
    diag::LogLine(3, diag::LEVEL_INF, diag::TAG_INF, "filtered\n");
    log->SetSinkMask(0);
    // A mask of 0 stops every line from reaching the sink.
    diag::LogLine(4, diag::LEVEL_ERR, diag::TAG_ERR, "mask zero\n");
    EXPECT_EQ(sinkLines, (std::vector<std::string>{"[ERR] error 7\r\n"}));
}

TEST_F(LogTest, LongTextIsCutAndResultCodesCarryTheirText) {
    // Formatted text is cut to 4095 characters, and the cut length is returned.
    EXPECT_EQ(diag::FormatLog("%s", std::string(5000, 'a').c_str()), 4095);
    EXPECT_EQ(std::string(diag::GetDebugMessage()->Text()).size(), 4095u);
    backend_->ClearDebugLines();
    // The macro adds the code in hex followed by its text, e.g. [0x80004003] Invalid pointer.
    KLOG_HR_ERR(E_POINTER);
    ASSERT_EQ(backend_->DebugLines().size(), 1u);
    EXPECT_NE(backend_->DebugLines()[0].find("[0x80004003] Invalid pointer\r\n"), std::string::npos);
}

TEST_F(LogTest, DestroyingTheInstanceRereadsTheSettings) {
    EXPECT_FALSE(diag::GetDebugMessage()->FileSwitch());
    WriteSettings("[SETTING]\nLogToTemp=1\nLogLevel=5\n");
    // Settings written after the instance exists are not seen until it is destroyed.
    EXPECT_FALSE(diag::GetDebugMessage()->FileSwitch());
    diag::DestroyDebugMessage();
    EXPECT_TRUE(diag::GetDebugMessage()->FileSwitch());
    // The sink mask follows LogLevel, here 5.
    EXPECT_EQ(diag::GetDebugMessage()->SinkMask(), 5u);
}

TEST_F(LogTest, TemporaryDirectoryIsResolvedOnceAndOnlyForFileLogging) {
    // Resolving the directory makes it when it is missing: never per line.
    struct Counting final : platform::TestBackend {
        using TestBackend::TestBackend;
        std::string TempDirectory() override {
            ++calls;
            return TestBackend::TempDirectory();
        }
        int calls = 0;
    };
    auto counting = std::make_shared<Counting>(Prog(), Tmp());
    platform::InstallBackend(counting);
    for (const char* settings : {"", "[SETTING]\nLogToTemp=1\n"}) {
        WriteSettings(settings);
        diag::DestroyDebugMessage();
        counting->calls = 0;
        for (int i = 0; i < 5; ++i) LogEveryLevel();
        // TempDirectory runs once per logger when LogToTemp is on and not at all when it is off,
        // across all 5 × 7 = 35 lines.
        EXPECT_EQ(counting->calls, *settings ? 1 : 0) << settings;
    }
    // Only the file-logging round writes: 5 rounds of one DBG and one ERR line, both of the same
    // length.
    EXPECT_EQ(ReadFile(LogFile()).size(), 5 * std::string("[DBG][09:05:07.042] [00012] dbg\n").size() * 2);
    // Puts the fixture's own backend back, so the logger stops using the local Counting backend.
    platform::InstallBackend(backend_);
}
