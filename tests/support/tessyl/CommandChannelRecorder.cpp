// Formatting helpers of the recording command-channel listener.
#include "CommandChannelRecorder.h"

#include <cstdarg>
#include <cstdio>

namespace TSL::test {

std::string Format(const char* format, ...)
{
    char text[2048];
    va_list args;
    va_start(args, format);
    // Cuts overlong output instead of overrunning the buffer, and still ends it with a terminator.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

std::string Describe(const StreamInformations& s)
{
    // The cast gives %llu the exact type it reads, since a varargs call converts nothing for it.
    return Format("cid=%u sid=%u name=%s st=%d as=%d ps=%d at=%d ot=%d av=%s ts=%llu", s.clientId, s.streamId,
                  s.name.c_str(), s.st, s.as, s.ps, s.at, s.ot, s.av.c_str(), static_cast<unsigned long long>(s.ts));
}

}  // namespace TSL::test
