// The daemon's serial channel over one port.
#include "SerialChannel.h"

#include "Exception.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <exception>

namespace {

void Report(const std::exception& e)
{
    std::fprintf(stderr, "%s\n", e.what());
}

// Runs fn and turns the way it ends into a status: a normal return gives 0, an exception gives 1
// once its text is out. Nothing thrown by the port gets past it; the first handler takes both
// Exception and std::system_error.
template <typename Fn>
int Guarded(Fn&& fn)
{
    try {
        fn();
        return 0;
    } catch (const std::exception& e) {
        Report(e);
    } catch (...) {
        std::fputs("serial port: unknown failure\n", stderr);
    }
    return 1;
}

}  // namespace

SerialChannel::SerialChannel(const std::string& device, uint32_t rate)
    : mPort(std::make_unique<mn::CppLinuxSerial::SerialPort>(device, rate))
{
}

SerialChannel::~SerialChannel() = default;

int SerialChannel::open()
{
    return Guarded([this] {
        // The time-out goes first: SetTimeout() throws while the port is OPEN, and Open() is what
        // puts the value on the line. On a channel already open this therefore returns 1 and never
        // reaches Open().
        mPort->SetTimeout(kReadTimeoutMs);
        mPort->Open();
    });
}

int SerialChannel::read(std::string& data)
{
    return Guarded([&] { mPort->Read(data); });
}

int SerialChannel::writeCmd(const char* code)
{
    return Guarded([&] { mPort->WriteRawCmd(code); });
}

int SerialChannel::writeMsg(uint16_t code, const char* text, int32_t length)
{
    return Guarded([&] { mPort->WriteRawMsg(code, text, length); });
}

int SerialChannel::write(const std::string& data)
{
    return Guarded([&] { mPort->Write(data); });
}

int SerialChannel::close()
{
    try {
        mPort->Close();
        return 0;
    } catch (const mn::CppLinuxSerial::Exception& e) {
        Report(e);
    } catch (...) {
        std::fputs("close something wrong...\n", stderr);
    }
    return 1;
}

SerialChannel::Wait SerialChannel::waitReadable(int timeoutMs, int wakeFd)
{
    const int fd = mPort->FileDescriptor();
    if (fd < 0 || mPort->GetState() != mn::CppLinuxSerial::State::OPEN)
        return Wait::HungUp;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int n = ::poll(fds, wakeFd >= 0 ? 2 : 1, timeoutMs);
    // A signal that interrupts the wait counts as Quiet, so the caller can just wait again.
    if (n < 0)
        return errno == EINTR ? Wait::Quiet : Wait::HungUp;
    // The wake-up outranks the port: with both readable the answer is Quiet, and the bytes stay
    // queued for the next call.
    if (n == 0 || (wakeFd >= 0 && (fds[1].revents & POLLIN) != 0))
        return Wait::Quiet;
    const pollfd& p = fds[0];
    // A hung-up line reports POLLHUP, with or without POLLIN; bytes still waiting are read first.
    if ((p.revents & POLLIN) != 0)
        return Wait::Readable;
    // POLLERR and POLLNVAL end here too, as poll reports them unasked.
    return Wait::HungUp;
}
