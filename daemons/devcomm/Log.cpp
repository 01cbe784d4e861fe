// syslog and optional standard-error logging.
#include "Log.h"

#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace KFSYS {

namespace {

// Sends every log line to syslog, also to standard error if LogOpen found that switched on, and to
// an observer if one is set. The Log functions come from one macro and differ only in the priority
// they pass to Write, which formats the text once for all its outlets.
constexpr size_t kMaxLine = 1024;

std::atomic<bool> gToStderr{false};
LogObserver gObserver;

void Write(int priority, const char* format, va_list args)
{
    char line[kMaxLine];
    // Longer text is cut to 1023 characters and a closing zero.
    std::vsnprintf(line, sizeof line, format, args);
    // The "%s" keeps percent signs in the finished text from being read as a format again.
    syslog(priority, "%s", line);
    if (gToStderr.load(std::memory_order_relaxed))
        std::fputs(line, stderr);
    if (gObserver)
        gObserver(priority, line);
}

}  // namespace

void LogOpen()
{
    const char* flag = std::getenv("TAVREL_LOG_STDERR");
    // Unset, empty and "0" mean off; other values, even "no", mean on.
    gToStderr = flag != nullptr && *flag != '\0' && std::string(flag) != "0";
    openlog("Tavrel", LOG_PID, LOG_DAEMON);
}

#define TAVREL_LOG_AT(name, priority)            \
    void name(const char* format, ...)           \
    {                                            \
        va_list args;                            \
        va_start(args, format);                  \
        Write(priority, format, args);           \
        va_end(args);                            \
    }

TAVREL_LOG_AT(LogNotice, LOG_NOTICE)
TAVREL_LOG_AT(LogDebug, LOG_DEBUG)
TAVREL_LOG_AT(LogError, LOG_ERR)

void SetLogObserver(LogObserver observer)
{
    gObserver = std::move(observer);
}

}  // namespace KFSYS
