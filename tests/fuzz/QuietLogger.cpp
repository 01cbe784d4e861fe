// Linked into every fuzz target: the library's log lines go nowhere, so the fuzzers spend
// their time on the parsers and their own output stays readable.
#include "Logger.h"

namespace {

struct QuietLogger {
    // Console and file off; a folder prefix under a file holds no "logger.conf".
    QuietLogger() { TSL::Logger::SharedInstance()->open(nullptr, "/dev/null/", nullptr, 0, 0, 0); }
};

const QuietLogger gQuietLogger;

}  // namespace
