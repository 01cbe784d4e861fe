// A pseudo-terminal for serial tests: the test holds the master, the code under test opens
// the slave by its path. No <termios.h> here: the tests read termios2 through <asm/termbits.h>.
#pragma once

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace KFSYS::Test {

class Pty final {
public:
    Pty()
    {
        mMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (mMaster < 0 || ::grantpt(mMaster) != 0 || ::unlockpt(mMaster) != 0) {
            closeMaster();
            return;
        }
        char name[128];
        if (::ptsname_r(mMaster, name, sizeof name) == 0)
            mSlave = name;
        makeRaw();
    }
    ~Pty() { closeMaster(); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool ok() const { return mMaster >= 0 && !mSlave.empty(); }
    const std::string& slavePath() const { return mSlave; }
    int master() const { return mMaster; }

    bool write(const std::string& bytes)
    {
        return ::write(mMaster, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // Reads until count bytes have come or the line has been quiet for quiet.
    std::string read(size_t count, std::chrono::milliseconds quiet = std::chrono::milliseconds(3000))
    {
        std::string got;
        char buffer[4096];
        auto deadline = std::chrono::steady_clock::now() + quiet;
        while (got.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{mMaster, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                break;
            if ((p.revents & POLLIN) == 0) {
                // POLLHUP while nobody has the slave open: wait for the code under test.
                ::usleep(10000);
                continue;
            }
            const ssize_t n = ::read(mMaster, buffer, sizeof buffer);
            if (n <= 0)
                break;
            got.append(buffer, static_cast<size_t>(n));
            deadline = std::chrono::steady_clock::now() + quiet;
        }
        return got;
    }
    // What arrives within a short quiet period: for checking that nothing (more) was sent.
    std::string readRest() { return read(1 << 20, std::chrono::milliseconds(100)); }
    // Hangs the line up: the slave side sees POLLHUP and reads of 0 bytes.
    void closeMaster()
    {
        if (mMaster >= 0)
            ::close(mMaster);
        mMaster = -1;
    }

private:
    // No echo or line editing even before the code under test opens the slave: bytes the
    // test writes early must not come back.
    void makeRaw()
    {
        const int slave = ::open(mSlave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0)
            return;
        struct termios2 tty {};
        if (::ioctl(slave, TCGETS2, &tty) == 0) {
            tty.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHONL | ISIG);
            tty.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IXON);
            tty.c_oflag = 0;
            ::ioctl(slave, TCSETS2, &tty);
        }
        ::close(slave);
    }

    int mMaster = -1;
    std::string mSlave;
};

}  // namespace KFSYS::Test
