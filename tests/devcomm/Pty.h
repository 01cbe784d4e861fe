// A pseudo-terminal for serial tests: the test holds the master, the code under test opens
// the slave by its path. No <termios.h> here: the tests read termios2 through <asm/termbits.h>.
#pragma once

#include <fcntl.h>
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
        while (got.size() < count) {
            pollfd p{mMaster, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0 || (p.revents & POLLIN) == 0)
                break;
            const ssize_t n = ::read(mMaster, buffer, sizeof buffer);
            if (n <= 0)
                break;
            got.append(buffer, static_cast<size_t>(n));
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
    int mMaster = -1;
    std::string mSlave;
};

}  // namespace KFSYS::Test
