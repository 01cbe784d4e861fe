// The serial port on termios2: line set-up, frame writers and the one-read receive.
// <asm/termbits.h> gives struct termios2 and BOTHER; it clashes with <termios.h>, which
// this source therefore never includes.
#include "SerialPort.h"

#include "Exception.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace mn::CppLinuxSerial {

// Indexed by BaudRate, so the order is part of the interface: 13 is 9600, 17 is 115200, 19 is
// 460800.
const uint32_t kStandardRates[kStandardRateCount] = {0,    50,   75,   110,  134,   150,   200,   300,    600,    1200,
                                                     1800, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800};

namespace {

constexpr const char* kSetTimeoutName = "void mn::CppLinuxSerial::SerialPort::SetTimeout(int32_t)";
constexpr const char* kConfigureName = "void mn::CppLinuxSerial::SerialPort::ConfigureTermios()";
constexpr const char* kWriteName = "void mn::CppLinuxSerial::SerialPort::Write(const std::string&)";
constexpr const char* kWriteCmdName = "void mn::CppLinuxSerial::SerialPort::WriteRawCmd(char*)";
constexpr const char* kWriteMsgName = "void mn::CppLinuxSerial::SerialPort::WriteRawMsg(uint16_t, char*, int32_t)";
constexpr int kCodeBytes = 2;
// VTIME counts in tenths of a second.
constexpr int32_t kTenthsOfSecondMs = 100;

void WriteOnce(int fd, const void* data, size_t length)
{
    if (::write(fd, data, length) == -1)
        throw std::system_error(EFAULT, std::system_category());
}

}  // namespace

// Only stores the settings; Open() touches the device. The argument's type picks the constructor:
// a signed number is a table index, an unsigned one a rate. A plain 115200 lands here and is
// rejected later by ConfigureTermios() as an index beyond 19.
SerialPort::SerialPort(const std::string& device, BaudRate standardRate)
    : mDevice(device), mRateType(BaudRateType::STANDARD), mStandardRate(standardRate)
{
}

SerialPort::SerialPort(const std::string& device, uint32_t customRate)
    : mDevice(device), mRateType(BaudRateType::CUSTOM), mCustomRate(customRate)
{
}

SerialPort::~SerialPort()
{
    // Close() can throw, and an exception leaving a destructor would end the process.
    try {
        Close();
    } catch (...) {
    }
}

void SerialPort::SetDevice(const std::string& device)
{
    mDevice = device;
    if (mState == State::OPEN)
        ConfigureTermios();
}

void SerialPort::SetBaudRate(BaudRate standardRate)
{
    std::fputs("standard called\n", stdout);
    mRateType = BaudRateType::STANDARD;
    mStandardRate = standardRate;
    // An open line changes speed at once; a closed one takes the rate up in Open().
    if (mState == State::OPEN)
        ConfigureTermios();
}

void SerialPort::SetBaudRate(uint32_t customRate)
{
    std::fputs(" custom called\n", stdout);
    mRateType = BaudRateType::CUSTOM;
    mCustomRate = customRate;
    if (mState == State::OPEN)
        ConfigureTermios();
}

void SerialPort::SetEcho(bool echo)
{
    mEcho = echo;
    ConfigureTermios();
}

void SerialPort::SetTimeout(int32_t timeoutMs)
{
    if (timeoutMs < -1)
        TAVREL_SERIAL_THROW(std::string("timeout_ms provided to ") + kSetTimeoutName + " was < -1, which is invalid.");
    // 25500 ms is 255 tenths of a second, the most that the one-byte VTIME can hold.
    if (timeoutMs > kMaxTimeoutMs)
        TAVREL_SERIAL_THROW(std::string("timeout_ms provided to ") + kSetTimeoutName +
                            " was > 25500, which is invalid.");
    if (mState == State::OPEN)
        TAVREL_SERIAL_THROW(std::string(kSetTimeoutName) + " called while state == OPEN.");
    mTimeoutMs = timeoutMs;
}

void SerialPort::Open()
{
    if (mDevice.empty())
        TAVREL_SERIAL_THROW("Attempted to open file when file path has not been assigned to.");
    // O_CLOEXEC keeps the line out of the programs the daemon starts.
    mFileDesc = ::open(mDevice.c_str(), O_RDWR | O_CLOEXEC);
    if (mFileDesc == -1)
        TAVREL_SERIAL_THROW("Could not open device " + mDevice +
                            ". Is the device name correct and do you have read/write permission?");
    // The state becomes OPEN only after the set-up has returned, so the writers refuse a port
    // whose set-up threw.
    ConfigureTermios();
    mState = State::OPEN;
}

void SerialPort::ConfigureTermios()
{
    // Starts from the line's current settings, so bits not named below keep their value.
    struct termios2 tty {};
    ::ioctl(mFileDesc, TCGETS2, &tty);

    // Eight data bits, no parity, one stop bit, no hardware flow control. CSIZE is a field of
    // several bits and must be cleared before CS8 is set. CLOCAL ignores the modem lines and CREAD
    // turns the receiver on.
    tty.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE | CRTSCTS);
    tty.c_cflag |= CS8 | CREAD | CLOCAL;

    uint32_t rate = mCustomRate;
    if (mRateType == BaudRateType::STANDARD) {
        // Keeps the index within 0..19 before it reaches the table.
        if (mStandardRate < 0 || mStandardRate >= kStandardRateCount)
            throw std::runtime_error(std::string("baudRate passed to ") + kConfigureName + " unrecognized.");
        rate = kStandardRates[mStandardRate];
    }
    // With BOTHER in the cleared speed field the kernel takes the rate from c_ispeed and c_ospeed
    // as a plain number, so 1500000 works without a table entry.
    tty.c_cflag &= ~static_cast<tcflag_t>(CBAUD);
    tty.c_cflag |= BOTHER;
    tty.c_ispeed = rate;
    tty.c_ospeed = rate;

    // No output processing: a 0x0A byte in a frame must not become CR LF.
    tty.c_oflag = 0;

    // VMIN 1 with VTIME 0 blocks until at least one byte is there.
    if (mTimeoutMs == -1) {
        tty.c_cc[VMIN] = 1;
        tty.c_cc[VTIME] = 0;
    } else {
        // With VMIN 0 a read returns at the first bytes or when VTIME runs out. 1000 ms gives 10
        // tenths; the division rounds down, so 250 ms gives 2 and anything below 100 ms returns at
        // once.
        tty.c_cc[VMIN] = 0;
        tty.c_cc[VTIME] = static_cast<cc_t>(mTimeoutMs / kTenthsOfSecondMs);
    }

    // Without ICANON bytes are delivered without waiting for a line end; without ISIG a 0x03 in a
    // frame raises no signal.
    tty.c_lflag &= ~static_cast<tcflag_t>(ICANON | ISIG | ECHOE | ECHONL);
    if (mEcho)
        tty.c_lflag |= ECHO;
    else
        tty.c_lflag &= ~static_cast<tcflag_t>(ECHO);

    // Frames are binary, so input must arrive unchanged: ICRNL would turn 0x0D into 0x0A, and IXON
    // would swallow 0x11 and 0x13.
    tty.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                          ICRNL);

    ::ioctl(mFileDesc, TCSETS2, &tty);
}

// Shared precondition of the three writers; operation is the signature text that leads the
// message.
void SerialPort::CheckWritable(const char* operation) const
{
    if (mState != State::OPEN)
        TAVREL_SERIAL_THROW(std::string(operation) + " called but state != OPEN. Please call Open() first.");
    if (mFileDesc < 0)
        TAVREL_SERIAL_THROW(std::string(operation) +
                            " called but file descriptor < 0, indicating file has not been opened.");
}

void SerialPort::Write(const std::string& data)
{
    CheckWritable(kWriteName);
    WriteOnce(mFileDesc, data.data(), data.size());
}

void SerialPort::WriteRawCmd(const char* code)
{
    CheckWritable(kWriteCmdName);
    // Sends exactly two bytes, so code needs no terminator but must have two readable bytes.
    WriteOnce(mFileDesc, code, kCodeBytes);
}

void SerialPort::WriteRawMsg(uint16_t code, const char* text, int32_t length)
{
    CheckWritable(kWriteMsgName);
    // A zero or negative length gives a frame of the code alone.
    const size_t textLength = length > 0 ? static_cast<size_t>(length) : 0;
    // One spare zero byte so the buffer can be printed as a text.
    std::vector<char> buffer(textLength + kCodeBytes + 1, '\0');
    // Code 1002 is 0x03EA and goes out as EA 03; with text "OK" and length 4 the frame is EA 03 4F
    // 4B 00 00.
    buffer[0] = static_cast<char>(code & 0xFF);
    buffer[1] = static_cast<char>(code >> 8);
    // strncpy stops at the text's zero byte and zero-fills the rest; a null text leaves the whole
    // field zero.
    if (text != nullptr)
        std::strncpy(buffer.data() + kCodeBytes, text, textLength);
    std::printf("uart send: %s\n\n", buffer.data());
    std::fflush(stdout);
    // The spare byte is not sent.
    WriteOnce(mFileDesc, buffer.data(), textLength + kCodeBytes);
}

void SerialPort::Read(std::string& data)
{
    // Cleared first, so a read that throws leaves no bytes of an earlier one behind.
    data.clear();
    if (mFileDesc == 0)
        TAVREL_SERIAL_THROW("Read() was called but file descriptor (fileDesc) was 0, indicating file has not been "
                            "opened.");
    const ssize_t n = ::read(mFileDesc, mReadBuffer, mReadSize);
    if (n < 0)
        throw std::system_error(EFAULT, std::system_category());
    data.assign(mReadBuffer, static_cast<size_t>(n));
}

void SerialPort::Close()
{
    // Goes by the descriptor and not by the state, so it also releases a port whose set-up threw
    // after the open; a second call finds -1 and does nothing.
    if (mFileDesc != -1) {
        if (::close(mFileDesc) != 0)
            TAVREL_SERIAL_THROW("Tried to close serial port " + mDevice + ", but close() failed.");
        mFileDesc = -1;
    }
    mState = State::CLOSED;
}

}  // namespace mn::CppLinuxSerial
