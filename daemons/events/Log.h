// The daemon's log: syslog lines, and a hook through which tests see the same lines.
#pragma once

#include <functional>
#include <string>
#include <syslog.h>

namespace KFSYS {

// Formats like printf and writes the line to syslog at the given priority (LOG_DEBUG,
// LOG_NOTICE, LOG_ERR). Safe from any thread; never from a signal handler.
void Log(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Every line also goes to the sink while one is set (tests). Set it before the threads that
// log start and clear it after they end.
using LogSink = std::function<void(int priority, const std::string& line)>;
void SetLogSink(LogSink sink);

}  // namespace KFSYS
