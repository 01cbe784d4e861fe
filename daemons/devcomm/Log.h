// The daemon's log: syslog, and standard error as well when TAVREL_LOG_STDERR is set.
#pragma once

#include <functional>
#include <string>

namespace KFSYS {

// Reads TAVREL_LOG_STDERR and opens syslog as "Tavrel"; called once by main.
void LogOpen();

void LogNotice(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Sees every formatted line with its syslog priority; for tests. Not to be changed while
// another thread logs.
using LogObserver = std::function<void(int priority, const std::string& line)>;
void SetLogObserver(LogObserver observer);

}  // namespace KFSYS
