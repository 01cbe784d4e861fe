// A private D-Bus session daemon for one test: started with posix_spawn, ended with SIGTERM.
#include "PrivateBus.h"

#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs a dbus-daemon whose standard output is a pipe, and takes the first line it prints as the
// bus address. The constructor blocks until that line or end of file, so a caller that finds ok()
// true can connect at once. A failure leaves the address empty and the cause in mReason.
extern char** environ;

namespace TSL::test {

PrivateBus::PrivateBus()
{
    int fds[2];
    if (pipe(fds) != 0) {
        mReason = "pipe failed";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    char a0[] = "dbus-daemon", a1[] = "--session", a2[] = "--nofork", a3[] = "--print-address=1";
    char* argv[] = {a0, a1, a2, a3, nullptr};
    const int rc = posix_spawnp(&mPid, "dbus-daemon", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // Without this close the read loop below would never see end of file when the daemon exits
    // without printing.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        mPid = -1;
        mReason = "dbus-daemon is not installed";
        return;
    }
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') {
        line += c;
    }
    close(fds[0]);
    if (line.empty()) {
        mReason = "dbus-daemon printed no address";
        return;
    }
    mAddress = line;
    setenv("DBUS_SESSION_BUS_ADDRESS", mAddress.c_str(), 1);
}

void PrivateBus::stop()
{
    if (mPid > 0) {
        kill(mPid, SIGTERM);
        int status;
        waitpid(mPid, &status, 0);
        // Makes a second stop(), such as the destructor's, do nothing.
        mPid = -1;
    }
}

}  // namespace TSL::test
