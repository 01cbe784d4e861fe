// One serial port for the daemon's channel: a fixed 1 s read time-out, every exception turned
// into status 1 with its text on standard error.
#pragma once

#include "SerialPort.h"

#include <cstdint>
#include <memory>
#include <string>

class SerialChannel final {
public:
    static constexpr int32_t kReadTimeoutMs = 1000;

    enum class Wait { Readable, Quiet, HungUp };

    SerialChannel(const std::string& device, uint32_t rate);
    ~SerialChannel();

    SerialChannel(const SerialChannel&) = delete;
    SerialChannel& operator=(const SerialChannel&) = delete;

    // All return 0 on success and 1 on failure.
    int open();
    int read(std::string& data);
    int writeCmd(const char* code);
    int writeMsg(uint16_t code, const char* text, int32_t length);
    int write(const std::string& data);
    int close();

    // Waits up to timeoutMs for bytes, or until wakeFd (when not -1) becomes readable, which
    // counts as Quiet; HungUp once the other end has gone (a read would return 0 at once for
    // ever) or the port is not open.
    Wait waitReadable(int timeoutMs, int wakeFd = -1);

private:
    std::unique_ptr<mn::CppLinuxSerial::SerialPort> mPort;
};
