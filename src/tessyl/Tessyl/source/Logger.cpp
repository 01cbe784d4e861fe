// Interim logger: formats each line and prints it to standard output.
#include "Logger.h"

#include <cstdio>

namespace TSL {

Logger* Logger::SharedInstance()
{
    static Logger* instance = new Logger();  // never destroyed: threads may log at exit
    return instance;
}

void Logger::setLevel(int level)
{
    std::lock_guard<std::mutex> lock(mLock);
    mLevel = level;
}

void Logger::writeLine(char letter, const char* tag, const char* format, va_list args)
{
    char message[8192];
    vsnprintf(message, sizeof(message), format, args);
    printf("%c %s %s\n", letter, tag, message);
}

#define TSL_LOGGER_LINE(letter, tag)               \
    std::lock_guard<std::mutex> lock(mLock);       \
    va_list args;                                  \
    va_start(args, format);                        \
    writeLine(letter, tag, format, args);          \
    va_end(args)

void Logger::api(const char* format, ...) { TSL_LOGGER_LINE('N', "CA"); }
void Logger::callback(const char* format, ...) { TSL_LOGGER_LINE('N', "CB"); }
void Logger::error(const char* format, ...) { TSL_LOGGER_LINE('E', "ER"); }
void Logger::warning(const char* format, ...) { TSL_LOGGER_LINE('W', "WN"); }

void Logger::log(int level, const char* format, ...)
{
    std::lock_guard<std::mutex> lock(mLock);
    if (mLevel < level)
        return;
    va_list args;
    va_start(args, format);
    writeLine(" MACEWNIDV"[level < 0 || level > 9 ? 0 : level], "NR", format, args);
    va_end(args);
}

void Logger::HexDump(const char*, int, int) {}

}  // namespace TSL
