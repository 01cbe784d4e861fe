// Quenlo: command line, daemonising, the main thread's wait for SIGINT, and the stop order.
//
// Threads (all owned by KFSYS::communicator, see communicator.h): the bus thread, the
// dispatch thread, the LED worker, the key reader, the network monitor and the bridge-chip
// monitor. The main thread only waits: on the self-pipe that the SIGINT handler and a lost
// bus write into, looking at the quit flag at least every kQuitPollMs.
#include "Log.h"
#include "SysOps.h"
#include "communicator.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kQuitPollMs = 3000;

std::atomic<bool> gQuit{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the quit flag is set in a signal handler");
int gWakePipe[2] = {-1, -1};

void OnSigint(int)
{
    const int savedErrno = errno;
    gQuit.store(true);
    const char byte = 'q';
    (void)!write(gWakePipe[1], &byte, 1);
    errno = savedErrno;
}

bool StartsWithDigit(const char* s)
{
    return s && isdigit(static_cast<unsigned char>(s[0]));
}

void Usage(const char* name)
{
    KFSYS::Log(LOG_DEBUG, "The usage of %s: \n", name);
    KFSYS::Log(LOG_DEBUG, "    %s <<ID-of-Input-Device>>\n", name);
    KFSYS::Log(LOG_DEBUG, "    for example: %s 1\n", name);
}

// Standard input, output and error on /dev/null, every other descriptor closed: syslog's,
// the bus's and the LED file's sockets and files then never sit on 0 to 2, where the
// output of children (iw, init scripts) would land in them.
bool ResetDescriptors()
{
    close_range(3, ~0U, 0);
    const int fd = open("/dev/null", O_RDWR);
    if (fd < 0) {
        return false;
    }
    for (int target = 0; target <= 2; ++target) {
        if (fd != target && dup2(fd, target) < 0) {
            return false;
        }
    }
    if (fd > 2) {
        close(fd);
    }
    return true;
}

void Daemonise()
{
    pid_t pid = fork();
    if (pid < 0) {
        _exit(1);
    }
    if (pid > 0) {
        _exit(0);
    }
    if (setsid() < 0) {
        _exit(1);
    }
    // SIGCHLD stays at its default: ignoring it would have the kernel reap the daemon's
    // children before their exit status could be read.
    signal(SIGHUP, SIG_IGN);
    pid = fork();
    if (pid < 0) {
        _exit(1);
    }
    if (pid > 0) {
        _exit(0);
    }
    umask(0);
    if (chdir("/") != 0 || !ResetDescriptors()) {
        _exit(1);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    char* name = basename(argv[0]);
    const char* foregroundEnv = getenv("QUENLO_FOREGROUND");
    const bool foreground = foregroundEnv && strcmp(foregroundEnv, "1") == 0;
    const char* rootEnv = getenv("QUENLO_ROOT");
    std::string root = rootEnv ? rootEnv : "";
    // The daemon changes to "/": a relative root is made absolute first.
    if (!root.empty()) {
        char resolved[PATH_MAX];
        if (realpath(root.c_str(), resolved)) {
            root = resolved;
        }
    }

    if (foreground) {
        openlog(name, LOG_PID | LOG_PERROR, LOG_DAEMON);
    }
    if (argc != 3 || !StartsWithDigit(argv[1]) || !StartsWithDigit(argv[2])) {
        Usage(name);
        return 0;
    }
    const int deviceNumber = atoi(argv[1]);
    const bool restartSwitch = atoi(argv[2]) > 0;

    if (!foreground) {
        Daemonise();
    }
    if (pipe2(gWakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        return 1;
    }
    struct sigaction action {};
    action.sa_handler = OnSigint;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);

    openlog(name, LOG_PID | (foreground ? LOG_PERROR : 0), LOG_DAEMON);
    KFSYS::Log(LOG_NOTICE, "%s started.", name);

    KFSYS::PosixSysOps sys;
    std::atomic<bool> busLost{false};
    int status = 0;
    {
        KFSYS::communicator comm(sys, root);
        comm.setBusLostHandler([&busLost] {
            busLost.store(true);
            const char byte = 'b';
            (void)!write(gWakePipe[1], &byte, 1);
        });
        const bool started = comm.subscribe(KFSYS::kEventUpdate) && comm.subscribe(KFSYS::kEventClientState) &&
                             comm.subscribe(KFSYS::kEventNet) && comm.subscribe(KFSYS::kEventRestartSwitch) &&
                             comm.start(deviceNumber, true, true, restartSwitch);
        if (started) {
            while (!gQuit.load() && !busLost.load()) {
                pollfd fd{gWakePipe[0], POLLIN, 0};
                if (poll(&fd, 1, kQuitPollMs) > 0) {
                    char drain[16];
                    (void)!read(gWakePipe[0], drain, sizeof drain);
                }
            }
            if (busLost.load()) {
                KFSYS::Log(LOG_NOTICE, "%s - session bus lost, ending\n", name);
                status = 1;
            }
            comm.stop();
        } else {
            KFSYS::Log(LOG_NOTICE, "%s - start-up failed\n", name);
            status = 1;
        }
    }
    KFSYS::Log(LOG_NOTICE, "%s terminated.", name);
    closelog();
    return status;
}
