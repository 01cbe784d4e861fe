// A Linux serial device set up through termios2 (any rate as a plain number); every failure throws.
#pragma once

#include <cstdint>
#include <string>

namespace mn::CppLinuxSerial {

enum class State : int32_t { CLOSED = 0, OPEN = 1 };
enum class BaudRateType : int32_t { STANDARD = 0, CUSTOM = 1 };

// Index into kStandardRates; 17 is 115200 baud.
using BaudRate = int32_t;
constexpr BaudRate kDefaultStandardRate = 17;
constexpr int kStandardRateCount = 20;
extern const uint32_t kStandardRates[kStandardRateCount];

// Not thread-safe: one owner (SerialChannel) serialises every call.
class SerialPort {
public:
    static constexpr int32_t kMaxTimeoutMs = 25500;
    static constexpr uint8_t kReadSize = 255;

    SerialPort(const std::string& device, BaudRate standardRate);
    SerialPort(const std::string& device, uint32_t customRate);
    virtual ~SerialPort();

    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    void SetDevice(const std::string& device);
    void SetBaudRate(BaudRate standardRate);
    void SetBaudRate(uint32_t customRate);
    void SetEcho(bool echo);
    // -1: a read waits for a byte; 0: returns at once; 1..25500 ms: waits that long. CLOSED only.
    void SetTimeout(int32_t timeoutMs);

    void Open();
    void ConfigureTermios();
    void Write(const std::string& data);
    // Two bytes from code: the command code as it lies in memory (little-endian).
    void WriteRawCmd(const char* code);
    // One frame of 2 + length bytes: code low byte first, then text up to its first zero
    // byte, zero-filled to length.
    void WriteRawMsg(uint16_t code, const char* text, int32_t length);
    // At most kReadSize bytes of one read(2); empty on a time-out.
    void Read(std::string& data);
    void Close();

    State GetState() const { return mState; }
    int FileDescriptor() const { return mFileDesc; }

private:
    void CheckWritable(const char* operation) const;

    State mState = State::CLOSED;
    std::string mDevice;
    BaudRateType mRateType = BaudRateType::STANDARD;
    BaudRate mStandardRate = kDefaultStandardRate;
    uint32_t mCustomRate = 0;
    int mFileDesc = -1;
    bool mEcho = false;
    int32_t mTimeoutMs = -1;
    char mReadBuffer[kReadSize];
    uint8_t mReadSize = kReadSize;
};

}  // namespace mn::CppLinuxSerial
