// Runs outside commands with an argument vector (posix_spawn, no shell) and collects their output.
#include "SysOps.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

// Starts a command with its standard output on a pipe, reads that pipe to its end and then waits
// for the child. The order matters: the parent's write end closes before reading, and reading ends
// before the wait, because a child blocked on a full pipe could not exit. Output is appended to
// the caller's string, whose earlier content counts towards the size limit.
extern char** environ;

namespace {

constexpr size_t kReadChunk = 4096;

}  // namespace

int SysOps::run(const std::vector<std::string>& argv, std::string* output)
{
    if (argv.empty() || output == nullptr)
        return -1;
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    // posix_spawnp needs a null pointer at the end; the others point into argv, which must stay
    // unchanged during the call.
    args.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        fprintf(stderr, "brindo: pipe for %s failed: %s\n", args[0], strerror(errno));
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // File actions run in order, so the pipe end is copied to standard output before the original
    // is closed here.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // The tool ignores SIGPIPE; the child gets the default back.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent holds this end, read() below cannot see end of file.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        fprintf(stderr, "brindo: cannot run %s: %s\n", args[0], strerror(rc));
        return -1;
    }

    char chunk[kReadChunk];
    for (;;) {
        const ssize_t n = read(fds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // With 1,048,000 bytes already held, room is 576, so a 4,096-byte chunk adds 576 and later
        // ones nothing.
        const size_t room = kMaxOutputBytes - std::min(output->size(), kMaxOutputBytes);
        output->append(chunk, std::min(room, static_cast<size_t>(n)));
    }
    close(fds[0]);

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    if (!WIFEXITED(status)) {
        fprintf(stderr, "brindo: %s did not exit normally\n", args[0]);
        return -1;
    }
    if (WEXITSTATUS(status) != 0)
        fprintf(stderr, "brindo: %s exited with status %d\n", args[0], WEXITSTATUS(status));
    return WEXITSTATUS(status);
}
