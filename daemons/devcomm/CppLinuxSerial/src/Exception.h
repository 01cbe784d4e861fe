// The serial port's exception: the bare message, and what() led by the throwing source position.
#pragma once

#include <stdexcept>
#include <string>

namespace mn::CppLinuxSerial {

class Exception : public std::runtime_error {
public:
    Exception(const char* file, int line, const std::string& message);

    // "<file>:<line>: <message>"
    const char* what() const noexcept override { return mWhat.c_str(); }

private:
    std::string mWhat;
};

}  // namespace mn::CppLinuxSerial

#define TAVREL_SERIAL_THROW(msg) throw ::mn::CppLinuxSerial::Exception(__FILE__, __LINE__, (msg))
