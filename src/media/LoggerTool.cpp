// Tagged media log lines through a replaceable sink: syslog and TSL::Logger on the device.
#include "LoggerTool.h"

#include "Logger.h"

#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace {

// Formats a message under the calling tool's mutex and passes it twice to one process-wide sink,
// first as a syslog line and then as a protocol logger line. The sink pointer is atomic and shared
// by the tools, while the tag and mutex belong to each tool. A null pointer selects the built-in
// sink. The time helpers use none of this state.
class DefaultSink final : public LoggerTool::Sink {
public:
    // The line goes through "%s" because message text may itself contain percent signs.
    void syslogLine(int priority, const char* line) override { ::syslog(priority, "%s", line); }
    void loggerLine(int level, const char* line) override
    {
        TSL::Logger::SharedInstance()->log(level, "%s", line);
    }
};

// Never destroyed, so that threads still logging while the process exits find it.
DefaultSink* const gDefaultSink = new DefaultSink();
std::atomic<LoggerTool::Sink*> gSink{nullptr};

LoggerTool::Sink* CurrentSink()
{
    LoggerTool::Sink* sink = gSink.load(std::memory_order_acquire);
    return sink ? sink : gDefaultSink;
}

}  // namespace

static_assert(LoggerTool::kSyslogPriority == LOG_NOTICE);

LoggerTool::Sink* LoggerTool::SetSink(Sink* sink)
{
    // A message that has already loaded the previous sink still finishes on it.
    return gSink.exchange(sink, std::memory_order_acq_rel);
}

void LoggerTool::SetLogger(std::string tag)
{
    std::lock_guard<std::mutex> lock(mLock);
    mTag = std::move(tag);
}

void LoggerTool::SetLogMessage(const char* format, ...)
{
    if (!format)
        return;
    std::lock_guard<std::mutex> lock(mLock);
    char message[kMessageCapacity] = {};
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);

    // Tag, brackets, blank, line end and terminator beside the message.
    char line[kMessageCapacity + 512];
    Sink* sink = CurrentSink();
    // A full 1,023-character message keeps its line end with a tag of up to 508 characters: 508 +
    // 1,023 + 5 = 1,536.
    snprintf(line, sizeof(line), "[%s] %s\n", mTag.c_str(), message);
    sink->syslogLine(kSyslogPriority, line);
    snprintf(line, sizeof(line), "[%s] %s", mTag.c_str(), message);
    sink->loggerLine(kLoggerLevel, line);
}

std::string LoggerTool::FormatTime(std::chrono::system_clock::time_point time)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    const long long millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[64];
    const size_t n = strftime(text, sizeof(text), "%Y-%m-%d %T", &local);
    // The date and time take 19 characters, so the milliseconds overwrite the terminator at
    // text[19]: 12,345 ms since the epoch ends in ".345".
    snprintf(text + n, sizeof(text) - n, ".%03lld", millis < 0 ? millis + 1000 : millis);
    return text;
}

std::string LoggerTool::CurrentTimeStr()
{
    return FormatTime(std::chrono::system_clock::now());
}
