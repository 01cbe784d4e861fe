// Network namespaces for discovery tests: this process's own namespace, a peer namespace held by a forked child, commands and threads run in either.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace TSL::test {

// Runs argv (no shell) and waits; its standard output is returned in out when out is not
// null, else dropped. Returns the exit status, -1 when it could not run.
inline int RunCapture(const std::vector<std::string>& args, std::string* out = nullptr, int netnsFd = -1)
{
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int pipeFds[2] = {-1, -1};
    if (out && pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        if (netnsFd >= 0 && setns(netnsFd, CLONE_NEWNET) != 0)
            _exit(126);
        const int null = ::open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(out ? pipeFds[1] : null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    if (out) {
        ::close(pipeFds[1]);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(pipeFds[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                out->append(buf, static_cast<size_t>(n));
        ::close(pipeFds[0]);
    }
    if (pid < 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool RunCommand(const std::vector<std::string>& args, int netnsFd = -1)
{
    return RunCapture(args, nullptr, netnsFd) == 0;
}

inline bool WriteProcFile(const std::string& path, const std::string& text)
{
    std::ofstream f(path);
    f << text;
    return static_cast<bool>(f.flush());
}

// Moves the calling thread (and every thread it starts later) into a fresh network
// namespace. Call it before anything starts a thread that must live there.
inline bool EnterPrivateNetwork(std::string& why)
{
    if (unshare(CLONE_NEWNET) != 0) {
        why = std::string("cannot create a network namespace: ") + strerror(errno);
        return false;
    }
    if (!RunCommand({"ip", "link", "set", "lo", "up"})) {
        why = "cannot bring lo up (is iproute2 installed?)";
        return false;
    }
    return true;
}

// A second namespace, held by a child that sleeps in it until the object goes (or this
// process dies). fd() names it for setns and for RunCapture.
class PeerNamespace final {
public:
    PeerNamespace() = default;
    ~PeerNamespace()
    {
        if (mFd >= 0)
            ::close(mFd);
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
    }
    PeerNamespace(const PeerNamespace&) = delete;
    PeerNamespace& operator=(const PeerNamespace&) = delete;

    bool create(std::string& why)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return false;
        mPid = fork();
        if (mPid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const char ok = unshare(CLONE_NEWNET) == 0 ? 1 : 0;
            (void)!::write(ready[1], &ok, 1);
            for (;;)
                pause();
        }
        ::close(ready[1]);
        char ok = 0;
        const bool got = mPid > 0 && ::read(ready[0], &ok, 1) == 1 && ok == 1;
        ::close(ready[0]);
        if (!got) {
            why = "cannot create the peer's network namespace";
            return false;
        }
        mFd = ::open(("/proc/" + std::to_string(mPid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (mFd < 0) {
            why = "cannot open the peer's namespace";
            return false;
        }
        return RunCommand({"ip", "link", "set", "lo", "up"}, mFd);
    }

    int fd() const { return mFd; }
    pid_t pid() const { return mPid; }

    // Runs fn on a thread inside the namespace; sockets it creates stay there and may then
    // be used from any thread.
    bool runInside(const std::function<void()>& fn) const
    {
        bool entered = false;
        std::thread t([&] {
            entered = setns(mFd, CLONE_NEWNET) == 0;
            if (entered)
                fn();
        });
        t.join();
        return entered;
    }

private:
    pid_t mPid = -1;
    int mFd = -1;
};

// One namespace set-up: commands for this namespace, then for the peer's.
using CommandList = std::vector<std::vector<std::string>>;

// Runs every command of here in this namespace, then every one of there in peer's, and stops
// at the first that fails; why then names it after prefix ("... failed at: ").
inline bool RunSetUp(const CommandList& here, const CommandList& there, const PeerNamespace& peer,
                     const std::string& prefix, std::string& why)
{
    const auto failed = [&](const std::vector<std::string>& step) {
        why = prefix + step[1] + " " + step[2] + " " + step[3];
        return false;
    };
    for (const auto& step : here)
        if (!RunCommand(step))
            return failed(step);
    for (const auto& step : there)
        if (!RunCommand(step, peer.fd()))
            return failed(step);
    return true;
}

// One /24 link between this namespace and the peer's: a veth pair with hereIf here and peerIf
// moved into the peer, each end with its address and up. extraHere and extraThere run after
// each side's own steps (a fixed MAC, a route); why as RunSetUp gives it.
struct VethLink {
    const char* hereIf;
    const char* hereIp;
    const char* peerIf;
    const char* peerIp;
};

inline bool LinkToPeer(const VethLink& link, const PeerNamespace& peer, std::string& why,
                       const CommandList& extraHere = {}, const CommandList& extraThere = {})
{
    CommandList here = {
        {"ip", "link", "add", link.hereIf, "type", "veth", "peer", "name", link.peerIf},
        {"ip", "link", "set", link.peerIf, "netns", std::to_string(peer.pid())},
        {"ip", "addr", "add", std::string(link.hereIp) + "/24", "brd", "+", "dev", link.hereIf},
        {"ip", "link", "set", link.hereIf, "up"},
    };
    CommandList there = {
        {"ip", "addr", "add", std::string(link.peerIp) + "/24", "brd", "+", "dev", link.peerIf},
        {"ip", "link", "set", link.peerIf, "up"},
    };
    here.insert(here.end(), extraHere.begin(), extraHere.end());
    there.insert(there.end(), extraThere.begin(), extraThere.end());
    return RunSetUp(here, there, peer, "veth set-up failed at: ", why);
}

}  // namespace TSL::test
