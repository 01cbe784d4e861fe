// The real clock, sleeps and command runner behind the daemon's seam.
#include "SysOps.h"

#include "Log.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Carries out the daemon's timing, waiting and child processes with system calls. nowMs and
// sleepMs both use the steady clock, so setting the wall clock disturbs neither. run goes through
// pipe, spawn, reading and reaping in that order and blocks its caller until the child has ended.
// No state is kept between calls.
extern char** environ;

namespace KFSYS {
namespace {

// Upper bound on how long sleepMs goes without looking at keepGoing.
constexpr int kSleepSliceMs = 100;

// Owns the posix_spawn attribute and file-action objects for one start.
class SpawnSetup final {
public:
    SpawnSetup()
    {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    // A copy would destroy the same libc objects a second time.
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
};

}  // namespace

int64_t PosixSysOps::nowMs()
{
    // The clock's starting point is arbitrary, so only differences between two results mean
    // anything.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool PosixSysOps::sleepMs(int ms, const std::atomic<bool>* keepGoing)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (true) {
        // The flag is tested before the deadline, so a cleared flag gives false even when ms is 0
        // or the time is already up.
        if (keepGoing && !keepGoing->load()) {
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) {
            return true;
        }
        // Sleeps for a slice or for what is left, whichever is shorter: 250 ms become about 100,
        // 100 and 50. The type is spelled out because the two durations differ in type.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            end - now, std::chrono::milliseconds(kSleepSliceMs)));
    }
}

int PosixSysOps::run(const std::vector<std::string>& argv, std::string* out)
{
    if (argv.empty()) {
        return -1;
    }
    std::vector<char*> args;
    for (const auto& a : argv) {
        // These pointers refer to the caller's strings, which must stay unchanged until the spawn.
        // The cast only satisfies the C signature.
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);

    int pipeFds[2] = {-1, -1};
    if (out && pipe2(pipeFds, O_CLOEXEC) != 0) {
        Log(LOG_ERR, "%s - pipe failed: %d\n", "run", errno);
        return -1;
    }

    SpawnSetup setup;
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    // Ignored or caught signals of the daemon (SIGHUP, the bridge-chip signal) must not reach
    // the child: the init scripts restart programs that wait for their own children.
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    // Without these flags the signal set and mask stored above would be ignored.
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    if (out) {
        // Must precede the closing of descriptors from 3 up, which takes the pipe's own number
        // away. The copy on 1 does not inherit close-on-exec.
        posix_spawn_file_actions_adddup2(&setup.actions, pipeFds[1], 1);
    }
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
    if (out) {
        // While the parent held this write end, the read loop below would never see end of file.
        close(pipeFds[1]);
    }
    // posix_spawnp returns the error number itself instead of setting errno.
    if (rc != 0) {
        Log(LOG_NOTICE, "%s - cannot start %s: %s\n", "run", args[0], strerror(rc));
        if (out) {
            close(pipeFds[0]);
        }
        return -1;
    }
    if (out) {
        out->clear();
        char buf[4096];
        while (true) {
            const ssize_t n = read(pipeFds[0], buf, sizeof buf);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            // Keep reading past the limit so the child never blocks on a full pipe.
            const size_t room = kMaxOutput - std::min(kMaxOutput, out->size());
            // With 65000 bytes kept, room is 536, so a read of 4096 adds 536 and later reads add
            // nothing.
            out->append(buf, std::min(room, static_cast<size_t>(n)));
        }
        close(pipeFds[0]);
    }
    // Reaping comes after the reading: a child blocked on a full pipe would never exit.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            Log(LOG_NOTICE, "%s - waitpid %s failed: %d\n", "run", args[0], errno);
            return -1;
        }
    }
    if (!WIFEXITED(status)) {
        Log(LOG_NOTICE, "%s - %s did not exit normally (status 0x%x)\n", "run", args[0], status);
        return -1;
    }
    if (WEXITSTATUS(status) != 0) {
        Log(LOG_NOTICE, "%s - %s exited with %d\n", "run", args[0], WEXITSTATUS(status));
    }
    return WEXITSTATUS(status);
}

}  // namespace KFSYS
