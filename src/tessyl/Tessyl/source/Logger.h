// The process-wide logger: one line per call, level letters, tags, console echo, log files.
// Interim form: lines to standard output only; the file side follows.
#pragma once

#include <cstdarg>
#include <mutex>

#define TSL_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

namespace TSL {

class Logger {
public:
    enum Level { kLevelNone = 0, kLevelError = 4, kLevelWarning = 5, kLevelInfo = 7, kLevelVerbose = 9 };

    static Logger* SharedInstance();

    virtual ~Logger() = default;
    virtual void setLevel(int level);
    virtual void api(const char* format, ...) TSL_PRINTF(2, 3);
    virtual void callback(const char* format, ...) TSL_PRINTF(2, 3);
    virtual void error(const char* format, ...) TSL_PRINTF(2, 3);
    virtual void warning(const char* format, ...) TSL_PRINTF(2, 3);
    virtual void log(int level, const char* format, ...) TSL_PRINTF(3, 4);

    static void HexDump(const char* data, int len, int base);

protected:
    Logger() = default;

private:
    void writeLine(char letter, const char* tag, const char* format, va_list args);

    std::mutex mLock;
    int mLevel = 5;
};

}  // namespace TSL
