// The camera library's diagnostic logger.
//
// Every library layer logs through the KLOG_* macros below. A line is handed
// to the logger twice: once to the optional sink ("TAG text"), once to the
// file writer with the five-digit source line first ("[00426] text"), which
// time-stamps it, sends it to the debugger output when the debugger mask
// allows and appends it to the log file of its level when file logging is on.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/hresult.h"

namespace diag {

inline constexpr std::uint32_t LEVEL_INF = 1;
inline constexpr std::uint32_t LEVEL_WRN = 2;
inline constexpr std::uint32_t LEVEL_DBG = 4;
inline constexpr std::uint32_t LEVEL_ERR = 8;
inline constexpr std::uint32_t LEVEL_ETC = 16;
inline constexpr std::uint32_t LEVEL_BMK = 32;
inline constexpr std::uint32_t LEVEL_TRACE = 64;

inline constexpr const char* TAG_INF = "[INF]";
inline constexpr const char* TAG_WRN = "[WRN]";
inline constexpr const char* TAG_DBG = "[DBG]";
inline constexpr const char* TAG_ERR = "[ERR]";
inline constexpr const char* TAG_ETC = "[ETC]";
inline constexpr const char* TAG_BMK = "[BMK]";
inline constexpr const char* TAG_TRACE = "[TRACE]";

inline constexpr const char* kLogFileName = "8C1AE37E-58C1-4EAE-9A7D-4C6F5B05596B.log";
inline constexpr const char* kTraceFileName = "TRACE.log";
// A log file strictly larger than this is deleted before the next write.
inline constexpr std::uint64_t kLogFileLimit = 524288;

using SinkFunction = void (*)(const char* line);

class CDebugMessage {
public:
    static constexpr std::size_t kTextSize = 4096;

    CDebugMessage();
    virtual ~CDebugMessage();
    CDebugMessage(const CDebugMessage&) = delete;
    CDebugMessage& operator=(const CDebugMessage&) = delete;

    void WriteSink(std::uint32_t level, const char* tag, const char* text);
    void WriteLog(std::uint32_t level, const char* tag, const char* text);
    void SetSink(SinkFunction sink);
    void SetSinkMask(std::uint32_t mask);

    // Formats into the shared text buffer; the length, or -1. Longer text is cut to 4,095 characters.
    int FormatV(const char* format, std::va_list args);
    char* Text() { return text_; }

    // Settings the instance read when it was made (for tests and diagnostics).
    bool FileSwitch() const { return fileSwitch_ != 0; }
    std::uint32_t SinkMask() const { return sinkMask_; }
    std::uint32_t DebuggerMask() const { return debuggerMask_; }

    // The lock that a caller holds around format-and-write.
    std::recursive_mutex& Lock() { return lock_; }

    // Whether a line of this level reaches the sink, and whether the file
    // writer has anything to do with it (debugger output or log file).
    bool SinkTakes(std::uint32_t level) const;
    bool LogTakes(std::uint32_t level) const;
    // Every level bit that some output of this instance may take.
    std::uint32_t PassedLevels() const;

private:
    bool LevelEnabledForFile(std::uint32_t level) const;
    // The log file of a level; none while file logging is off.
    const char* FileNameFor(std::uint32_t level) const;

    char text_[kTextSize] = {};
    std::uint8_t fileSwitch_ = 0;
    std::uint8_t dbgEnable_ = 0, errEnable_ = 0, infEnable_ = 0, wrnEnable_ = 0;
    std::uint8_t hadEnable_ = 0, bmkEnable_ = 0, traceEnable_ = 0;
    SinkFunction sink_ = nullptr;
    std::uint32_t sinkMask_ = 12;
    std::uint32_t debuggerMask_ = 12;
    std::string programDirectory_;
    // Where the log files go; empty while file logging is off.
    std::string logDirectory_;
    std::recursive_mutex lock_;
};

// mingw reads "printf" in a format check as the Microsoft C runtime's; the
// library's formats (%zu, %llu) are the GNU ones, which it then provides.
#if defined(__MINGW32__)
#define KLM_PRINTF_FORMAT(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define KLM_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#endif

// The process-wide instance, created on first use. The shared reference keeps
// it alive for its holder after DestroyDebugMessage.
std::shared_ptr<CDebugMessage> AcquireDebugMessage();
// The same instance, for callers that use it at once on the thread that
// alone destroys camera data (tests, tools).
CDebugMessage* GetDebugMessage();
// Deletes the process-wide instance; the next use makes a new one and reads the settings again.
void DestroyDebugMessage();
// printf-style format into the instance's buffer; the length or -1.
int FormatLog(const char* format, ...) KLM_PRINTF_FORMAT(1, 2);

// One log call with the two-step convention, from source line `line`.
void LogLine(int line, std::uint32_t level, const char* tag, const char* format, ...)
    KLM_PRINTF_FORMAT(4, 5);
// "[0x%X] %s\r\n" with the code and its error text.
void LogResult(int line, std::uint32_t level, const char* tag, HRESULT hr);
// A failed call, as "[0x%X] %s" under [ERR] and then under [TRACE].
void LogFailure(int line, HRESULT hr);
// The answers to a missing argument, logged under [ERR] from source line
// `line`: no extension unit ("pExt is NULL") is E_POINTER, a null parameter
// ("Parameter is NULL") is E_INVALIDARG.
[[nodiscard]] HRESULT MissingExt(int line);
[[nodiscard]] HRESULT MissingParameter(int line);

// Logs "=====  IN name" on construction and "===== OUT name" on destruction.
class LogScope {
public:
    LogScope(int line, const char* name);
    ~LogScope();
    LogScope(const LogScope&) = delete;
    LogScope& operator=(const LogScope&) = delete;

private:
    int line_;
    const char* name_;
};

}  // namespace diag

#define KLOG(level, tag, ...) ::diag::LogLine(__LINE__, level, tag, __VA_ARGS__)
#define KLOG_INF(...) KLOG(::diag::LEVEL_INF, ::diag::TAG_INF, __VA_ARGS__)
#define KLOG_WRN(...) KLOG(::diag::LEVEL_WRN, ::diag::TAG_WRN, __VA_ARGS__)
#define KLOG_DBG(...) KLOG(::diag::LEVEL_DBG, ::diag::TAG_DBG, __VA_ARGS__)
#define KLOG_ERR(...) KLOG(::diag::LEVEL_ERR, ::diag::TAG_ERR, __VA_ARGS__)
#define KLOG_ETC(...) KLOG(::diag::LEVEL_ETC, ::diag::TAG_ETC, __VA_ARGS__)
#define KLOG_BMK(...) KLOG(::diag::LEVEL_BMK, ::diag::TAG_BMK, __VA_ARGS__)
#define KLOG_TRACE(...) KLOG(::diag::LEVEL_TRACE, ::diag::TAG_TRACE, __VA_ARGS__)
// Entry and exit of an operation, by its qualified name.
#define KLOG_IN(name) KLOG_ETC("=====  IN %s \r\n", name)
#define KLOG_OUT(name) KLOG_ETC("===== OUT %s \r\n", name)
// A failed platform call: "[0x%X] %s\r\n" at the given level (e.g. ERR, then TRACE).
#define KLOG_HR_ERR(hr) ::diag::LogResult(__LINE__, ::diag::LEVEL_ERR, ::diag::TAG_ERR, hr)
#define KLOG_HR_TRACE(hr) ::diag::LogResult(__LINE__, ::diag::LEVEL_TRACE, ::diag::TAG_TRACE, hr)
// `return KLOG_MISSING_EXT();` and `return KLOG_MISSING_PARAMETER();`
#define KLOG_MISSING_EXT() ::diag::MissingExt(__LINE__)
#define KLOG_MISSING_PARAMETER() ::diag::MissingParameter(__LINE__)
#define KLOG_HR_FAILURE(hr) ::diag::LogFailure(__LINE__, hr)
#define KLOG_HR_DBG(hr) ::diag::LogResult(__LINE__, ::diag::LEVEL_DBG, ::diag::TAG_DBG, hr)
// Scope that logs entry now and exit when it ends.
#define KLOG_CONCAT_INNER(a, b) a##b
#define KLOG_CONCAT(a, b) KLOG_CONCAT_INNER(a, b)
#define KLOG_SCOPE(name) ::diag::LogScope KLOG_CONCAT(klogScope_, __LINE__)(__LINE__, name)
