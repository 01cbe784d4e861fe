// The tagged logger of every media and application object: one line to syslog and to the protocol logger.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#define TSL_MEDIA_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

// Each object owns one LoggerTool and tags it once. A message is formatted into a zeroed
// 1,024-byte buffer (cut to 1,023 characters) and written as "[tag] message\n" to syslog
// at notice level and as "[tag] message" to TSL::Logger at level 7.
//
// Threads: any thread may call SetLogMessage; the tool's mutex is held while one message
// is formatted and written, so lines of one tool never interleave. SetLogger takes the
// same mutex.
class LoggerTool {
public:
    static constexpr int kMessageCapacity = 1024;  // with the terminator
    static constexpr int kSyslogPriority = 5;      // LOG_NOTICE
    static constexpr int kLoggerLevel = 7;         // TSL::Logger information

    // Where the formatted lines go. The default writes syslog and TSL::Logger; tests put
    // their own in place. A sink is called under the calling tool's mutex, from any thread.
    class Sink {
    public:
        virtual ~Sink() = default;
        // line is "[tag] message\n"; priority the syslog priority.
        virtual void syslogLine(int priority, const char* line) = 0;
        // line is "[tag] message"; level the TSL::Logger level.
        virtual void loggerLine(int level, const char* line) = 0;
    };

    // Replaces the process-wide sink and gives the one set before (null: the default);
    // null puts the default back. The sink is not owned and must outlive every message
    // written while it is set.
    static Sink* SetSink(Sink* sink);

    LoggerTool() = default;
    ~LoggerTool() = default;
    LoggerTool(const LoggerTool&) = delete;
    LoggerTool& operator=(const LoggerTool&) = delete;

    void SetLogger(std::string tag);
    void SetLogMessage(const char* format, ...) TSL_MEDIA_PRINTF(2, 3);

    // Local time as "%Y-%m-%d %T.mmm".
    static std::string FormatTime(std::chrono::system_clock::time_point time);
    static std::string CurrentTimeStr();

private:
    std::mutex mLock;
    std::string mTag;  // guarded by mLock
};
