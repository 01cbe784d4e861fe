// Runs outside programs by argument vector with posix_spawnp and checks how they ended.
#include "CommandRunner.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

// Starts a program from separate argument strings, blocks until it has ended and reduces the
// outcome to one number; no state is kept between calls.
extern char** environ;

int SpawnCommandRunner::Run(const std::vector<std::string>& argv)
{
    if (argv.empty()) {
        return -1;
    }
    // The pointers borrow the strings of argv, and the null at the end closes the list.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    // Ignored signals and the signal mask survive exec, so both are reset for the child.
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    // Retried when a signal interrupts the wait; otherwise the child would stay unreaped.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    // exit(3) gives 3, death by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

SpawnCommandRunner& SpawnCommandRunner::Shared()
{
    static SpawnCommandRunner runner;
    return runner;
}
