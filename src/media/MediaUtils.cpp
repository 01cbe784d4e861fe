// File presence and wall-clock stamps for the debug dumps and the application.
#include "MediaUtils.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

bool IsFileExist(const char* path)
{
    if (!path)
        return false;
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

int64_t GetCurTimestamp()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string GetDateTime()
{
    // One clock reading feeds both the seconds and the milliseconds, so they cannot belong to
    // different seconds.
    const int64_t now = GetCurTimestamp();
    const std::time_t seconds = static_cast<std::time_t>(now / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[32];
    const size_t n = strftime(text, sizeof(text), "%H:%M:%S", &local);
    // The time text takes 8 characters, so the suffix starts at text[8], over the terminator; 45
    // ms becomes ".045".
    snprintf(text + n, sizeof(text) - n, ".%03d", static_cast<int>(now % 1000));
    return text;
}
