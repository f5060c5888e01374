#include "camlib/diag/log.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "camlib/diag/error_text.h"
#include "camlib/diag/settings.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace diag {

namespace {

// Every log call holds its own reference for the whole call: a
// DestroyDebugMessage on another thread (which drops the instance so that the
// settings are read again) can never delete it under a line being written.
std::mutex instanceLock;
std::shared_ptr<CDebugMessage> instance;
// The level bits that the current instance passes anywhere (sink, debugger
// output, log file); every bit while there is no instance, whose settings are
// not read yet. A line with none of these bits is dropped before the instance
// is even looked up: a device walk logs many lines that go nowhere.
constexpr std::uint32_t kEveryLevel = 0xFFFFFFFFu;
std::atomic<std::uint32_t> passedLevels{kEveryLevel};

void PublishPassedLevels(const CDebugMessage* changed) {
    std::lock_guard lock(instanceLock);
    if (instance.get() == changed) passedLevels.store(changed->PassedLevels());
}

constexpr std::size_t kMaxPath = 260;

bool EndsWithNewline(const std::string& s) { return !s.empty() && s.back() == '\n'; }

// Writes `value` as exactly `width` decimal digits (leading zeros) at `out`.
void PutDigits(char* out, unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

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
        // Resolved once: finding the temporary directory makes it (mode 0700)
        // when it is missing, which is not work for every line.
        logDirectory_ = platform::Current().TempDirectory();
        while (!logDirectory_.empty() && logDirectory_.back() == '/') logDirectory_.pop_back();
        if (logDirectory_.empty() || logDirectory_.size() > kMaxPath) logDirectory_ = programDirectory_;
    }
}

CDebugMessage::~CDebugMessage() = default;

void CDebugMessage::SetSink(SinkFunction sink) {
    if (sink) sink_ = sink;
    PublishPassedLevels(this);
}

void CDebugMessage::SetSinkMask(std::uint32_t mask) {
    sinkMask_ = mask;
    PublishPassedLevels(this);
}

std::uint32_t CDebugMessage::PassedLevels() const {
    std::uint32_t levels = debuggerMask_;
    if (sink_) levels |= sinkMask_;
    if (fileSwitch_) levels |= LEVEL_INF | LEVEL_WRN | LEVEL_DBG | LEVEL_ERR | LEVEL_ETC | LEVEL_BMK | LEVEL_TRACE;
    return levels;
}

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

bool CDebugMessage::SinkTakes(std::uint32_t level) const {
    return sink_ && level != 0 && sinkMask_ != 0 && (level & sinkMask_) == level;
}

bool CDebugMessage::LogTakes(std::uint32_t level) const {
    // The debugger output, or the log file's own work (its size limit).
    if (fileSwitch_ && FileNameFor(level) != nullptr) return true;
    return (level & debuggerMask_) == level && platform::Current().DebugOutputListened();
}

const char* CDebugMessage::FileNameFor(std::uint32_t level) const {
    // Without file logging there is no log directory: nothing is written,
    // so there is no log to keep within its limit either.
    if (!fileSwitch_) return nullptr;
    if (level & LEVEL_TRACE) return kTraceFileName;
    if (level & (LEVEL_INF | LEVEL_WRN | LEVEL_DBG | LEVEL_ERR | LEVEL_ETC | LEVEL_BMK)) return kLogFileName;
    return nullptr;
}

void CDebugMessage::WriteSink(std::uint32_t level, const char* tag, const char* text) {
    if (!SinkTakes(level)) return;
    std::string line = std::string(tag) + " " + text;
    if (!EndsWithNewline(line)) line += "\r\n";
    sink_(line.c_str());
}

void CDebugMessage::WriteLog(std::uint32_t level, const char* tag, const char* text) {
    platform::Backend& host = platform::Current();
    platform::LocalTime now = host.Now();
    // "%02u:%02u:%02u.%03u", written digit by digit: this runs for every line.
    char stamp[] = "00:00:00.000";
    PutDigits(stamp, static_cast<unsigned>(now.hour) % 100u, 2);
    PutDigits(stamp + 3, static_cast<unsigned>(now.minute) % 100u, 2);
    PutDigits(stamp + 6, static_cast<unsigned>(now.second) % 100u, 2);
    PutDigits(stamp + 9, static_cast<unsigned>(now.millisecond) % 1000u, 3);
    const std::size_t tagLength = std::strlen(tag), textLength = std::strlen(text);
    std::string line;
    line.reserve(tagLength + sizeof stamp + 3 + textLength + 2);
    line.append(tag, tagLength).append("[").append(stamp).append("] ").append(text, textLength);
    if (!EndsWithNewline(line)) line += "\r\n";

    const char* fileName = FileNameFor(level);

    std::string path;
    if (fileName) {
        path = logDirectory_ + "/" + fileName;
        std::uint64_t size = 0;
        // A link in place of the log is never followed, nor deleted on its target's size.
        if (platform::RegularFileSize(path, &size) && size > kLogFileLimit) platform::RemoveFile(path);
    }

    if ((level & debuggerMask_) == level) host.DebugOutput(line);

    if (fileName && LevelEnabledForFile(level)) AppendToFile(path, line);
}

std::shared_ptr<CDebugMessage> AcquireDebugMessage() {
    std::lock_guard lock(instanceLock);
    if (!instance) {
        instance = std::make_shared<CDebugMessage>();
        passedLevels.store(instance->PassedLevels());
    }
    return instance;
}

CDebugMessage* GetDebugMessage() { return AcquireDebugMessage().get(); }

void DestroyDebugMessage() {
    std::shared_ptr<CDebugMessage> last;
    {
        std::lock_guard lock(instanceLock);
        last.swap(instance);
        passedLevels.store(kEveryLevel);
    }
    // Deleted here, or by the last log call still using it.
}

int FormatLog(const char* format, ...) {
    std::shared_ptr<CDebugMessage> log = AcquireDebugMessage();
    std::lock_guard lock(log->Lock());
    std::va_list args;
    va_start(args, format);
    int n = log->FormatV(format, args);
    va_end(args);
    return n;
}

void LogLine(int line, std::uint32_t level, const char* tag, const char* format, ...) {
    // Level 0 is never dropped here: the debugger mask takes it whatever its bits.
    if (level != 0 && (level & passedLevels.load(std::memory_order_relaxed)) == 0) return;
    std::shared_ptr<CDebugMessage> log = AcquireDebugMessage();
    std::lock_guard lock(log->Lock());
    // Most lines (the information level of every device walk) go nowhere with
    // the default settings; they are not formatted at all.
    const bool toSink = log->SinkTakes(level);
    const bool toLog = log->LogTakes(level);
    if (!toSink && !toLog) return;
    std::va_list args;
    va_start(args, format);
    std::va_list again;
    va_copy(again, args);
    if (toSink && log->FormatV(format, args) >= 0) log->WriteSink(level, tag, log->Text());
    va_end(args);

    // Second step: the same message with the five-digit source line first.
    if (toLog) {
        char* text = log->Text();
        int n = 8;
        if (line >= 0 && line <= 99999) {  // "[%05d] " without a format call
            std::memcpy(text, "[00000] ", 8);
            PutDigits(text + 1, static_cast<unsigned>(line), 5);
        } else {
            n = std::snprintf(text, CDebugMessage::kTextSize, "[%05d] ", line);
        }
        if (n > 0 && n < static_cast<int>(CDebugMessage::kTextSize))
            std::vsnprintf(text + n, CDebugMessage::kTextSize - static_cast<std::size_t>(n), format, again);
        log->WriteLog(level, tag, text);
    }
    va_end(again);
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
