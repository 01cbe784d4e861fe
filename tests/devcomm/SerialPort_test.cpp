// The termios2 port on a pseudo-terminal: line settings read back, time-out limits, frame
// writers, the 255-byte read and the open failure.
#include "CppLinuxSerial/src/Exception.h"
#include "CppLinuxSerial/src/SerialChannel.h"
#include "CppLinuxSerial/src/SerialPort.h"
#include "Pty.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <system_error>

namespace {

using mn::CppLinuxSerial::SerialPort;
using KFSYS::Test::Pty;

// Drives a SerialPort on the slave end of a pseudo-terminal and checks it from two sides: line
// settings are read back with TCGETS2 through the port's own descriptor, and sent bytes are
// compared at the master end. The fixture makes a fresh Pty for a test, and time-outs are set
// before the port is opened, since SetTimeout throws on an open one. The failure tests also pin
// exception types and texts, and show SerialChannel turning an open failure into a return code.
struct termios2 SettingsOf(const SerialPort& port)
{
    struct termios2 tty {};
    EXPECT_EQ(::ioctl(port.FileDescriptor(), TCGETS2, &tty), 0);
    return tty;
}

class SerialPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, so the bodies can use the slave path
        // without checking it again.
        if (!pty.ok())
            GTEST_SKIP() << "no pseudo-terminal on this machine";
    }
    Pty pty;
};

TEST_F(SerialPortTest, CustomRateIsSetAsBotherOnBothSpeedsWithRawEightN1)
{
    SerialPort port(pty.slavePath(), 1500000u);
    port.SetTimeout(1000);
    port.Open();
    const struct termios2 tty = SettingsOf(port);
    // BOTHER in the CBAUD bits makes the kernel take the rate from c_ispeed and c_ospeed, so the
    // two plain numbers below are what counts.
    EXPECT_EQ(tty.c_cflag & CBAUD, static_cast<tcflag_t>(BOTHER));
    EXPECT_EQ(tty.c_ispeed, 1500000u);
    EXPECT_EQ(tty.c_ospeed, 1500000u);
    EXPECT_EQ(tty.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tty.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tty.c_lflag & (ICANON | ISIG | ECHO), 0u);
    EXPECT_EQ(tty.c_iflag & (IXON | ICRNL | INLCR), 0u);
    EXPECT_EQ(tty.c_oflag, 0u);
    EXPECT_EQ(tty.c_cc[VMIN], 0);
    // VTIME counts tenths of a second: 1000 ms / 100 = 10.
    EXPECT_EQ(tty.c_cc[VTIME], 10);
}

TEST_F(SerialPortTest, StandardIndexNineteenIs460800AndTwentyIsRefused)
{
    SerialPort good(pty.slavePath(), mn::CppLinuxSerial::BaudRate{19});
    good.Open();
    EXPECT_EQ(SettingsOf(good).c_ospeed, 460800u);
    good.Close();

    SerialPort bad(pty.slavePath(), mn::CppLinuxSerial::BaudRate{20});
    // Exception derives from std::runtime_error, so its handler has to stand first; the other way
    // round the general one would take both and the type check would be lost.
    try {
        bad.Open();
        FAIL() << "index 20 was accepted";
    } catch (const mn::CppLinuxSerial::Exception&) {
        FAIL() << "a plain runtime error was expected";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "baudRate passed to void mn::CppLinuxSerial::SerialPort::ConfigureTermios() unrecognized.");
    }
}

TEST_F(SerialPortTest, TimeoutLimitsAndTheirReadTiming)
{
    struct Case {
        int32_t ms;
        int vmin;
        int vtime;
    };
    // -1 blocks until one byte is there (VMIN 1), 0 returns at once, 50 / 100 rounds down to 0 and
    // so acts like 0, and 25500 / 100 = 255 is the most a one-byte c_cc entry holds.
    for (const Case& c : {Case{-1, 1, 0}, Case{0, 0, 0}, Case{50, 0, 0}, Case{25500, 0, 255}}) {
        SerialPort port(pty.slavePath(), 115200u);
        port.SetTimeout(c.ms);
        port.Open();
        const struct termios2 tty = SettingsOf(port);
        EXPECT_EQ(tty.c_cc[VMIN], c.vmin) << c.ms;
        EXPECT_EQ(tty.c_cc[VTIME], c.vtime) << c.ms;
    }
    SerialPort port(pty.slavePath(), 115200u);
    const std::string name = "void mn::CppLinuxSerial::SerialPort::SetTimeout(int32_t)";
    struct Refused {
        int32_t ms;
        std::string message;
    };
    for (const Refused& r : {Refused{25501, "timeout_ms provided to " + name + " was > 25500, which is invalid."},
                             Refused{-2, "timeout_ms provided to " + name + " was < -1, which is invalid."}}) {
        try {
            port.SetTimeout(r.ms);
            ADD_FAILURE() << r.ms << " was accepted";
        } catch (const mn::CppLinuxSerial::Exception& e) {
            // The runtime error holds the bare message; what() leads it with the source position.
            EXPECT_EQ(std::string(e.std::runtime_error::what()), r.message);
            EXPECT_TRUE(std::string(e.what()).ends_with(": " + r.message));
            EXPECT_NE(std::string(e.what()).find("SerialPort.cpp:"), std::string::npos);
        }
    }
    // The two refused values leave the port usable. 1000 is in range, so the throw below is about
    // the open state.
    port.Open();
    try {
        port.SetTimeout(1000);
        ADD_FAILURE() << "changed while open";
    } catch (const mn::CppLinuxSerial::Exception& e) {
        EXPECT_TRUE(std::string(e.what()).ends_with(" called while state == OPEN."));
    }
}

TEST_F(SerialPortTest, MessageFrameIsCodeLowByteFirstThenTextZeroFilledToLength)
{
    SerialPort port(pty.slavePath(), 115200u);
    port.SetTimeout(1000);
    port.Open();
    const std::string text = "#{\"UARTCMD_VER\":\"v1.11\"}";  // 24 bytes
    ASSERT_EQ(text.size(), 24u);
    port.WriteRawMsg(3002, text.c_str(), static_cast<int32_t>(text.size()));
    const std::string frame = pty.read(26);
    ASSERT_EQ(frame.size(), 26u);
    // 3002 is 0x0BBA: low byte BA first, then 0B.
    EXPECT_EQ(frame.substr(0, 2), std::string("\xBA\x0B"));
    EXPECT_EQ(frame.substr(2), text);

    port.WriteRawMsg(1802, "ab", 5);
    // 1802 is 0x070A. The text has 2 bytes and the length says 5, so three zeros follow: 2 + 5 = 7
    // bytes. The explicit 7 keeps those zeros in the expected string, and the split literal stops
    // \x07 from taking a and b as further hex digits.
    EXPECT_EQ(pty.read(7), std::string("\x0A\x07" "ab\0\0\0", 7));
    EXPECT_EQ(pty.readRest(), "");
}

TEST_F(SerialPortTest, ReadTakesAtMost255BytesAtATime)
{
    SerialPort port(pty.slavePath(), 115200u);
    port.SetTimeout(1000);
    port.Open();
    ASSERT_TRUE(pty.write(std::string(300, 'x')));
    std::string first;
    std::string second;
    // The pty moves the bytes over asynchronously: wait for all 300 before the first read.
    for (int i = 0; i < 100; ++i) {
        int waiting = 0;
        ::ioctl(port.FileDescriptor(), FIONREAD, &waiting);
        if (waiting >= 300)
            break;
        ::usleep(10000);
    }
    port.Read(first);
    port.Read(second);
    // 300 waiting bytes split as 255 + 45; a first read before all had come could give other
    // sizes.
    EXPECT_EQ(first.size(), 255u);
    EXPECT_EQ(second.size(), 45u);
}

TEST_F(SerialPortTest, WritesOnAClosedPortAndMissingDevicesThrow)
{
    SerialPort port(pty.slavePath(), 115200u);
    EXPECT_THROW(port.Write("x"), mn::CppLinuxSerial::Exception);
    EXPECT_THROW(port.WriteRawCmd("\x01\x02"), mn::CppLinuxSerial::Exception);

    SerialPort missing("/nonexistent/ttyTAVREL", 115200u);
    try {
        missing.Open();
        FAIL() << "opened a missing device";
    } catch (const mn::CppLinuxSerial::Exception& e) {
        EXPECT_NE(std::string(e.what()).find("Could not open device /nonexistent/ttyTAVREL."), std::string::npos);
    }
    SerialChannel channel("/nonexistent/ttyTAVREL", 115200u);
    // SerialChannel reports by return value and stderr instead of throwing, so the capture has to
    // start before open().
    testing::internal::CaptureStderr();
    EXPECT_EQ(channel.open(), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("SerialPort.cpp:"), std::string::npos) << err;
    EXPECT_NE(err.find("Could not open device /nonexistent/ttyTAVREL"), std::string::npos);
    EXPECT_EQ(channel.writeMsg(1002, "", 0), 1);
}

}  // namespace
