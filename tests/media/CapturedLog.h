// A LoggerTool sink for media tests: every line of both outputs lands in a LineLog.
#pragma once

#include "LineLog.h"
#include "LoggerTool.h"

#include <atomic>
#include <string>

namespace TSL::test {

// Installed for its lifetime; the sink it replaced comes back afterwards, so a case
// may capture its own lines inside a test that captures too. The logger side's lines are kept without the tag, so tests
// compare the message texts the code writes; both sides keep their whole lines too.
class CapturedLog final : public LoggerTool::Sink {
public:
    CapturedLog() : mPrevious(LoggerTool::SetSink(this)) {}
    ~CapturedLog() override { LoggerTool::SetSink(mPrevious); }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    void syslogLine(int priority, const char* line) override
    {
        lastSyslogPriority = priority;
        syslog.add(line);
    }
    void loggerLine(int level, const char* line) override
    {
        lastLoggerLevel = level;
        logger.add(line);
        std::string text = line;
        const size_t end = text.find("] ");
        messages.add(end == std::string::npos ? text : text.substr(end + 2));
    }

    LineLog syslog;    // "[tag] message\n"
    LineLog logger;    // "[tag] message"
    LineLog messages;  // "message"
    std::atomic<int> lastSyslogPriority{-1};
    std::atomic<int> lastLoggerLevel{-1};

private:
    LoggerTool::Sink* mPrevious;
};

}  // namespace TSL::test
