// posix_spawn-based programs, kill(2), sleeps and the monotonic clock.
#include "SysOps.h"

#include "Log.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

// Runs programs for the daemon and reports how they ended. PosixSysOps::run builds the argument
// and environment arrays, spawns the child with prepared descriptors and signal state, drains its
// output if asked, then waits for it without a time limit. The remaining methods pass straight
// through to the system.
extern char** environ;

namespace KFSYS {

namespace {

constexpr int kFirstClosedFd = 3;
constexpr size_t kReadChunk = 4096;

// The comparison includes the "=", so an extra "PATH=/x" replaces PATH but not PATHS. An extra
// entry without "=" replaces nothing and is still appended.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const std::string& x : extra) {
            const size_t eq = x.find('=');
            if (eq != std::string::npos && entry.substr(0, eq + 1) == std::string_view(x).substr(0, eq + 1))
                replaced = true;
        }
        if (!replaced)
            env.emplace_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

}  // namespace

RunResult PosixSysOps::run(const std::vector<std::string>& argv, const RunOptions& options)
{
    RunResult result;
    if (argv.empty())
        return result;
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The pointer arrays refer to the characters of argv and envStore, so neither may change until
    // the spawn call returns.
    std::vector<std::string> envStore = MergedEnvironment(options.environment);
    std::vector<char*> env;
    for (std::string& e : envStore)
        env.push_back(e.data());
    env.push_back(nullptr);

    int out[2] = {-1, -1};
    // Close-on-exec keeps the pipe out of programs that other threads start meanwhile; the copy
    // made by dup2 stays open in the child.
    if (options.captureOutput && ::pipe2(out, O_CLOEXEC) != 0) {
        LogNotice("run %s: pipe failed: %s\n", argv[0].c_str(), std::strerror(errno));
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (options.captureOutput)
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // File actions run in the order added. This must follow the dup2, or the pipe's write end
    // would be closed before it became standard output.
    posix_spawn_file_actions_addclosefrom_np(&actions, kFirstClosedFd);
    if (!options.workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    // Ignored signals and the calling thread's mask would otherwise pass through exec to the
    // program.
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // While the parent holds a write end, the read loop below would never see end of file.
    if (options.captureOutput)
        ::close(out[1]);
    if (rc != 0) {
        if (options.captureOutput)
            ::close(out[0]);
        LogNotice("run %s: cannot start: %s\n", argv[0].c_str(), std::strerror(rc));
        return result;
    }
    result.started = true;
    char buffer[kReadChunk];
    // Reading comes before waiting: a child that fills the pipe blocks until it is read, and
    // waitpid would then never return.
    while (options.captureOutput) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n > 0) {
            result.output.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    if (options.captureOutput)
        ::close(out[0]);
    int status = 0;
    // An interrupted wait is repeated; other failures return with started true and status still
    // -1.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            LogNotice("run %s: waitpid failed: %s\n", argv[0].c_str(), std::strerror(errno));
            return result;
        }
    }
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
        if (result.status != 0)
            LogDebug("run %s: exit status %d\n", argv[0].c_str(), result.status);
    } else {
        // The status stays -1 here, so callers that test for 0 treat a killed program as failed.
        LogNotice("run %s: ended by signal %d\n", argv[0].c_str(), WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    return result;
}

int PosixSysOps::kill(pid_t pid, int signal)
{
    return ::kill(pid, signal);
}

void PosixSysOps::sleepFor(std::chrono::milliseconds duration)
{
    std::this_thread::sleep_for(duration);
}

std::chrono::steady_clock::time_point PosixSysOps::now()
{
    return std::chrono::steady_clock::now();
}

}  // namespace KFSYS
