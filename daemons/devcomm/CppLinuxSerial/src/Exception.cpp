// The serial port's exception.
#include "Exception.h"

namespace mn::CppLinuxSerial {

Exception::Exception(const char* file, int line, const std::string& message)
    : std::runtime_error(message), mWhat(std::string(file) + ":" + std::to_string(line) + ": " + message)
{
}

}  // namespace mn::CppLinuxSerial
