#include "camlib/diag/log.h"

#include <cstdio>
#include <cstring>

#include "camlib/diag/error_text.h"
#include "camlib/diag/settings.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace diag {

namespace {

std::mutex instanceLock;
CDebugMessage* instance = nullptr;

constexpr std::size_t kMaxPath = 260;

bool EndsWithNewline(const std::string& s) { return !s.empty() && s.back() == '\n'; }

// Appends one line to a log file. The file is opened anew for every line and
// never through a symbolic link: the log directory may be shared.
void AppendToFile(const std::string& path, const std::string& line) {
    platform::File file = platform::OpenFileNoFollow(path, platform::FileAccess::Append);
    platform::FileInfo info;
    if (file.Info(&info) && info.regular) (void)file.WriteAll(line.data(), line.size());
    // logging never fails its caller
}

}  // namespace

CDebugMessage::CDebugMessage() {
    programDirectory_ = ProgramDirectory();
    std::string settings = programDirectory_ + "/" + kSettingsFileName;
    int logLevel = GetPrivateProfileInt("SETTING", "LogLevel", 12, settings);
    sinkMask_ = static_cast<std::uint32_t>(logLevel);
    debuggerMask_ = static_cast<std::uint32_t>(GetPrivateProfileInt("DBG", "Dbg_Print_d", 12, settings));
    fileSwitch_ = GetPrivateProfileInt("SETTING", "LogToTemp", 0, settings) != 0 ? 1 : 0;
    if (fileSwitch_) {
        auto bit = [&](int n) -> std::uint8_t { return (static_cast<unsigned>(logLevel) >> n) & 1u; };
        infEnable_ = bit(0);
        wrnEnable_ = bit(1);
        dbgEnable_ = bit(2);
        errEnable_ = bit(3);
        hadEnable_ = bit(4);
        bmkEnable_ = bit(5);
        traceEnable_ = bit(6);
    }
}

CDebugMessage::~CDebugMessage() = default;

void CDebugMessage::SetSink(SinkFunction sink) {
    if (sink) sink_ = sink;
}

void CDebugMessage::SetSinkMask(std::uint32_t mask) { sinkMask_ = mask; }

int CDebugMessage::FormatV(const char* format, std::va_list args) {
    int n = std::vsnprintf(text_, kTextSize, format, args);
    if (n < 0) return -1;
    return n >= static_cast<int>(kTextSize) ? static_cast<int>(kTextSize - 1) : n;
}

bool CDebugMessage::LevelEnabledForFile(std::uint32_t level) const {
    struct Bit {
        std::uint32_t level;
        std::uint8_t enable;
    };
    const Bit bits[] = {{LEVEL_INF, infEnable_}, {LEVEL_WRN, wrnEnable_}, {LEVEL_DBG, dbgEnable_},
                        {LEVEL_ERR, errEnable_}, {LEVEL_ETC, hadEnable_}, {LEVEL_BMK, bmkEnable_},
                        {LEVEL_TRACE, traceEnable_}};
    std::uint32_t known = 0;
    for (const auto& b : bits) {
        known |= b.level;
        if ((level & b.level) && !b.enable) return false;
    }
    // A bit without an enable switch can never be written.
    return (level & ~known) == 0;
}

void CDebugMessage::WriteSink(std::uint32_t level, const char* tag, const char* text) {
    if (!sink_ || level == 0 || sinkMask_ == 0 || (level & sinkMask_) != level) return;
    std::string line = std::string(tag) + " " + text;
    if (!EndsWithNewline(line)) line += "\r\n";
    sink_(line.c_str());
}

void CDebugMessage::WriteLog(std::uint32_t level, const char* tag, const char* text) {
    platform::Backend& host = platform::Current();
    platform::LocalTime now = host.Now();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02u:%02u:%02u.%03u", static_cast<unsigned>(now.hour) % 100u,
                  static_cast<unsigned>(now.minute) % 100u, static_cast<unsigned>(now.second) % 100u,
                  static_cast<unsigned>(now.millisecond) % 1000u);
    std::string line = std::string(tag) + "[" + stamp + "] " + text;
    if (!EndsWithNewline(line)) line += "\r\n";

    std::string directory = host.TempDirectory();
    while (!directory.empty() && directory.back() == '/') directory.pop_back();
    if (directory.empty() || directory.size() > kMaxPath) directory = programDirectory_;

    const char* fileName = nullptr;
    if (level & LEVEL_TRACE)
        fileName = kTraceFileName;
    else if (level & (LEVEL_INF | LEVEL_WRN | LEVEL_DBG | LEVEL_ERR | LEVEL_ETC | LEVEL_BMK))
        fileName = kLogFileName;

    std::string path;
    if (fileName) {
        path = directory + "/" + fileName;
        std::uint64_t size = 0;
        // A link in place of the log is never followed, nor deleted on its target's size.
        if (platform::RegularFileSize(path, &size) && size > kLogFileLimit) platform::RemoveFile(path);
    }

    if ((level & debuggerMask_) == level) host.DebugOutput(line);

    if (fileName && fileSwitch_ && LevelEnabledForFile(level)) AppendToFile(path, line);
}

CDebugMessage* GetDebugMessage() {
    std::lock_guard lock(instanceLock);
    if (!instance) instance = new CDebugMessage();
    return instance;
}

void DestroyDebugMessage() {
    std::lock_guard lock(instanceLock);
    delete instance;
    instance = nullptr;
}

int FormatLog(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    int n = GetDebugMessage()->FormatV(format, args);
    va_end(args);
    return n;
}

void LogLine(int line, std::uint32_t level, const char* tag, const char* format, ...) {
    CDebugMessage* log = GetDebugMessage();
    std::lock_guard lock(log->Lock());
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    va_copy(again, args);
    if (log->FormatV(format, args) >= 0) log->WriteSink(level, tag, log->Text());
    va_end(args);

    // Second step: the same message with the five-digit source line first.
    char prefixed[CDebugMessage::kTextSize];
    int n = std::snprintf(prefixed, sizeof prefixed, "[%05d] ", line);
    if (n > 0 && n < static_cast<int>(sizeof prefixed))
        std::vsnprintf(prefixed + n, sizeof prefixed - static_cast<std::size_t>(n), format, again);
    va_end(again);
    std::memcpy(log->Text(), prefixed, sizeof prefixed);
    log->WriteLog(level, tag, log->Text());
}

void LogResult(int line, std::uint32_t level, const char* tag, HRESULT hr) {
    ComErrorText text(hr);
    LogLine(line, level, tag, "[0x%X] %s\r\n", hr, text.c_str());
}

void LogFailure(int line, HRESULT hr) {
    LogResult(line, LEVEL_ERR, TAG_ERR, hr);
    LogResult(line, LEVEL_TRACE, TAG_TRACE, hr);
}

HRESULT MissingExt(int line) {
    LogLine(line, LEVEL_ERR, TAG_ERR, "pExt is NULL\r\n");
    return E_POINTER;
}

HRESULT MissingParameter(int line) {
    LogLine(line, LEVEL_ERR, TAG_ERR, "Parameter is NULL\r\n");
    return E_INVALIDARG;
}

LogScope::LogScope(int line, const char* name) : line_(line), name_(name) {
    LogLine(line_, LEVEL_ETC, TAG_ETC, "=====  IN %s \r\n", name_);
}

LogScope::~LogScope() { LogLine(line_, LEVEL_ETC, TAG_ETC, "===== OUT %s \r\n", name_); }

}  // namespace diag
