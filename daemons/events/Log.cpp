// The daemon's log: syslog lines, and a hook through which tests see the same lines.
#include "Log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace KFSYS {
namespace {

constexpr size_t kMaxLine = 1024;

std::mutex gSinkLock;
LogSink gSink;  // guarded by gSinkLock

}  // namespace

void Log(int priority, const char* fmt, ...)
{
    char line[kMaxLine];
    va_list args;
    va_start(args, fmt);
    vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    syslog(priority, "%s", line);
    std::lock_guard<std::mutex> lock(gSinkLock);
    if (gSink) {
        gSink(priority, line);
    }
}

void SetLogSink(LogSink sink)
{
    std::lock_guard<std::mutex> lock(gSinkLock);
    gSink = std::move(sink);
}

}  // namespace KFSYS
